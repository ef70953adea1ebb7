// Charset conversion against Python's codecs (fixtures/charsets.txt) over all 256 byte values,
// strict UTF-8 input, and IMAP mailbox names in modified UTF-7 (RFC 3501 5.1.3).

// system
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

// gtest
#include <gtest/gtest.h>

// foundation
#include "foundation/ZTData.h"

// mailformats
#include "mailformats/UTF8Converter.h"

namespace {

class UTF8ConverterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UTF8Converter::init(); }
    static void TearDownTestSuite() { UTF8Converter::retire(); }
};

std::string bytesOf(const ZBData& data)
{
    return std::string(data.bytes() ? data.bytes() : "", data.length());
}

std::string encode(const std::string& in, const char* charset)
{
    ZBData input(in.data(), in.size());
    ZBMutableData out;
    UTF8Converter::encode(input, charset, out);
    return bytesOf(out);
}

std::string decode(const std::string& in, const char* charset, bool* complete = nullptr)
{
    ZBData input(in.data(), in.size());
    ZBMutableData out;
    bool ok = UTF8Converter::decode(input, charset, out);
    if (complete != nullptr)
        *complete = ok;
    return bytesOf(out);
}

std::string utf8(unsigned c)
{
    std::string s;
    if (c < 0x80) {
        s += char(c);
    } else if (c < 0x800) {
        s += char(0xC0 | (c >> 6));
        s += char(0x80 | (c & 0x3F));
    } else {
        s += char(0xE0 | (c >> 12));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    }
    return s;
}

// The C1 range of the ISO 8859 sets is not text here, and bytes a codec leaves undefined
// read as "?"; every other byte maps as Python's codec maps it.
unsigned expectedPoint(const std::string& charset, unsigned byte, unsigned python)
{
    if (python == 0xFFFD)
        return '?';
    if (charset.rfind("ISO-8859-", 0) == 0 && byte < 0xA0)
        return '?';
    return python;
}

// Python's codecs, asked at test time (the fixture's generator prints one line per charset).
std::string pythonTables()
{
    std::string command = "python3 " + std::string(PELUM_TEST_DIR) + "/fixtures/gen_charsets.py";
    FILE* pipe = popen(command.c_str(), "r");
    std::string text;
    if (pipe == nullptr)
        return text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    pclose(pipe);
    return text;
}

TEST_F(UTF8ConverterTest, EveryByteOfEveryTableLikePython)
{
    std::istringstream file(pythonTables());
    std::string line;
    int charsets = 0;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        std::string lowerName = name;
        for (char& c : lowerName)
            c = char(std::tolower((unsigned char)c));
        for (unsigned b = 0; b < 256; ++b) {
            unsigned python = b;
            if (b >= 0x80)
                fields >> std::hex >> python;
            unsigned expected = b < 0x80 ? b : expectedPoint(name, b, python);
            std::string byte(1, char(b));
            // To UTF-8, with the name in any case.
            EXPECT_EQ(encode(byte, name.c_str()), utf8(expected)) << name << " byte " << b;
            EXPECT_EQ(encode(byte, lowerName.c_str()), utf8(expected)) << name;
            // And back: every mapped character returns to its byte.
            if (expected != '?' || b == '?') {
                bool complete = false;
                EXPECT_EQ(decode(utf8(expected), name.c_str(), &complete), byte) << name << " byte " << b;
                EXPECT_TRUE(complete) << name << " byte " << b;
            }
        }
        ++charsets;
    }
    EXPECT_EQ(charsets, 18);
}

TEST_F(UTF8ConverterTest, CharsetsWithoutTables)
{
    EXPECT_EQ(encode("caf\xE9", "ISO-8859-1"), "caf\xC3\xA9");
    EXPECT_EQ(encode("caf\xE9", "iso-8859-1"), "caf\xC3\xA9");
    EXPECT_EQ(encode("caf\xE9", "us-ascii"), "caf?");
    EXPECT_EQ(encode("caf\xE9", nullptr), "caf?");
    EXPECT_EQ(encode("caf\xE9", "Big5"), "caf?");
    bool complete = true;
    EXPECT_EQ(decode("caf\xC3\xA9", "us-ascii", &complete), "caf?");
    EXPECT_FALSE(complete);
}

TEST_F(UTF8ConverterTest, DecodeEdgeCases)
{
    bool complete = false;
    EXPECT_EQ(decode("\xC3\xA9", "ISO-8859-1", &complete), "\xE9");
    EXPECT_TRUE(complete);
    EXPECT_EQ(decode("\xE2\x82\xAC", "ISO-8859-1", &complete), "?");
    EXPECT_FALSE(complete);
    EXPECT_EQ(decode("\xE2\x82\xAC", "windows-1252", &complete), "\x80");
    EXPECT_TRUE(complete);

    std::string russian = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80";
    std::string koi = decode(russian, "KOI8-R", &complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(koi.size(), 11u);
    EXPECT_EQ(encode(koi, "KOI8-R"), russian);
}

TEST_F(UTF8ConverterTest, InvalidUTF8IsRefused)
{
    struct {
        const char* input;
        const char* output;
    } cases[] = {
        {"a\xC0\xAF" "b", "a??b"},   // overlong "/"
        {"\xC1\xBF", "??"},            // overlong DEL
        {"\xE0\x80\xAF", "???"},       // overlong, three bytes
        {"\xED\xA0\x80", "???"},       // a UTF-16 surrogate
        {"\x80x", "?x"},               // continuation byte without a lead
        {"\xE2\x82", "?"},             // cut short
        {"\xE2\x82z", "?z"},           // cut short inside the text
        {"\xF0\x9F\x98\x80", "?"},     // valid, but no 8-bit charset has it
        {"\xF5\x80\x80\x80", "????"},  // beyond U+10FFFF
        {"\xFF", "?"},
    };
    for (const auto& c : cases) {
        bool complete = true;
        EXPECT_EQ(decode(c.input, "ISO-8859-1", &complete), c.output) << c.input;
        EXPECT_FALSE(complete) << c.input;
        // The emoji is valid UTF-8; only the charset lacks it.
        EXPECT_EQ(UTF8Converter::isValid(c.input), std::string(c.input) == "\xF0\x9F\x98\x80") << c.input;
    }
    for (const char* valid : {"", "plain", "p\xC3\xA4ssw\xC3\xB6rt", "\xE2\x82\xAC", "\xF4\x8F\xBF\xBF"})
        EXPECT_TRUE(UTF8Converter::isValid(valid)) << valid;
}

std::string toUTF8(const char* name, bool* encoded = nullptr)
{
    ZBMutableData out;
    bool result = UTF8Converter::mailboxNameToUTF8(name, out);
    if (encoded != nullptr)
        *encoded = result;
    return bytesOf(out);
}

std::string toIMAP(const char* name, bool* valid = nullptr)
{
    ZBMutableData out;
    bool result = UTF8Converter::UTF8ToMailboxName(name, out);
    if (valid != nullptr)
        *valid = result;
    return bytesOf(out);
}

TEST_F(UTF8ConverterTest, MailboxNamesOfRFC3501)
{
    const char* imap = "~peter/mail/&U,BTFw-/&ZeVnLIqe-";
    const std::string unicode = "~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
    bool encoded = false;
    EXPECT_EQ(toUTF8(imap, &encoded), unicode);
    EXPECT_TRUE(encoded);
    EXPECT_EQ(toIMAP(unicode.c_str()), imap);

    EXPECT_EQ(toUTF8("&Jjo-!", &encoded), "\xE2\x98\xBA!");
    EXPECT_TRUE(encoded);
    EXPECT_EQ(toIMAP("\xE2\x98\xBA!"), "&Jjo-!");

    EXPECT_EQ(toUTF8("A&-B", &encoded), "A&B");
    EXPECT_FALSE(encoded);
    EXPECT_EQ(toIMAP("A&B"), "A&-B");
    EXPECT_EQ(toUTF8(nullptr, &encoded), "");
    EXPECT_FALSE(encoded);

    // Characters beyond the BMP travel as surrogate pairs.
    EXPECT_EQ(toIMAP("x\xF0\x9F\x98\x80y"), "x&2D3eAA-y");
    EXPECT_EQ(toUTF8("x&2D3eAA-y"), "x\xF0\x9F\x98\x80y");

    // Control characters are not printable ASCII: they are encoded, alone or with others.
    EXPECT_EQ(toIMAP("a\tb"), "a&AAk-b");
    EXPECT_EQ(toUTF8("a&AAk-b"), "a\tb");
    EXPECT_EQ(toIMAP("\x7F\xC3\xA9"), "&AH8A6Q-");
    EXPECT_EQ(toUTF8("&AH8A6Q-"), "\x7F\xC3\xA9");

    // Long names cross the encoder's internal blocks.
    std::string many;
    for (int i = 0; i < 100; ++i)
        many += (i % 7 == 0) ? "\xF0\x9F\x98\x80" : "\xC3\xA9";
    std::string there = toIMAP(many.c_str());
    EXPECT_EQ(toUTF8(there.c_str()), many);
}

TEST_F(UTF8ConverterTest, MailboxNamesRefused)
{
    // Not valid modified UTF-7: kept as written, so no other mailbox is named by it.
    const char* refused[] = {
        "&AGE-",      // encoded "a" (printable ASCII)
        "&ACY-",      // encoded "&"
        "&AAA-",      // NUL
        "&2D0-",      // high surrogate alone
        "&3AA-",      // low surrogate alone
        "&2D3YPQ-",   // high surrogate followed by another high surrogate
        "&U,BTFx-",   // bits left over that are not zero
        "&ZeVnLI-",   // a unit cut short
        "&Jjo!-",     // a byte outside the alphabet
        "&ZeVnLIqe",  // no closing "-"
    };
    for (const char* name : refused) {
        bool encoded = true;
        EXPECT_EQ(toUTF8(name, &encoded), name);
        EXPECT_FALSE(encoded) << name;
    }
    EXPECT_EQ(toUTF8("ok/&ZeVnLIqe-/&AGE-"), "ok/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E/&AGE-");

    const char* bad[] = {"a\xC0\xAF", "\xED\xA0\xBD\xED\xB8\x80", "x\x80y", "\xF5\x80\x80\x80",
                         "\xE6\x97", "\xF8\x88\x80\x80\x80"};
    for (const char* name : bad) {
        bool valid = true;
        EXPECT_EQ(toIMAP(name, &valid), std::string("-BAD-") + name);
        EXPECT_FALSE(valid);
    }
}

} // namespace

TEST_F(UTF8ConverterTest, ACutCharacterGoesOnlyFromUTF8Text)
{
    struct Case {
        const char* text;
        const char* left;
    } cases[] = {
        {"\xC3\xA9\xE6\x97\xA5\xE6\x97", "\xC3\xA9\xE6\x97\xA5"},  // UTF-8 cut inside its last character
        {"\xC3\xA9\xF0\x9F\x98", "\xC3\xA9"},                      // four bytes, three there
        {"\xC3\xA9\xE6\x97\xA5", "\xC3\xA9\xE6\x97\xA5"},          // whole
        {"Jos\xE9", "Jos\xE9"},                                    // Latin-1: its last letter stays
        {"Ren\xE9" "e M\xFCller \xE9", "Ren\xE9" "e M\xFCller \xE9"},  // Latin-1 beyond ASCII
        {"", ""},
    };
    for (const Case& c : cases) {
        char text[32];
        std::snprintf(text, sizeof text, "%s", c.text);
        DropCutUTF8Character(text);
        EXPECT_STREQ(text, c.left) << c.text;
    }
    // Read into a buffer: only a text that filled it was cut.
    char full[6] = "a\xC3\xA9\xE6\x97";
    char shorter[7] = "a\xC3\xA9\xE6\x97";
    DropCutUTF8CharacterIfFull(full, sizeof full);
    DropCutUTF8CharacterIfFull(shorter, sizeof shorter);
    EXPECT_STREQ(full, "a\xC3\xA9");
    EXPECT_STREQ(shorter, "a\xC3\xA9\xE6\x97");
}

TEST_F(UTF8ConverterTest, ACutFallsBeforeTheCharacterItWouldSplit)
{
    const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a, two bytes, four bytes, z
    struct Case {
        std::size_t at;
        std::size_t cut;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 3}, {7, 7}, {8, 8}};
    for (const Case& c : cases) EXPECT_EQ(UTF8CharacterCut(text, c.at), c.cut) << c.at;
    EXPECT_EQ(UTF8CharacterCut("\x80\x80", 1), 0u);  // no lead byte before: nothing is kept
}
