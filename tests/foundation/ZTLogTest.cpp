// The log-line formatter: every directive, escaping, bounds, and the console line.

// system
#include <cstdarg>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>

// foundation
#include "foundation/ZTError.h"
#include "foundation/ZTLog.h"

namespace {

// Passes formats and arguments to the log-line formatter and compares the exact text, through both
// the typed template entry and the C variadic one. The helpers build their result from the
// returned end pointer, so no terminating zero is relied on. The last test goes through ZTLog
// itself, with a console sink that collects the output.
constinit const ZTConstantString TimeoutError{"time-out"};

template <typename... A>
std::string formIn(unsigned size, const char* format, const A&... values)
{
    char buffer[512];
    // The size given is the limit under test and may be far below the real buffer, but it must not
    // exceed 512.
    char* end = ZTFormLogLineWith(buffer, size, format, values...);
    EXPECT_LE(end, buffer + size);
    return std::string(buffer, end);
}

template <typename... A>
std::string form(const char* format, const A&... values)
{
    return formIn(200, format, values...);
}

std::string formV(unsigned size, const char* format, ...)
{
    char buffer[512];
    va_list ap;
    va_start(ap, format);
    char* end = ZTFormLogLineV(format, ap, buffer, size);
    va_end(ap);
    return std::string(buffer, end);
}

TEST(ZTFormLogLine, Directives)
{
    const int oid[] = {1, 3, 6, 1, 2, 1};
    const unsigned char crlf[] = {0x0D, 0x0A};
    const ZTString* nullObject = nullptr;
    const char* nullText = nullptr;
    EXPECT_EQ(form("100%% sure"), "100% sure");
    EXPECT_EQ(form("%s", "a\nb"), "a\\nb");
    // Escapes without a short form are three decimal digits, so 0xFF gives 255 and not the octal
    // 377.
    EXPECT_EQ(form("%s|%s", "\x01", "\xFF"), "\\001|\\255");
    EXPECT_EQ(form("<%s>", nullText), "<>");
    EXPECT_EQ(form("%S", "x"), "(x)");
    EXPECT_EQ(form("<%S>", nullText), "<>");
    EXPECT_EQ(form("%@", ZTString::emptyString), "");
    EXPECT_EQ(form("%@", &TimeoutError), "time-out");
    EXPECT_EQ(form("<%@>", nullObject), "<>");
    EXPECT_EQ(form("%c%c", 'a', '\t'), "a\\t");
    EXPECT_EQ(form("%d %d", -5, 2147483647), "-5 2147483647");
    EXPECT_EQ(form("%d", int64_t(-9000000000)), "-9000000000");
    EXPECT_EQ(form("%f", 7), "[7]");
    // The highest byte comes first: C0, A8, 01, 0A read as 192, 168, 1, 10.
    EXPECT_EQ(form("%i", 0xC0A8010Au), "[192.168.1.10]");
    EXPECT_EQ(form("%E %e", -5, 3), "Error Code=-5 Error Code=3");
    EXPECT_EQ(form("%X", &TimeoutError), "Error Code=time-out");
    EXPECT_EQ(form("%X.", nullObject), "Error Code=.");
    EXPECT_EQ(form("%a", 42u), " 2A");
    // Leading zero bytes are dropped but at least one byte is printed: 1 << 24 needs all four, 42
    // needs one, and 0 still gives 00.
    EXPECT_EQ(form("%a", 1u << 24), " 01 00 00 00");
    EXPECT_EQ(form("%a", 0u), " 00");
    EXPECT_EQ(form("%a", reinterpret_cast<const void*>(uintptr_t(0x123456789AULL))),
              " 12 34 56 78 9A");
    // The counted directives take two arguments, first the length and then the pointer.
    EXPECT_EQ(form("%P", 2u, crlf), " 0D 0A");
    EXPECT_EQ(form("%p", 2u, crlf), "\\r\\n");
    EXPECT_EQ(form("%B", 6u, oid), "1.3.6.1.2.1");
    EXPECT_EQ(form("[%B]", 0u, oid), "[]");
    EXPECT_EQ(form("%q%d", 4), "?4");  // an unknown directive takes no argument
    EXPECT_EQ(form("100%"), "100?");
    EXPECT_EQ(form("%d %d", 1), "1 0");  // a missing argument reads as nothing
}

TEST(ZTFormLogLine, NeverPassesTheBuffer)
{
    EXPECT_EQ(formIn(10, "%s", "01234567890123456789"), "0123456789");
    // An escape may be cut in the middle: of the four characters \007, one fits at size 3 and two
    // at size 4.
    EXPECT_EQ(formIn(3, "ab%s", "\x07"), "ab\\");
    EXPECT_EQ(formIn(4, "ab%s", "\x07"), "ab\\0");
    EXPECT_EQ(formIn(5, "%d", 1234567), "12345");
    // Two pairs with their spaces fill 6 of the 7 bytes; the third needs 3 more, so the last byte
    // stays unused.
    EXPECT_EQ(formIn(7, "%a", 0x010203u), " 01 02");  // hex pairs go whole or not at all
    const unsigned char bytes[] = {1, 2, 3, 4};
    EXPECT_EQ(formIn(8, "%P", 4u, bytes), " 01 02");  // pairs only while more than 3 bytes remain
    EXPECT_EQ(formIn(0, "abc"), "");
    // The system log's limit: a 200-byte line holds 200 bytes whatever the argument.
    std::string longArgument(500, 'z');
    EXPECT_EQ(formIn(200, "x=%s", longArgument.c_str()).size(), 200u);
}

TEST(ZTFormLogLine, CVariadicForm)
{
    const int oid[] = {1, 3, 6};
    int local = 0;
    char expected[40];
    // The address of local differs between runs, so the expected hex text is made by the template
    // form and compared with what the variadic form prints.
    char* end = ZTFormLogLineWith(expected, sizeof expected, "%a", static_cast<const void*>(&local));
    // A variadic call carries no types, so each argument is passed in the exact type its directive
    // reads, such as uintptr_t for the address.
    EXPECT_EQ(formV(200, "%s %d %i %X %B%a", "t", -1, 0x7F000001u,
                    static_cast<const ZTString*>(&TimeoutError), 3u, oid,
                    reinterpret_cast<uintptr_t>(&local)),
              "t -1 [127.0.0.1] Error Code=time-out 1.3.6" + std::string(expected, end));
}

std::string console;
void capture(const char* text, unsigned length)
{
    console.append(text, length);
}

TEST(ZTLog, ConsoleLinesHoldAtMost98Bytes)
{
    ZTSetConsoleSink(capture);
    console.clear();
    std::string message(200, 'm');
    ZTLog("%s", message.c_str());
    // The limit of 98 leaves out the newline, which a shortened line still gets, for 99 bytes in
    // all.
    EXPECT_EQ(console, std::string(98, 'm') + "\n");
    console.clear();
    ZTLog("internal timer missed %d second(s)", 3);
    EXPECT_EQ(console, "internal timer missed 3 second(s)\n");
    // The sink is taken off again so that later log lines do not end up in this buffer.
    ZTSetConsoleSink(nullptr);
}

}  // namespace
