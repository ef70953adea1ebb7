// The pure parts of the HTTP session: the request head reader against a table of heads (fields
// and refusals), the CGI header reader, the masking of logged requests, the failed-login delays
// and the form tokens written into pages and checked.

// system
#include <string>

#include <gtest/gtest.h>

// web
#include "web/VCGIResponseHead.h"
#include "web/VHTTPInput.h"
#include "web/VHTTPRequestHead.h"
#include "web/VWebFormToken.h"

// tests
#include "tests/web/WebTestSupport.h"

namespace {

// Reads a head as a session does: the end first, then the parse.
bool readHead(VHTTPRequestHead& head, const std::string& bytes, unsigned int* end = nullptr)
{
    unsigned int at = 0;
    // False means the head is refused already, before any parse, as for a request line that is too
    // long.
    if (!head.findEnd(bytes.data(), unsigned(bytes.size()), at)) return false;
    if (end != nullptr) *end = at;
    // An end of 0 means the head is still incomplete, which is no refusal. True alone therefore
    // does not prove that the head was parsed; a caller that must know passes end or looks at the
    // fields.
    if (at == 0) return true;
    return head.parse(bytes.data(), at);
}

}  // namespace

TEST(VHTTPRequestHead, FieldsOfAcceptedHeads)
{
    VHTTPRequestHead head;
    unsigned int end = 0;
    // The method and the protocol are written in lower case on purpose; both are accepted.
    std::string text = "post /Settings/x.html?a=1&b=%20 http/1.0\r\n"
                       "Host: Mail.Example.COM:8010\r\n"
                       "Authorization: Basic dXNlcjpwYXNz\r\n"
                       "Content-Type: application/x-www-form-urlencoded; charset=utf-8\r\n"
                       "Content-Length: 0012\r\n"
                       "Referer: http://x/\r\n"
                       "Destination: /y\r\n"
                       "Cookie: a=1\r\n"
                       "Origin: http://x\r\n"
                       "Cookie: WebUser7=s3cr3t ; b=2\r\n"
                       "\r\nbody bytes..";
    ASSERT_TRUE(readHead(head, text, &end));
    // The end is the offset of the first body byte, just past the empty line.
    EXPECT_EQ(text.substr(end), "body bytes..");
    EXPECT_EQ(head.method, VHTTPRequestHead::methodPOST);
    // URL and query keep their escapes: %20 is not decoded here. The path stops before the "?".
    EXPECT_EQ(head.url, "/Settings/x.html?a=1&b=%20");
    EXPECT_EQ(head.path, "/Settings/x.html");
    EXPECT_TRUE(head.hasQuery);
    EXPECT_EQ(head.query, "a=1&b=%20");
    // The host keeps the case it was sent in, and the port is split off as text.
    EXPECT_EQ(head.host, "Mail.Example.COM");
    EXPECT_EQ(head.port, "8010");
    EXPECT_EQ(head.authorization, "Basic dXNlcjpwYXNz");
    // The charset parameter after the type does not stop it from being recognized.
    EXPECT_EQ(head.bodyType, tApplWWWURLEncoded);
    // Leading zeros are accepted and the number is read as decimal; read as octal, 0012 would be
    // 10.
    EXPECT_EQ(head.contentLength, 12);
    EXPECT_EQ(head.referer, "http://x/");
    EXPECT_EQ(head.destination, "/y");
    // Cookie lines are kept as one.
    EXPECT_EQ(head.cookies, "a=1; WebUser7=s3cr3t ; b=2");
    EXPECT_EQ(head.origin, "http://x");

    // Bare LF line ends, a leading empty line; no Host; Authorization of 256 bytes is ignored,
    // of 255 kept; a multipart type counts for a POST only.
    VHTTPRequestHead other;
    // "Basic " takes 6 bytes, so the whole value comes to exactly 256.
    std::string longValue(256 - 6, 'A');
    ASSERT_TRUE(readHead(other, "\nPUT /a HTTP/1.0\nAuthorization: Basic " + longValue +
                                    "\nContent-Type: multipart/form-data; boundary=x\n\n"));
    EXPECT_EQ(other.method, VHTTPRequestHead::methodPUT);
    EXPECT_EQ(other.authorization, "");
    EXPECT_EQ(other.bodyType, nullptr);
    // This PUT has a body although it sent no Content-Length and its type was not taken.
    EXPECT_TRUE(other.hasBody());
    EXPECT_EQ(other.host, "");
    VHTTPRequestHead kept;
    // 6 + 249 = 255 bytes, the longest value that is kept.
    ASSERT_TRUE(readHead(kept, "GET / HTTP/1.0\r\nAuthorization: Basic " + std::string(249, 'A') + "\r\n\r\n"));
    EXPECT_EQ(kept.authorization.size(), 255u);

    // An incomplete head asks for more.
    VHTTPRequestHead partial;
    EXPECT_TRUE(readHead(partial, "GET / HTTP/1.0\r\nHost: x", &end));
    // The variable still held the end of the first head, so the 0 shows that it was written anew.
    EXPECT_EQ(end, 0u);
}

// Covers refusals by status code and error, then the largest heads that must still pass, so a
// limit that moves by one in either direction is noticed.
TEST(VHTTPRequestHead, RefusedHeads)
{
    struct Case {
        const char* name;
        std::string text;
        int code;
        // Errors are compared by address, so each case names the error object itself.
        ZTError error;
    };
    std::string manyLines = "GET / HTTP/1.0\r\n";
    // 101 lines is one past the limit; the names differ, so a refusal cannot come from a repeated
    // field.
    for (int i = 0; i < 101; i++) manyLines += "X-Line-" + std::to_string(i) + ": v\r\n";
    manyLines += "\r\n";
    std::string hundred = "GET / HTTP/1.0\r\n";
    // The same name a hundred times is accepted: the limit counts lines, and repeating a field is
    // refused only for certain ones, such as Host and Content-Length.
    for (int i = 0; i < 100; i++) hundred += "X: v\r\n";
    hundred += "\r\n";
    // Two equal Content-Length values are refused like different ones, since a repeated length is
    // not resolved by comparing. The case with a NUL gives its length, because a string made from
    // the bare literal would stop at that byte. The numbers sit just past the limits: 16777217 is
    // 16 MiB + 1, and 70000 is above the 65536 bytes of 64 KiB.
    const Case cases[] = {
        {"unknown method", "BREW / HTTP/1.0\r\n\r\n", 501, &VHTTPRequestHead::UnsupportedMethodError},
        {"no HTTP keyword", "GET /\r\n\r\n", 400, &VHTTPRequestHead::BadRequestLineError},
        {"no URL", "GET  HTTP/1.0\r\n\r\n", 400, &VHTTPRequestHead::BadRequestLineError},
        {"request line of 8 KiB and more", "GET /" + std::string(8200, 'a') + " HTTP/1.0\r\n\r\n", 414,
         &VHTTPRequestHead::RequestLineTooLongError},
        {"request line without end", "GET /" + std::string(9000, 'a'), 414,
         &VHTTPRequestHead::RequestLineTooLongError},
        {"101 header lines", manyLines, 431, &VHTTPRequestHead::TooManyHeaderLinesError},
        {"64 KiB of head", "GET / HTTP/1.0\r\n" + std::string(70000, 'x'), 431,
         &VHTTPRequestHead::HeadTooLargeError},
        {"two Content-Length values",
         "POST / HTTP/1.0\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n", 400,
         &VHTTPRequestHead::BadContentLengthError},
        {"a negative Content-Length", "POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\n", 400,
         &VHTTPRequestHead::BadContentLengthError},
        {"a Content-Length list", "POST / HTTP/1.0\r\nContent-Length: 1, 1\r\n\r\n", 400,
         &VHTTPRequestHead::BadContentLengthError},
        {"16 MiB + 1", "POST / HTTP/1.0\r\nContent-Length: 16777217\r\n\r\n", 413,
         &VHTTPRequestHead::BodyTooLargeError},
        {"a huge Content-Length", "POST / HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         413, &VHTTPRequestHead::BodyTooLargeError},
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411,
         &VHTTPRequestHead::ChunkedBodyError},
        {"another transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400,
         &VHTTPRequestHead::TransferEncodingError},
        {"CR inside a value", "GET / HTTP/1.0\r\nX-A: a\rInjected: 1\r\n\r\n", 400,
         &VHTTPRequestHead::BadHeaderLineError},
        {"NUL inside a value", std::string("GET / HTTP/1.0\r\nX-A: a\0b\r\n\r\n", 29), 400,
         &VHTTPRequestHead::BadHeaderLineError},
        {"a line without a colon", "GET / HTTP/1.0\r\nInjected\r\n\r\n", 400,
         &VHTTPRequestHead::BadHeaderLineError},
        {"a folded line", "GET / HTTP/1.0\r\nX-A: a\r\n b\r\n\r\n", 400,
         &VHTTPRequestHead::BadHeaderLineError},
        {"a blank before the colon", "GET / HTTP/1.0\r\nHost : x\r\n\r\n", 400,
         &VHTTPRequestHead::BadHeaderLineError},
        {"two Host fields", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400,
         &VHTTPRequestHead::BadHeaderLineError},
        {"a control byte in the URL", "GET /a\x01 HTTP/1.0\r\n\r\n", 400,
         &VHTTPRequestHead::BadRequestLineError},
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400, &VHTTPRequestHead::MissingHostError},
        {"HTTP/2.0 without Host", "GET / http/2.0\r\nX-A: b\r\n\r\n", 400,
         &VHTTPRequestHead::MissingHostError},
        // A Host that does not read is refused, not taken for none.
        {"a Host of two words", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, &VHTTPRequestHead::BadHostError},
        {"a Host with a bad port", "GET / HTTP/1.0\r\nHost: a:8x\r\n\r\n", 400,
         &VHTTPRequestHead::BadHostError},
        {"a Host with a long port", "GET / HTTP/1.1\r\nHost: a:123456\r\n\r\n", 400,
         &VHTTPRequestHead::BadHostError},
        {"an absolute target without a host", "GET http:///x HTTP/1.1\r\n\r\n", 400,
         &VHTTPRequestHead::BadHostError},
        {"a bad Host beside an absolute target", "GET http://a/ HTTP/1.1\r\nHost: a b\r\n\r\n", 400,
         &VHTTPRequestHead::BadHostError},
        // The target's authority stands in for the Host field's value, not for the field.
        {"HTTP/1.1 with an absolute target and no Host", "GET http://a.test/ HTTP/1.1\r\n\r\n", 400,
         &VHTTPRequestHead::MissingHostError},
    };
    for (const Case& c : cases) {
        // A new reader for each case, since the refusal is kept in the object.
        VHTTPRequestHead head;
        EXPECT_FALSE(readHead(head, c.text)) << c.name;
        EXPECT_EQ(head.refusal.code, c.code) << c.name;
        EXPECT_EQ(head.refusal.error, c.error) << c.name;
        // A refusal carries a reason text besides its code and error.
        EXPECT_NE(head.refusal.reason, nullptr) << c.name;
    }
    VHTTPRequestHead full;
    EXPECT_TRUE(readHead(full, hundred)) << "100 header lines are allowed";
    VHTTPRequestHead most;
    // 16777216 is exactly 16 MiB, the largest body accepted; one byte more is refused above.
    EXPECT_TRUE(readHead(most, "POST / HTTP/1.0\r\nContent-Length: 16777216\r\n\r\n"));
    EXPECT_EQ(most.contentLength, 16777216);
    // Only 1.1 and later must name a host; an empty Host still names one.
    for (const char* text : {"GET / HTTP/1.0\r\n\r\n", "GET / HTTP\r\n\r\n", "GET / HTTP/1.1\r\nHost:\r\n\r\n",
                             "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n",
                             "GET http://a.test/ HTTP/1.0\r\n\r\n"}) {
        VHTTPRequestHead head;
        EXPECT_TRUE(readHead(head, text)) << text;
    }
}

// A session reads a head in pieces of any size: wherever a piece ends, even between a line's CR
// and LF, the head ends where it does when read whole, and a long request line is measured whole.
TEST(VHTTPRequestHead, HeadsReadInPieces)
{
    // The padding makes the head longer than its short fields would, which gives more places to
    // split it.
    std::string text = "POST /Settings/General.html HTTP/1.0\r\nX-Pad: " + std::string(60, 'p') +
                       "\r\nAuthorization: Basic dXNlcjpwYXNz\r\nContent-Length: 4\r\n\r\nbody";
    // The split runs over each position inside the text, so it also falls between CR and LF and
    // inside the empty line that ends the head.
    for (unsigned int split = 1; split < text.size(); split++) {
        VHTTPRequestHead head;
        unsigned int end = 0;
        ASSERT_TRUE(head.findEnd(text.data(), split, end)) << split;
        // The end is found at once when the first piece already holds the whole head, that is,
        // when the split falls at or within the four bytes of "body".
        if (end == 0) {
            // The same reader goes on, but it is given the bytes from the start of the head again,
            // not just the new piece. A session must therefore keep what it has read in one
            // buffer.
            ASSERT_TRUE(head.findEnd(text.data(), unsigned(text.size()), end)) << split;
        }
        ASSERT_EQ(text.substr(end), "body") << split;
        // The parse also wants the head from its first byte up to the end found.
        ASSERT_TRUE(head.parse(text.data(), end)) << split;
        EXPECT_EQ(head.authorization, "Basic dXNlcjpwYXNz") << split;
        EXPECT_EQ(head.contentLength, 4) << split;
    }
    // The request line is 6 + 8200 + 9 = 8215 bytes long, above the 8 KiB limit.
    std::string longLine = "GET /?" + std::string(8200, 'a') + " HTTP/1.0\r\n\r\n";
    for (unsigned int split : {4096u, 8000u, 8192u}) {
        VHTTPRequestHead head;
        unsigned int end = 0;
        // Even 8192 bytes without a line end are not refused yet.
        ASSERT_TRUE(head.findEnd(longLine.data(), split, end)) << split;
        // After a split at 8192 the second piece adds only 27 bytes. Measuring from there instead
        // of from the start of the line would let the request through.
        EXPECT_FALSE(head.findEnd(longLine.data(), unsigned(longLine.size()), end)) << split;
        EXPECT_EQ(head.refusal.error, &VHTTPRequestHead::RequestLineTooLongError) << split;
    }
}

TEST(VHTTPRequestHead, UsableHosts)
{
    // An underscore is accepted, as is an IPv4 address in brackets; in a bracketed literal the
    // port follows the "]".
    for (const char* good : {"example.com", "mail.example.com:8010", "127.0.0.1", "[::1]:80",
                             "[127.0.0.1]", "a_b-c.d", "localhost:1"}) {
        EXPECT_TRUE(VHTTPRequestHead::isUsableHost(good, unsigned(strlen(good)))) << good;
    }
    // A line break in a host could add a header line where the host is written into an answer, and
    // quotes or slashes could break out of a link. A colon with nothing behind it is refused, and
    // so is a port of six digits.
    for (const char* bad : {"", "evil.com\r\nSet-Cookie: x", "a b", "a..b", ".a", "a:", "a:123456",
                            "a:8x", "[::1", "[]", "x\"y", "a/b", "a@b", "%0d%0a"}) {
        EXPECT_FALSE(VHTTPRequestHead::isUsableHost(bad, unsigned(strlen(bad)))) << bad;
    }
    // An unusable Host is refused, never taken for an absent one.
    VHTTPRequestHead head;
    EXPECT_FALSE(readHead(head, "GET / HTTP/1.0\r\nHost: evil.com<script>\r\n\r\n"));
    EXPECT_EQ(head.refusal.error, &VHTTPRequestHead::BadHostError);
    // The host stays empty after a refusal, so the bad text cannot be picked up later.
    EXPECT_EQ(head.host, "");
    VHTTPRequestHead literal;
    ASSERT_TRUE(readHead(literal, "GET / HTTP/1.0\r\nHost: [::1]:8100\r\n\r\n"));
    // The brackets stay part of the host; the colons inside them do not start a port.
    EXPECT_EQ(literal.host, "[::1]");
    EXPECT_EQ(literal.port, "8100");
}

// A target with a scheme and host is split so that url and path look as they would for a plain
// request.
TEST(VHTTPRequestHead, AbsoluteTargets)
{
    struct Case {
        const char* head;
        const char* url;
        const char* path;
        const char* host;
        const char* port;
    };
    const Case cases[] = {
        {"GET http://mail.example.com:8100/Files/logo.gif?x=1 HTTP/1.1\r\nHost: other:1\r\n\r\n",
         "/Files/logo.gif?x=1", "/Files/logo.gif", "mail.example.com", "8100"},
        {"GET HTTPS://Example.COM HTTP/1.1\r\nHost: Example.COM\r\n\r\n", "/", "/", "Example.COM", ""},
        {"GET http://example.com?a=b HTTP/1.0\r\n\r\n", "/?a=b", "/", "example.com", ""},
        {"GET /http://example.com/ HTTP/1.0\r\n\r\n", "/http://example.com/", "/http://example.com/", "", ""},
    };
    for (const Case& c : cases) {
        VHTTPRequestHead head;
        ASSERT_TRUE(readHead(head, c.head)) << c.head;
        EXPECT_EQ(head.url, c.url) << c.head;
        EXPECT_EQ(head.path, c.path) << c.head;
        EXPECT_EQ(head.host, c.host) << c.head;
        EXPECT_EQ(head.port, c.port) << c.head;
    }
    // An unusable authority is refused, as an unusable Host field is.
    VHTTPRequestHead userinfo;
    // A user name before "@" makes the authority unusable, even though the Host field beside it is
    // good.
    EXPECT_FALSE(readHead(userinfo, "GET http://a@b/x HTTP/1.1\r\nHost: example.com\r\n\r\n"));
    EXPECT_EQ(userinfo.refusal.error, &VHTTPRequestHead::BadHostError);
    // Beside the target's authority one Host field may stand, not two.
    VHTTPRequestHead twice;
    EXPECT_FALSE(readHead(twice, "GET http://a/ HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"));
    EXPECT_EQ(twice.refusal.code, 400);
}

TEST(VHTTPRequestHead, LoggedRequestsAreMasked)
{
    // The session ID is hidden as well as the values, while parameter names stay, so a log line
    // still shows what kind of request it was.
    EXPECT_EQ(VHTTPInput::maskedRequest("/Session/12-abcdef/Mailbox.html", "Pass=s3cret&Skip=4", true),
              "/Session/***/Mailbox.html?Pass=***&Skip=***");
    // The prefix is found in any case and shown as it was sent; an empty query adds no "?".
    EXPECT_EQ(VHTTPInput::maskedRequest("/session/9-token", "", false), "/session/***");
    // A name without "=" has no value to hide. An empty value is masked like any other, so the log
    // does not tell that it was empty.
    EXPECT_EQ(VHTTPInput::maskedRequest("/a", "flag&x=", true), "/a?flag&x=***");
    // A whole request line, as the trace shows it: the ID ends at the blank.
    EXPECT_EQ(VHTTPInput::maskedRequest("GET /Session/12-abcdef HTTP/1.1", nullptr, false),
              "GET /Session/*** HTTP/1.1");
    // The name is compared without regard to case and with its length given.
    EXPECT_TRUE(VHTTPRequestHead::isSecretHeader("authorization", 13));
    EXPECT_TRUE(VHTTPRequestHead::isSecretHeader("Cookie", 6));
    EXPECT_FALSE(VHTTPRequestHead::isSecretHeader("Host", 4));
}

TEST(VCGIResponseHead, HeadersOfPrograms)
{
    struct Case {
        const char* name;
        std::string output;
        bool ok;
        int status;
        ZTError error;
    };
    // Each field gets a different name, so the cases below test the number of fields alone.
    auto passedOn = [](unsigned int count) {
        std::string lines;
        for (unsigned int i = 0; i < count; i++) lines += "X-" + std::to_string(i) + ": v\n";
        return lines;
    };
    // Content-Type does not count among the passed-on fields, so this head holds exactly the
    // maximum.
    const std::string most = "Content-Type: a/b\n" + passedOn(VCGIResponseHead::maxFields);
    // A Server line beyond the maximum is accepted because it is dropped, while a Content-Length
    // there takes a place and breaks the limit. The status is 200 unless the program gives one; a
    // Location alone makes it 302, but a Status line beside it wins, as with 301. Status codes
    // outside the valid range, such as 600, are refused.
    const Case cases[] = {
        {"document", "Content-Type: text/plain\n\nhello", true, 200, nullptr},
        {"as many fields as are passed on", most + "Server: x\n\n", true, 200, nullptr},
        {"one field more", most + "X-Last: v\n\n", false, 0, &VCGIResponseHead::MalformedHeadError},
        {"a length past the fields", most + "Content-Length: 1\n\n", false, 0, &VCGIResponseHead::MalformedHeadError},
        {"two lengths", "Content-Type: a/b\nContent-Length: 1\nContent-Length: 1\n\n", false, 0,
         &VCGIResponseHead::MalformedHeadError},
        {"a length not in digits", "Content-Type: a/b\nContent-Length: 1 2\n\n", false, 0,
         &VCGIResponseHead::MalformedHeadError},
        {"CR LF lines", "Content-Type: text/plain\r\nX-A: b\r\n\r\nhello", true, 200, nullptr},
        {"status", "Status: 404 Gone Away\nContent-Type: text/html\n\n", true, 404, nullptr},
        {"location alone", "Location: http://example.com/\n\n", true, 302, nullptr},
        {"location with status", "Status: 301 Moved\nLocation: /x\n\n", true, 301, nullptr},
        {"no CGI field", "X-A: b\n\nbody", false, 0, &VCGIResponseHead::MalformedHeadError},
        {"nothing at all", "", false, 0, &VCGIResponseHead::NoHeadError},
        {"an empty line first", "\nbody", false, 0, &VCGIResponseHead::NoHeadError},
        {"bad status", "Status: 99x\n\n", false, 0, &VCGIResponseHead::MalformedHeadError},
        {"status out of range", "Status: 600 x\n\n", false, 0, &VCGIResponseHead::MalformedHeadError},
        {"CR inside a value", "Content-Type: text/plain\rSet-Cookie: x\n\n", false, 0,
         &VCGIResponseHead::MalformedHeadError},
        {"a line without a colon", "Content-Type: text/plain\nInjected\n\n", false, 0,
         &VCGIResponseHead::MalformedHeadError},
        {"no end before the output ends", "Content-Type: text/plain\n", false, 0,
         &VCGIResponseHead::MalformedHeadError},
        {"too large", "Content-Type: text/plain\nX: " + std::string(70000, 'a'), false, 0,
         &VCGIResponseHead::HeadTooLargeError},
    };
    for (const Case& c : cases) {
        VCGIResponseHead cgi;
        unsigned int end = 0;
        ZTError error = nullptr;
        // The true says that the program's output has ended, so a head still without its empty
        // line is an error rather than a reason to wait.
        bool ok = cgi.read(c.output.data(), unsigned(c.output.size()), true, end, error);
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        // The status 0 in the failing cases is only a filler and is not compared.
        if (c.ok) {
            EXPECT_EQ(cgi.status, c.status) << c.name;
            EXPECT_GT(end, 0u) << c.name;
        }
    }
    // The server's own fields are dropped; others pass in order.
    VCGIResponseHead cgi;
    std::string output = "Content-Type: text/plain\nConnection: keep-alive\nServer: x\nX-One: 1\nSet-Cookie: c=1\n\nbody";
    unsigned int end = 0;
    ZTError error = nullptr;
    ASSERT_TRUE(cgi.read(output.data(), unsigned(output.size()), false, end, error));
    EXPECT_EQ(output.substr(end), "body");
    // Of the five lines two are left: Content-Type is not listed among the fields, and Connection
    // and Server are the server's own.
    ASSERT_EQ(cgi.fields.size(), 2u);
    EXPECT_EQ(cgi.fields[0].first, "X-One");
    EXPECT_EQ(cgi.fields[1].second, "c=1");
    // Not yet complete while the output goes on.
    VCGIResponseHead waiting;
    // 18 is the length of the line with its line end. With the output still open, the missing
    // empty line is no error: the call succeeds and the end stays 0.
    EXPECT_TRUE(waiting.read("Content-Type: a/b\n", 18, false, end, error));
    EXPECT_EQ(end, 0u);
}

TEST(VWebFormToken, WrittenIntoPostFormsAndChecked)
{
    std::string a = VWebFormToken::adminToken("Settings", "Admin@Example.com");
    EXPECT_EQ(a.size(), 40u);
    // The account name counts without regard to case, so signing in with other capitals keeps open
    // forms valid.
    EXPECT_EQ(a, VWebFormToken::adminToken("Settings", "admin@example.com"));
    // The token is bound to its section as well as to the account, so one taken from another
    // section does not fit.
    EXPECT_NE(a, VWebFormToken::adminToken("Monitors", "admin@example.com"));
    EXPECT_NE(a, VWebFormToken::adminToken("Settings", "other@example.com"));

    VDataPtr page(0);
    // Only forms that post get the field; in a GET form the token would end up in the address. The
    // third form has a ">" inside a quoted attribute, which must not be taken for the end of the
    // tag, and <FORMAT> only begins like a form.
    page->appendHTML("<FORM action=\"a\" method=\"POST\"><INPUT name=x></FORM>"
                     "<form method=get action=\"b\"></form>"
                     "<form data-x='>' METHOD=post></form><FORMAT>");
    VWebFormToken::writeIntoForms(*page, a);
    std::string field = "<INPUT TYPE=hidden NAME=\"FormToken\" VALUE=\"" + a + "\">";
    // The field goes right behind the opening tag, ahead of the form's own inputs.
    EXPECT_EQ(text(*page), "<FORM action=\"a\" method=\"POST\">" + field + "<INPUT name=x></FORM>"
                           "<form method=get action=\"b\"></form>"
                           "<form data-x='>' METHOD=post>" + field + "</form><FORMAT>");

    TestRequest request;
    // A request without any token is refused.
    EXPECT_FALSE(VWebFormToken::check(request, a));
    request.query("FormToken=" + a);
    EXPECT_TRUE(VWebFormToken::check(request, a));
    TestRequest wrong;
    wrong.query("FormToken=" + VWebFormToken::adminToken("Master", "admin@example.com"));
    EXPECT_FALSE(VWebFormToken::check(wrong, a));
    TestRequest longer;
    // The right token with one more character must fail, so a comparison of the first 40
    // characters would not do.
    longer.query("FormToken=" + a + "0");
    EXPECT_FALSE(VWebFormToken::check(longer, a));
}

TEST(VWebSettings, AViewShowsOnlyItsDeclaredParameters)
{
    // The null pointer ends the list of names.
    static const char* const view[] = {"Filter", "Skip", nullptr};
    TestRequest request;
    request.query("Filter=a&Update=1&Skip=3");
    request.setViewParameters(view);
    // Names match without regard to case: "filter" finds the declared "Filter".
    EXPECT_TRUE(request.hasParameter("filter"));
    // Update was sent, but the view does not declare it, so it reads as absent.
    EXPECT_FALSE(request.hasParameter("Update"));
    int skip = 0;
    EXPECT_TRUE(request.getNumericParameter(&skip, 0, 10, "Skip"));
    EXPECT_TRUE(request.hasParams());
    // A null list declares no parameter at all, so everything is hidden; it does not lift the
    // restriction.
    request.setViewParameters(nullptr);
    EXPECT_FALSE(request.hasParams());
    EXPECT_FALSE(request.hasParameter("Filter"));
    // The hidden parameters were kept, not removed, so Update can be seen again.
    request.showAllParameters();
    EXPECT_TRUE(request.hasParameter("Update"));
}
