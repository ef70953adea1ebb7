// The FETCH attribute-list and SEARCH key parsers: tables of valid lists (what they parse to)
// and malformed ones (refused).

// system
#include <gtest/gtest.h>
#include <string>

// this folder
#include "access/VIMAPCommandReader.h"
#include "access/VIMAPFetchList.h"
#include "access/VIMAPSearch.h"

namespace {

// Items as "kind" or "9[section]parts/kind/names<start.length>", then "|" and s (sets \Seen),
// m (needs the message).
std::string describe(const fetchList& list)
{
    // Kinds are printed as plain numbers, so the expected strings in the tables depend on the
    // values of the kind constants: renumbering them means rewriting the tables.
    std::string out;
    for (const fetchItem& item : list.items) {
        if (!out.empty()) out += ' ';
        out += std::to_string(item.kind);
        // BODY and BODYSTRUCTURE share kind 2; only this mark tells them apart, as "2" and "2x".
        if (item.extended) out += 'x';
        for (const std::string& n : item.names) out += ":" + n;
        // The section fields have a meaning for this kind alone, so the other items end here.
        if (item.kind != fetchBodySection) continue;
        const fetchSection& s = item.section;
        // The text carries its own brackets and is what the response echoes; the numbers after it
        // come from the parsed path. BODY[2.1.MIME] therefore prints "[2.1.MIME]", then ".2.1",
        // then "/5", which checks the echo and the parse separately.
        out += s.text;
        for (uint32_t p : s.parts) out += "." + std::to_string(p);
        out += "/" + std::to_string(s.textKind);
        for (const std::string& n : s.names) out += ":" + n;
        // The flag decides, not the numbers, because a range may start at 0: BODY[]<0.10> prints
        // "<0.10>".
        if (s.partial) out += "<" + std::to_string(s.start) + "." + std::to_string(s.length) + ">";
    }
    out += '|';
    if (list.setsSeen) out += 's';
    if (list.needsMessage) out += 'm';
    return out;
}

TEST(VIMAPFetchList, ValidLists)
{
    struct Case {
        const char* text;
        const char* parsed;
    } cases[] = {
        {"FAST", "3 0 7|m"},
        {"all", "3 0 7 1|m"},
        {"FULL", "3 0 7 1 2|m"},
        {"()", "|"},
        {"(FLAGS UID)", "3 4|"},
        {"( flags  internaldate )", "3 0|"},
        {"ENVELOPE", "1|m"},
        {"BODYSTRUCTURE", "2x|m"},
        {"(BODY BODY.PEEK)", "2 2|m"},
        {"RFC822", "5|sm"},
        {"RFC822.PEEK", "5|m"},
        {"RFC822.TEXT", "8|sm"},
        {"RFC822.TEXT.PEEK", "8|m"},
        {"RFC822.HEADER", "6|m"},
        {"RFC822.SIZE", "7|m"},
        {"RFC822.HEADER.LINES (From To)", "10:From:To|m"},
        {"RFC822.HEADER.LINES.NOT (\"X-A\")", "11:X-A|m"},
        {"BODY[]", "9[]/0|sm"},
        {"BODY.PEEK[TEXT]", "9[TEXT]/2|m"},
        {"body[header]", "9[header]/1|sm"},
        {"BODY[1]", "9[1].1/0|sm"},
        {"BODY[2.1.MIME]", "9[2.1.MIME].2.1/5|sm"},
        {"BODY[3.TEXT]", "9[3.TEXT].3/2|sm"},
        {"BODY[header.fields (from Subject)]", "9[header.fields (from Subject)]/3:from:Subject|sm"},
        // Blanks the response grammar has not: the plain form goes back.
        {"BODY[header.fields (from  Subject)]", "9[HEADER.FIELDS (from Subject)]/3:from:Subject|sm"},
        {"BODY[ 1.MIME ]", "9[1.MIME].1/5|sm"},
        {"BODY.PEEK[HEADER.FIELDS.NOT (X)]", "9[HEADER.FIELDS.NOT (X)]/4:X|m"},
        {"BODY[]<0.10>", "9[]/0<0.10>|sm"},
        {"BODY[1.2.3.4.5.6.7.8.9.10]", "9[1.2.3.4.5.6.7.8.9.10].1.2.3.4.5.6.7.8.9.10/0|sm"},
        // Numbers no message has, and paths deeper than any tree, parse: they address no part.
        {"BODY[4294967295]", "9[4294967295].4294967295/0|sm"},
        {"BODY[1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.50000.MIME]",
         "9[1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.50000.MIME]"
         ".1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.50000/5|sm"},
        {"(UID BODY.PEEK[1]<5.1> FLAGS)", "4 9[1].1/0<5.1> 3|m"},
        // A literal name: the echoed section is composed, as the client's text spans lines.
        {"BODY[HEADER.FIELDS ({4}\r\nFrom)]", "9[HEADER.FIELDS (From)]/3:From|sm"},
    };
    for (const Case& c : cases) {
        VIMAPTextReader reader(c.text);
        fetchList* list = parseFetchList(reader);
        // A fatal check, since the next line dereferences the list.
        ASSERT_NE(list, nullptr) << c.text;
        EXPECT_EQ(describe(*list), c.parsed) << c.text;
        // The parser can succeed and leave text unread, so a match of the items alone would not
        // show that the whole input was taken.
        EXPECT_TRUE(reader.atEnd()) << c.text;
        disposeFetchList(list);
    }
}

TEST(VIMAPFetchList, MalformedLists)
{
    // Part numbers must fit 32 bits and not be 0: 4294967295 is among the valid lists, while
    // 4294967296 here is one too many.
    const char* cases[] = {
        "", "FOO", "(FLAGS", "(FLAGS FOO)", "BODY[", "BODY[TEXT", "BODY[0]", "BODY[4294967296]",
        "BODY[1.0]", "BODY[1.]", "BODY[MIME]", "BODY[1.FOO]", "BODY[HEADER.FIELDS ()]",
        "BODY[HEADER.FIELDS]", "BODY[HEADER.FIELDS (A]", "BODY[]<", "BODY[]<1>", "BODY[]<1.0>", "BODY[]<1.2",
        "BODY[]<.2>", "RFC822.HEADER.LINES", "RFC822.HEADER.LINES ()", "RFC822X", "BODYX", "BODY.PEEKX",
        "RFC822.SIZEX", "BODY[1 2]", "BODY[HEADER.FIELDS (\"\")]", "BODY[HEADER.FIELDS (\"a b\")]", "BODY[HEADER.FIELDS (To:)]", "BODY[HEADER.FIELDS ({9}\r\nA)]",
    };
    for (const char* text : cases) {
        VIMAPTextReader reader(text);
        fetchList* list = parseFetchList(reader);
        // A single item may parse with text left over; the command wrapper refuses that.
        if (list != nullptr) {
            EXPECT_FALSE(reader.atEnd()) << text;
        }
        // Reached for refused lists too, so disposing has to accept null.
        disposeFetchList(list);
    }
}

// Search chains: "kind/mode[name=value]{sub}", cheap nodes first; "*" marks listNeedsMessage.
std::string describe(const imapSearchList* list)
{
    // Follows the chain through next, and calls itself for the sub-lists of NOT and OR, so nested
    // lists print in the same form inside parentheses.
    std::string out;
    // Read from the head of each chain only, before the loop moves the pointer. A sub-list shows
    // its own mark, as in "*8/0(*3/1[From=x])" for NOT FROM x.
    if (list != nullptr && list->listNeedsMessage) out += '*';
    for (; list != nullptr; list = list->next) {
        // A lone "*" is a mark and not a node, so no blank follows it; from the second node on, a
        // blank separates.
        if (out.size() > 1 || (out.size() == 1 && out[0] != '*')) out += ' ';
        out += std::to_string(list->kind) + "/" + std::to_string(list->mode);
        // Either string is enough to print both: SUBJECT with an empty value still shows
        // "[Subject=]", and BODY x, which has no field name, shows "[=x]".
        if (!list->name.empty() || !list->value.empty()) out += "[" + list->name + "=" + list->value + "]";
        // Zero prints nothing. The date cases use 2-Jan-1970, which is 86400 seconds; the day
        // before would be 0 and leave no "#".
        if (list->number != 0) out += "#" + std::to_string(list->number);
        if (list->kind == searchSet) {
            // Over the four messages the cases read against.
            out += "{";
            for (size_t i = 0; i < 4; i++) {
                bool in = false;
                // Ranges count messages from 0 and exclude their end, and a message is in the set
                // when one range or more holds it. "2:3" covers indexes 1 and 2 and prints
                // "{0110}".
                for (const VIMAPMessageRange& r : list->set) in = in || (r.from <= i && i < r.to);
                out += in ? '1' : '0';
            }
            out += "}";
        }
        if (list->first != nullptr) out += "(" + describe(list->first) + ")";
        if (list->second != nullptr) out += "(" + describe(list->second) + ")";
    }
    return out;
}

TEST(VIMAPSearchParse, ValidKeys)
{
    struct Case {
        const char* text;
        const char* parsed;
    } cases[] = {
        {"ALL", "0/0"},
        {"seen unseen new old recent", "2/1[\\Seen=] 2/0[\\Seen=] 2/1[NEW=] 2/0[\\Recent=] 2/1[\\Recent=]"},
        {"ANSWERED UNANSWERED DELETED UNDELETED DRAFT UNDRAFT FLAGGED UNFLAGGED",
         "2/1[\\Answered=] 2/0[\\Answered=] 2/1[\\Deleted=] 2/0[\\Deleted=] 2/1[\\Draft=] 2/0[\\Draft=] "
         "2/1[\\Flagged=] 2/0[\\Flagged=]"},
        {"KEYWORD $Junk UNKEYWORD x", "2/1[$Junk=] 2/0[x=]"},
        // Keys that read the message move behind the others, in their order; the address keys
        // (mode 1) match the addresses too.
        {"FROM x SEEN SUBJECT \"a b\" 2:3", "*2/1[\\Seen=] 1/0{0110} 3/1[From=x] 3/0[Subject=a b]"},
        {"HEADER X-Y z BCC b CC c TO t", "*3/0[X-Y=z] 3/1[Bcc=b] 3/1[Cc=c] 3/1[To=t]"},
        {"BODY x TEXT {3}\r\ny z", "*7/0[=x] 7/1[=y z]"},
        {"SUBJECT \"\"", "*3/0[Subject=]"},
        {"BEFORE 2-Jan-1970 ON 2-Jan-1970 SINCE 2-Jan-1970", "5/1#86400 5/2#86400 5/6#86400"},
        {"SENTBEFORE 2-Jan-1970 SENTON \"2-Jan-1970\" SENTSINCE 2-Jan-1970", "*4/1#86400 4/2#86400 4/6#86400"},
        {"LARGER 10 SMALLER 20", "*6/1#10 6/-1#20"},
        {"UID 20,40", "1/0{0101}"},
        {"* 1", "1/0{0001} 1/0{1000}"},
        {"NOT SEEN", "8/0(2/1[\\Seen=])"},
        {"NOT FROM x", "*8/0(*3/1[From=x])"},
        {"OR SEEN (FLAGGED FROM x)", "*9/0(2/1[\\Seen=])(*2/1[\\Flagged=] 3/1[From=x])"},
        // A group moves whole: its cheap key stays with its costly one.
        {"(TO a FLAGGED) SEEN", "*2/1[\\Seen=] 2/1[\\Flagged=] 3/1[To=a]"},
        {"((SEEN))", "2/1[\\Seen=]"},
    };
    for (const Case& c : cases) {
        // The numbers are the UIDs of messages 1 to 4. They let UID 20,40 resolve to messages 2
        // and 4, "{0101}", and "*" to the last message, "{0001}".
        VIMAPTextReader reader(c.text, {10, 20, 30, 40});
        imapSearchList* list = parseSearchList(reader);
        ASSERT_NE(list, nullptr) << c.text;
        EXPECT_EQ(describe(list), c.parsed) << c.text;
        // A chain also ends at a ")" it did not open, so the end of the text has to be checked
        // apart from the nodes.
        EXPECT_TRUE(reader.atEnd()) << c.text;
        disposeIMAPSearchList(list);
    }
}

TEST(VIMAPSearchParse, MalformedKeys)
{
    std::string deep;
    // Runs searchMaxDepth + 2 times, so the NOTs nest past the limit.
    for (int i = 0; i <= searchMaxDepth + 1; i++) deep += "NOT ";
    deep += "SEEN";
    // The same depth reached through parentheses, balanced so that only the nesting can be the
    // reason for a refusal. Both ways of nesting have to be bounded, or the client's text would
    // set how deep the lists go.
    std::string parens(searchMaxDepth + 2, '(');
    parens += "SEEN" + std::string(searchMaxDepth + 2, ')');
    const std::string cases[] = {
        "", "FOO", "SEEN FOO", "FROM", "HEADER X", "HEADER \"\" x", "BEFORE", "BEFORE 32-Jan-2020",
        "ON yesterday", "LARGER", "LARGER x", "NOT", "OR SEEN", "(SEEN", "()", "(SEEN))", "UID",
        "UID x", "1:x", "KEYWORD", "SEENX", deep, parens,
    };
    for (const std::string& text : cases) {
        // Two messages are enough here, as these keys fail on their syntax and not on which
        // messages exist.
        VIMAPTextReader reader(text, {1, 2});
        imapSearchList* list = parseSearchList(reader);
        // A list stops at ")": the command wrapper refuses what is left.
        if (list != nullptr) {
            // "(SEEN))" is such a case: the group is complete and the last parenthesis is left
            // over.
            EXPECT_FALSE(reader.atEnd()) << text;
        }
        disposeIMAPSearchList(list);
    }
}

}  // namespace
