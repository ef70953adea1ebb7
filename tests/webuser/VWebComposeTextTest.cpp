// The text rules of composed messages: reply quoting and send wrapping as tables of the rules'
// edge cases, header fields folded and encoded (round trip through the RFC 2047 decoder and
// Python's), refused line breaks, and attachment names.

// system
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

// foundation
#include "foundation/ZTData.h"

// mailformats
#include "mailformats/MIMEHeaderDecoding.h"
#include "mailformats/MailUtils.h"

// webuser
#include "webuser/VWebComposeText.h"

// tests
#include "tests/TestFiles.h"
#include "gtest/gtest.h"

namespace {

using VWebComposeText::AppendAddressField;
using VWebComposeText::AppendTextField;

// Takes a complete field such as "To: a,\n b\n" and gives back its value as a reader would see it,
// here "a, b". The field has to hold a colon followed by one blank, as both are skipped by
// position.
std::string Decoded(const std::string& field)
{
    // The value unfolded, then decoded.
    std::string value = field.substr(field.find(':') + 2);
    std::string unfolded;
    for (size_t i = 0; i < value.size(); i++) {
        // Only the line feed goes. The blank that starts a continuation line stays and serves as
        // the separator between the pieces.
        if (value[i] == '\n') continue;
        unfolded += value[i];
    }
    ZBMutableData data;
    data.appendBytes(unfolded.data(), unfolded.size());
    const char* charset = "utf-8";
    // Decodes in place: the result is read from the same buffer below.
    DecodeMIMEHeaderFieldWithUTF8(data, charset, "iso-8859-1");
    return std::string(reinterpret_cast<const char*>(data.bytes()), data.length());
}

// Header fields decoded by Python's email package, each unfolded.
std::vector<std::string> PythonDecoded(const std::vector<std::string>& fields)
{
    // An empty TMPDIR is treated like an unset one; otherwise the folder would be made right under
    // the root.
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/compose-XXXXXX";
    // mkdtemp writes the chosen name over the X's of the string itself, so the paths below use the
    // real folder. On failure the empty result cannot equal the caller's list, and the test fails
    // there.
    if (mkdtemp(folder.data()) == nullptr) return {};
    std::string joined;
    // NUL separates the fields because they hold line feeds of their own wherever they are folded.
    for (const std::string& field : fields) joined += (joined.empty() ? "" : std::string(1, '\0')) + field;
    // The stream is a temporary and closes at the end of this statement, so the input is
    // completely written before the script starts.
    std::ofstream(folder + "/in", std::ios::binary) << joined;
    const std::string command = "python3 " + std::string(PELUM_TEST_DIR) + "/fixtures/decode_fields.py " + folder +
                                "/in " + folder + "/out";
    std::vector<std::string> decoded;
    // If the script fails, the list stays empty and shows up as a mismatch in the caller.
    if (std::system(command.c_str()) == 0) {
        const std::string out = testfiles::readFile(folder + "/out");
        // Splits at NULs and keeps the piece after the last one: "a\0b" gives "a" and "b". The
        // round that finds no further NUL takes the rest and ends the loop.
        for (size_t start = 0, end = 0; end != std::string::npos; start = end + 1) {
            end = out.find('\0', start);
            decoded.push_back(out.substr(start, end == std::string::npos ? std::string::npos : end - start));
        }
    }
    std::system(("rm -rf " + folder).c_str());
    return decoded;
}

// Checks that a header block consists of lines that each end in a line feed and stay within
// lineLimit, the line feed not counted. An empty block passes, so callers check the content
// separately.
void ExpectWellFormed(const std::string& block)
{
    size_t start = 0;
    while (start < block.size()) {
        size_t end = block.find('\n', start);
        // Has to be an ASSERT: with end at npos, end + 1 wraps to 0 and the loop would start over
        // forever. It leaves this helper only; the calling test goes on.
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - start, VWebComposeText::lineLimit);
        start = end + 1;
    }
}

TEST(ComposeQuoting, FollowsTheCutRules)
{
    struct Case {
        const char* body;
        const char* prefix;
        // The prefix comes out of this width: 42 with "> " leaves 40 for the text, and so does 41
        // with "|".
        int width;
        const char* quoted;
    } cases[] = {
        {"short line\n", "> ", 60, "> short line\n"},
        {"a\r\nb\rc\n", "> ", 60, "> a\n> b\n> c\n"},
        {"", "> ", 60, ""},
        {"\n", "> ", 60, "> \n"},
        // Exactly the quoting width with a blank in its second half: cut there.
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaa bbbbbbbbbb", "> ", 42, "> aaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n> bbbbbbbbbb\n"},
        // Mailer width 40 and a 2-byte prefix: the quoting width stays 40.
        {"1234567890123456789012345678901234567 90", "> ", 40, "> 1234567890123456789012345678901234567\n> 90\n"},
        // No blank in the second half: forward to the next blank; the run of blanks goes.
        {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx   tail", "|", 41,
         "|xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n|tail\n"},
        // No blank at all: the line stays whole.
        {"yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy", "> ", 60,
         "> yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy\n"},
        // Blanks that end the line after a cut leave no empty quoted line.
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa     ", "> ", 42, "> aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"},
    };
    // QuoteText ends every quoted line with a line feed even where the body had none, and turns CR
    // LF, a lone CR and a lone LF alike into "\n". An empty body gives nothing, while a body of
    // one line feed gives one empty quoted line.
    for (const Case& c : cases)
        EXPECT_EQ(VWebComposeText::QuoteText(c.body, c.prefix, c.width, false), c.quoted) << c.body;
}

TEST(ComposeWrapping, CutsLongLinesAtBlanks)
{
    struct Case {
        const char* body;
        int width;
        const char* wrapped;
    } cases[] = {
        {"short\n", 10, "short\n"},
        {"aaaa bbbb cccc dddd", 10, "aaaa bbbb\ncccc dddd"},
        {"aaaa   bbbb cccc\r\n", 6, "aaaa\nbbbb\ncccc\r\n"},
        // A blank only in the first half: forward to the next blank.
        {"a bbbbbbbbbbbb cc", 8, "a bbbbbbbbbbbb\ncc"},
        // Nothing to cut at, or blanks only at the end: the rest stays.
        {"abcdefghijklmnop", 8, "abcdefghijklmnop"},
        {"abcdefghij      ", 8, "abcdefghij      "},
    };
    // Unlike quoting, wrapping keeps what the body ends with: no line feed is added to the last
    // line and a CR LF stays, while the breaks put in are plain "\n". In the second case the blank
    // at offset 9 is the last one within 10, so the first line is "aaaa bbbb" and the remaining 9
    // characters fit.
    for (const Case& c : cases) EXPECT_EQ(VWebComposeText::WrapText(c.body, c.width, false), c.wrapped) << c.body;
}

TEST(ComposeWrapping, WidthsCountCharacters)
{
    // 39 Greek letters and blanks, 72 bytes: within a width of 60 characters.
    const std::string greek = "Καλημέρα σας φίλοι μου πώς είστε σήμερα";
    struct Case {
        std::string body;
        int width;
        // Chooses what one unit of width is: a character in UTF-8, a byte otherwise.
        bool utf8;
        std::string wrapped;
    } cases[] = {
        {greek, 60, true, greek},
        {greek + " " + greek, 60, true, greek + " Καλημέρα σας φίλοι\nμου πώς είστε σήμερα"},
        {"äääää ööööö üüüüü", 11, true, "äääää ööööö\nüüüüü"},
        // In an 8-bit charset every byte is a character.
        {"\xe4\xe4\xe4\xe4\xe4 \xf6\xf6\xf6\xf6\xf6 \xfc", 11, false, "\xe4\xe4\xe4\xe4\xe4 \xf6\xf6\xf6\xf6\xf6\n\xfc"},
        // Japanese takes three bytes a character; a stray continuation byte stays.
        {"日本語 のテキスト です 今日は", 12, true, "日本語 のテキスト です\n今日は"},
        {"\x80" "abc def", 4, true, "\x80" "abc\ndef"},
    };
    // In the second case the first text and its blank take 40 characters, and "Καλημέρα σας φίλοι"
    // brings the line to 58. "μου" would reach 62, so the cut falls before it. In the Japanese
    // case the first line is exactly 12 characters long and the cut is at the blank right after
    // it.
    for (const Case& c : cases) EXPECT_EQ(VWebComposeText::WrapText(c.body, c.width, c.utf8), c.wrapped) << c.body;
    // The width of 42 less the two characters of "» " leaves 40, and the Greek text has 39, so the
    // blank between its two copies is where the line is cut. Counted in bytes, 72 for each copy,
    // the cut would come much earlier.
    EXPECT_EQ(VWebComposeText::QuoteText(greek + " " + greek, "» ", 42, true), "» " + greek + "\n» " + greek + "\n");
    EXPECT_EQ(VWebComposeText::QuoteText(greek, "> ", 60, true), "> " + greek + "\n");
}

TEST(ComposeBody, OverlongLinesGoQuotedPrintable)
{
    // 998 is the longest line mail allows without its line end, so the CR LF here must not be
    // counted. One byte more is too long, and a lone CR ends a line as well.
    EXPECT_FALSE(VWebComposeText::HasOverlongLine(std::string(998, 'a') + "\r\n" + std::string(998, 'b')));
    EXPECT_TRUE(VWebComposeText::HasOverlongLine("short\n" + std::string(999, 'a') + "\n"));
    EXPECT_TRUE(VWebComposeText::HasOverlongLine("short\r" + std::string(999, 'a')));
    struct Case {
        std::string text, encoded;
    } cases[] = {
        {"a=b\n", "a=3Db\n"},
        {"blank at end \nand tab\t\r\nin the middle\tstays\n", "blank at end=20\nand tab=09\nin the middle\tstays\n"},
        {"Gr\xC3\xBC\xC3\x9F" "e\r", "Gr=C3=BC=C3=9Fe\n"},
        {"no line end", "no line end"},
        // Soft breaks keep lines within 76 and never cut an escape.
        {std::string(74, 'x') + "\xC3\xA4", std::string(74, 'x') + "=\n=C3=A4"},
        {std::string(160, 'y') + "\n", std::string(75, 'y') + "=\n" + std::string(75, 'y') + "=\n" + std::string(10, 'y') + "\n"},
    };
    for (const Case& c : cases) {
        // Line ends come out as "\n" whatever they were. A blank or tab right before one is
        // escaped, as transport may strip it, while the same tab inside a line stays.
        const std::string encoded = QuotedPrintableLines(c.text);
        EXPECT_EQ(encoded, c.encoded) << c.text;
        // The last line may have no line feed; min then turns npos into the text's end, which also
        // ends the loop.
        for (size_t start = 0, end; start < encoded.size(); start = end + 1) {
            end = std::min(encoded.find('\n', start), encoded.size());
            // The "=" of a soft break counts: 75 letters and the "=" fill a line of 76. After 74
            // letters an escape of three would reach 77, so the break comes before "=C3".
            EXPECT_LE(end - start, 76u) << encoded;
        }
    }
}

TEST(ComposeHeaders, SubjectsFoldAndDecodeToWhatWasTyped)
{
    const std::string subjects[] = {
        "plain subject",
        "Grüße aus Köln – 日本語のテキスト " + std::string(200, 'x') + " end",
        std::string(3000, 'y'),
        "=?utf-8?Q?not_a_word?= stays",
        "line\r\nBcc: evil@x.test\0end",
    };
    for (const std::string& typed : subjects) {
        // A null charset means the text is sent without naming one; both ways have to give lines
        // within the limit and no second field.
        for (const char* charset : {static_cast<const char*>(nullptr), "utf-8"}) {
            std::string out;
            AppendTextField(out, "Subject", typed, charset);
            ExpectWellFormed(out);
            // A line break let through from the typed text would put "Bcc:" at the start of a
            // line, where it counts as a field of its own.
            EXPECT_EQ(out.find("\nBcc:"), std::string::npos);
            // Every break character becomes one blank, so "line\r\nBcc" is expected as "line", two
            // blanks and "Bcc".
            std::string expected = typed;
            for (char& c : expected)
                if (c == '\r' || c == '\n' || c == 0) c = ' ';
            // Without a charset the round trip is compared for two of the subjects. The 3000
            // letters have no blank to fold at and must be split some other way, and text that
            // already looks like an encoded word has to be encoded itself, or the reader would
            // decode it into something else.
            if (charset != nullptr || typed.size() > 900 || typed.find("=?") != std::string::npos) {
                EXPECT_EQ(Decoded(out), expected) << out;
            }
        }
    }
}

TEST(ComposeHeaders, LinesWithEncodedWordsStayWithin76)
{
    // RFC 2047 2: the first word after "Name: " is shortened to fit, and a fold comes before
    // any piece that would take such a line past 76.
    const std::string cyrillic = "Привет, это довольно длинная тема письма на русском языке";
    const struct {
        // Selects AppendAddressField over AppendTextField, which treats commas, quotes and
        // brackets as plain text.
        bool address;
        // The two differ where sending tidies the text: quotes around an encoded name go, and a
        // run of blanks after a comma becomes one.
        std::string typed, decoded;
    } cases[] = {
        {false, cyrillic, cyrillic},
        {false, std::string(30, 'a') + " " + std::string(30, 'b') + " Grüße " + std::string(20, 'c'),
         std::string(30, 'a') + " " + std::string(30, 'b') + " Grüße " + std::string(20, 'c')},
        {true, "\"" + cyrillic + "\" <ivan@x.test>", cyrillic + " <ivan@x.test>"},
        {true, "Abteilung für Öffentlichkeitsarbeit und Kommunikation: a@x.test;",
         "Abteilung für Öffentlichkeitsarbeit und Kommunikation: a@x.test;"},
        {true, "b@x.test, Zoë Müller-Lüdenscheidt von und zu Großbritannien <z@x.test>",
         "b@x.test, Zoë Müller-Lüdenscheidt von und zu Großbritannien <z@x.test>"},
        // Glued on after a word: a group's colon (a label whose words fill their room exactly),
        // a comment's brackets and the comma after them.
        {true, "Grüße" + std::string(45, 'x') + ": a@x.test;", "Grüße" + std::string(45, 'x') + ": a@x.test;"},
        {true, "Grüße" + std::string(108, 'x') + ": a@x.test;", "Grüße" + std::string(108, 'x') + ": a@x.test;"},
        {true, "z@x.test (Zoë Müller-Lüdenscheidt von und zu Großbritannien)",
         "z@x.test (Zoë Müller-Lüdenscheidt von und zu Großbritannien)"},
        {true, "z@x.test (Zoë Müller-Lüdenscheidt von und zu Großbritannien), b@x.test",
         "z@x.test (Zoë Müller-Lüdenscheidt von und zu Großbritannien), b@x.test"},
        {true, "(Zoë Müller-Lüdenscheidt von und zu Großbritannien) z@x.test",
         "(Zoë Müller-Lüdenscheidt von und zu Großbritannien) z@x.test"},
        {true, "z@x.test (Zoë Müller-Lüdenscheidt von und zu Großbritannien), b@x.test (Zoë), c@x.test (" +
                   std::string(57, 'y') + "ë)",
         "z@x.test (Zoë Müller-Lüdenscheidt von und zu Großbritannien), b@x.test (Zoë), c@x.test (" +
             std::string(57, 'y') + "ë)"},
        // Blanks before a name after a fold, and text glued to both sides of a one-word comment.
        {true, "b@x.test,   Zoë Müller-Lüdenscheidt von und zu Großbritannien <z@x.test>",
         "b@x.test, Zoë Müller-Lüdenscheidt von und zu Großbritannien <z@x.test>"},
        {true, "a@x.test, (" + std::string(54, 'y') + "ë)b@x.test", "a@x.test, (" + std::string(54, 'y') + "ë)b@x.test"},
        {true, "a@x.test, <b@x.test(" + std::string(54, 'y') + "ë)>, c@x.test",
         "a@x.test, <b@x.test(" + std::string(54, 'y') + "ë)>, c@x.test"},
        {true, "c@x.test(" + std::string(54, 'y') + "ë)", "c@x.test(" + std::string(54, 'y') + "ë)"},
    };
    // Despite its name, typed collects the expected decoded texts, in step with fields.
    std::vector<std::string> fields, typed;
    for (const auto& c : cases) {
        std::string out;
        if (c.address) {
            ASSERT_EQ(AppendAddressField(out, "To", c.typed, "utf-8"), nullptr);
        } else {
            AppendTextField(out, "Subject", c.typed, "utf-8");
        }
        ExpectWellFormed(out);
        // Makes sure the case produced an encoded word at all; otherwise the check of 76 below
        // would pass without testing anything.
        EXPECT_NE(out.find("=?"), std::string::npos) << out;
        // The tighter limit applies to a line that holds an encoded word; other lines only have
        // the limit that ExpectWellFormed checks.
        for (size_t start = 0, end; start < out.size(); start = end + 1) {
            end = out.find('\n', start);
            const std::string line = out.substr(start, end - start);
            EXPECT_TRUE(line.find("=?") == std::string::npos || line.size() <= 76) << out;
        }
        // The project's own decoder checks each field as it is made.
        EXPECT_EQ(Decoded(out), c.decoded) << out;
        fields.push_back(out);
        typed.push_back(c.decoded);
    }
    // A second, independent decoder reads all the fields in one run, so a mistake shared by the
    // encoder and decoder of this code still shows up.
    EXPECT_EQ(PythonDecoded(fields), typed);
}

TEST(ComposeHeaders, AddressFieldsRefuseBreaksAndEncodeNames)
{
    std::string out;
    EXPECT_EQ(AppendAddressField(out, "To", "a@b\r\nBcc: c@d", nullptr), &VWebComposeText::HeaderLineBreakError);
    // The length is given because the text holds a NUL; without it the string would end at "a@b"
    // and be a valid address.
    EXPECT_EQ(AppendAddressField(out, "To", std::string("a@b\0c@d", 7), nullptr), &VWebComposeText::HeaderLineBreakError);
    EXPECT_EQ(AppendAddressField(out, "To", std::string(1200, 'z') + "@x", nullptr), &VWebComposeText::HeaderTooLongError);
    // The three refused calls share this string, so it also shows that a refusal appends nothing,
    // not even the field's name.
    EXPECT_TRUE(out.empty());

    ASSERT_EQ(AppendAddressField(out, "To", "\"Jürgen Müller\" <j@x.test>,b@y.test", "utf-8"), nullptr);
    // The quotes are gone because an encoded word may not stand inside a quoted string; the blank
    // in the name travels as "_". The comma typed without a blank gets one.
    EXPECT_EQ(out, "To: =?utf-8?Q?J=C3=BCrgen_M=C3=BCller?= <j@x.test>, b@y.test\n");
    EXPECT_EQ(Decoded(out), "Jürgen Müller <j@x.test>, b@y.test");
    // Comments and a group's label hold 8-bit text as encoded words too.
    for (const auto& [typed, sent] : {
             std::pair{"carol@x.test (Jörg Müller)", "To: carol@x.test (=?utf-8?Q?J=C3=B6rg_M=C3=BCller?=)\n"},
             std::pair{"Team Ä: carol@x.test, Zoë <z@x.test> (ü), b@x.test (plain);",
                       "To: =?utf-8?Q?Team_=C3=84?=: carol@x.test, =?utf-8?Q?Zo=C3=AB?= <z@x.test>\n"
                       " (=?utf-8?Q?=C3=BC?=), b@x.test (plain);\n"},
         }) {
        // The append functions add to what the string holds, so it is emptied before each field.
        out.clear();
        ASSERT_EQ(AppendAddressField(out, "To", typed, "utf-8"), nullptr);
        EXPECT_EQ(out, sent);
    }
    // A fold right after a group's label still starts its line with a blank.
    out.clear();
    ASSERT_EQ(AppendAddressField(out, "To", "Das große Team der Abteilung Ä:Zoë Müllerin-Schmidt <z@x.test>;", "utf-8"),
              nullptr);
    ExpectWellFormed(out);
    // Steps from line feed to line feed. The last one ends the block, so at + 1 equals the size
    // and the loop stops; this relies on the block ending in a line feed, as checked just above.
    for (size_t at = out.find('\n'); at + 1 < out.size(); at = out.find('\n', at + 1)) EXPECT_EQ(out[at + 1], ' ') << out;
    // No blank was typed after the group's colon; the decoded text has one.
    EXPECT_EQ(Decoded(out), "Das große Team der Abteilung Ä: Zoë Müllerin-Schmidt <z@x.test>;");

    std::string many;
    // 10 addresses of 19 bytes and 90 of 20, commas included, make 1990 bytes. The trailing comma
    // leaves an empty last entry, which must not cause a refusal.
    for (int i = 0; i < 100; i++) many += "user" + std::to_string(i) + "@example.test,";
    out.clear();
    ASSERT_EQ(AppendAddressField(out, "Cc", many, nullptr), nullptr);
    ExpectWellFormed(out);
    // A continuation line without its leading blank would be read as a new field.
    for (size_t at = out.find('\n'); at + 1 < out.size(); at = out.find('\n', at + 1)) EXPECT_EQ(out[at + 1], ' ');
    // Commas inside quotes do not split.
    out.clear();
    ASSERT_EQ(AppendAddressField(out, "To", "\"Doe, John\" <j@x>", nullptr), nullptr);
    // An ASCII name keeps its quotes as typed, since the comma inside them would otherwise
    // separate two addresses.
    EXPECT_EQ(out, "To: \"Doe, John\" <j@x>\n");
}

TEST(ComposeHeaders, AttachmentNames)
{
    // Only the last part of a path is sent, whether it was written with backslashes or slashes.
    EXPECT_EQ(VWebComposeText::DispositionParameter("C:\\Users\\ann\\report.pdf", nullptr), "filename=\"report.pdf\"");
    // The line break is dropped, and the quote puts the name into the percent form, even without a
    // charset, so it cannot close a quoted value early.
    EXPECT_EQ(VWebComposeText::DispositionParameter("/tmp/a\"b\r\n.txt", nullptr), "filename*=utf-8''a%22b.txt");
    EXPECT_EQ(VWebComposeText::DispositionParameter("Grüße.txt", "utf-8"), "filename*=utf-8''Gr%C3%BC%C3%9Fe.txt");
    EXPECT_EQ(VWebComposeText::DispositionParameter("dir/", nullptr), "filename=\"dir\"");
    // Nothing is left after the breaks are dropped, so a fixed name stands in.
    EXPECT_EQ(VWebComposeText::DispositionParameter("\r\n", nullptr), "filename=\"attachment\"");
    // Long names: RFC 2231 pieces on lines of the fold length, put together again as given.
    for (const std::string& name : {std::string(1500, 'x') + ".txt", std::string(300, 'a') + "é" + std::string(2, 'b'),
                                    std::string(250, 'a') + "\xe6\x97\xa5"}) {
        // The field's start is put in front because it shares the first line with the first piece
        // and counts towards that line's length.
        const std::string shown = "Content-Disposition: attachment; " + VWebComposeText::DispositionParameter(name, "utf-8");
        std::string joined;
        size_t at = 0;
        // Expects one piece per line, numbered from 0 without gaps, since readers join the pieces
        // by number.
        for (int n = 0; at < shown.size(); n++) {
            const size_t end = std::min(shown.find('\n', at), shown.size());
            const std::string line = shown.substr(at, end - at);
            EXPECT_LE(line.size(), VWebComposeText::foldLength) << line;
            const std::string head = "filename*" + std::to_string(n);
            const size_t found = line.find(head);
            ASSERT_NE(found, std::string::npos) << line;
            std::string piece = line.substr(found + head.size());
            // The semicolon separates pieces and is missing after the last one.
            if (!piece.empty() && piece.back() == ';') piece.pop_back();
            // What follows the number is either *=text or ="text". The first loses two characters;
            // the second loses two in front and the closing quote, three in all.
            joined += piece[0] == '*' ? piece.substr(2) : piece.substr(2, piece.size() - 3);
            at = end + 1;
        }
        std::string decoded;
        const bool encoded = joined.starts_with("utf-8''");
        // Skips the 7 characters of "utf-8''". In the plain form a percent sign is itself, so
        // escapes are undone only when that label is there.
        for (size_t i = encoded ? 7 : 0; i < joined.size(); i++) {
            if (encoded && joined[i] == '%') {
                decoded += char(std::stoi(joined.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                decoded += joined[i];
            }
        }
        // The pieces were joined before decoding, so a character cut between two of them would go
        // unnoticed here; LongAttachmentNamesGoInPiecesThatEachDecode decodes them one by one.
        EXPECT_EQ(decoded, name);
    }
}

}  // namespace

namespace {

// The decoder handed to DecodeAddressList as its callback. It does what Decoded does, but for bare
// text without a field name or folds.
std::string DecodeUTF8(const std::string& text)
{
    ZBMutableData data;
    data.appendBytes(text.data(), text.size());
    const char* charset = "utf-8";
    DecodeMIMEHeaderFieldWithUTF8(data, charset, "iso-8859-1");
    return std::string(reinterpret_cast<const char*>(data.bytes()), data.length());
}

TEST(ComposeReplyAddresses, DecodedNamesStayOneAddress)
{
    const struct {
        const char* given;
        // A decoded name is put in quotes once it holds a character with a meaning in address
        // lists, such as the comma in "Müller, Hans", and a quote in it gets a backslash. "Jürgen"
        // needs none. The encoded CR LF turns into two blanks, so a reply's header cannot gain a
        // line.
        const char* shown;
    } cases[] = {
        {"=?utf-8?Q?M=C3=BCller=2C_Hans?= <hans@x.test>", "\"Müller, Hans\" <hans@x.test>"},
        // A comma left in a word's text by a careless sender is text too.
        {"=?utf-8?Q?M=C3=BCller,_Hans?= <hans@x.test>, eva@x.test", "\"Müller, Hans\" <hans@x.test>, eva@x.test"},
        {"=?utf-8?B?R8O8Im50ZXIsIDx4QHk+?= <g@x.test>", "\"Gü\\\"nter, <x@y>\" <g@x.test>"},
        {"=?utf-8?Q?Evil=0D=0ABcc:_v@x.test?= <e@x.test>", "\"Evil  Bcc: v@x.test\" <e@x.test>"},
        {"=?utf-8?Q?J=C3=BCrgen?= <j@x.test>,Ann <a@x.test>", "Jürgen <j@x.test>,Ann <a@x.test>"},
        {"\"=?utf-8?Q?M=C3=BCller,_Hans?=\" <hans@x.test>", "\"Müller, Hans\" <hans@x.test>"},
        {"\"Doe, J.\" <j@x.test>, plain@x.test (=?utf-8?Q?c=C3=A9?=)", "\"Doe, J.\" <j@x.test>, plain@x.test (cé)"},
        {"=?utf-8?Q?T=C3=A9am?=: Zed <z@x.test>, b@x.test;", "Téam: Zed <z@x.test>, b@x.test;"},
    };
    for (const auto& one : cases)
        EXPECT_EQ(VWebComposeText::DecodeAddressList(one.given, DecodeUTF8), one.shown) << one.given;
}

TEST(ComposeSentAddresses, EveryMailboxGetsItsDomain)
{
    const struct {
        const char* typed;
        const char* sent;
    } cases[] = {
        {"bob", "bob@corp.test"},
        {"bob, carol@x.test", "bob@corp.test, carol@x.test"},
        {"\"Doe, John\" <bob>, Ann <ann@x.test>", "\"Doe, John\" <bob@corp.test>, Ann <ann@x.test>"},
        {"bob (Bob, the <boss>)", "bob@corp.test (Bob, the <boss>)"},
        {"\"a b\"  , \"x@y\" <z>", "\"a b\"@corp.test  , \"x@y\" <z@corp.test>"},
        {"Team: bob, Zed <z>, c@x.test;, dan", "Team: bob@corp.test, Zed <z@corp.test>, c@x.test;, dan@corp.test"},
        {"undisclosed-recipients:;", "undisclosed-recipients:;"},
        {"<@relay.test:bob@x.test>, <>, ", "<@relay.test:bob@x.test>, <>, "},
    };
    for (const auto& one : cases) EXPECT_EQ(VWebComposeText::QualifyAddresses(one.typed, "corp.test"), one.sent) << one.typed;
}

}  // namespace

TEST(ShownText, ISO2022BecomesEUC)
{
    struct Case {
        const char* charset;
        std::string in, out;
        // The charset the returned text is in. It differs from the given one when the text was
        // converted; for other charsets both text and name pass through, a null name included.
        const char* shown;
    } cases[] = {
        // "あい" holds '"' and '$' bytes; then ASCII again.
        {"ISO-2022-JP", "\x1B$B$\"$$\x1B(B <a>", "\xA4\xA2\xA4\xA4 <a>", "EUC-JP"},
        {"iso-2022-jp", "\x1B$@$\"\x1B(J~", "\xA4\xA2~", "EUC-JP"},
        {"ISO-2022-JP", "\x1B(I1\x1B(B", "\x8E\xB1", "EUC-JP"},            // half-width katakana
        {"ISO-2022-JP", "\x1B$(D0!\x1B(B", "\x8F\xB0\xA1", "EUC-JP"},      // JIS X 0212
        {"ISO-2022-JP", "\x1B$B$\"\n$\"", "\xA4\xA2\n$\"", "EUC-JP"},       // a line end returns to ASCII
        {"ISO-2022-JP", "\x1B%G\xE9\x1B$B$", "?%G?$", "EUC-JP"},  // unknown escape, 8-bit byte, half a pair
        {"ISO-2022-KR", "\x1B$)C\x0E\x30\x21\x0F" "a\x0E\x30\n", "\xB0\xA1" "a\x30\n", "EUC-KR"},
        {"Shift_JIS", "\x83^", "\x83^", "Shift_JIS"},
        {nullptr, "x", "x", nullptr},
    };
    for (const Case& c : cases) {
        // Starts with a value no case expects, so a call that leaves it untouched fails.
        const char* shown = "unset";
        // A shifted pair becomes EUC by setting the high bit of both bytes: 24 22 gives A4 A2.
        // Half-width katakana gets 8E in front, JIS X 0212 gets 8F. An unknown escape or a raw
        // 8-bit byte turns into "?", and half a pair stays as the byte it is.
        EXPECT_EQ(VWebComposeText::WithoutShifts(c.in, c.charset, shown), c.out) << c.in;
        if (c.shown == nullptr) EXPECT_EQ(shown, nullptr);
        else EXPECT_STREQ(shown, c.shown);
    }
}

namespace {

// The bytes of every encoded word of a header block, each decoded alone.
std::vector<std::string> WordBytes(const std::string& block, const char* charset)
{
    std::vector<std::string> words;
    for (size_t at = block.find("=?"); at != std::string::npos; at = block.find("=?", at + 2)) {
        // Steps over the question marks after the charset and after the encoding letter before
        // looking for "?=". In "=?utf-8?Q?=C3=BC?=" a plain search would stop at the "?=" right
        // after the Q.
        const size_t end = block.find("?=", block.find('?', block.find('?', at + 2) + 1) + 1);
        if (end == std::string::npos) break;
        const std::string word = block.substr(at, end + 2 - at);
        // Each word is decoded by itself, so a word that depends on the state left by the one
        // before it shows up in the caller's checks.
        words.push_back(DecodeMIMEWordsOfCharset(word.data(), unsigned(word.size()), charset));
        // The next search starts two bytes further on, past this word's closing "?=".
        at = end;
    }
    return words;
}

}  // namespace

TEST(ComposeHeaders, ISO2022JPTextGoesInWordsThatEachReturnToASCII)
{
    // "日本語の件名です、とても長いテキストでございます" and a name, as a browser posts them.
    const std::string jis = "\x1B$BF|K\\8l$N7oL>$G$9!\"$H$F$bD9$$%F%-%9%H$G$4$6$$$^$9\x1B(B";
    // Two shifted runs with an ASCII blank between them, so the name changes sets four times.
    const std::string name = "\x1B$B;3ED\x1B(B \x1B$BB@O:\x1B(B";
    // "スーパー、本": its pairs hold '<', '"' and '\\', which are text here.
    const std::string marks = "\x1B$B%9!<%Q!<!\"K\\\x1B(B";
    struct Case {
        const char* field;
        // The bytes of shifted pairs may equal quotes, backslashes or angle brackets, so the
        // address parser has to follow the shifts to find the real ones.
        std::string typed;
    } cases[] = {
        {"Subject", jis + " " + jis + " end"},
        {"Subject", "Re: " + jis},
        {"To", name + " <taro@x.test>, \"" + name + "\" <b@x.test>"},
        {"To", "\"" + marks + "\" <c@x.test>, " + marks + " <d@x.test>, e@x.test (" + marks + ")"},
        {"Cc", "c@x.test (" + jis + ")"},
    };
    for (const Case& c : cases) {
        std::string out;
        if (std::strcmp(c.field, "Subject") == 0) {
            AppendTextField(out, c.field, c.typed, "ISO-2022-JP");
        } else {
            ASSERT_EQ(AppendAddressField(out, c.field, c.typed, "ISO-2022-JP"), nullptr);
        }
        ExpectWellFormed(out);
        // The addresses stay as typed, whatever bytes the names beside them hold.
        for (const char* address : {"<c@x.test>,", "<d@x.test>,", " e@x.test"}) {
            // Each address is checked in the cases that contain it; the subjects hold none of the
            // three.
            if (c.typed.find(address) == std::string::npos) continue;
            EXPECT_NE(out.find(address), std::string::npos) << out;
        }
        // No escape byte stands raw in the header: readers take only words for such text.
        EXPECT_EQ(out.find('\x1B'), std::string::npos) << out;
        const std::vector<std::string> words = WordBytes(out, "ISO-2022-JP");
        ASSERT_FALSE(words.empty()) << out;
        const char* shown = nullptr;
        std::string joined;
        for (const std::string& word : words) {
            // Each word ends in ASCII, so no reader carries a shift into the next.
            const size_t last = word.rfind('\x1B');
            // A word without any escape is plain ASCII from start to end and passes.
            if (last != std::string::npos) {
                // The text from the last escape on has to be that escape alone, so nothing may
                // follow the return to ASCII.
                EXPECT_EQ(word.substr(last), "\x1B(B") << out;
            }
            // The conversion starts in ASCII for every word. One that relied on an earlier shift
            // would yield 7-bit bytes, which the filter below drops, and the comparison would
            // fail.
            joined += VWebComposeText::WithoutShifts(word, "ISO-2022-JP", shown);
        }
        // The words' text, each read on its own, is all the Japanese that was typed.
        std::string expected;
        // Blanks, quotes and punctuation may change their form in a header, so the comparison
        // leaves ASCII out. Both bytes of an EUC pair have the high bit set, which keeps the
        // Japanese text complete.
        for (char ch : VWebComposeText::WithoutShifts(c.typed, "ISO-2022-JP", shown))
            if (static_cast<unsigned char>(ch) >= 0x80) expected += ch;
        std::string got;
        for (char ch : joined)
            if (static_cast<unsigned char>(ch) >= 0x80) got += ch;
        EXPECT_EQ(got, expected) << out;
    }
}

TEST(ComposeHeaders, LongAttachmentNamesGoInPiecesThatEachDecode)
{
    // Readers decode every RFC 2231 piece of a name on its own: none may end inside a
    // character, nor in ISO-2022-JP with a set still shifted in.
    std::string utf8, jis;
    // 270 bytes of three-byte characters, too much for one line, so the pieces have to end
    // somewhere among them.
    for (int i = 0; i < 30; i++) utf8 += "日本語";
    // Each round shifts in, returns to ASCII and adds a hyphen, so a piece may end in either state
    // unless the code takes care.
    for (int i = 0; i < 12; i++) jis += "\x1B$BJs9p=q\x1B(B-";
    for (const auto& [name, charset] : {std::pair{utf8 + ".txt", "utf-8"}, std::pair{jis + ".txt", "ISO-2022-JP"}}) {
        const std::string shown = VWebComposeText::DispositionParameter(name, charset);
        std::string whole;
        const char* euc = nullptr;
        std::string joined;
        for (size_t at = 0; at < shown.size();) {
            const size_t end = std::min(shown.find('\n', at), shown.size());
            std::string piece = shown.substr(at, end - at);
            at = end + 1;
            // While nothing has been collected yet the piece is the first one, which shares its
            // line with the field's start.
            EXPECT_LE(piece.size() + (whole.empty() ? std::strlen("Content-Disposition: attachment; ") : 0),
                      VWebComposeText::foldLength) << piece;
            // Every piece is expected in the percent form, with "*=" after its number.
            piece = piece.substr(piece.find("*=") + 2);
            if (piece.back() == ';') piece.pop_back();
            // The charset label ends in two apostrophes and stands in the first piece; the later
            // ones go through unchanged.
            if (const size_t label = piece.find("''"); label != std::string::npos) piece = piece.substr(label + 2);
            // Holds this piece alone, decoded before it is joined to the others, as the checks
            // below concern its own first and last bytes.
            std::string bytes;
            for (size_t i = 0; i < piece.size(); i++) {
                if (piece[i] == '%') {
                    bytes += char(std::stoi(piece.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    bytes += piece[i];
                }
            }
            if (std::strcmp(charset, "utf-8") == 0) {
                // A piece opens on a character's first byte and ends after its last.
                EXPECT_NE(static_cast<unsigned char>(bytes[0]) & 0xC0, 0x80) << shown;
                // The characters of the name are three bytes long, so the last three bytes should
                // be one whole character. A shorter piece is taken complete; without the min the
                // offset would wrap below zero.
                const std::string_view tail = std::string_view(bytes).substr(bytes.size() - std::min<size_t>(3, bytes.size()));
                // The final piece ends in ".txt", hence the "t".
                EXPECT_TRUE(tail == "日" || tail == "本" || tail == "語" || tail.back() == 't') << shown;
            } else {
                if (const size_t last = bytes.rfind('\x1B'); last != std::string::npos) {
                    // Three bytes are compared, not the whole rest, because ASCII such as the
                    // hyphen may follow the return.
                    EXPECT_EQ(bytes.substr(last, 3), "\x1B(B") << shown;
                }
                joined += VWebComposeText::WithoutShifts(bytes, charset, euc);
            }
            whole += bytes;
        }
        if (std::strcmp(charset, "utf-8") == 0) {
            EXPECT_EQ(whole, name);
        } else {
            // Cutting shifted text takes extra escapes at the piece borders, so the raw bytes may
            // differ from the name. With the shifts removed on both sides the texts have to be
            // equal.
            EXPECT_EQ(joined, VWebComposeText::WithoutShifts(name, charset, euc));
        }
    }
}
