// Number, size, time-span, line-end, writer, address and caseless functions.

// system
#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

// foundation
#include "foundation/ZTStringConv.h"

namespace {

// One row type serves both directions: most tables parse text into value, and the second table in
// Sizes formats value into text.
struct TextToInt {
    const char* text;
    int value;
};

TEST(ZTStringConv, NumbersSaturateInsteadOfWrapping)
{
    // Parsing stops at the first character that is not a digit, so "+12abc" gives 12. The value
    // 4294967297 is 2^32 + 1 and would come out as 1 if the sum wrapped, which is why INT_MAX is
    // expected.
    const TextToInt cases[] = {
        {"0", 0},
        {"  +12abc", 12},
        {"-17", -17},
        {"\t5", 0},  // only spaces are skipped
        {"abc", 0},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-99999999999999999999", INT_MIN},
        {"4294967297", INT_MAX},
    };
    for (const TextToInt& c : cases) EXPECT_EQ(ZTStringToNum(c.text), c.value) << c.text;
    // The reading form moves the caller's pointer past what it consumed, here two spaces, the sign
    // and two digits, so a caller can go on parsing at "abc".
    const char* cursor = "  +12abc";
    EXPECT_EQ(ZTReadNumberFromString(&cursor), 12);
    EXPECT_STREQ(cursor, "abc");
}

TEST(ZTStringConv, Sizes)
{
    // K scales by 1024 and M by 1048576 in either case, so "3m" is 3 * 1048576 = 3145728. The
    // suffix must touch the digits: "10 K" stays 10. Both "unlimited" and "U" read as -1.
    const TextToInt read[] = {
        {"unlimited", -1}, {"U", -1},       {"10K", 10240},     {"3m", 3145728},
        {"10 K", 10},      {"1536", 1536},  {"4000000M", INT_MAX}, {"-3K", -3072},
    };
    for (const TextToInt& c : read) EXPECT_EQ(ZTStringToSize(c.text), c.value) << c.text;
    // Quotas past 2 GB keep their value in 64 bits; the 32-bit reading still saturates.
    const struct {
        const char* text;
        int64_t value;
    } large[] = {{"10000M", 10485760000ll}, {"6000000000", 6000000000ll}, {"4194304K", 4294967296ll},
                 {"u", -1}, {"-3K", -3072}, {"99999999999999999999M", INT64_MAX}, {"3m", 3145728}};
    // 4194304K is 2^22 * 2^10 = 2^32, whose low 32 bits are all zero, so a narrowed intermediate
    // would show up as 0. The twenty-digit row is past INT64_MAX even before its suffix is
    // applied.
    for (const auto& c : large) EXPECT_EQ(ZTStringToLargeSize(c.text), c.value) << c.text;
    EXPECT_EQ(ZTStringToSize("10000M"), INT_MAX);
    const char* cursor = "12345678901x";
    EXPECT_EQ(ZTReadLargeNumberFromString(&cursor), 12345678901ll);
    EXPECT_STREQ(cursor, "x");
    // The writer takes the largest unit that divides the value exactly. 1536 is one and a half K
    // and stays plain, 1025 * 1024 is no whole number of M and stays "1025K", and 1073741824
    // becomes "1024M" as M is the largest unit.
    const TextToInt written[] = {
        {"unlimited", -1}, {"0", 0},         {"1536", 1536}, {"2K", 2048},
        {"3M", 3145728},   {"1024M", 1073741824}, {"1K", 1024}, {"1025K", 1025 * 1024},
    };
    for (const TextToInt& c : written) {
        char buffer[12];
        EXPECT_STREQ(ZTSizeToString(c.value, buffer), c.text);
        // What was written must read back as the same value, so a rounded unit would fail here.
        EXPECT_EQ(ZTStringToSize(buffer), c.value);
    }
}

// What a settings page or command takes as a typed value: the whole text, not a prefix.
TEST(ZTStringConv, TypedNumbersAndSizes)
{
    struct Typed {
        const char* text;
        bool number, timeDelta, size;
    } cases[] = {
        {"10", true, true, true},          {" +10 ", true, true, true},
        {"-1", true, true, true},          {"10abc", false, false, false},
        {"", false, false, false},         {"-", false, false, false},
        {"10m", false, true, true},        {"10mx", false, false, false},
        {"10 m", false, false, false},     {"10KB", false, false, true},
        {"10 MB", false, false, false},    {"10G", false, false, false},
        {"unlimited", false, false, true}, {"UNLIMITED ", false, false, true},
        {"unlimted", false, false, false}, {"u", false, false, false},
        {"unlimitedx", false, false, false}, {" unlimited", false, false, false},
    };
    // Spaces around a number are accepted, but not between number and suffix. The word "unlimited"
    // must be complete, with spaces allowed only after it. A bare "u" is refused here although
    // ZTStringToSize reads it as -1.
    for (const Typed& c : cases) {
        // A null suffix list permits digits alone, so "10m" fails here and passes on the next
        // line, where the list contains m.
        EXPECT_EQ(ZTIsNumberText(c.text, nullptr), c.number) << c.text;
        EXPECT_EQ(ZTIsNumberText(c.text, "sSmMhHdD"), c.timeDelta) << c.text;
        EXPECT_EQ(ZTIsSizeText(c.text), c.size) << c.text;
    }
}

TEST(ZTStringConv, TimeDeltas)
{
    // An unknown suffix turns the whole result into 0, so "5x" is not 5 and "90 x" is not 90,
    // unlike sizes, where "10 K" still gives 10. 99999999 days exceed an int in seconds and
    // saturate.
    const TextToInt cases[] = {
        {"90", 90}, {"2m", 120}, {"1h", 3600}, {"1D", 86400}, {"5x", 0},
        {"-1", -1}, {"7s", 7},   {"99999999d", INT_MAX}, {"90 ", 90}, {"90 x", 0},
    };
    for (const TextToInt& c : cases) EXPECT_EQ(ZTStringToTimeDelta(c.text), c.value) << c.text;
}

TEST(ZTStringConv, NumberTexts)
{
    // The longest text written here is sixteen hex digits and a NUL, which twenty bytes hold.
    char buffer[20];
    // The magnitude of INT_MIN does not fit an int, so its digits cannot come from plainly
    // negating the value.
    EXPECT_STREQ(ZTNumToString(INT_MIN, buffer), "-2147483648");
    EXPECT_STREQ(ZTNumToString(0, buffer), "0");
    EXPECT_STREQ(ZTNumToHexString(0, buffer), "0");
    EXPECT_STREQ(ZTNumToHexString(0xDEADBEEFu, buffer), "DEADBEEF");
    EXPECT_STREQ(ZTNumToHexString(unsigned(-1), buffer), "FFFFFFFF");
    EXPECT_STREQ(ZTNumToHexString64(0x123456789ABCDEF0ull, buffer), "123456789ABCDEF0");
    EXPECT_EQ(ZTHexDigit('f'), 15);
    const unsigned char bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
    // Four bytes become eight lower-case digits, and the returned pointer stands just after them.
    // The array's own last byte already is a NUL, so the string comparison does not depend on the
    // writer adding one.
    char hex[9] = "xxxxxxxx";
    EXPECT_EQ(ZTPutHexBytesIntoBuffer(bytes, sizeof bytes, hex), hex + 8);
    EXPECT_STREQ(hex, "000fa5ff");
    EXPECT_EQ(ZTHexDigit('G'), -1);
    EXPECT_EQ(iabs(INT_MIN), INT_MAX);
}

TEST(ZTStringConv, LineEnds)
{
    const char text[] = "ab\rc\r\nd";
    const char* end = text + sizeof text - 1;
    EXPECT_EQ(ZTFindEOL(text, end, "\r\n"), text + 4);
    EXPECT_EQ(ZTFindEOL(text, text + 5, "\r\n"), nullptr);  // the LF lies outside
    EXPECT_EQ(ZTFindEOL(text, end, "\n"), text + 5);
    unsigned length;
    // The soft search accepts CR, LF or the pair. At offset 2 a lone CR has length 1; at offset 4
    // the CR and LF count as one end of length 2.
    EXPECT_EQ(ZTFindEOLSoft(text, end, length), text + 2);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(ZTFindEOLSoft(text + 3, end, length), text + 4);
    EXPECT_EQ(length, 2u);
    // Without a line end the result is the range's end with length 0, not null as from ZTFindEOL,
    // so adding the length stays valid.
    EXPECT_EQ(ZTFindEOLSoft(text + 6, end, length), end);
    EXPECT_EQ(length, 0u);

    // Each line with its own end; an empty line is a line, the empty rest after the last end is not.
    struct Case {
        const char* text;
        const char* lines;
    } cases[] = {
        {"", ""},
        {"a", "[a|]"},
        {"a\r\nb\rc\n", "[a|\r\n][b|\r][c|\n]"},
        {"\n\r\n\rx", "[|\n][|\r\n][|\r][x|]"},
        {"\r\r\n", "[|\r][|\r\n]"},
    };
    for (const Case& c : cases) {
        std::string seen;
        // Text and line end are recorded separately, so a lost or merged end shows. In "\n\r\n\rx"
        // the ends are LF, CR LF and CR: an LF followed by CR is no pair.
        ZTForEachLine(c.text, [&seen](std::string_view line, std::string_view eol) {
            seen.append("[").append(line).append("|").append(eol).append("]");
        });
        EXPECT_EQ(seen, c.lines) << c.text;
    }
}

// The one writer contract: whole or null, never a cut, and a null position passes through.
TEST(ZTStringConv, BoundedWriters)
{
    char buffer[8];
    char* end = buffer + sizeof buffer;
    // Eight characters fill the eight bytes exactly, leaving no NUL. Results are therefore
    // compared through the pointer pair, not as C strings.
    char* p = ZTPutStringIntoBuffer("abcdefgh", buffer, end);
    EXPECT_EQ(p, end);
    EXPECT_EQ(ZTPutStringIntoBuffer("abcdefghi", buffer, end), nullptr);
    EXPECT_EQ(ZTPutStringIntoBuffer(nullptr, buffer, end), buffer);
    // Starting at offset 2 leaves six bytes: 429496 fits exactly, while 4294967295 needs ten.
    p = ZTPutNumberIntoBuffer(429496, buffer + 2, end);
    EXPECT_EQ(std::string(buffer, p), "ab429496");
    EXPECT_EQ(ZTPutNumberIntoBuffer(4294967295u, buffer + 2, end), nullptr);
    EXPECT_EQ(std::string(buffer, buffer + 2), "ab"); // nothing written on failure
    // The last argument is a width, not an end. Only the low three digits of 12345 are kept.
    p = ZTPutFixedNumberIntoBuffer(12345, buffer, 3);
    EXPECT_EQ(std::string(buffer, p), "345");
    EXPECT_EQ(ZTPutSymbolIntoBuffer('x', end, end), nullptr);
    EXPECT_EQ(ZTPutSymbolIntoBuffer('x', end - 1, end), end);
    // A chain holds every piece or ends in null.
    p = ZTPutStringIntoBuffer("abcdef", buffer, end);
    // After six letters and the bracket one byte is left. "xy" needs two and returns null, and the
    // closing bracket then fails too, although it would have fitted alone.
    p = ZTPutSymbolIntoBuffer('(', p, end);
    p = ZTPutStringIntoBuffer("xy", p, end);
    EXPECT_EQ(ZTPutSymbolIntoBuffer(')', p, end), nullptr);
    EXPECT_EQ(ZTPutFixedNumberIntoBuffer(1, nullptr, 2), nullptr);

    struct Quoted {
        const char* text;
        // Escapes count towards the size: a"b takes three characters, one backslash and two
        // quotes, so 6 fits and 5 does not.
        unsigned size;
        const char* expected; // null: does not fit
    } quoted[] = {
        {"ab", 8, "\"ab\""},
        {"a\"b", 10, "\"a\\\"b\""},
        {"a\"b", 6, "\"a\\\"b\""},
        {"a\"b", 5, nullptr},
        {"abc", 5, "\"abc\""},
        {"abcdef", 5, nullptr}, // the case of the two old families: "a" or "abc", now neither
        {"a\\", 4, nullptr},
        {"", 2, "\"\""},
        {"x", 2, nullptr},
    };
    for (const Quoted& q : quoted) {
        char out[16];
        // The fill makes a partial write visible: after a failed call the first byte must still be
        // '#'.
        std::memset(out, '#', sizeof out);
        char* e = ZTPutQuotedStringIntoBuffer(q.text, out, out + q.size);
        if (q.expected == nullptr) {
            EXPECT_EQ(e, nullptr) << q.text << " in " << q.size;
            EXPECT_EQ(out[0], '#') << q.text;
        } else {
            ASSERT_NE(e, nullptr) << q.text << " in " << q.size;
            EXPECT_EQ(std::string(out, e), q.expected) << q.text << " in " << q.size;
        }
    }
}

struct AddressCase {
    const char* text;
    unsigned address;
    unsigned port;
};

TEST(ZTStringConv, Addresses)
{
    // The first part of the address is the highest byte, and 0 stands for a refused text. Leading
    // zeros do not mean octal: "010" is 10.
    const AddressCase plain[] = {
        {" 10.0.0.1 ", 0x0A000001, 0}, {"10.0.0.256", 0, 0}, {"10.0.0", 0, 0},
        {"[10.0.0.1]", 0x0A000001, 0}, {"10.0.0.1x", 0, 0},  {"010.001.0.1", 0x0A010001, 0},
        {"1.2.3.4", 0x01020304, 0},    {"", 0, 0},
    };
    for (const AddressCase& c : plain)
        EXPECT_EQ(ZTStringToInetAddress(c.text), c.address) << c.text;
    // The port belongs inside the brackets, and a colon needs digits after it. An address without
    // a port is accepted with port 0.
    const AddressCase withPort[] = {
        {"[10.0.0.1:25]", 0x0A000001, 25}, {"[10.0.0.1]:25", 0, 0}, {"10.0.0.1:", 0, 0},
        {"10.0.0.1:8010", 0x0A000001, 8010}, {"10.0.0.1", 0x0A000001, 0},
    };
    for (const AddressCase& c : withPort) {
        unsigned port = 0;
        EXPECT_EQ(ZTStringToInetAddressAndPort(c.text, &port), c.address) << c.text;
        if (c.address != 0) {
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
    // Unlike the bounded writers above, this one shortens: with 12 bytes the last part is dropped
    // and the bracket still closed, and with 2 the text is empty.
    struct Written {
        unsigned size;
        const char* expected;
    } written[] = {{32, "[127.0.0.1]"}, {19, "[127.0.0.1]"}, {12, "[127.0.0]"}, {2, ""}};
    for (const Written& w : written) {
        char out[32];
        ZTInetAddressToString(0x7F000001, out, w.size);
        EXPECT_EQ(std::string(out, strnlen(out, w.size)), w.expected) << w.size;
    }
    char full[19];
    ZTInetAddressToString(0xFFFFFFFF, full, sizeof full);
    EXPECT_STREQ(full, "[255.255.255.255]");
}

TEST(ZTStringConv, CaselessComparison)
{
    EXPECT_LT(ZTCompareStringsNoCase("abc", "ABD"), 0);
    // These two characters differ only in bit 0x20, as upper and lower case letters do, so folding
    // by that bit alone would make them equal. The pairs @ with ` and \xE9 with \xC9 check the
    // same below: only ASCII letters fold.
    EXPECT_NE(ZTCompareStringsNoCase("[", "{"), 0);
    EXPECT_EQ(ZTCompareStringsNoCase("ab", "abc"), -1);
    EXPECT_GT(ZTCompareStringsNoCase("abc", "ab"), 0);
    EXPECT_EQ(ZTCompareStringsNoCase("aBc", "AbC"), 0);
    EXPECT_FALSE(ZTEqualStringsNoCase("@", "`"));
    EXPECT_TRUE(ZTEqualStringsNoCase("Mail", "mAIL"));
    EXPECT_FALSE(ZTEqualStringsNoCase("ab", "abc"));
    EXPECT_FALSE(ZTEqualStringsNoCase("\xE9", "\xC9"));
    EXPECT_TRUE(ZTIsGoodStringSymbol('\xE9'));
    EXPECT_FALSE(ZTIsGoodStringSymbol(' '));
}

}  // namespace
