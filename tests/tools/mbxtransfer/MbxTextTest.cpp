// Scanners, string encoding, name translation and flag clean-up of the transfer tool.

// system
#include <gtest/gtest.h>

#include <string>
#include <utility>

// tool
#include "tools/mbxtransfer/MbxCommand.h"
#include "tools/mbxtransfer/MbxText.h"

TEST(MbxText, SameTextNoCaseFoldsOnlyAsciiLetters)
{
    EXPECT_TRUE(SameTextNoCase("INBOX", "inbox", 5));
    EXPECT_TRUE(SameTextNoCase("a0 OK done", "A0 ok", 5));
    EXPECT_FALSE(SameTextNoCase("a0 NO", "a0 OK", 5));
    EXPECT_FALSE(SameTextNoCase("[", "{", 1));  // 0x5b vs 0x7b: not letters
    EXPECT_FALSE(SameTextNoCase("\xc4", "\xe4", 1));
    EXPECT_FALSE(SameTextNoCase("a0", "a0 OK", 5));
    EXPECT_TRUE(SameWordNoCase("--VERBOSE", "--verbose"));
    EXPECT_FALSE(SameWordNoCase("--verbosex", "--verbose"));
    EXPECT_FALSE(SameWordNoCase("INBOXES", "INBOX"));
}

TEST(MbxText, MatchKeywordAndNumbers)
{
    std::string line = "* LIST (\\Noselect) \"/\" x";
    size_t pos = 1;
    EXPECT_TRUE(MatchKeyword(line, pos, "list"));
    EXPECT_EQ(line[pos], '(');
    line = "  LISTS x";
    pos = 0;
    EXPECT_FALSE(MatchKeyword(line, pos, "LIST"));  // a letter follows
    line = "  FETCH";
    pos = 0;
    EXPECT_TRUE(MatchKeyword(line, pos, "fetch"));
    EXPECT_EQ(pos, line.size());
    line = " -42x";
    pos = 0;
    EXPECT_EQ(ReadNumber(line, pos), -42);
    EXPECT_EQ(line[pos], 'x');
    line = "99999999999999999999999";
    pos = 0;
    EXPECT_GT(ReadNumber(line, pos), 0);  // saturates, no overflow
}

TEST(MbxText, NoSelectFlagOfAListLine)
{
    struct Case {
        const char* line;
        bool noSelect;
        size_t rest;  // where pos ends
    };
    const Case cases[] = {
        {"(\\Noselect) \"/\" x", true, 12},
        {"(\\Marked  \\NOSELECT)\tNIL", true, 21},
        {"(\\NoselectX \\HasChildren) NIL", false, 26},  // a longer flag is another one
        {"(\\Noselect", true, 10},                       // unclosed: to the end
        {"NIL \"x\"", false, 0},                          // no list: nothing read
        {"", false, 0},
    };
    for (const Case& c : cases) {
        size_t pos = 0;
        EXPECT_EQ(ReadNoSelectFlag(c.line, pos), c.noSelect) << c.line;
        EXPECT_EQ(pos, c.rest) << c.line;
    }
}

TEST(MbxText, ParenthesisedListsEndAtTheirOwnClose)
{
    struct Case {
        const char* line;
        size_t close;  // where the content ends
        size_t rest;   // where pos ends
    };
    const Case cases[] = {
        {"(\\Seen) BODY[] {12}", 6, 8},
        {"(\\Seen \"a)b\" \"c]\") X", 17, 19},     // a ")" in a quoted string ends nothing
        {"(a \"q\\\"(\" b) X", 11, 13},            // nor one after an escaped quote
        {"((a) (b)) X", 8, 10},                     // nested lists
        {"(a \"open", 8, 8},                        // unclosed: to the end
        {"()", 1, 2},
    };
    for (const Case& c : cases) {
        size_t pos = 0;
        EXPECT_EQ(SkipParenthesised(c.line, pos), c.close) << c.line;
        EXPECT_EQ(pos, c.rest) << c.line;
    }
}

TEST(MbxText, AnItemOfNoInterestIsSteppedOverWholeWhereItHoldsAClose)
{
    // From the value's first byte: past a list or a quoted string whole, else one character.
    const struct {
        std::string_view line;
        size_t after;
    } cases[] = {
        {"(\\Seen \"a)b\") X", 14}, {"\"p)q\" X", 5}, {"\"a\\\"b\" X", 6}, {"UID 7", 1}, {"", 0},
    };
    for (const auto& c : cases) {
        size_t pos = 0;
        SkipItemOfNoInterest(c.line, pos);
        EXPECT_EQ(pos, c.after) << c.line;
    }
}

TEST(MbxText, LiteralMarkers)
{
    uint64_t n = 0;
    EXPECT_TRUE(LiteralAtEnd("* 1 FETCH (RFC822 {123}", n));
    EXPECT_EQ(n, 123u);
    EXPECT_TRUE(LiteralAtEnd("{0}", n));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(LiteralAtEnd("x {99999999999999999999999}", n));
    EXPECT_EQ(n, literalLengthOverflow);
    EXPECT_FALSE(LiteralAtEnd("x {}", n));
    EXPECT_FALSE(LiteralAtEnd("x {12", n));
    EXPECT_FALSE(LiteralAtEnd("x 12}", n));
    EXPECT_FALSE(LiteralAtEnd("\"{5}\"", n));
}

TEST(MbxText, StringsAreQuotedOrLiteral)
{
    EXPECT_TRUE(FitsQuotedString("Work/Projects 2024"));
    EXPECT_TRUE(FitsQuotedString(""));
    EXPECT_EQ(QuotedString("a\\b"), "\"a\\\\b\"");
    EXPECT_FALSE(FitsQuotedString("a\"b"));
    EXPECT_FALSE(FitsQuotedString("a\r\nb"));
    EXPECT_FALSE(FitsQuotedString("caf\xc3\xa9"));

    MbxCommand plain("b1");
    plain.text(" CREATE ").string("Work/a\\b");
    ASSERT_EQ(plain.pieces().size(), 1u);
    EXPECT_EQ(plain.pieces()[0].wire, "b1 CREATE \"Work/a\\\\b\"");

    // A hostile name cannot end the command: it goes as a literal.
    MbxCommand hostile("b1");
    hostile.text(" CREATE ").string("x\"\r\nb2 DELETE INBOX");
    ASSERT_EQ(hostile.pieces().size(), 2u);
    EXPECT_EQ(hostile.pieces()[0].wire, "b1 CREATE {19}");
    EXPECT_TRUE(hostile.pieces()[0].hasLiteral);
    EXPECT_EQ(hostile.pieces()[0].ownedLiteral, "x\"\r\nb2 DELETE INBOX");
    EXPECT_EQ(hostile.pieces()[1].wire, "");
}

TEST(MbxText, SecretsStayOutOfTheTrace)
{
    MbxCommand quoted("a0");
    quoted.text(" LOGIN ").string("ann").text(" ").secretString("pass word");
    EXPECT_EQ(quoted.pieces()[0].wire, "a0 LOGIN \"ann\" \"pass word\"");
    EXPECT_EQ(quoted.traceText().find("pass"), std::string::npos);

    MbxCommand literal("a0");
    literal.text(" LOGIN ").string("ann").text(" ").secretString("p\"w\xc3\xa9");
    ASSERT_EQ(literal.pieces().size(), 2u);
    EXPECT_EQ(literal.pieces()[0].wire, "a0 LOGIN \"ann\" {5}");
    EXPECT_EQ(literal.traceText(), "a0 LOGIN \"ann\" ");
}

TEST(MbxText, TranslateMailboxName)
{
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        const char* result;
    } cases[] = {
        {"Work/Projects/2024", "/", ".", "Work.Projects.2024"},
        {"a.b", ".", "/", "a/b"},
        {"a/b", "/", "", "ab"},
        {"flat", "", ".", "flat"},
        {"aXXbxxc", "xx", "/", "a/b/c"},  // letters compared without case
        {"", "/", ".", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TranslateMailboxName(c.name, c.from, c.to), c.result) << c.name;
    // Long names are not cut at any fixed buffer size.
    std::string longName(5000, 'a');
    longName += "/b";
    EXPECT_EQ(TranslateMailboxName(longName, "/", ".").size(), 5002u);
}

TEST(MbxText, AppendableFlagsAndDates)
{
    EXPECT_EQ(AppendableFlags("\\Seen \\Recent $Label1 Junk"), "\\Seen $Label1 Junk");
    EXPECT_EQ(AppendableFlags("\\recent"), "");
    EXPECT_EQ(AppendableFlags(""), "");
    EXPECT_EQ(AppendableFlags("  \\Flagged   \\Answered "), "\\Flagged \\Answered");
    // Anything that is no flag atom is dropped rather than pasted into the command.
    EXPECT_EQ(AppendableFlags("\\Seen {5} \"x\" \\ a*b ok"), "\\Seen ok");
    // A quoted string goes whole, words inside it included.
    EXPECT_EQ(AppendableFlags("\"x \\Deleted y\" \"a)b\" \\Seen"), "\\Seen");
    EXPECT_TRUE(PlainDateText("17-Jul-1996 02:44:25 -0700"));
    EXPECT_FALSE(PlainDateText("17-Jul-1996\" {5}"));
}

TEST(MbxText, PrintableEscapesControlCharactersAndKeepsUTF8)
{
    const std::pair<std::string, std::string> cases[] = {
        {"a\rb\x01\x7f", "a\\x0db\\x01\\x7f"},
        // C1 raw, as an 8-bit terminal takes it (CSI 2J clears the screen) ...
        {"x\x9b" "2J\x80", "x\\x9b" "2J\\x80"},
        // ... and written in UTF-8, as a UTF-8 terminal takes it.
        {"\xc2\x9b" "2J\xc2\x85", "\\xc2\\x9b" "2J\\xc2\\x85"},
        // Letters whose UTF-8 bytes include 0x80 to 0x9F are no controls.
        {"Entw\xc3\xbcrfe \xc4\x80 \xe2\x82\xac \xf0\x9f\x93\xa7 \xc2\xa0",
         "Entw\xc3\xbcrfe \xc4\x80 \xe2\x82\xac \xf0\x9f\x93\xa7 \xc2\xa0"},
        // A cut or overlong sequence is no letter: its C1 bytes are escaped, Latin-1 kept.
        {"\xe2\x82", "\xe2\\x82"}, {"\xc0\x9b", "\xc0\\x9b"}, {"caf\xe9", "caf\xe9"},
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(Printable(text), shown) << text;
}

TEST(MbxText, InternalDatesReadAsInstants)
{
    const std::pair<const char*, long long> dates[] = {
        {"01-Jan-1970 00:00:00 +0000", 0},
        {"17-Jul-1996 02:44:25 -0700", 837596665},
        {" 1-Jan-2020 23:59:59 +1345", 1577873699},  // a day led by a blank, a far zone
        {"1-jan-2020 23:59:59 +1345", 1577873699},
        {"29-Feb-2024 12:00:00 +0000", 1709208000},
        {"31-Dec-1969 23:59:59 +0000", -1},            // before 1970
        {"01-Jan-0000 00:00:00 +0000", -62167219200},
        {"01-Jan-2100 00:00:00 +0000", 4102444800},    // past 2038
        {"31-Dec-9999 23:59:59 +0000", 253402300799},
        {"31-Feb-2023 00:00:00 +0000", 1677801600},    // counted on: 3 March
    };
    for (const auto& [text, seconds] : dates) {
        long long instant = -1;
        EXPECT_TRUE(InternalDateInstant(text, instant)) << text;
        EXPECT_EQ(instant, seconds) << text;
    }
    for (const char* bad : {"", "17-Jul-1996", "17-Jux-1996 02:44:25 -0700",
                            "17-Jul-1996 02:44:25 -0700x", "17-Jul-1996 24:00:00 +0000",
                            "00-Jul-1996 02:44:25 +0000", "17-Jul-1996 02:44:25 0700"}) {
        long long instant = 0;
        EXPECT_FALSE(InternalDateInstant(bad, instant)) << bad;
    }
}
