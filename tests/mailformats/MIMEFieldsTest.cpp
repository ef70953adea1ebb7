// Content-Type and Content-Disposition parameters as real mailers write them: folded and
// quoted values, comments, RFC 2231 sections and charsets, unquoted 8-bit and "=" values.

// system
#include <memory>
#include <string>

// gtest
#include <gtest/gtest.h>

// foundation
#include "foundation/ZTReadableSource.h"

// mailformats
#include "mailformats/UTF8Converter.h"
#include "mailformats/VMIME.h"

namespace {

// Parses small messages with ParseMIMEMessage and compares four fields of the root element with a
// table, then checks charset lookup by FindKnownCharset. Each row supplies only header fields; the
// loop adds the blank line and a body, so the parser sees a whole message. A null expectation
// means that the parser must leave the field null, which orEmpty turns into comparable text.
// UTF8Converter is set up before the first parse and retired after the last.
struct FieldCase {
    const char* label;
    const char* header; // the part's header fields, LF line ends
    const char* boundary;
    const char* charset;
    // Filled from two places: "name" of Content-Type and "filename" of Content-Disposition. RFC
    // 2231 values are expected in UTF-8, whatever charset they were written in.
    const char* fileName;
    // The "name" of Content-Disposition, which must not end up in fileName: the last case has "n"
    // here and "f" there.
    const char* dispositionName;
};

// A std::string cannot be made from a null pointer, and comparing the bare pointers would test
// addresses instead of text. An empty string stays distinct from null.
std::string orEmpty(const char* s)
{
    return s != nullptr ? s : "(none)";
}

TEST(MIMEFields, ParametersAsMailersWriteThem)
{
    UTF8Converter::init();
    // Sections are joined by number, not by position: name*1="two" before name*0*=utf-8''%C3%A9t
    // gives the decoded section 0 and then "two". The literal with \x9F is split before "e.txt"
    // because 'e' is a hex digit and would be taken into the escape.
    const FieldCase cases[] = {
        {"folded quoted value keeps its blank",
         "Content-Type: multipart/mixed; boundary=\"a\n b\"\n", "a b", nullptr, nullptr, nullptr},
        {"quoted pairs", "Content-Type: text/plain; name=\"a \\\"b\\\".txt\"; charset=utf-8\n",
         nullptr, "utf-8", "a \"b\".txt", nullptr},
        {"backslash before a plain byte", "Content-Type: text/plain; name=\"a\\b\"\n", nullptr,
         nullptr, "ab", nullptr},
        {"comment before the parameters", "Content-Type: text/plain (x); charset=utf-8\n", nullptr,
         "utf-8", nullptr, nullptr},
        {"comments everywhere",
         "Content-Type: text (a) / (b) plain (c \\) (d)) ; (e) charset (f) = (g) us-ascii (h)\n",
         nullptr, "us-ascii", nullptr, nullptr},
        {"comment in a disposition", "Content-Disposition: attachment (x); filename=f.txt\n",
         nullptr, nullptr, "f.txt", nullptr},
        {"RFC 2231 boundary", "Content-Type: multipart/signed; boundary*=''xyz\n", "xyz", nullptr,
         nullptr, nullptr},
        {"RFC 2231 charset", "Content-Type: text/plain; charset*=us-ascii'en'utf-8\n", nullptr,
         "utf-8", nullptr, nullptr},
        {"RFC 2231 filename in ISO-8859-1",
         "Content-Disposition: attachment; filename*=iso-8859-1'de'Gr%FC%DFe.txt\n", nullptr,
         nullptr, "Gr\xC3\xBC\xC3\x9F" "e.txt", nullptr},
        {"RFC 2231 sections joined in order",
         "Content-Type: application/x; name*1=\"two\"; name*0*=utf-8''%C3%A9t\n", nullptr,
         nullptr, "\xC3\xA9ttwo", nullptr},
        {"RFC 2231 sections across lines",
         "Content-Disposition: attachment;\n filename*0=\"long \";\n filename*1=\"name.pdf\"\n",
         nullptr, nullptr, "long name.pdf", nullptr},
        {"RFC 2231 value wins over the plain one",
         "Content-Disposition: attachment; filename=\"plain\"; filename*=utf-8''ext\n", nullptr,
         nullptr, "ext", nullptr},
        {"RFC 2231 section gap ends the value",
         "Content-Type: text/plain; name*0=a; name*2=c\n", nullptr, nullptr, "a", nullptr},
        {"RFC 2231 in a charset without a table stays as written",
         "Content-Type: text/plain; name*=iso-2022-jp''%1B%24B\n", nullptr, nullptr, "%1B%24B",
         nullptr},
        {"RFC 2231 that cannot be read leaves the plain value",
         "Content-Disposition: attachment; filename=\"u.txt\"; filename*=x-unknown''%FC.txt\n",
         nullptr, nullptr, "u.txt", nullptr},
        {"RFC 2231 that cannot be read after the plain value",
         "Content-Type: text/plain; name*=iso-2022-jp''%1B%24B; name=u.txt\n", nullptr, nullptr,
         "u.txt", nullptr},
        {"unquoted 8-bit value", "Content-Type: text/plain; name=ci\xC3\xABle.txt; charset=utf-8\n",
         nullptr, "utf-8", "ci\xC3\xABle.txt", nullptr},
        {"unquoted boundary with \"=\"",
         "Content-Type: multipart/mixed; boundary=----=_Part_1\n", "----=_Part_1", nullptr, nullptr,
         nullptr},
        {"charset alias", "Content-Type: text/plain; charset=latin1\n", nullptr, "ISO-8859-1",
         nullptr, nullptr},
        {"disposition name and filename",
         "Content-Disposition: inline; name=\"n\"; filename=\"f\"\n", nullptr, nullptr, "f", "n"},
    };
    for (const FieldCase& c : cases) {
        // The header ends in LF already, so one more makes the empty line that closes it. The body
        // has no delimiter line, so an expected boundary can come only from the header.
        std::string text = std::string(c.header) + "\nbody\n";
        ZTReadableMemory source(text.data(), unsigned(text.size()), "\n");
        // Declared after text and source, the tree is destroyed before them at the end of each
        // round.
        std::unique_ptr<MIMEBodyElem> tree(ParseMIMEMessage(&source, nullptr));
        // ASSERT leaves the test here, as the lines below would read through a null tree.
        ASSERT_NE(tree, nullptr) << c.label;
        EXPECT_EQ(orEmpty(tree->boundary), orEmpty(c.boundary)) << c.label;
        EXPECT_EQ(orEmpty(tree->charset), orEmpty(c.charset)) << c.label;
        EXPECT_EQ(orEmpty(tree->fileName), orEmpty(c.fileName)) << c.label;
        EXPECT_EQ(orEmpty(tree->dispositionName), orEmpty(c.dispositionName)) << c.label;
    }
    UTF8Converter::retire();
}

// The known-charset entry is kept by identity, also when an alias or a language names it.
TEST(MIMEFields, CharsetAliasesGiveTheKnownEntry)
{
    // These compare pointers, not text, and the indexes 24 and 1 are positions in KnownCharsets,
    // so reordering that table breaks them.
    EXPECT_EQ(FindKnownCharset("UTF8", 4), KnownCharsets[24]);
    EXPECT_EQ(FindKnownCharset("utf-8*en", 8), KnownCharsets[24]);
    EXPECT_EQ(FindKnownCharset("latin1", 6), KnownCharsets[1]);
    EXPECT_EQ(FindKnownCharset("iso-8859-1", 10), KnownCharsets[1]);
    // All of "iso-8859-1" is a prefix of this name, so a lookup that compared only the known
    // name's length would wrongly give entry 1. "utf" below tests the reverse, a name cut short.
    EXPECT_EQ(FindKnownCharset("iso-8859-15", 11), nullptr);
    EXPECT_EQ(FindKnownCharset("utf", 3), nullptr);
}

} // namespace
