// The page buffer: substitution with widths, portions, result codes, every escaper with the
// charset runs, message text with flowed quotation and signed links, Base64 and sizes, the
// page object; escaped output is read back by Python's parsers.

// system
#include <string>
#include <vector>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/UTF8Converter.h"

// web
#include "web/VMutableData.h"
#include "web/VRedirectSignature.h"

// this folder
#include "WebTestSupport.h"

namespace {

VBMutableData page(const std::string& bytes)
{
    VBMutableData out;
    out.unescaped().appendBytes(bytes.data(), bytes.size());
    return out;
}

void fill(VBMutableData& buffer, const std::string& bytes)
{
    buffer.setLength(0);
    buffer.unescaped().appendBytes(bytes.data(), bytes.size());
}

const ZBData key("server secret", 13);

std::string messageHTML(const std::string& in, bool flowed, const char* compose = nullptr,
                        const char* charset = nullptr)
{
    VBMutableData buffer = page(in);
    buffer.addHTMLEscapesForMessageText(compose, charset, flowed, key);
    return text(buffer);
}

std::string signatureOf(const std::string& target)
{
    ZBMutableData out;
    VRedirectSignature::appendSignature(out, key, target.data(), unsigned(target.size()));
    return text(out);
}

}  // namespace

TEST(VMutableData, SubstitutionWidthsAndRescans)
{
    const char X = 'X', W = char('X' | widthMarker);
    struct Case {
        const char* page;
        char marker;
        const char* value;
        const char* expected;
    } cases[] = {
        {"^X^X", X, "A", "AA"},
        {"ab^", X, "v", "ab^"},        // a caret in the last byte is no marker
        {"^X5", W, "abcdefgh", "abcde"},
        {"^X05", W, "ab", "   ab"},
        {"^X0250", W, "ab", "ab"},     // above 199: cut, never padded
        {"^X5", X, "abcdefgh", "abcdefgh5"},
        {"^X05", X, "ab", "ab05"},
        {"^Y^X^x", X, "1", "^Y1^x"},
        {"a^Mb^M", 'M', nullptr, "ab"},
        {"^X3.", W, "<<<<", "&lt;&lt;&lt;."},  // cut before it is escaped
        {"^X04", W, "<", "   &lt;"},
        {"^^X", X, "v", "^v"},
    };
    for (const Case& c : cases) {
        VBMutableData buffer = page(c.page);
        buffer.substituteStringWithHTMLEscapes(c.value, c.marker);
        EXPECT_EQ(text(buffer), c.expected) << c.page;
    }
    // A value is never expanded again by the same call; later calls see its markers.
    VBMutableData buffer = page("^X");
    buffer.substituteString("^X", 'X');
    EXPECT_EQ(text(buffer), "^X");
    fill(buffer, "Line: ^0");
    buffer.substituteString("^1 ^M", '0');
    buffer.substituteNumber(-12, '1');
    buffer.substituteHTMLResultCode(&UpdatedResultCode);
    EXPECT_EQ(text(buffer), "Line: -12 <Font color=#00BB00>Updated</FONT>");
    fill(buffer, "<TABLE>^U</TABLE>");
    VBMutableData row;
    for (const char* cell : {"a&b", "c"}) {
        row.setLength(0);
        row.appendHTML("<TR><TD>");
        row.appendStringWithHTMLEscapes(cell);
        row.appendHTML("</TD></TR>^U");
        buffer.substituteData(row, 'U');
    }
    buffer.substituteString(nullptr, 'U');
    EXPECT_EQ(text(buffer), "<TABLE><TR><TD>a&amp;b</TD></TR><TR><TD>c</TD></TR></TABLE>");
    fill(buffer, "<TABLE>^U</TABLE>");
    buffer.substituteString(tEmptyHTMLRow, 'U');
    EXPECT_EQ(text(buffer), "<TABLE><TR><TD colspan=0>&nbsp;</TD></TR>\r\n</TABLE>");
    fill(buffer, "^a^a");
    buffer.substituteData(buffer, 'a');  // itself as the value
    EXPECT_EQ(text(buffer), "^a^a^a^a");
    fill(buffer, "?^q");
    buffer.substituteStringWithURLEscapes("a b&c", 'q');
    EXPECT_EQ(text(buffer), "?a+b%26c");
    fill(buffer, "/^p");
    buffer.substituteStringWithPathEscapes("c++ b&c", 'p');
    EXPECT_EQ(text(buffer), "/c%2B%2B%20b%26c");
}

// Rows gathered and put at once give the page that one substitution per row gives: rows
// that end with their marker, one with the marker inside too, one without it (the rows after
// it go nowhere), a page with the marker twice, and no rows at all.
TEST(VMutableData, GatheredRowsAreTheRowByRowPage)
{
    struct Case {
        const char* page;
        std::vector<std::string> rows;
    } cases[] = {
        {"<T>^U</T>^G", {"<R>1^G</R>^U", "<R>2</R>^U", "<R>3</R>^U"}},
        {"<T>^U</T>", {"<R>a^Ub</R>^U", "<R>c</R>^U"}},
        {"<T>^U</T>", {"<R>1</R>", "<R>2</R>^U"}},
        {"^U|^U", {"x^U", "y^U"}},
        {"^U^", {"<R>^</R>^U", "^U"}},
        {"<T>^U</T>", {}},
        // A line end behind the marker: the tails gather behind the last row.
        {"<T>^U</T>", {"<R>1</R>^U\r\n", "<R>2</R>^U\r\n", "<R>3</R>^U-"}},
        {"<T>^U</T>", {"<R>1</R>^U\r\n", "<R>2</R>^U", "<R>3</R>^Ux^U"}},
        // Pieces that meet into a marker where they join.
        {"<T>^U</T>", {"<R>^^U^", "U</R>^U\r\n", "<R>3</R>^UU"}},
    };
    for (const Case& c : cases) {
        VBMutableData each = page(c.page), gathered = page(c.page);
        VPageRows rows('U');
        for (const std::string& r : c.rows) {
            VBMutableData row = page(r);
            each.substituteData(row, 'U');
            rows.add(row);
        }
        rows.put(gathered);
        EXPECT_EQ(text(gathered), text(each)) << c.page;
        // Put again, with nothing gathered since: the page is as one more empty put leaves it.
        rows.put(gathered);
        each.substituteString("^U", 'U');
        EXPECT_EQ(text(gathered), text(each)) << c.page;
    }
}

TEST(VMutableData, PortionsAndResultCodes)
{
    struct Case {
        const char* page;
        bool remove;
        const char* expected;
    } cases[] = {
        {"x^Ay^Az^A", true, "xz^A"},
        {"x^Ay^Az^A", false, "xyz^A"},
        {"^A^A^A^A", true, ""},
        {"a^Ab^Ac^Ad^Ae", false, "abcde"},
        {"^^A^Ax^A", true, "^^A"},  // after a caret the scan moves on by two bytes
        {"no markers", true, "no markers"},
    };
    for (const Case& c : cases) {
        VBMutableData buffer = page(c.page);
        buffer.deleteHTMLportion('A', c.remove);
        EXPECT_EQ(text(buffer), c.expected) << c.page << c.remove;
    }
    static constinit const ZTConstantString nameError{"account <b>x&y</b> not found"};
    struct Result {
        const ZTString* code;
        bool success;
        const char* expected;
    } results[] = {
        {&UpdatedResultCode, false, "[<Font color=#00BB00>Updated</FONT>]"},
        {&CreatedResultCode, false, "[<Font color=#00BB00>Created</FONT>]"},
        {&DeletedResultCode, false, "[<Font color=#00BB00>Deleted</FONT>]"},
        {&ParameterErrorCode, false, "[<Font color=#CC0000>Illegal Parameter Value</FONT>]"},
        {&nameError, false, "[<Font color=#CC0000>account &lt;b&gt;x&amp;y&lt;/b&gt; not found</FONT>]"},
        {&nameError, true, "[<Font color=#00BB00>account &lt;b&gt;x&amp;y&lt;/b&gt; not found</FONT>]"},
        {nullptr, false, "[]"},
    };
    for (const Result& r : results) {
        VBMutableData buffer = page("[^M]");
        buffer.substituteHTMLResultCode(r.code, r.success);
        EXPECT_EQ(text(buffer), r.expected);
    }
}

TEST(VMutableData, EscapersWithCharsetRuns)
{
    struct Case {
        const char* charset;
        std::string in, expected;
    } cases[] = {
        {nullptr, "a<b>&\"^\n", "a&lt;b&gt;&amp;&quot;&#94;\r\n"},
        {nullptr, "x\r\ny", "x\r\r\ny"},
        {nullptr, "it's", "it&#39;s"},
        {"Big5", "\xA4<\xA4\n", "\xA4&lt;\xA4\n"},  // a pair's second byte is no line end
        {"Big5", "<\xA4", "&lt;\xA4"},
        // A pair's "^" is half a character ("\x83^" is katakana TA); the letter after it
        // goes as a reference so that the two are no marker; a final one cannot be told.
        {"Shift_JIS", "\x83^X\x83^\x83^", "\x83^&#88;\x83^\x83&#94;"},
        {"gbk", "\xC4^1 ^a", "\xC4^&#49; &#94;a"},
        {"Big5", "\xA4^<", "\xA4^&lt;"},
        {"ISO-2022-KR", "\x0E<^\x0F>", "\x0E&lt;&#94;\x0F&gt;"},
        {"ISO-2022-JP", "\x1B$B<\"'\x1B(B&", "\x1B$B&lt;&quot;&#39;\x1B(B&amp;"},
        {"utf-8", "caf\xC3\xA9 <", "caf\xC3\xA9 &lt;"},
    };
    for (const Case& c : cases) {
        VBMutableData buffer = page(c.in);
        buffer.addHTMLEscapes(c.charset);
        EXPECT_EQ(text(buffer), c.expected) << c.in;
    }
    VBMutableData buffer = page("a b/c?d=x");
    buffer.addURLEscapes();
    EXPECT_EQ(text(buffer), "a+b%2Fc%3Fd%3Dx");
    fill(buffer, "\xE9#'");
    buffer.addURLEscapes();
    EXPECT_EQ(text(buffer), "%E9%23%27");

    // Every escaper's output read back by Python.
    Oracle oracle;
    std::vector<std::string> samples = {"plain", "<script>alert('x')</script>", "a\"b'c&d^e", "x\ny\r\nz\rw",
                                        "&amp; &#94; &lt;", "caf\xC3\xA9", "\x1B$B<>\x1B(B", "\xA4<\xA4>",
                                        "tab\there", "+ %41 %zz = ? / #", "\xA4^N\xA4^"};
    std::string all;
    for (int b = 1; b < 256; b++) all += char(b);
    samples.push_back(all);
    for (const std::string& s : samples) {
        for (const char* charset : {(const char*)nullptr, "Big5", "ISO-2022-JP", "ISO-2022-KR"}) {
            VBMutableData escaped;
            escaped.appendStringWithHTMLEscapes(s.data(), unsigned(s.size()), charset);
            // A Big5 pair keeps its LF: not the same text back, but still no markup.
            if (charset == nullptr || s.find('\n') == std::string::npos) oracle.add("text", s, text(escaped));
        }
        VBMutableData quoted;
        quoted.appendQuotedStringWithHTMLEscapes(s.c_str());
        if (s.find('\r') == std::string::npos && s.find('\n') == std::string::npos)
            oracle.add("attr", s, text(quoted));
        VBMutableData url;
        url.appendStringWithURLEscapes(s.data(), unsigned(s.size()));
        oracle.add("url", s, text(url));
    }
    oracle.add("hmac", "server secret", "host/a&b", signatureOf("host/a&b"));
    oracle.check();
}

TEST(VMutableData, UTF8TextInAnEightBitPage)
{
    UTF8Converter::init();
    struct Case {
        const char* charset;
        std::string in, expected;
    } cases[] = {
        {"ISO-8859-1", "Gr\xC3\xBC\xC3\x9F" "e <\xE2\x98\x83>", "Gr\xFC\xDF" "e &lt;&#9731;&gt;"},
        {"ISO-8859-1", "\xE2\x80\x93 \xF0\x9F\x98\x80", "&#8211; &#128512;"},  // no Latin-1 dash, no plane 1
        {"windows-1252", "\xE2\x80\x93", "\x96"},
        {"KOI8-R", "\xD0\x96\xC3\xA9", "\xF6&#233;"},
        {"Big5", "\xE4\xB8\xAD", "&#20013;"},  // no table: every character a reference
        {"ISO-8859-1", "a\xC3(\xE2\x98", "a&#65533;(&#65533;&#65533;"},  // broken UTF-8
        {"utf-8", "\xE2\x98\x83&", "\xE2\x98\x83&amp;"},
        {nullptr, "^\xC3\xA9", "&#94;\xC3\xA9"},
    };
    for (const Case& c : cases) {
        VBMutableData out;
        out.appendUTF8WithHTMLEscapes(c.in.data(), unsigned(c.in.size()), c.charset);
        EXPECT_EQ(text(out), c.expected) << c.in << " in " << (c.charset != nullptr ? c.charset : "none");
    }
}

TEST(VMutableData, MessageTextQuotationAndLinks)
{
    EXPECT_EQ(messageHTML(">>a\r\n>b", true),
              "<BLOCKQUOTE><BLOCKQUOTE>a<BR>\r\n</BLOCKQUOTE><I>b</I></BLOCKQUOTE>");
    EXPECT_EQ(messageHTML(">a\n>b", false), "&gt;a<BR>\r\n&gt;b");
    EXPECT_EQ(messageHTML("soft \r\nbreak\nhard", true), "soft break<BR>\r\nhard");
    // The signature separator ends its line, quoted or not, though it ends in a blank.
    EXPECT_EQ(messageHTML("text\n-- \nAnn", true), "text<BR>\r\n-- <BR>\r\nAnn");
    EXPECT_EQ(messageHTML("> -- \r\n> Bob", true), "<BLOCKQUOTE><I>-- <BR>\r\nBob</I></BLOCKQUOTE>");
    EXPECT_EQ(messageHTML("> quoted\n\n  indented", true),
              "<BLOCKQUOTE><I>quoted<BR>\r\n</I></BLOCKQUOTE><BR>\r\n&nbsp;indented");
    EXPECT_EQ(messageHTML("a<b>^c", false), "a&lt;b&gt;&#94;c");
    EXPECT_EQ(messageHTML("\x83^N\x83^\nN^N", false, nullptr, "Shift_JIS"), "\x83^&#78;\x83^<BR>\r\nN&#94;N");

    const std::string sig = signatureOf("host/a&b");
    EXPECT_EQ(messageHTML("see http://host/a&b.", false),
              "see <A HREF=\"/Redirect/" + sig + "/host/a&amp;b\" TARGET=\"_blank\">http://host/a&amp;b</A>.");
    EXPECT_EQ(messageHTML("HTTPS://h/x?y=1", false),
              "<A HREF=\"/SRedirect/" + signatureOf("h/x?y=1") + "/h/x?y=1\" TARGET=\"_blank\">HTTPS://h/x?y=1</A>");
    // Bytes that could end the attribute or carry a marker are percent-encoded in the target.
    EXPECT_EQ(messageHTML("http://h/^{x}|`", false),
              "<A HREF=\"/Redirect/" + signatureOf("h/%5E%7Bx%7D%7C%60") +
                  "/h/%5E%7Bx%7D%7C%60\" TARGET=\"_blank\">http://h/&#94;{x}|`</A>");
    EXPECT_EQ(messageHTML("(ftp://f.example/p)", false),
              "(<A HREF=\"ftp://f.example/p\" TARGET=\"_blank\">ftp://f.example/p</A>)");
    EXPECT_EQ(messageHTML("mailto:x@y?subject=hi&cc=z", false, "/S/1/Compose"),
              "<A HREF=\"/S/1/Compose?To=x@y&amp;subject=hi&amp;cc=z\">mailto:x@y?subject=hi&amp;cc=z</A>");
    EXPECT_EQ(messageHTML("Mailto:x@y", false, "/S/1/Compose"),
              "<A HREF=\"Mailto:x@y\" TARGET=\"_blank\">Mailto:x@y</A>");
    // A bare scheme with no address still makes a (compose) link with nothing to copy.
    EXPECT_EQ(messageHTML("mailto: x", false, "/S/1/Compose"), "<A HREF=\"/S/1/Compose?To=\">mailto:</A> x");
    EXPECT_EQ(messageHTML("http:/no", false), "http:/no");
    EXPECT_EQ(messageHTML("javascript:alert(1)", false), "javascript:alert(1)");

    // The redirect realm's check of what the page signed.
    std::string path = sig + "/host/a&b";
    EXPECT_STREQ(VRedirectSignature::checkedTarget(path.c_str(), key), "host/a&b");
    std::string upper = path;
    for (int i = 0; i < 40; i++) upper[i] = char(toupper(upper[i]));
    EXPECT_STREQ(VRedirectSignature::checkedTarget(upper.c_str(), key), "host/a&b");
    for (std::string bad : {sig + "/host/a&c", sig.substr(1) + "/host/a&b", std::string("host/a&b"),
                            std::string(40, '0') + "/host/a&b"})
        EXPECT_EQ(VRedirectSignature::checkedTarget(bad.c_str(), key), nullptr) << bad;
    EXPECT_EQ(VRedirectSignature::checkedTarget(path.c_str(), ZBData()), nullptr);
}

TEST(VMutableData, Base64SizesAndTimes)
{
    std::string b54(54, 'x'), b55(55, 'x');
    VBMutableData out;
    out.appendBase64Encoded(b54.data(), 54, "\r\n");
    EXPECT_EQ(out.length(), 74u);
    EXPECT_EQ(text(out).substr(72), "\r\n");
    out.setLength(0);
    out.appendBase64Encoded(b55.data(), 55, "\r\n");
    EXPECT_EQ(text(out).substr(74), "eA==\r\n");
    out.setLength(0);
    out.appendBase64Encoded(b55.data(), 0, "\r\n");
    EXPECT_EQ(out.length(), 0u);
    out.appendBase64Encoded("abcd", 4, nullptr);
    EXPECT_EQ(text(out), "YWJjZA==");

    struct Size {
        int64_t bytes;
        const char* expected;
    } sizes[] = {{2097152, "2M"}, {3000000, "2M"}, {2048, "2K"}, {2049, "2K"},
                 {1000, "1000"}, {0, "0"}, {-1, "unlimited"},
                 // A mailbox or an account past 2 GB and 4 GB: its size, not "unlimited".
                 {0x80000000ll, "2048M"}, {4521468796ll, "4312M"}};
    for (const Size& s : sizes) {
        VBMutableData buffer = page("^s");
        buffer.substituteRoundSize(s.bytes, 's');
        EXPECT_EQ(text(buffer), s.expected) << s.bytes;
    }
    struct Interval {
        int seconds;
        const char* expected;
    } intervals[] = {{90, "90sec"}, {300, "5min"}, {36 * 3600, "36hours"}, {3 * 86400, "3days"}, {0, "0"}};
    for (const Interval& i : intervals) {
        VBMutableData buffer = page("^t");
        buffer.substituteShortTimeInterval(i.seconds, 't');
        EXPECT_EQ(text(buffer), i.expected);
    }
    VBMutableData buffer = page("^d|^d");
    buffer.substituteShortDate(0, 'd', "never");
    EXPECT_EQ(text(buffer), "never|never");
    fill(buffer, "^d");
    buffer.substituteShortDate(ZTGMTTime(), 'd', nullptr);
    EXPECT_EQ(buffer.length(), 8u);  // HH:MM:SS
    fill(buffer, "^d");
    buffer.substituteShortDate(86400 * 400, 'd', nullptr);
    EXPECT_EQ(text(buffer).size(), 9u);  // DD-Mon-YY
}

// A past time is shown with the summer or winter offset of its own day, whatever the season
// now: both times are 00:30 local on the 11th in Berlin.
TEST(VMutableData, ShortDatesTakeTheOffsetOfTheirTime)
{
    LocalZone berlin("Europe/Berlin");
    struct Case {
        unsigned int time;
        const char* expected;
    } cases[] = {{1594420200u, "11-Jul-20"}, {1578699000u, "11-Jan-20"}};
    for (const Case& c : cases) {
        VBMutableData buffer = page("^d");
        buffer.substituteShortDate(c.time, 'd', nullptr);
        EXPECT_EQ(text(buffer), c.expected);
    }
}

TEST(VMutableData, PageObjectFiles)
{
    std::string path = testing::TempDir() + "page_" + std::to_string(getpid()) + ".html";
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(new VMutableData(16, ZTObject::plainObject));
    page->appendHTML("<P>^X</P>");
    EXPECT_EQ(page->writeToFile(path.c_str(), writeAtomically), nullptr);
    ZTError error = nullptr;
    ZBRef<VMutableData> read = ZBRef<VMutableData>::adopt(
        VMutableData::readContentsOfFile(path.c_str(), error, ZTObject::plainObject));
    ASSERT_TRUE(read);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(text(*read), "<P>^X</P>");
    EXPECT_EQ(read->classID()->cString(), std::string("VMutableData"));
    ZBRef<ZTMutableData> data = ZBRef<ZTMutableData>::adopt(read->passToData());
    EXPECT_EQ(text(*data), "<P>^X</P>");
    EXPECT_EQ(read->length(), 0u);
    std::remove(path.c_str());
    EXPECT_EQ(VMutableData::readContentsOfFile(path.c_str(), error, ZTObject::plainObject), nullptr);
    EXPECT_NE(error, nullptr);
    VDataPtr held(8);
    held->appendHTML("x");
    EXPECT_EQ(held->retainCount(), 1);
}
