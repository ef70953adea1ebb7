// RFC 2047 header words against the expectations Python's email.header.decode_header gave
// (fixtures/headers.txt), plus the charset rules of this decoder.

// system
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// gtest
#include <gtest/gtest.h>

// foundation
#include "foundation/ZTData.h"

// mailformats
#include "mailformats/MIMEHeaderDecoding.h"
#include "mailformats/UTF8Converter.h"

namespace {

std::string fromHex(const std::string& hex)
{
    std::string out;
    if (hex == "=" || hex == "-")
        return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string decode(const std::string& in, const char*& charset)
{
    std::vector<char> out(in.size() + 1);
    unsigned n = DecodeMIMEHeaderField(in.data(), unsigned(in.size()), out.data(), charset);
    return std::string(out.data(), n);
}

class UTF8Tables : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UTF8Converter::init(); }
    static void TearDownTestSuite() { UTF8Converter::retire(); }
};

TEST(MIMEHeaderDecoding, MatchesPythonDecodeHeader)
{
    std::ifstream file(std::string(PELUM_TEST_DIR) + "/fixtures/headers.txt");
    ASSERT_TRUE(file.good());
    std::string line;
    int cases = 0;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string input, output, charset;
        std::getline(fields, input, '\t');
        std::getline(fields, output, '\t');
        std::getline(fields, charset, '\t');
        std::string text = fromHex(input);
        const char* found = nullptr;
        EXPECT_EQ(decode(text, found), fromHex(output)) << text;
        if (charset == "-") {
            EXPECT_EQ(found, nullptr) << text;
        } else {
            ASSERT_NE(found, nullptr) << text;
            EXPECT_STRCASEEQ(found, fromHex(charset).c_str()) << text;
        }
        // In place gives the same bytes.
        std::string copy = text;
        const char* again = nullptr;
        unsigned n = DecodeMIMEHeaderFieldInPlace(copy.data(), unsigned(copy.size()), again);
        EXPECT_EQ(copy.substr(0, n), fromHex(output));
        ++cases;
    }
    EXPECT_GT(cases, 10);
}

TEST(MIMEHeaderDecoding, CharsetRules)
{
    const char* charset = nullptr;
    EXPECT_EQ(decode("=?ISO-8859-1?Q?Caf=E9_au_lait?=", charset), "Caf\xE9 au lait");
    EXPECT_EQ(charset, KnownCharsets[1]); // the table entry itself

    charset = nullptr;
    EXPECT_EQ(decode("=?x-unknown?q?abc?=", charset), "=?x-unknown?q?abc?=");
    EXPECT_EQ(charset, nullptr);

    charset = nullptr;
    EXPECT_EQ(decode("caf\xE9", charset), "caf\xE9");
    EXPECT_STREQ(charset, "unknown8bit");

    // A word in a second charset stays encoded.
    charset = nullptr;
    EXPECT_EQ(decode("=?utf-8?q?a?= =?KOI8-R?q?b?=", charset), "a =?KOI8-R?q?b?=");
    EXPECT_STREQ(charset, "utf-8");

    charset = KnownCharsets[4];
    EXPECT_EQ(decode("=?utf-8?q?a?=", charset), "=?utf-8?q?a?=");
    EXPECT_EQ(charset, KnownCharsets[4]);
}

TEST(MIMEHeaderDecoding, UnclosedWordsStayLinear)
{
    // Every "=?" opens a word that never closes; scanning each to the end would be quadratic
    // and take hours here (see the benchmark).
    std::string text;
    for (int i = 0; i < 200000; ++i)
        text += "=?utf-8?q?a ";
    const char* charset = nullptr;
    EXPECT_TRUE(decode(text, charset) == text);
}

TEST(MIMEHeaderDecoding, WordsOfOneCharsetWithoutATable)
{
    const struct {
        const char* text;
        const char* decoded;
    } cases[] = {
        // Base64 and Q, a language after the name, the name in any case; blanks between two
        // decoded words go.
        {"=?Shift_JIS?B?jlKTYw==?= =?shift_jis*ja?Q?_=91=BE?= <a@b>", "\x8eR\x93\x63 \x91\xbe <a@b>"},
        // Words of other charsets, known or not, stay as written.
        {"=?utf-8?q?caf=C3=A9?= =?EUC-JP?B?pKI=?=", "=?utf-8?q?caf=C3=A9?= =?EUC-JP?B?pKI=?="},
        {"no words", "no words"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeMIMEWordsOfCharset(c.text, unsigned(std::strlen(c.text)), "Shift_JIS"), c.decoded) << c.text;
    // Words that never close cost their length, not its square.
    std::string text;
    for (int i = 0; i < 200000; ++i)
        text += "=?Shift_JIS?Q?a ";
    EXPECT_TRUE(DecodeMIMEWordsOfCharset(text.data(), unsigned(text.size()), "Shift_JIS") == text);
}

TEST_F(UTF8Tables, DecodeWithUTF8)
{
    ZBMutableData data;
    data.setString("=?ISO-8859-1?Q?Caf=E9?= ok");
    const char* charset = KnownCharsets[24];
    DecodeMIMEHeaderFieldWithUTF8(data, charset, nullptr);
    EXPECT_EQ(std::string(data.bytes(), data.length()), "Caf\xC3\xA9 ok");

    data.setString("raw \xE9");
    charset = KnownCharsets[24];
    DecodeMIMEHeaderFieldWithUTF8(data, charset, "ISO-8859-1");
    EXPECT_EQ(std::string(data.bytes(), data.length()), "raw \xC3\xA9");

    data.setString("raw \xE9");
    charset = nullptr;
    DecodeMIMEHeaderFieldWithUTF8(data, charset, "windows-1252");
    EXPECT_STREQ(charset, "windows-1252");
    EXPECT_EQ(std::string(data.bytes(), data.length()), "raw \xE9");

    // Raw UTF-8 names its charset as a UTF-8 word would.
    data.setString("raw \xC3\xA9");
    charset = nullptr;
    DecodeMIMEHeaderFieldWithUTF8(data, charset, "windows-1252");
    EXPECT_STREQ(charset, "utf-8");
    EXPECT_EQ(std::string(data.bytes(), data.length()), "raw \xC3\xA9");

    data.setString("=?KOI8-R?B?8NLJ18XU?=");
    charset = nullptr;
    DecodeMIMEHeaderFieldWithUTF8(data, charset, nullptr);
    EXPECT_EQ(charset, KnownCharsets[4]);
    EXPECT_EQ(data.length(), 6u);
}

// Mixed charsets, aliases and languages, and charsets without a table, when the output is
// UTF-8.
TEST_F(UTF8Tables, EachWordInItsOwnCharset)
{
    struct {
        const char* in;
        const char* fallback;
        const char* out;
    } cases[] = {
        // RFC 2047 section 8: words in two charsets, the blank between them dropped.
        {"=?ISO-8859-1?Q?Andr=E9?= =?windows-1251?B?7+/u?= Pirard", nullptr,
         "Andr\xC3\xA9\xD0\xBF\xD0\xBF\xD0\xBE Pirard"},
        {"=?utf-8?q?a=C3=A9?= =?ISO-8859-7?Q?=E1?=", nullptr, "a\xC3\xA9\xCE\xB1"},
        {"=?utf8?q?=C3=A9?=", nullptr, "\xC3\xA9"},
        {"=?latin1?q?=E9?=", nullptr, "\xC3\xA9"},
        {"=?utf-8*en?q?hello?=", nullptr, "hello"},
        {"=?ISO-8859-1*fr?Q?=E9t=E9?=", nullptr, "\xC3\xA9t\xC3\xA9"},
        // No table: the word stays as written, never its ISO-2022-JP escapes.
        {"=?ISO-2022-JP?B?GyRCJEgbKEI=?= x", nullptr, "=?ISO-2022-JP?B?GyRCJEgbKEI=?= x"},
        {"=?iso-8859-15?q?=A4?=", nullptr, "=?iso-8859-15?q?=A4?="},
        // Raw 8-bit text between words takes the fallback.
        {"\xE9 =?utf-8?q?=C3=A9?=", "ISO-8859-1", "\xC3\xA9 \xC3\xA9"},
        // Raw bytes that make UTF-8 are UTF-8 whatever the fallback, beside words too.
        {"Gr\xC3\xBC\xC3\x9F" "e", "ISO-8859-1", "Gr\xC3\xBC\xC3\x9F" "e"},
        {"Gr\xC3\xBC\xC3\x9F" "e =?ISO-8859-1?Q?=E9?=", "windows-1252", "Gr\xC3\xBC\xC3\x9F" "e \xC3\xA9"},
        // A UTF-8 fallback takes raw UTF-8 as it is and reads other raw bytes as Western.
        {"M\xFCller \x80", "utf-8", "M\xC3\xBCller \xE2\x82\xAC"},
        {"M\xC3\xBCller", "utf-8", "M\xC3\xBCller"},
    };
    for (const auto& c : cases) {
        ZBMutableData data;
        data.setString(c.in);
        const char* charset = KnownCharsets[24];
        DecodeMIMEHeaderFieldWithUTF8(data, charset, c.fallback);
        EXPECT_EQ(std::string(data.bytes(), data.length()), c.out) << c.in;
    }
}

} // namespace
