// The MIME parser: a corpus checked against Python's email package (fixtures/mime, one
// .expected per message), the part offsets and line counts, the nesting and part limits,
// over-long lines, searches and ReadableMIMEPortion.

// system
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// gtest
#include <gtest/gtest.h>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTReadableSource.h"

// mailformats
#include "mailformats/ReadableMIMEPortion.h"
#include "mailformats/UTF8Converter.h"
#include "mailformats/VMIME.h"

// tests
#include "tests/TestFiles.h"

namespace {

using Tree = std::unique_ptr<MIMEBodyElem>;

Tree parse(const std::string& text, const char* eol = "\n")
{
    ZTReadableMemory source(text.data(), unsigned(text.size()), eol);
    return Tree(ParseMIMEMessage(&source, nullptr));
}

bool found(const std::string& text, const char* what, bool headers, const char* charset = nullptr)
{
    ZTReadableMemory source(text.data(), unsigned(text.size()), "\n");
    MIMESearch search(what, headers, charset);
    return ParseMIMEMessage(&source, &search) == MIMESearchFound;
}

using testfiles::readFile;

std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c + 32);
    return s;
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out.empty() ? "=" : out;
}

struct Flat {
    int depth;
    std::string type;
    std::string body; // hex, "-" for a container
    bool endsAtSource;
};

void flatten(const MIMEBodyElem* node, int depth, const std::string& text, std::vector<Flat>& out)
{
    std::string type = lower(std::string(node->type) + "/" + (node->subtype ? node->subtype : ""));
    if (node->subParts == nullptr) {
        out.push_back({depth, type, hex(text.substr(node->bodyStart, node->partEnd - node->bodyStart)),
                       node->partEnd == text.size()});
        return;
    }
    out.push_back({depth, type, "-", false});
    for (const MIMEBodyElem* part = node->subParts; part != nullptr; part = part->next)
        flatten(part, depth + 1, text, out);
}

TEST(VMIME, CorpusMatchesPythonEmail)
{
    std::filesystem::path dir = std::filesystem::path(PELUM_TEST_DIR) / "fixtures" / "mime";
    int messages = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".eml")
            continue;
        std::string name = entry.path().filename().string();
        std::string text = readFile(entry.path());
        const char* eol = name.find("crlf") != std::string::npos ? "\r\n" : "\n";
        Tree tree = parse(text, eol);
        ASSERT_NE(tree, nullptr) << name;
        std::vector<Flat> ours;
        flatten(tree.get(), 0, text, ours);

        std::ifstream expected(entry.path().parent_path() / (entry.path().stem().string() + ".expected"));
        std::vector<Flat> theirs;
        Flat f{};
        while (expected >> f.depth >> f.type >> f.body)
            theirs.push_back(f);
        ASSERT_EQ(ours.size(), theirs.size()) << name;
        for (size_t i = 0; i < ours.size(); ++i) {
            EXPECT_EQ(ours[i].depth, theirs[i].depth) << name << " part " << i;
            EXPECT_EQ(ours[i].type, theirs[i].type) << name << " part " << i;
            // Python drops the last line end of a part that the end of the message cuts off;
            // here it stays in the part, as no boundary claims it.
            std::string theirBody = theirs[i].body;
            if (ours[i].endsAtSource && ours[i].body != theirBody && theirBody != "-")
                theirBody = (theirBody == "=" ? "" : theirBody) + hex(eol);
            EXPECT_EQ(ours[i].body, theirBody) << name << " part " << i;
        }
        ++messages;
    }
    EXPECT_GE(messages, 8);
}

TEST(VMIME, PlainMessageAndHeaderOnly)
{
    std::string text = "Subject: x\nFrom: a\n\nbody\nline\n";
    Tree tree = parse(text);
    EXPECT_EQ(tree->type, MIMETypeText);
    EXPECT_EQ(tree->subtype, MIMESubtypePlain);
    EXPECT_EQ(tree->partStart, 0u);
    EXPECT_EQ(tree->bodyStart, 20u);
    EXPECT_EQ(tree->partEnd, text.size());
    EXPECT_EQ(tree->nHeaderLines, 3);
    EXPECT_EQ(tree->nLines, 5);
    EXPECT_EQ(tree->maxLineLength, 4);

    std::string headerOnly = "Subject: x\nFrom: a\n";
    tree = parse(headerOnly);
    EXPECT_EQ(tree->bodyStart, tree->partEnd);
    EXPECT_EQ(tree->partEnd, headerOnly.size());

    tree = parse("");
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->partEnd, 0u);
    EXPECT_EQ(tree->type, MIMETypeText);
}

TEST(VMIME, MultipartOffsetsAndFields)
{
    std::string text =
        "Content-Type: multipart/mixed; boundary=\"b\"\n\npre\n--b\n"
        "Content-Type: TEXT/HTML; charset=iso-8859-1\nContent-ID: <abc@def>\n\n<p>1</p>\n--b\n"
        "Content-Type: application/pdf;\n name=\"x.pdf\"\nContent-Disposition: attachment;"
        " filename=\"y.pdf\"; name=field\nContent-Transfer-Encoding: BASE64\n\nAAAA\n--b--\nepi\n";
    Tree tree = parse(text);
    ASSERT_EQ(tree->type, MIMETypeMultipart);
    EXPECT_EQ(tree->subtype, MIMESubtypeMixed);
    EXPECT_STREQ(tree->boundary, "b");
    EXPECT_TRUE(tree->closed);
    MIMEBodyElem* one = tree->subParts;
    ASSERT_NE(one, nullptr);
    MIMEBodyElem* two = one->next;
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->next, nullptr);
    EXPECT_EQ(one->parent, tree.get());
    EXPECT_EQ(one->type, MIMETypeText);
    EXPECT_EQ(one->subtype, MIMESubtypeHTML);
    EXPECT_EQ(one->charset, KnownCharsets[1]);
    EXPECT_STREQ(one->contentID, "abc@def");
    EXPECT_EQ(text.substr(one->partStart, 12), "Content-Type");
    EXPECT_EQ(text.substr(one->bodyStart, one->partEnd - one->bodyStart), "<p>1</p>");
    EXPECT_STREQ(two->type, "application");
    EXPECT_STREQ(two->subtype, "pdf");
    EXPECT_STREQ(two->fileName, "y.pdf");
    EXPECT_STREQ(two->disposition, "attachment");
    EXPECT_STREQ(two->dispositionName, "field");
    EXPECT_EQ(two->encoding, MIMEEncodingBase64);
    EXPECT_EQ(text.substr(two->bodyStart, two->partEnd - two->bodyStart), "AAAA");
    EXPECT_EQ(tree->findSubPartByContentID("<ABC@DEF>", 9), one);
    EXPECT_EQ(tree->findSubPartByContentID("abc@def", 7), one);
    EXPECT_EQ(tree->findSubPartByContentID("<zzz>", 5), nullptr);
}

TEST(VMIME, EmptyBodyBeforeBoundary)
{
    std::string text = "Content-Type: multipart/mixed; boundary=e\n\n--e\nX: y\n\n--e\n\n--e--\n";
    Tree tree = parse(text);
    for (MIMEBodyElem* part = tree->subParts; part != nullptr; part = part->next) {
        EXPECT_LE(part->partStart, part->bodyStart);
        EXPECT_EQ(part->bodyStart, part->partEnd);
    }
}

TEST(VMIME, DigestAndTrailingTextAfterBoundary)
{
    std::string digest =
        "Content-Type: multipart/digest; boundary=d\n\n--d\n\nSubject: in\n\nhello\n"
        "--d trailing\nnot a boundary in a digest\n--d--\n";
    Tree tree = parse(digest);
    MIMEBodyElem* part = tree->subParts;
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->type, MIMETypeMessage);
    EXPECT_EQ(part->subtype, MIMESubtypeRFC822);
    ASSERT_NE(part->subParts, nullptr);
    EXPECT_EQ(part->subParts->type, MIMETypeText);
    EXPECT_EQ(part->next, nullptr);
    std::string inner = digest.substr(part->subParts->bodyStart,
                                      part->subParts->partEnd - part->subParts->bodyStart);
    EXPECT_NE(inner.find("not a boundary"), std::string::npos);

    std::string mixed = "Content-Type: multipart/mixed; boundary=d\n\n--d\n\none\n--d trailing\n\ntwo\n--d--\n";
    tree = parse(mixed);
    ASSERT_NE(tree->subParts, nullptr);
    ASSERT_NE(tree->subParts->next, nullptr);
}

TEST(VMIME, DelimitersWithTransportPadding)
{
    for (const char* subtype : {"digest", "mixed"}) {
        std::string text = std::string("Content-Type: multipart/") + subtype +
                           "; boundary=d\n\n--d  \n\nSubject: one\n\n1\n--d\t\n\nSubject: two\n\n2\n"
                           "--d-- \nepilogue\n";
        Tree tree = parse(text);
        ASSERT_NE(tree->subParts, nullptr) << subtype;
        ASSERT_NE(tree->subParts->next, nullptr) << subtype;
        EXPECT_EQ(tree->subParts->next->next, nullptr) << subtype;
        EXPECT_TRUE(tree->closed) << subtype;
    }
}

// Body line counts (IMAP BODYSTRUCTURE): a partial last line counts, an empty last line
// gives its line end to the boundary, and a body never counts below zero lines.
TEST(VMIME, BodyLineCountsAtBoundaries)
{
    struct Case {
        const char* body; // between "--b\n" and "\n--b"
        int headerLines;
        int bodyLines;
    } cases[] = {
        {"\none\ntwo", 1, 2},   // last line runs into the boundary
        {"\none\n", 1, 1},      // last line empty: only "one"
        {"\n", 1, 0},           // empty body
        {"X: y\n", 2, 0},       // header and empty body
        {"X: y", 1, 0},          // header cut by the boundary
        {"X: y\n\n\n", 2, 1},  // one empty body line
    };
    for (const Case& c : cases) {
        std::string text =
            std::string("Content-Type: multipart/mixed; boundary=b\n\n--b\n") + c.body + "\n--b--\n";
        Tree tree = parse(text);
        const MIMEBodyElem* part = tree->subParts;
        ASSERT_NE(part, nullptr) << c.body;
        EXPECT_EQ(part->nHeaderLines, c.headerLines) << c.body;
        EXPECT_EQ(part->nLines - part->nHeaderLines, c.bodyLines) << c.body;
    }
    // A message/rfc822 part whose embedded header ends right before the boundary.
    std::string text = "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                       "Content-Type: message/rfc822\n\nH: v\n\n--b--\n";
    Tree tree = parse(text);
    const MIMEBodyElem* part = tree->subParts;
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->nLines - part->nHeaderLines, 1);
    ASSERT_NE(part->subParts, nullptr);
    EXPECT_EQ(part->subParts->nLines - part->subParts->nHeaderLines, 0);
}

TEST(VMIME, NestingLimit)
{
    std::string text;
    for (int i = 0; i < 25; ++i)
        text += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" +
                std::to_string(i) + "\n";
    text += "\ninnermost\n";
    Tree tree = parse(text);
    const MIMEBodyElem* node = tree.get();
    int depth = 0;
    while (node->subParts != nullptr) {
        EXPECT_EQ(node->type, MIMETypeMultipart);
        node = node->subParts;
        ++depth;
    }
    EXPECT_EQ(depth, 20);
    EXPECT_EQ(node->type, MIMETypeText); // the 21st multipart
    EXPECT_EQ(node->subtype, MIMESubtypeMixed);

    // message/rfc822 nesting is bounded the same way.
    std::string messages;
    for (int i = 0; i < 100; ++i)
        messages += "Content-Type: message/rfc822\n\n";
    tree = parse(messages + "text\n");
    depth = 0;
    for (node = tree.get(); node->subParts != nullptr; node = node->subParts)
        ++depth;
    EXPECT_LE(depth, 21);
}

TEST(VMIME, PartLimit)
{
    std::string text = "Content-Type: multipart/mixed; boundary=p\n\n";
    for (int i = 0; i < MIMEMaxParts + 500; ++i)
        text += "--p\n\nx\n";
    text += "--p--\n";
    Tree tree = parse(text);
    int parts = 0;
    for (const MIMEBodyElem* part = tree->subParts; part != nullptr; part = part->next)
        ++parts;
    EXPECT_EQ(parts, MIMEMaxParts - 1);
    EXPECT_EQ(tree->partEnd, text.size());
}

TEST(VMIME, OverLongLineIsNoBoundary)
{
    // The tail of a line longer than a read piece must not pass for a boundary line.
    std::string text = "Content-Type: multipart/mixed; boundary=zz\n\n--zz\n\n";
    text += std::string(32768 * 2 - 4, 'a') + "--zz\n";
    text += "--zz\n\nsecond\n--zz--\n";
    Tree tree = parse(text);
    ASSERT_NE(tree->subParts, nullptr);
    MIMEBodyElem* first = tree->subParts;
    ASSERT_NE(first->next, nullptr);
    EXPECT_EQ(first->next->next, nullptr);
    EXPECT_EQ(first->maxLineLength, int32_t(32768 * 2 - 4 + 4));
    EXPECT_EQ(text.substr(first->next->bodyStart, first->next->partEnd - first->next->bodyStart), "second");

    // The same with CR LF line ends, the CR at a piece end.
    std::string crlf = "Content-Type: multipart/mixed; boundary=zz\r\n\r\n--zz\r\n\r\n";
    const size_t longLength = 32768 - crlf.size() - 1;
    crlf += std::string(longLength, 'b') + "\r\n--zz\r\n\r\nnext\r\n--zz--\r\n";
    tree = parse(crlf, "\r\n");
    ASSERT_NE(tree->subParts, nullptr);
    ASSERT_NE(tree->subParts->next, nullptr);
    EXPECT_EQ(tree->subParts->maxLineLength, int32_t(longLength));

    // A line over several pieces whose CR is the last byte of a piece: the pieces overlap by
    // one byte, so the line end is still found and the next line is a boundary.
    std::string split = "Content-Type: multipart/mixed; boundary=zz\r\n\r\n--zz\r\n\r\n";
    const size_t start = split.size();
    const size_t crAt = start + 2 * (32768 - 1);
    split += std::string(crAt - start, 'c') + "\r\n--zz\r\n\r\nlast\r\n--zz--\r\n";
    tree = parse(split, "\r\n");
    ASSERT_NE(tree->subParts, nullptr);
    ASSERT_NE(tree->subParts->next, nullptr);
    EXPECT_EQ(tree->subParts->maxLineLength, int32_t(crAt - start));
    EXPECT_EQ(tree->subParts->partEnd, crAt);
    MIMEBodyElem* last = tree->subParts->next;
    EXPECT_EQ(split.substr(last->bodyStart, last->partEnd - last->bodyStart), "last");
}

TEST(VMIME, OverLongHeaderLineKeepsTheHeaderOpen)
{
    // A header line of exactly two pieces whose CR LF straddles them: its empty tail is no
    // empty line, so the header goes on.
    std::string text = "X-Long: " + std::string(2 * (32768 - 1) - 8, 'h') + "\r\n";
    text += "Content-Type: text/html\r\n\r\nbody\r\n";
    Tree tree = parse(text, "\r\n");
    EXPECT_EQ(tree->subtype, MIMESubtypeHTML);
    EXPECT_EQ(text.substr(tree->bodyStart), "body\r\n");
}

TEST(VMIME, FoldedHeaderAcrossPieces)
{
    // A header field whose continuation starts in the next piece is read again whole.
    std::string text = "X-Filler: " + std::string(32768 - 40, 'f') + "\n";
    text += "Content-Type: text/html;\n  charset=\"KOI8-R\"\n\nbody\n";
    Tree tree = parse(text);
    EXPECT_EQ(tree->subtype, MIMESubtypeHTML);
    EXPECT_EQ(tree->charset, KnownCharsets[4]);
}

TEST(VMIME, Search)
{
    std::string text =
        "Subject: =?utf-8?B?YWJj?=\nContent-Type: multipart/mixed; boundary=s\n\n--s\n"
        "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
        "caf=C3=A9 noir\n--s\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\n"
        "aGVsbG8gd29ybGQ=\n--s\nContent-Type: application/octet-stream\n\nsecret\n--s--\n";
    EXPECT_TRUE(found(text, "ABC", true));
    EXPECT_FALSE(found(text, "ABC", false));
    EXPECT_TRUE(found(text, "CAF\xC3\xA9", false, "utf-8"));
    EXPECT_TRUE(found(text, "WORLD", false));
    EXPECT_FALSE(found(text, "secret", false)); // only text parts are searched
    EXPECT_FALSE(found(text, "nothing", true));
    // Read in the search's charset: UTF-8 bytes taken for Latin-1 letters are not there.
    EXPECT_FALSE(found(text, "caf\xC3\xA9", false, "ISO-8859-1"));

    // The whole field or line is decoded: text far into a long subject or line is found.
    std::string padding(200, 'x');
    std::string longText =
        "Subject: =?utf-8?Q?" + padding + "?=\n =?utf-8?B?ZmFyIGF3YXk=?=\n"
        "Content-Type: multipart/mixed; boundary=s\n\n--s\n"
        "Content-Transfer-Encoding: quoted-printable\n\n" + padding + "=20tail=3Dend\n--s\n"
        "Content-Transfer-Encoding: base64\n\n" + std::string(240, 'A') + "bGFzdCB3b3Jk\n--s--\n";
    EXPECT_TRUE(found(longText, "FAR AWAY", true));
    EXPECT_TRUE(found(longText, "tail=end", false));
    EXPECT_TRUE(found(longText, "last word", false));
}

TEST(VMIME, SearchReadsEachPartInTheSearchCharset)
{
    UTF8Converter::init();
    const std::string latin = "Content-Type: text/plain; charset=ISO-8859-1\n";
    struct {
        std::string message;
        const char* text;
        const char* charset;
        bool found;
    } cases[] = {
        {latin + "\nHerr M\xFCller\n", "M\xC3\xBCller", "utf-8", true},
        {latin + "Content-Transfer-Encoding: quoted-printable\n\nHerr M=FCller\n", "M\xC3\xBCller", "utf-8", true},
        {"Content-Type: text/plain; charset=KOI8-R\n\n\xF0\xD2\xC9\xD7\xC5\xD4\n", "\xD0\x9F\xD1\x80\xD0\xB8",
         "utf-8", true},
        {"Content-Type: text/plain; charset=utf-8\n\nM\xC3\xBCller\n", "M\xFCller", "ISO-8859-1", true},
        {latin + "\nMuller\n", "M\xC3\xBCller", "utf-8", false},
        // A charset without a conversion is left alone, as before.
        {"Content-Type: text/plain; charset=x-unknown\n\nM\xC3\xBCller\n", "M\xC3\xBCller", "utf-8", false},
        // Header words of any charset, and raw Latin-1 in a field.
        {"Subject: =?ISO-8859-1?Q?Gr=FC=DFe?= =?KOI8-R?B?8NLJ18XU?=\n\nx\n", "Gr\xC3\xBC\xC3\x9F", "utf-8", true},
        {"Subject: =?ISO-8859-1?Q?Gr=FC=DFe?= =?KOI8-R?B?8NLJ18XU?=\n\nx\n", "\xD0\x9F\xD1\x80", "utf-8", true},
        {"From: J\xFCrgen <j@x.test>\n\nx\n", "J\xC3\xBCrgen", "utf-8", true},
        {"From: J\xFCrgen <j@x.test>\n\nx\n", "J\xFCrgen", "ISO-8859-1", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(found(c.message, c.text, true, c.charset), c.found) << c.message;
    UTF8Converter::retire();
}

TEST(VMIME, SearchReadsHeaderFieldsUnfolded)
{
    // Text that spans a folded line, in plain words and in encoded words, in either line end.
    for (const char* eol : {"\n", "\r\n"}) {
        std::string text = std::string("Subject: one two three") + eol + " four five" + eol +
                           "X-Coded: =?utf-8?q?abc?=" + eol + "\tdef" + eol + eol + "body" + eol;
        ZTReadableMemory source(text.data(), unsigned(text.size()), eol);
        for (const char* what : {"three four", "abc\tdef", "five"}) {
            MIMESearch search(what, true, nullptr);
            EXPECT_EQ(ParseMIMEMessage(&source, &search), MIMESearchFound) << what;
        }
        MIMESearch body("three four", false, nullptr);
        EXPECT_EQ(ParseMIMEMessage(&source, &body), nullptr);
    }
}

TEST(VMIME, SearchJoinsEncodedLines)
{
    // A soft line break of quoted-printable (also with blanks after it) and the wrap of base64
    // lines run the text on; a hard line end, and the end of a part, do not.
    std::string text =
        "Content-Type: multipart/mixed; boundary=s\n\n--s\n"
        "Content-Transfer-Encoding: quoted-printable\n\n"
        "one al=\npha two be= \nta three=\n\nfour\nhard\nbreak tail=\n--s\n"
        "Content-Transfer-Encoding: base64\n\n"
        "aGVsbG8g\nd29ybGQgYW5k\nIG1vcmUgd29y\nZHMgaGVyZQ==\n--s\n\nstart here\n--s--\n";
    for (const char* what : {"alpha", "beta three", "hello world", "and more words here"})
        EXPECT_TRUE(found(text, what, false)) << what;
    for (const char* what : {"threefour", "three\nfour", "hard break", "tailstart", "tail=", "herestart"})
        EXPECT_FALSE(found(text, what, false)) << what;
}

TEST(VMIME, SearchOfALongTextThroughManySoftLineBreaks)
{
    // 40,000 soft-broken lines of one letter: searching the tail of the lines before again with
    // each line costs the text's length per line.
    std::string text = "Content-Transfer-Encoding: quoted-printable\n\n";
    for (int i = 0; i < 40000; ++i) text += std::string(75, 'a') + "=\n";
    text += "ab\n";
    std::string what(1 << 20, 'a');
    EXPECT_TRUE(found(text, what.c_str(), false));
    what.back() = 'b';
    EXPECT_TRUE(found(text, what.c_str(), false));
    what += 'a';
    EXPECT_FALSE(found(text, what.c_str(), false));
}

constinit const ZTConstantString TestReadError{"test read error"};

// A memory source whose reads from the given offset on fail.
class FailingSource : public ZTReadableMemory {
public:
    FailingSource(const std::string& text, unsigned failFrom)
        : ZTReadableMemory(text.data(), unsigned(text.size()), "\n"), failFrom(failFrom)
    {
    }
    ZTError read(unsigned int bufferOffset, ZBMutableData& data, unsigned int sourceOffset,
                 unsigned int maxLength) const override
    {
        if (sourceOffset >= failFrom)
            return &TestReadError;
        return ZTReadableMemory::read(bufferOffset, data, sourceOffset, maxLength);
    }
    unsigned failFrom;
};

TEST(VMIME, ReadErrorGivesNoTree)
{
    // The failure comes with the second piece: no tree of the first one alone.
    std::string text = "Content-Type: multipart/mixed; boundary=s\n\n--s\n\n" +
                       std::string(40000, 'a') + "\n--s\n\nwanted\n--s--\n";
    FailingSource source(text, 32768);
    EXPECT_EQ(ParseMIMEMessage(&source, nullptr), nullptr);
    MIMESearch search("wanted", false, nullptr);
    EXPECT_EQ(ParseMIMEMessage(&source, &search), nullptr);
    FailingSource whole(text, unsigned(text.size()) + 1);
    Tree tree(ParseMIMEMessage(&whole, nullptr));
    ASSERT_NE(tree, nullptr);
    EXPECT_NE(tree->subParts, nullptr);
}

TEST(VMIME, SearchSetAnswersAsEachSearch)
{
    // Every text, scope and charset sought at once answers as its own search: encoded and
    // folded headers, soft breaks, base64 wraps, parts in other charsets, an embedded message,
    // a part that is not text, and a read failure midway.
    const std::string messages[] = {
        "Subject: =?utf-8?B?YWJj?= one\n two\nContent-Type: multipart/mixed; boundary=s\n\n--s\n"
        "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
        "caf=C3=A9 noir al=\npha\n--s\nContent-Type: text/plain; charset=iso-8859-1\n"
        "Content-Transfer-Encoding: base64\n\naGVsbG8g\nd29ybGQgY2Fmw6k=\n--s\n"
        "Content-Type: application/octet-stream\n\nsecret\n--s--\n",
        "From: ann\nContent-Type: message/rfc822\n\nSubject: inner noir\n\nbody caf\xC3\xA9 world\n",
        "Content-Type: text/plain; charset=\"ISO-8859-1\"\n\ncaf\xC3\xA9 one\ntwo alpha\n",
        "",
    };
    const char* texts[] = {"abc", "ABC one", "one two", "caf\xC3\xA9", "CAF\xC3\xA9 NOIR", "alpha", "al",
                           "hello world", "world caf\xC3\xA9", "secret", "inner", "noir", "", "ann", "zzz",
                           "two alpha", "one\ntwo"};
    const char* charsets[] = {nullptr, "utf-8", "US-ASCII", "iso-8859-1"};
    for (const std::string& text : messages)
        for (const char* charset : charsets)
            for (unsigned failFrom : {~0u, 40u}) {
                MIMESearchSet set;
                for (const char* what : texts)
                    for (bool headers : {false, true})
                        set.add(MIMESearch(what, headers, charset));
                set.finish();
                FailingSource source(text, failFrom);
                std::vector<uint8_t> all;
                set.run(&source, all);
                ASSERT_EQ(all.size(), set.count());
                unsigned i = 0;
                for (const char* what : texts)
                    for (bool headers : {false, true}) {
                        MIMESearch search(what, headers, charset);
                        EXPECT_EQ(all[i++] != 0, ParseMIMEMessage(&source, &search) == MIMESearchFound)
                            << text.substr(0, 30) << " / " << what << " " << headers << " "
                            << (charset ? charset : "-") << " " << failFrom;
                    }
            }
}

TEST(VMIME, TwoByteCharsets)
{
    EXPECT_TRUE(IsTwoByteCharset(KnownCharsets[3]));
    EXPECT_TRUE(IsTwoByteCharset(KnownCharsets[21]));
    EXPECT_FALSE(IsTwoByteCharset(KnownCharsets[0]));
    EXPECT_FALSE(IsTwoByteCharset(nullptr));
    Tree tree = parse("Content-Type: text/plain; charset=euc-kr\n\nx\n");
    EXPECT_TRUE(IsTwoByteCharset(tree->charset));
}

TEST(VMIME, ReadableMIMEPortion)
{
    std::string text = "Content-Type: multipart/mixed; boundary=r\n\n--r\n\npart body\n--r--\n";
    ZTReadableMemory source(text.data(), unsigned(text.size()), "\n");
    Tree tree(ParseMIMEMessage(&source, nullptr));
    ReadableMIMEPortion portion(&source, tree->subParts);
    EXPECT_EQ(portion.size(), 9u);
    EXPECT_STREQ(portion.eolString(), "\n");
    ZBMutableData data;
    EXPECT_EQ(portion.read(0, data, 5, 100), nullptr);
    EXPECT_EQ(std::string(data.bytes(), data.length()), "body");
    EXPECT_EQ(portion.read(0, data, 9, 100), nullptr);
    EXPECT_EQ(data.length(), 0u);
    EXPECT_EQ(portion.read(0, data, 10, 100), &ZTFileHandle::EOFReadError);
}

} // namespace
