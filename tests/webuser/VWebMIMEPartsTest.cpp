// Part paths of a message: positions, the body, the whole part, the header, a related part by
// Content-ID, refused tokens, and how parts are served.

// system
#include <memory>
#include <string>

// foundation
#include "foundation/ZTReadableSource.h"

// web
#include "web/VHTMLSanitizer.h"

// webuser
#include "webuser/VWebMIMEParts.h"

// tests
#include "tests/web/WebTestSupport.h"

namespace {

// Looks parts up by path in small parsed messages, checks the bytes and the inline flag they
// yield, and then checks the header text built for download names. FindSubPart turns a path into
// an element of the parsed tree and sets a mode; retrievePartAndDecode and ServedInline take that
// same mode, and the bytes come through the source the tree was parsed from. The message below has
// four top-level parts: plain text, a related pair, an embedded message and quoted-printable HTML.
const std::string message =
    "From: a@b\nSubject: s\nContent-Type: multipart/mixed; boundary=X\n\n--X\nContent-Type: text/plain\n\nhello\n"
    "--X\nContent-Type: multipart/related; boundary=Y\n\n--Y\nContent-Type: text/html\n\n<img src=\"cid:i-1@x\">\n"
    "--Y\nContent-Type: image/gif\nContent-ID: <i-1@x>\nContent-Transfer-Encoding: base64\n\nR0lGODlh\n--Y--\n"
    "--X\nContent-Type: message/rfc822\n\nSubject: inner\n\ninner body\n"
    "--X\nContent-Type: text/html; name=\"page.html\"\nContent-Transfer-Encoding: quoted-printable\n\nx=41y\n--X--\n";

// Positions count from 1 and descend by hyphens: 2-2-B is the second child of the second part, and
// 3-1-B goes into the embedded message. The name picture.gif occurs nowhere in the message, so
// finding that part cannot depend on it.
TEST(MessagePartPaths, NameTheirPartsAndNothingElse)
{
    ZTReadableMemory source(message.data(), unsigned(message.size()), "\n");
    std::unique_ptr<MIMEBodyElem> root(ParseMIMEMessage(&source, nullptr));
    ASSERT_TRUE(root);
    struct Case {
        const char* path;
        const char* bytes;  // null: no part
        bool inlined;
    } cases[] = {
        {"1-B", "hello", true},
        {"1", "hello", true},
        {"2-1-R/i-1%40x", "GIF89a", true},
        {"2-2-B/picture.gif", "GIF89a", true},
        {"3-1-H", "Subject: inner\n\n", true},
        {"3-1-B", "inner body", true},  // text/plain by default
        {"4-B.html", "xAy", false},
        {"H", nullptr, true},
        {"1-R/i-1@x", nullptr, true},  // not inside a multipart/related
        {"9-B", nullptr, true},
        {"0-B", nullptr, true},
        {"X", nullptr, true},
        {"1x-B", nullptr, true},
    };
    for (const Case& c : cases) {
        std::string path = c.path;
        // Has no initial value, so it is read only after a part was found.
        VWebMIMEParts::Mode mode;
        const MIMEBodyElem* part = VWebMIMEParts::FindSubPart(root.get(), path.data(), mode);
        // This row has null bytes yet names a part, the message's own header, so it must be
        // handled before the null check below.
        if (std::string(c.path) == "H") {
            ASSERT_NE(part, nullptr);
            ZBMutableData out;
            ASSERT_TRUE(VWebMIMEParts::retrievePartAndDecode(source, part, mode, out));
            EXPECT_EQ(text(out).substr(0, 10), "From: a@b\n");
            continue;
        }
        if (c.bytes == nullptr) {
            EXPECT_EQ(part, nullptr) << c.path;
            continue;
        }
        ASSERT_NE(part, nullptr) << c.path;
        ZBMutableData out;
        ASSERT_TRUE(VWebMIMEParts::retrievePartAndDecode(source, part, mode, out)) << c.path;
        // A line end before the boundary may stay in the decoded text. It is dropped unless the
        // expected text ends in one itself, as for 3-1-H, which must match exactly.
        std::string got = text(out);
        while (!got.empty() && got.back() == '\n' && std::string(c.bytes).back() != '\n') got.pop_back();
        if (std::string(c.bytes) == "GIF89a") EXPECT_EQ(got.substr(0, 4), "GIF8") << c.path;
        else EXPECT_EQ(got, c.bytes) << c.path;
        // Of the rows that get here, only the HTML body 4-B.html expects false.
        EXPECT_EQ(VWebMIMEParts::ServedInline(part, mode), c.inlined) << c.path;
    }
}

// A "cid:" image of an HTML part, as the sanitizer writes its source and a browser asks for it
// (the path up to any "?" or "#"), is the related part of that Content-ID.
TEST(MessagePartPaths, RelatedImagesAreFoundByWhatTheSanitizerLinks)
{
    for (const char* id : {"plain@x", "a-b.c@x", "q?x@x", "h#x@x", "s+t@x", "a/b@x", "../../Bye.html"}) {
        const std::string related = std::string("Content-Type: multipart/related; boundary=Y\n\n--Y\nContent-Type: text/html\n\n") +
                                    "<img src=\"cid:" + id + "\">\n--Y\nContent-Type: image/gif\nContent-ID: <" + id +
                                    ">\nContent-Transfer-Encoding: base64\n\nR0lGODlh\n--Y--\n";
        ZTReadableMemory source(related.data(), unsigned(related.size()), "\n");
        std::unique_ptr<MIMEBodyElem> root(ParseMIMEMessage(&source, nullptr));
        ASSERT_TRUE(root);
        VHTMLSanitizerOptions options;
        // The HTML is part 1 of a related root, so its images are looked up from there.
        options.contentIDPrefix = "1-R/";
        VBMutableData html;
        const std::string img = std::string("<img src=\"cid:") + id + "\">";
        (void)SanitizeHTML(html, img.data(), unsigned(img.size()), options);
        const std::string written = text(html);
        const size_t from = written.find("src=\"") + 5;
        // An unescaped "?" would cut q?x@x down to 1-R/q, and the lookup below would miss the
        // image.
        std::string path = written.substr(from, written.find_first_of("\"?#", from) - from);
        EXPECT_EQ(path.find('/', 4), std::string::npos) << written;  // one segment: no "../" leaves it
        VWebMIMEParts::Mode mode;
        const MIMEBodyElem* part = VWebMIMEParts::FindSubPart(root.get(), path.data(), mode);
        ASSERT_NE(part, nullptr) << id << " as " << written;
        EXPECT_EQ(part->type, MIMETypeImage) << id;
    }
}

// Line breaks and quotes are dropped from the plain name, and each non-ASCII byte becomes an
// underscore, so a two-byte é gives two. A name with nothing left but quotes gets the extended
// form alone. A percent sign also calls for that form, where %41 is written %2541 and so decodes
// back to %41, not A.
TEST(MessagePartPaths, DownloadNamesCarryNoHeaderBreaks)
{
    // The plain name for every reader, the extended one where the plain one would be misread.
    const struct {
        const char* name;
        const char* disposition;
    } cases[] = {
        {nullptr, "attachment"},
        {"\r\n", "attachment"},
        {"a\"b\r\nSet-Cookie: x.dat",
         "attachment; filename=\"abSet-Cookie: x.dat\"; filename*=UTF-8''a%22bSet-Cookie%3A%20x.dat"},
        {"r\xc3\xa9sum\xc3\xa9.pdf", "attachment; filename=\"r__sum__.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf"},
        {"100%41 sure.txt", "attachment; filename=\"100%41 sure.txt\"; filename*=UTF-8''100%2541%20sure.txt"},
        {"\"\"", "attachment; filename*=UTF-8''%22%22"},
        {"plain name; v2.tar.gz", "attachment; filename=\"plain name; v2.tar.gz\""},
    };
    // Streaming a null char pointer is undefined, hence the word for the first row.
    for (const auto& c : cases)
        EXPECT_EQ(VWebMIMEParts::AttachmentDisposition(c.name), c.disposition) << (c.name != nullptr ? c.name : "null");
}

}  // namespace
