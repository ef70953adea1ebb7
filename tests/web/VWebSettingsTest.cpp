// The request object: occurrences over query, URL-encoded and multipart bodies, decoding, the
// typed getters, the limits, and the same requests read by Python's parse_qs and email
// (form_fixtures.py: email.mime bodies, a body captured from curl -F, MacBinary uploads).

// system
#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTAlloc.h"

// mailformats
#include "mailformats/VMIME.h"

// this folder
#include "WebTestSupport.h"

// tests
#include "tests/TestFiles.h"

namespace {

using testfiles::readFile;

// Takes two hex digits at a time, so "3c41" becomes "<A". An empty string gives an empty result
// and an odd last digit is dropped. std::stoi throws when a pair does not begin with a hex digit.
std::string unhex(const std::string& h)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// Keeps a missing parameter apart from one that is present but empty: the first comes back as
// "<absent>", the second as "". The tests below rely on that difference, for image buttons above
// all.
std::string value(const VWebSettings& request, const char* name, int n = 0)
{
    ZTTempBuffer text(request.getLongParameter(name, n));
    return text.isEmpty() ? std::string("<absent>") : std::string(*text);
}

// Reads from position 0 for the full size the source reports. A read error is recorded as a test
// failure, but the helper still returns what the buffer holds.
std::string source(const ZTReadableSource& readable)
{
    ZBMutableData data;
    EXPECT_EQ(readable.read(0, data, 0, readable.size()), nullptr);
    return text(data);
}

// The base fixture starts the queue-file service in SetUp, and bodyFile needs it to get a file.
// Tests that send a body therefore have to run on this fixture.
class WebSettingsTest : public QueueFolderTest {
protected:
    // Feeds a body file; the request keeps it on success.
    ZTError body(TestRequest& request, const std::string& header, const std::string& bytes,
                 const char* type)
    {
        // bodyFile sets this to the header's length. The request gets the same number, so it knows
        // where in the file the header ends and the body begins.
        unsigned int offset = 0;
        VTempFileHolder file = bodyFile(header, bytes, &offset);
        return request.setBody(std::move(file), offset, type);
    }
    // The callers' parts end with their own "--B" line, so the closing "--B--" follows it directly
    // and an empty, nameless part stands last in the form.
    std::string multipart(const std::string& parts)
    {
        return "--B\r\n" + parts + "--B--\r\n";
    }
    // The boundary has to stay the "B" that multipart() writes, and the blank line at the end
    // closes the header before the body starts.
    const std::string multipartHead = "Content-Type: multipart/form-data; boundary=B\r\n\r\n";
};

}  // namespace

TEST_F(WebSettingsTest, OccurrencesRunOverQueryThenBody)
{
    TestRequest request;
    // Names match without regard to case, so "a" and "A" are occurrences 0 and 1 of one parameter,
    // and the body's "a" follows as occurrence 2.
    request.query("a=1&A=2&Update.x=5&Update.y=7");
    ASSERT_EQ(body(request, "", "a=3&b=%3C", tApplWWWURLEncoded), nullptr);
    EXPECT_EQ(value(request, "a", 0), "1");
    EXPECT_EQ(value(request, "a", 1), "2");
    EXPECT_EQ(value(request, "a", 2), "3");
    EXPECT_FALSE(request.hasParameter("a", 3));
    static constinit const ZTConstantString update{"Update"};
    EXPECT_TRUE(request.hasParameter(&update, 0));
    // "Update.x" and "Update.y" make "Update" present with an empty value, while the full name
    // "update.y" still gives its own value, 7.
    EXPECT_EQ(value(request, "Update"), "");
    EXPECT_EQ(value(request, "update.y"), "7");
    EXPECT_EQ(value(request, "B"), "<");
    EXPECT_TRUE(request.hasParams());
    char buffer[8];
    // With no buffer and size 0 the call still answers the length of the decoded value: "%3C" is
    // one byte. An absent name gives -1, whatever the buffer.
    EXPECT_EQ(request.getParameter(nullptr, 0, "b"), 1);
    EXPECT_EQ(request.getParameter(buffer, sizeof buffer, "nothing"), -1);
    // A request takes one body; a second is refused with its own error until clean() has emptied
    // the request.
    EXPECT_EQ(body(request, "", "x=1", tApplWWWURLEncoded), &VWebSettings::BodyAlreadySetError);
    request.clean();
    EXPECT_FALSE(request.hasParams());
    EXPECT_FALSE(request.hasParameter("a"));
}

TEST_F(WebSettingsTest, ImageButtonsOfEveryPrefixWithoutAKeyEach)
{
    TestRequest request;
    // ".x" counts inside a name as well as at its end: "b.xq" is an empty occurrence of "b"
    // between the values 1 and 3. "A.xB.x" holds ".x" twice, so both "a" and "a.xb" are buttons,
    // yet its full name, written without "=", is not found.
    request.query("b=1&b.xq=2&A.xB.x&b=3");
    EXPECT_EQ(value(request, "b", 0), "1");
    EXPECT_EQ(value(request, "b", 1), "");
    EXPECT_EQ(value(request, "b", 2), "3");
    EXPECT_FALSE(request.hasParameter("b", 3));
    EXPECT_TRUE(request.hasParameter("a"));
    EXPECT_TRUE(request.isInQuery("a.xb"));
    EXPECT_FALSE(request.hasParameter("a.xb.x"));
    // Deleting occurrence 1 takes out the field "b.xq=2" that made the button, so the value 3
    // moves down from index 2 to index 1.
    EXPECT_TRUE(request.deleteURLParameter("b", 1));
    EXPECT_EQ(value(request, "b", 1), "3");

    // One name of 32767 ".x" in the largest body: every prefix is a button, and the index
    // stays the size of the body (a key per prefix took a gigabyte).
    struct rusage before {};
    // ru_maxrss is the peak memory of the process, in kilobytes on Linux. The difference is
    // therefore how far the indexing of this body raised the peak, and the bound of 128 * 1024
    // stands for 128 megabytes.
    getrusage(RUSAGE_SELF, &before);
    std::string name;
    // 32767 pairs make a name of 65534 bytes, and "=1" brings the body to 65536.
    for (int i = 0; i < 32767; i++) name += ".x";
    ASSERT_EQ(body(request, "", name + "=1", tApplWWWURLEncoded), nullptr);
    struct rusage after {};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 128 * 1024) << "kilobytes";
    EXPECT_EQ(value(request, name.c_str()), "1");
    // The first 2000 characters are 1000 whole pairs with another ".x" behind them, so they name a
    // button. The first 2001 end in a dot and are followed by "x", not ".x", so that prefix is
    // absent.
    EXPECT_EQ(value(request, name.substr(0, 2000).c_str()), "");
    EXPECT_EQ(value(request, name.substr(0, 2001).c_str()), "<absent>");
    EXPECT_EQ(value(request, "b", 1), "3");
}

TEST_F(WebSettingsTest, DecodingAndTypedGetters)
{
    TestRequest request;
    // An incomplete or invalid escape stays as written ("%4", "%zz"), and decoding runs once, so
    // "%2541" ends as "%41". A value with a zero byte is absent as text. CR LF and a lone CR both
    // become LF.
    request.query("n=%41%4&z=%zz&p=a+b&nul=x%00y&num=12abc&word=abc&neg=-5&big=99999999999&sp=%2012"
                  "&k=10K&m=2M&u=unlimited&uu=unlimted&mb=10+MB&two=2&one=1&lvl=5&e=1&crlf=a%0D%0Ab%0Dc&twice=%2541&pad=++ab+c%09+");
    struct Case {
        const char* name;
        const char* expected;
    } decoded[] = {{"n", "A%4"}, {"z", "%zz"}, {"p", "a b"}, {"nul", "<absent>"},
                   {"crlf", "a\nb\nc"}, {"twice", "%41"}};
    for (const Case& c : decoded) EXPECT_EQ(value(request, c.name), c.expected) << c.name;
    struct Number {
        const char* name;
        int min, max;
        bool ok;
        int expected;
    } numbers[] = {{"num", 0, 100, true, 12},  {"word", -10, 10, false, 77}, {"neg", 0, 10, false, 77},
                   {"neg", -10, 10, true, -5}, {"big", INT_MIN, INT_MAX, false, 77},
                   {"sp", 0, 100, true, 12},   {"absent", 0, 1, false, 77}};
    // got starts at 77, a value no case expects from a successful parse, so a refused call that
    // wrote to it would show. Leading digits are enough ("12abc" gives 12) and a leading space is
    // skipped. A number out of range is refused, not clamped: -5 fails for 0 to 10 and passes for
    // -10 to 10.
    for (const Number& c : numbers) {
        int got = 77;
        EXPECT_EQ(request.getNumericParameter(&got, c.min, c.max, c.name), c.ok) << c.name;
        EXPECT_EQ(got, c.expected) << c.name;
    }
    static constinit const ZTConstantString k{"k"}, m{"m"}, u{"u"}, word{"word"};
    int size = 0;
    // K multiplies by 1024 and M by 1024 * 1024, so 10K is 10240 and 2M is 2097152. "unlimited" is
    // stored as -1, which is why the minimum passed here is -1.
    EXPECT_TRUE(request.getSizeParameter(&size, -1, INT_MAX, &k));
    EXPECT_EQ(size, 10240);
    EXPECT_TRUE(request.getSizeParameter(&size, -1, INT_MAX, &m));
    EXPECT_EQ(size, 2097152);
    EXPECT_TRUE(request.getSizeParameter(&size, -1, INT_MAX, &u));
    EXPECT_EQ(size, -1);
    EXPECT_FALSE(request.getSizeParameter(&size, -1, INT_MAX, &word));
    // Sizes are stricter than plain numbers: "12abc", which getNumericParameter reads as 12, is
    // refused here, as are "unlimted" and "10 MB". The -1 from the last success must survive these
    // refusals.
    static constinit const ZTConstantString misspelt{"uu"}, spaced{"mb"}, trailing{"num"};
    for (const ZTConstantString* typed : {&misspelt, &spaced, &trailing})
        EXPECT_FALSE(request.getSizeParameter(&size, -1, INT_MAX, typed)) << typed->cString();
    EXPECT_EQ(size, -1);
    // Starts as true so that the stored false is visible. The value 1 gives true and 2 gives
    // false; an absent parameter is no error but also stores false, as an unticked checkbox is not
    // sent by browsers.
    bool flag = true;
    EXPECT_TRUE(request.getBooleanParameter(&flag, "two"));
    EXPECT_FALSE(flag);
    EXPECT_TRUE(request.getBooleanParameter(&flag, "one"));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(request.getBooleanParameter(&flag, "absent"));
    EXPECT_FALSE(flag);
    int level = 0;
    EXPECT_TRUE(request.getLogParameter(&level, "lvl"));
    EXPECT_EQ(level, 5);
    EXPECT_FALSE(request.getLogParameter(&level));
    // The parameter is an index into the table and the null entry ends it: e=1 picks "one", while
    // two=2 lands on the null and is refused.
    const char* const table[] = {"zero", "one", nullptr};
    const char* chosen = nullptr;
    EXPECT_TRUE(request.getEnumParameter(&chosen, table, "e"));
    EXPECT_STREQ(chosen, "one");
    EXPECT_FALSE(request.getEnumParameter(&chosen, table, "two"));
    // A buffer of one byte has room for the terminator alone, so the call succeeds with an empty
    // string. Size 0 cannot hold even that and is refused. A longer value is cut without an error:
    // three bytes hold "a", the line feed and the terminator.
    char one[1] = {'x'};
    EXPECT_TRUE(request.getStringParameter(one, sizeof one, "p"));
    EXPECT_EQ(one[0], 0);
    EXPECT_FALSE(request.getStringParameter(one, 0, "p"));
    char small[3];
    EXPECT_TRUE(request.getStringParameter(small, sizeof small, "crlf"));
    EXPECT_STREQ(small, "a\n");
    // Cut to the length first, then trimmed; absent leaves the text alone.
    static constinit const ZTConstantString pad{"pad"}, absent{"absent"};
    struct Text {
        unsigned int maxLength;
        bool trim;
        const char* expected;
    } texts[] = {{99, true, "ab c"}, {4, true, "ab"}, {99, false, "  ab c\t "}};
    // The decoded value is "  ab c", a tab and a space, 8 bytes. Cut to 4 it is "  ab", which
    // trims to "ab"; trimming first would have given "ab c".
    for (const Text& c : texts) {
        std::string got = "kept";
        EXPECT_TRUE(request.getTextParameter(got, c.maxLength, &pad, c.trim)) << c.maxLength;
        EXPECT_EQ(got, c.expected) << c.maxLength << c.trim;
    }
    std::string kept = "kept";
    EXPECT_FALSE(request.getTextParameter(kept, 99, &absent));
    EXPECT_EQ(kept, "kept");
    // Whole or refused: a field one byte longer than the limit answers false; absent is no
    // refusal and leaves the text alone.
    struct Whole {
        const char* name;
        unsigned int maxLength;
        bool trim, whole;
        const char* expected;
    } wholes[] = {{"pad", 8, true, true, "ab c"}, {"pad", 8, false, true, "  ab c\t "},
                  {"pad", 7, true, false, "ab c"}, {"pad", 1, false, false, " "}, {"absent", 0, true, true, "kept"}};
    // The limit is held against the 8 bytes before trimming, so 7 is refused although the trimmed
    // "ab c" would fit. The refused call still stores the cut text, so callers have to look at the
    // answer and not at the text.
    for (const Whole& c : wholes) {
        std::string got = "kept";
        EXPECT_EQ(request.getWholeTextParameter(got, c.maxLength, c.name, c.trim), c.whole) << c.maxLength;
        EXPECT_EQ(got, c.expected) << c.name << c.maxLength << c.trim;
    }
    EXPECT_FALSE(request.getWholeTextParameter(kept, 7, &pad));
    char part[4];
    // The third argument is the position to start from: from 1, "abc" gives the two bytes "bc".
    // Position 9 lies past the end of the value and answers -2.
    EXPECT_EQ(request.getBinaryParameter(part, sizeof part, 1, nullptr, "word"), 2);
    EXPECT_EQ(std::string(part, 2), "bc");
    EXPECT_EQ(request.getBinaryParameter(part, sizeof part, 9, nullptr, "word"), -2);

    // The value comes first and is already URL-encoded: it enters the query as given and is
    // decoded on reading. The new field goes in front of the others with its own "&", 12
    // characters in all.
    request.insertURLParameter("v%20w", "first");
    EXPECT_EQ(value(request, "first"), "v w");
    EXPECT_EQ(text(*request.URLParams()).substr(0, 12), "first=v%20w&");
    EXPECT_TRUE(request.deleteURLParameter("N", 0));
    EXPECT_FALSE(request.hasParameter("n"));
    EXPECT_FALSE(request.deleteURLParameter("n", 0));
    EXPECT_EQ(value(request, "z"), "%zz");
}

TEST_F(WebSettingsTest, MultipartPartsUploadsAndRawBodies)
{
    TestRequest request;
    request.query("t=query");
    std::string mac(128, '\0');
    // A MacBinary header is 128 bytes long and keeps the data fork length as four big-endian bytes
    // at 83 to 86, so setting the last of them to 5 means five bytes. The upload must then read as
    // "forkX", without header or padding.
    mac[86] = 5;  // data fork length 5
    mac += "forkXpadding";
    std::string form = multipart(
        "Content-Disposition: form-data; name=\"t\"\r\n\r\nfirst\r\nline\r\n--B\r\n"
        "Content-Disposition: form-data; name=\"T\"\r\nContent-Transfer-Encoding: base64\r\n\r\nZm9v\r\n--B\r\n"
        "Content-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n"
        "\x01\x02\r\n--B\r\n"
        "Content-Disposition: form-data; name=\"m\"; filename=\"n\"\r\nContent-Type: application/x-macbinary\r\n\r\n" +
        mac + "\r\n--B\r\n");
    ASSERT_EQ(body(request, multipartHead, form, tMultipartFormData), nullptr);
    EXPECT_EQ(value(request, "t", 0), "query");
    EXPECT_EQ(value(request, "t", 1), "first\nline");
    EXPECT_EQ(value(request, "t", 2), "<absent>");  // base64: absent for every getter
    EXPECT_FALSE(request.getReadableBinaryParameter(nullptr, "t", 2));
    EXPECT_EQ(value(request, "f"), "<absent>");  // not a text part
    const MIMEBodyElem* found = nullptr;
    auto upload = request.getReadableBinaryParameter(&found, "f");
    ASSERT_TRUE(upload);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->fileName, "a.bin");
    EXPECT_EQ(source(*upload), "\x01\x02");
    auto fork = request.getReadableBinaryParameter(nullptr, "m");
    ASSERT_TRUE(fork);
    EXPECT_EQ(source(*fork), "forkX");
    ZBMutableData raw;
    EXPECT_TRUE(request.readLongBinaryParameter(raw, "f"));
    EXPECT_EQ(text(raw), "\x01\x02");
    const char* type = nullptr;
    auto whole = request.getReadableBody(&type);
    ASSERT_TRUE(whole);
    // EXPECT_EQ on C strings compares addresses, so this asks for the very pointer given to
    // setBody; the text/xml request below compares the characters.
    EXPECT_EQ(type, tMultipartFormData);
    EXPECT_EQ(source(*whole), form);

    TestRequest rawRequest;
    ASSERT_EQ(body(rawRequest, "Content-Type: text/xml\r\n\r\n", "<x/>", "text/xml"), nullptr);
    // A body that is not a form yields no parameters but can still be read whole, starting after
    // the header lines.
    EXPECT_FALSE(rawRequest.hasParams());
    auto xml = rawRequest.getReadableBody(&type);
    ASSERT_TRUE(xml);
    EXPECT_STREQ(type, "text/xml");
    EXPECT_EQ(source(*xml), "<x/>");
    EXPECT_EQ(xml->eolString(), std::string("\r\n"));
}

TEST_F(WebSettingsTest, UploadNamesAsBrowsersWriteThem)
{
    // Browsers escape a quote in a file name as "%22" (HTML forms) or with a backslash.
    const struct {
        const char* written;
        const char* name;
    } cases[] = {
        {"say %22hi%22; now.txt", "say \"hi\"; now.txt"},
        {"say \\\"hi\\\".txt", "say \"hi\".txt"},
        {"C:\\Users\\x\\100%25.txt", "C:\\Users\\x\\100%25.txt"},
        {"\xce\xb1\xce\xb2%0A.txt", "\xce\xb1\xce\xb2%0A.txt"},
    };
    // "%22" and a backslash before a quote both turn into a quote, and the semicolon inside the
    // quoted name does not end it. Other escapes and backslashes stay as sent: "%25", "%0A" and
    // the Windows path come through unchanged, as do the UTF-8 bytes.
    for (const auto& c : cases) {
        TestRequest request;
        std::string form = multipart(std::string("Content-Disposition: form-data; name=\"f\"; filename=\"") + c.written +
                                     "\"\r\nContent-Type: text/plain\r\n\r\nx\r\n--B\r\n");
        ASSERT_EQ(body(request, multipartHead, form, tMultipartFormData), nullptr) << c.written;
        const MIMEBodyElem* found = nullptr;
        ASSERT_TRUE(request.getReadableBinaryParameter(&found, "f")) << c.written;
        EXPECT_STREQ(found->fileName, c.name) << c.written;
    }
}

TEST_F(WebSettingsTest, LimitsRefuseTheWholeInput)
{
    TestRequest request;
    request.query("kept=1");
    std::string fields;
    // The loop includes maxParameters itself, so the query has one field too many. It is refused
    // as a whole, and the query set before, kept=1, stays in force.
    for (unsigned int i = 0; i <= VWebSettings::maxParameters; i++) fields += "f=" + std::to_string(i) + "&";
    EXPECT_EQ(request.setURLParams(fields.data(), unsigned(fields.size())), &VWebSettings::TooManyParametersError);
    EXPECT_EQ(value(request, "kept"), "1");
    EXPECT_FALSE(request.hasParameter("f"));
    std::string large(VWebSettings::maxURLEncodedBody + 1, 'x');
    EXPECT_EQ(body(request, "", large, tApplWWWURLEncoded), &VWebSettings::BodyTooLargeError);
    // "x=" and maxURLEncodedBody - 2 letters make a body of exactly the limit, which is accepted.
    // It goes to the same request, which shows that the refused body before it did not count as
    // set.
    EXPECT_EQ(body(request, "", "x=" + std::string(VWebSettings::maxURLEncodedBody - 2, 'y'), tApplWWWURLEncoded),
              nullptr);
    EXPECT_EQ(request.getParameter(nullptr, 0, "x"), int(VWebSettings::maxURLEncodedBody - 2));

    // A body nested deeper than the MIME parser follows is refused, not half read.
    std::string nested = "Content-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--B\r\n";
    std::string deep = "Content-Type: multipart/mixed; boundary=L0\r\n\r\n";
    // Each round opens a part of the level above and declares the next boundary, giving multiparts
    // L0 to L24 inside the form. The plain field "a" comes before them, so finding it afterwards
    // would mean that part of a refused form was kept.
    for (int level = 1; level < 25; level++)
        deep += "--L" + std::to_string(level - 1) + "\r\nContent-Type: multipart/mixed; boundary=L" +
                std::to_string(level) + "\r\n\r\n";
    TestRequest deepRequest;
    EXPECT_EQ(body(deepRequest, multipartHead, multipart(nested + deep), tMultipartFormData),
              &VWebSettings::FormParseError);
    EXPECT_FALSE(deepRequest.hasParameter("a"));
    std::string many;
    // These are exactly maxParameters named parts; the empty part that multipart() leaves before
    // the closing line brings the count to one more.
    for (unsigned int i = 0; i < VWebSettings::maxParameters; i++)
        many += "Content-Disposition: form-data; name=\"p\"\r\n\r\nv\r\n--B\r\n";
    TestRequest manyRequest;
    EXPECT_EQ(body(manyRequest, multipartHead, multipart(many), tMultipartFormData),
              &VWebSettings::TooManyParametersError);
    EXPECT_FALSE(manyRequest.hasParameter("p"));
    TestRequest notMultipart;
    // The type argument says form data but the header in the file says text/plain, and the request
    // refuses the body.
    EXPECT_EQ(body(notMultipart, "Content-Type: text/plain\r\n\r\n", "x", tMultipartFormData),
              &VWebSettings::FormParseError);
}

TEST_F(WebSettingsTest, SameValuesAsPython)
{
    std::string folder = base + "/fixtures";
    mkdir(folder.c_str(), 0700);
    std::string command = "python3 " + std::string(PELUM_TEST_DIR) + "/form_fixtures.py " + folder + " 2>&1";
    ASSERT_EQ(system(command.c_str()), 0) << command;
    // Counts the comparisons made, because an expectation file that is missing or empty would skip
    // its loop and let the test pass without checking a thing.
    int checked = 0;
    for (const char* name : {"query", "urlencoded", "mime", "curl"}) {
        TestRequest request;
        std::string prefix = folder + "/" + name;
        std::string query = readFile(prefix + ".query");
        if (!query.empty()) {
            ASSERT_EQ(request.setURLParams(query.data(), unsigned(query.size())), nullptr);
        }
        std::string head = readFile(prefix + ".head");
        if (!head.empty()) {
            // The type is chosen from the header the script wrote, so one loop serves both
            // URL-encoded and multipart fixtures.
            const char* type = head.find("multipart") != std::string::npos ? tMultipartFormData : tApplWWWURLEncoded;
            ASSERT_EQ(body(request, head, readFile(prefix + ".body"), type), nullptr) << name;
        }
        std::ifstream expect(prefix + ".expect");
        std::string line;
        while (std::getline(expect, line)) {
            std::istringstream fields(line);
            std::string field, kind, hexValue;
            int n = 0;
            // A line holds the name, the occurrence, the kind and the value in hex, parted by
            // white space: "b 0 text 3c" expects "<" for the first "b". With an empty value the
            // last field is missing, hexValue stays empty and so does wanted.
            fields >> field >> n >> kind >> hexValue;
            std::string wanted = unhex(hexValue);
            if (kind == "text") {
                EXPECT_EQ(value(request, field.c_str(), n), wanted) << name << " " << field << n;
            } else if (kind == "binary") {
                auto upload = request.getReadableBinaryParameter(nullptr, field.c_str(), n);
                ASSERT_TRUE(upload) << name << " " << field << n;
                EXPECT_EQ(source(*upload), wanted) << name << " " << field << n;
            } else {
                // Any other kind means that this occurrence must not exist, neither as a parameter
                // nor as an upload.
                EXPECT_FALSE(request.hasParameter(field.c_str(), n)) << name << " " << field << n;
                EXPECT_FALSE(request.getReadableBinaryParameter(nullptr, field.c_str(), n));
            }
            checked++;
        }
    }
    EXPECT_GE(checked, 20);
}
