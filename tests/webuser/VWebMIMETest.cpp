// A message rendered as HTML: which alternative shows, the size limits of shown texts and HTML,
// the frame mode, image links, attachment names and the signature banner.

// system
#include <initializer_list>
#include <memory>
#include <string>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTReadableSource.h"

// webuser
#include "webuser/VWebMIME.h"

// tests
#include "tests/web/WebTestSupport.h"

namespace {

std::string Render(const std::string& message, bool inlineHTML = true)
{
    ZTReadableMemory source(message.data(), unsigned(message.size()), "\n");
    std::unique_ptr<MIMEBodyElem> root(ParseMIMEMessage(&source, nullptr));
    if (!root) return "(unparsed)";
    VWebMIME::Options options;
    options.inlineHTML = inlineHTML;
    options.defaultCharset = "iso-8859-1";
    VWebMIME renderer(source, options);
    VBMutableData out;
    renderer.composeHTMLforMIMEPart(out, root.get(), "/M/1");
    return std::string(out.bytes(), out.length());
}

std::string Single(const char* type, const std::string& body, const char* extra = "")
{
    return std::string("Content-Type: ") + type + "\n" + extra + "\n" + body;
}

// A whole message shown with its Subject, and the charset the page took (empty: none).
struct MessagePage {
    std::string shown;
    std::string charset;
    bool labelled = false;
    bool needsUTF8 = false;
};

MessagePage RenderWithSubject(const std::string& message, std::initializer_list<const char*> shown = {"Subject"})
{
    MessagePage page;
    ZTReadableMemory source(message.data(), unsigned(message.size()), "\n");
    std::unique_ptr<MIMEBodyElem> root(ParseMIMEMessage(&source, nullptr));
    if (!root) return page;
    ZBRef<ZTArray> fields = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
    for (const char* name : shown) fields->addCString(name);
    VWebMIME::Options options;
    options.fields = fields.get();
    options.defaultCharset = "iso-8859-1";
    VWebMIME renderer(source, options);
    VBMutableData out;
    renderer.composeHTMLforRFCMessage(out, root.get(), "/M/1", 0);
    page.shown.assign(out.bytes(), out.length());
    page.labelled = renderer.charset() != nullptr;
    if (page.labelled) page.charset = renderer.charset();
    page.needsUTF8 = renderer.needsUTF8();
    return page;
}

TEST(WebMIME, AlternativeShowsTheRichestShownPart)
{
    std::string both = "Content-Type: multipart/alternative; boundary=A\n\n--A\nContent-Type: text/plain\n\nplain\n"
                       "--A\nContent-Type: text/html\n\n<p>rich</p>\n--A--\n";
    std::string shown = Render(both);
    EXPECT_EQ(shown.find("plain"), std::string::npos);
    EXPECT_NE(shown.find("<p>rich</p>"), std::string::npos);
    std::string frame = Render(both, false);
    EXPECT_NE(frame.find("SRC=\"/M/1-2-B.html\""), std::string::npos) << frame;
    std::string withApp = "Content-Type: multipart/alternative; boundary=A\n\n--A\nContent-Type: text/plain\n\nplain\n"
                          "--A\nContent-Type: application/x-thing\n\nzz\n--A--\n";
    EXPECT_NE(Render(withApp).find("plain"), std::string::npos);
}

TEST(WebMIME, SizeLimitsOfShownParts)
{
    const std::string html(VWebMIME::maxShownSize - 3, 'h');
    EXPECT_EQ(Render(Single("text/html", "<b>" + html)).find("IFRAME"), std::string::npos);
    EXPECT_NE(Render(Single("text/html", "<b>" + html + "x")).find("IFRAME"), std::string::npos);
    const std::string text(VWebMIME::maxShownSize - 1, 't');
    EXPECT_NE(Render(Single("text/plain", text)).find("<TT>"), std::string::npos);
    std::string big = Render(Single("text/plain", text + "t"));
    EXPECT_EQ(big.find("<TT>"), std::string::npos);
    EXPECT_NE(big.find("-B/Untitled.dat"), std::string::npos) << big.substr(0, 300);
}

TEST(WebMIME, ISO2022TextIsShownAsEUC)
{
    // "あい" is ESC $ B $" $$: escaping its '"' would break it, so the page takes EUC-JP;
    // the subject word in the same charset goes into the page alike.
    const std::string message = "Subject: =?ISO-2022-JP?B?GyRCJCIbKEI=?=\nContent-Type: text/plain; charset=ISO-2022-JP\n\n"
                                "\x1B$B$\"$$\x1B(B <i>\n";
    const MessagePage page = RenderWithSubject(message);
    EXPECT_EQ(page.charset, "EUC-JP");
    EXPECT_FALSE(page.needsUTF8);
    EXPECT_NE(page.shown.find("Subject:</B> \xA4\xA2"), std::string::npos) << page.shown;
    EXPECT_NE(page.shown.find("\xA4\xA2\xA4\xA4 &lt;i&gt;"), std::string::npos) << page.shown;
}

TEST(WebMIME, EveryISO2022WordOfTheHeaderIsShownAsEUC)
{
    // The first word makes the page EUC-JP; the words after it, in the same ISO-2022-JP, go
    // into that page too, as a Japanese mailer names the sender, the subject and recipients.
    const std::string message = "From: =?ISO-2022-JP?B?GyRCOzNFRBsoQg==?= <y@x.test>\nSubject: =?ISO-2022-JP?B?GyRCJCIkJBsoQg==?=\n"
                                "To: =?iso-2022-jp?Q?=1B=24B=3B3ED=1B=28B?= <z@x.test>\n\nplain\n";
    const MessagePage page = RenderWithSubject(message, {"From", "Subject", "To"});
    EXPECT_EQ(page.charset, "EUC-JP");
    for (const char* shown : {"From:</B> \xBB\xB3\xC5\xC4 &lt;y@x.test&gt;", "Subject:</B> \xA4\xA2\xA4\xA4",
                              "To:</B> \xBB\xB3\xC5\xC4 &lt;z@x.test&gt;"})
        EXPECT_NE(page.shown.find(shown), std::string::npos) << page.shown;
}

// Browsers decode a page labelled with one of these as a single replacement character: the
// page keeps the session's charset instead. Other labels, known here or not, stay.
TEST(WebMIME, CharsetsBrowsersBlankAreNotThePages)
{
    struct Case {
        const char* charset;
        const char* page;
    } cases[] = {
        {"hz-gb-2312", nullptr}, {"ISO-2022-CN", nullptr}, {"iso-2022-cn-ext", nullptr},
        {"csISO2022KR", nullptr}, {"replacement", nullptr}, {"windows-874", "windows-874"},
    };
    for (const Case& c : cases) {
        const std::string message = std::string("Subject: =?") + c.charset + "?Q?x?=\nContent-Type: text/plain; charset=" +
                                    c.charset + "\n\n~{<:Ky2;S{#,~}\n";
        const MessagePage page = RenderWithSubject(message);
        if (c.page == nullptr) EXPECT_FALSE(page.labelled) << c.charset << " gave " << page.charset;
        else EXPECT_EQ(page.charset, c.page) << c.charset;
        EXPECT_NE(page.shown.find("~{&lt;:Ky2;S{#,~}"), std::string::npos) << c.charset;
    }
}

TEST(WebMIME, ImagesAndAttachmentNames)
{
    struct Case {
        std::string message;
        const char* expected;
    } cases[] = {
        {Single("image/jpeg; name=\"photo.JPG\"", "x"), "SRC=\"/M/1-B/photo.JPG.jpg\""},
        {Single("image/jpeg; name=\"dir/photo.jpg\"", "x"), "SRC=\"/M/1-B/photo.jpg\""},
        {Single("image/gif", "x"), "SRC=\"/M/1-B/attachment.gif\""},
        {Single("application/pdf", "x"), "<B>File:</B> Untitled.dat"},
        {Single("application/pdf; name=\"=?utf-8?q?R=C3=A9sum=C3=A9?=.pdf\"", "x"), "<B>File:</B> R\xC3\xA9sum\xC3\xA9.pdf"},
        {Single("application/pdf; name=\"<b>&x\"", "x"), "<B>File:</B> &lt;b&gt;&amp;x"},
        {Single("text/plain", "x", "Content-Disposition: attachment; filename=a.txt\n"), "-B/a.txt"},
        // A dot segment would lead the browser out of the part's path.
        {Single("application/pdf; name=\"..\"", "x"), "-B/Untitled.dat\"><IMG SRC=\"/AttachedFile.gif\" ALT=\"\"><BR><B>File:</B> ..</A>"},
        {Single("application/pdf; name=\"a/.\"", "x"), "-B/Untitled.dat\""},
        {Single("image/gif; name=\"x/..\"", "x"), "SRC=\"/M/1-B/attachment.gif\""},
    };
    for (const Case& c : cases) {
        std::string shown = Render(c.message);
        EXPECT_NE(shown.find(c.expected), std::string::npos) << shown;
    }
}

TEST(WebMIME, SignedContentIsNeverCalledVerified)
{
    std::string junk = "Content-Type: multipart/signed; boundary=S\n\n--S\nContent-Type: text/plain\n\nsigned text\n"
                       "--S\nContent-Type: application/pkcs7-signature\nContent-Transfer-Encoding: base64\n\nAAAA\n--S--\n";
    std::string shown = Render(junk);
    EXPECT_NE(shown.find("Signature cannot be parsed"), std::string::npos) << shown;
    EXPECT_NE(shown.find("signed text"), std::string::npos);
    EXPECT_EQ(shown.find("signed, signature not verified"), std::string::npos);
    // A signature too large to check: an ordinary multipart, the signature a link.
    std::string large = "Content-Type: multipart/signed; boundary=S\n\n--S\nContent-Type: text/plain\n\nsigned text\n"
                        "--S\nContent-Type: application/pkcs7-signature\n\n" +
                        std::string(VWebMIME::maxSignatureSize, 'A') + "\n--S--\n";
    shown = Render(large);
    EXPECT_EQ(shown.find("Signature"), std::string::npos);
    EXPECT_NE(shown.find("-2-B/Untitled.dat"), std::string::npos);
}

}  // namespace
