// The IMAP line readers and shared syntax: tags, atoms, quoted strings, literal announcements
// and their line ends, quoting, flag lists, the FLAGS item, message sets and STATUS items.

// system
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

// this folder
#include "access/VIMAPMailStore.h"
#include "access/VIMAPSyntax.h"

namespace {

using Cursor = VACAPIMAPInput::Cursor;

// The cursor borrows the text: callers keep it alive.
Cursor at(const std::string& text) { return Cursor{text.c_str(), unsigned(text.size())}; }

// The dense reading the ranges replaced, by its definition: per position the UID or 0.
bool denseReading(Cursor& c, bool uid, const std::vector<unsigned int>& uids, std::vector<unsigned int>& selected)
{
    // Reads one end of an item, "*" or a decimal number, and moves the cursor past it. It fails
    // without moving when neither is there, which is how "", "1," and "1,,2" come to be refused.
    auto number = [&c](unsigned long long& value, bool& star) {
        star = c.peek() == '*';
        value = 0;
        if (star) return c.pos++, true;
        if (c.peek() < '0' || c.peek() > '9') return false;
        // Digits are consumed even after the value has passed 32 bits, but it stops growing then.
        // The largest result is 4294967295 * 10 + 9 = 42949672959: still recognisably too big, and
        // far from wrapping 64 bits.
        for (; c.peek() >= '0' && c.peek() <= '9'; c.pos++)
            if (value <= 0xFFFFFFFFull) value = value * 10 + unsigned(c.peek() - '0');
        return true;
    };
    // One slot for each message in view order. 0 can stand for "not chosen" because no mailbox in
    // these tests holds a UID 0.
    selected.assign(uids.size(), 0);
    c.skipBlanks();
    const size_t count = uids.size();
    for (;;) {
        unsigned long long first = 0, last = 0;
        bool firstStar = false, lastStar = false;
        if (!number(first, firstStar)) return false;
        bool range = c.peek() == ':';
        // The comma operator steps over the ":" before the second end is read, so "1:" fails for
        // want of a number.
        if (range && (c.pos++, !number(last, lastStar))) return false;
        // Non-zero 32-bit numbers, but for a 0 at either end of a UID range.
        if (first > 0xFFFFFFFFull || last > 0xFFFFFFFFull) return false;
        // "0:3" passes as a UID range and fails as sequence numbers; a lone "0" fails as both.
        if (((!firstStar && first == 0) || (range && !lastStar && last == 0)) && !(uid && range)) return false;
        // Sequence numbers name messages that must be there.
        if (!uid && !firstStar && !lastStar && (first > count || (range && last > count))) return false;
        // Each item names the numbers between its two ends, "*" being the highest in the view;
        // a UID range with "*" that names none still names the last message.
        const unsigned long long top = count == 0 ? 0 : uid ? uids.back() : count;
        // The ends may come in either order, which the min and max below settle. For "20:*" over
        // the UIDs 3, 7, 9 the ends are 20 and 9, so 9 lies between them and is chosen.
        const unsigned long long a = firstStar ? top : first, b = range ? (lastStar ? top : last) : a;
        bool any = false;
        for (size_t i = 0; i < count; i++) {
            const unsigned long long n = uid ? uids[i] : i + 1;
            if (n >= std::min(a, b) && n <= std::max(a, b)) selected[i] = uids[i], any = true;
        }
        if (uid && count != 0 && !any && (firstStar || lastStar)) selected[count - 1] = uids.back();
        if (c.peek() != ',') break;
        c.pos++;
    }
    // The byte that ends the set is checked but not consumed: "2:3)" leaves the cursor on the
    // parenthesis, and "1:2x" is refused.
    return c.atEnd() || c.peek() == ' ' || c.peek() == ')';
}

TEST(VIMAPSyntax, Tags)
{
    // The tag is compared for refused lines as well: scanTag() has to leave the part it read,
    // ended by a NUL, even when that part is empty. The 40 and 41 letter rows stand on both sides
    // of the length limit, and "abc" is refused because no blank follows it.
    struct Case {
        std::string line;
        bool ok;
        std::string tag;
    } cases[] = {
        {std::string(40, 'a') + " NOOP", true, std::string(40, 'a')},
        {std::string(41, 'a') + " NOOP", false, std::string(40, 'a')},
        {"a+b NOOP", false, "a"},
        {"a*b NOOP", false, "a"},
        {"abc", false, "abc"},
        {"", false, ""},
        {" NOOP", false, ""},
        {"A001 LOGIN", true, "A001"},
    };
    for (const Case& c : cases) {
        Cursor cur = at(c.line);
        // One byte more than the longest tag, for the NUL. The array starts uninitialised, so the
        // empty line also proves that the scan ends it.
        char tag[VACAPIMAPInput::maxTagLength + 1];
        EXPECT_EQ(VACAPIMAPInput::scanTag(cur, tag), c.ok) << c.line;
        EXPECT_EQ(std::string(tag), c.tag) << c.line;
    }
}

TEST(VIMAPSyntax, AtomsAndQuotedStrings)
{
    std::string out;
    std::string line = "  INBOX/a%b* rest";
    Cursor c = at(line);
    // Without a delimiter set of the caller's the atom stops at "%"; with listDelimiters both
    // wildcards belong to it, as a mailbox pattern needs. The leading blanks are skipped either
    // way.
    ASSERT_TRUE(VACAPIMAPInput::scanAtom(c, nullptr, out));
    EXPECT_EQ(out, "INBOX/a");
    c = at(line);
    ASSERT_TRUE(VACAPIMAPInput::scanAtom(c, VACAPIMAPInput::listDelimiters, out));
    EXPECT_EQ(out, "INBOX/a%b*");
    // Bytes from 0x80 up belong to an atom. Where char is signed they are negative, so a plain
    // comparison with the blank would mistake them for control characters.
    std::string high = "\xC3\xA9t\xC3\xA9";
    c = at(high);
    EXPECT_TRUE(VACAPIMAPInput::scanAtom(c, nullptr, out));
    EXPECT_EQ(out, high);
    std::string open = "(x";
    c = at(open);
    EXPECT_FALSE(VACAPIMAPInput::scanAtom(c, nullptr, out));

    // In the raw strings a backslash is a real byte: the third row holds a backslash and an "n",
    // refused because only a quote or a backslash may be escaped. The row with \r is an ordinary
    // literal and holds a real CR.
    struct Case {
        std::string line;
        bool ok;
        std::string value;
    } cases[] = {
        {R"("a\\b\"c" x)", true, "a\\b\"c"},
        {R"("")", true, ""},
        {R"("a\nb")", false, ""},
        {R"("open)", false, ""},
        {"\"a\rb\"", false, ""},
        {"plain", false, ""},
    };
    for (const Case& k : cases) {
        Cursor q = at(k.line);
        bool ok = VACAPIMAPInput::scanQuoted(q, out);
        EXPECT_EQ(ok, k.ok) << k.line;
        // The output is compared only after success; what a refused string leaves in it is not
        // part of the contract tested here.
        if (ok) {
            EXPECT_EQ(out, k.value) << k.line;
        }
    }
}

TEST(VIMAPSyntax, LiteralAnnouncementsEndTheLine)
{
    // A "+" before the brace clears sync: the client sends the literal without waiting for a
    // go-ahead. "{}" counts as 0, and anything after the closing brace makes the line no
    // announcement.
    struct Case {
        std::string line;
        bool ok;
        unsigned long long count;
        bool sync;
    } cases[] = {
        {"{5}", true, 5, true},
        {" {5+}", true, 5, false},
        {"{}", true, 0, true},
        {"{5} more", false, 5, true},
        {"{5", false, 5, true},
        {"{99999999999999999999}", true, 1073741824ull * 10, true},
    };
    for (const Case& c : cases) {
        Cursor cur = at(c.line);
        unsigned long long n = 0;
        bool sync = true;
        EXPECT_EQ(VACAPIMAPInput::scanLiteralHead(cur, n, sync), c.ok) << c.line;
        // For a refused announcement neither the count nor sync is checked, so those columns mean
        // nothing in the rows that fail.
        if (!c.ok) continue;
        // Huge counts stop growing past the largest limit, so they are refused, never wrapped.
        if (c.count > VACAPIMAPInput::maxLongLiteral) EXPECT_GT(n, VACAPIMAPInput::maxLongLiteral);
        else EXPECT_EQ(n, c.count);
        EXPECT_EQ(sync, c.sync) << c.line;
    }
}

TEST(VIMAPSyntax, EveryLineEndBecomesOneLF)
{
    std::string out;
    // Carries from one call to the next whether the last byte seen was a CR, so that an LF opening
    // the next piece adds no second line end. It has to be cleared before an unrelated text.
    bool cr = false;
    // The 11 bytes mix CR LF, a bare CR and a bare LF; the two LFs in a row stay two, so empty
    // lines survive.
    VACAPIMAPInput::convertLineEnds("a\r\nb\rc\nd\n\ne", 11, out, cr);
    EXPECT_EQ(out, "a\nb\nc\nd\n\ne");
    // A CR LF split between two pieces stays one line end.
    out.clear();
    cr = false;
    VACAPIMAPInput::convertLineEnds("x\r", 2, out, cr);
    VACAPIMAPInput::convertLineEnds("\ny", 2, out, cr);
    EXPECT_EQ(out, "x\ny");
}

TEST(VIMAPSyntax, Quoting)
{
    // An empty string needs its quotes, or nothing would stand in its place on the line.
    EXPECT_TRUE(VACAPIMAPInput::shouldBeQuoted(""));
    EXPECT_TRUE(VACAPIMAPInput::shouldBeQuoted("a b"));
    EXPECT_TRUE(VACAPIMAPInput::shouldBeQuoted("a%"));
    EXPECT_FALSE(VACAPIMAPInput::shouldBeQuoted("INBOX"));
    ZBMutableData buffer;
    // The last argument is the separator written ahead of the string, which is why the expected
    // text begins with a blank. Quotes and backslashes inside gain a backslash.
    VACAPIMAPInput::addAString(&buffer, "a \"q\" \\", ' ');
    VACAPIMAPInput::addAString(&buffer, "INBOX", ' ');
    EXPECT_EQ(std::string(buffer.bytes(), buffer.length()), R"( "a \"q\" \\" INBOX)");
}

TEST(VIMAPSyntax, FlagLists)
{
    // An unknown keyword such as $Label1 is read past without setting a bit and without failing
    // the list. A single flag may stand without parentheses, and case does not matter; a list that
    // is never closed is refused.
    struct Case {
        std::string text;
        bool ok;
        uint32_t flags;
    } cases[] = {
        {"(\\Seen \\Deleted)", true, IMAPFlagBit(IMAPFlagSeen) | IMAPFlagBit(IMAPFlagDeleted)},
        {"(\\Seen $Label1)", true, IMAPFlagBit(IMAPFlagSeen)},
        {"()", true, 0},
        {"\\seen", true, IMAPFlagBit(IMAPFlagSeen)},
        {"(\\Answered \\Flagged \\Draft)", true,
         IMAPFlagBit(IMAPFlagAnswered) | IMAPFlagBit(IMAPFlagFlagged) | IMAPFlagBit(IMAPFlagDraft)},
        {"(\\Seen", false, 0},
        {"(\\Seen (", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        Cursor cur = at(c.text);
        uint32_t flags = 0;
        EXPECT_EQ(VIMAPSyntax::readFlagSet(cur, flags), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(flags, c.flags) << c.text;
        }
    }
    // The calls below differ in three switches: the first empties the list whatever the bits say,
    // the second puts parentheses around the item, and the third adds \Seen even when its bit is
    // not set.
    uint32_t some = IMAPFlagBit(IMAPFlagSeen) | IMAPFlagBit(IMAPFlagDeleted) | IMAPFlagBit(IMAPFlagRecent);
    EXPECT_EQ(VIMAPSyntax::fetchFlags(some, false, false, false), "FLAGS (\\Seen \\Deleted \\Recent)");
    EXPECT_EQ(VIMAPSyntax::fetchFlags(some, false, true, false), "(FLAGS (\\Seen \\Deleted \\Recent))");
    EXPECT_EQ(VIMAPSyntax::fetchFlags(0, false, false, true), "FLAGS (\\Seen)");
    EXPECT_EQ(VIMAPSyntax::fetchFlags(some, true, false, false), "FLAGS ()");
}

TEST(VIMAPSyntax, Dates)
{
    // The two forms exclude each other: a bare date is refused where a time is wanted, and the
    // reverse. A blank may replace the first digit of the day in the timed form, but not precede
    // two digits. Worked example for 2 Jan 2027: 57 years * 365 + 14 leap days + 1 = 20820. At
    // -0130, 10:00 is 11:30 UTC, so that row has the same day by either clock.
    struct Case {
        const char* text;
        bool withTime;
        bool ok;
        long long day;  // from 1 Jan 1970
    } cases[] = {
        {"1-Jan-1970", false, true, 0},
        {"31-dec-1969", false, true, -1},
        {"01-Mar-2000", false, true, 11017},  // after a 400-year leap day
        {"29-Feb-2024", false, true, 19782},
        {"1-Jan-2100", false, true, 47482},
        {"29-Feb-2100", false, false, 0},
        {"29-Feb-2027", false, false, 0},
        {"0-Jan-2027", false, false, 0},
        {"1-Jan-27", false, false, 0},
        {"1-Jan-2027 ", false, false, 0},
        {"1-Jan-2027 10:00:00 +0000", false, false, 0},
        {"001-Jan-2027", false, false, 0},
        {"1-13-2027", false, false, 0},
        {" 2-Jan-2027 10:00:00 +0000", true, true, 20820},
        {"02-Jan-2027 10:00:00 -0130", true, true, 20820},
        {"02-Jan-2027 10:00:00", true, false, 0},
        {"02-Jan-2027 10:00 +0000", true, false, 0},
        {"02-Jan-2027 10:00:00 UTC", true, false, 0},
        {"02-Jan-2027 10:00:00 +01", true, false, 0},
        {"02-Jan-2027", true, false, 0},
        {" 12-Jan-2027 10:00:00 +0000", true, false, 0},
    };
    for (const Case& c : cases) {
        long long day = 0;
        EXPECT_EQ(VACAPIMAPInput::scanIMAPDate(c.text, c.withTime, &day), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(day, c.day) << c.text;
        }
    }
}

TEST(VIMAPSyntax, MessageSets)
{
    // The gaps keep UIDs and sequence numbers apart: here "5" names no message as a UID. In the
    // other view each UID equals its number, so the expected column reads the same both ways.
    const std::vector<unsigned int> uids = {3, 7, 9};
    const std::vector<unsigned int> five = {1, 2, 3, 4, 5};
    struct Case {
        std::string text;
        bool uid;
        bool ok;
        std::vector<unsigned int> selected;  // UIDs chosen, in view order
    } cases[] = {
        {"5", true, true, {}},
        {"5:8", true, true, {7}},
        {"8:*", true, true, {9}},
        {"1:*", true, true, {3, 7, 9}},
        {"20:*", true, true, {9}},  // past the highest: the last
        {"8:5", true, true, {7}},   // either way round
        {"4:2", false, true, {2, 3, 4}},
        {"2,4:*", false, true, {2, 4, 5}},
        {"9", false, false, {}},  // past the last message
        {"9:*", false, true, {5}},  // to "*": past the last, the last
        {"2,6", false, false, {}},
        {"*", false, true, {5}},
        {"0:2", false, false, {}},  // sequence numbers start at 1
        {"0", false, false, {}},
        {"3,0", false, false, {}},
        {"0:*", true, true, {3, 7, 9}},  // a UID range may start at 0
        {"0", true, false, {}},
        {"4294967295", true, true, {}},
        {"4294967296", true, false, {}},
        {"1:4294967296", true, false, {}},
        {"1,1,1", false, true, {1}},
        {"", false, false, {}},
        {"1,", false, false, {}},
        {"1:", false, false, {}},
        {"a", false, false, {}},
        {"1:2x", false, false, {}},
        {"1,,2", false, false, {}},
    };
    // An absent UID and an absent sequence number differ: UID "5" reads well and chooses nothing,
    // while number "9" of five messages fails the whole set.
    for (const Case& c : cases) {
        Cursor cur = at(c.text);
        std::vector<unsigned int> selected;
        const std::vector<unsigned int>& view = c.uid ? uids : five;
        EXPECT_EQ(VIMAPSyntax::readMessageSet(cur, c.uid, view, selected), c.ok) << c.text;
        if (!c.ok) continue;
        // readMessageSet() fills a slot per message, with 0 for those not chosen; the zeros are
        // dropped here to compare with the short lists above.
        std::vector<unsigned int> chosen;
        for (unsigned int u : selected)
            if (u != 0) chosen.push_back(u);
        EXPECT_EQ(chosen, c.selected) << c.text;
    }
    // In an empty view a set to "*" reads and selects nothing; a plain number names none.
    std::string all = "1:*", one = "1";
    Cursor cur = at(all);
    std::vector<unsigned int> selected;
    EXPECT_TRUE(VIMAPSyntax::readMessageSet(cur, true, {}, selected));
    EXPECT_TRUE(selected.empty());
    cur = at(all);
    EXPECT_TRUE(VIMAPSyntax::readMessageSet(cur, false, {}, selected));
    EXPECT_TRUE(selected.empty());
    // As a sequence number 1 is already past the end of an empty view, so this is a refusal and
    // not an empty choice.
    cur = at(one);
    EXPECT_FALSE(VIMAPSyntax::readMessageSet(cur, false, {}, selected));
}

TEST(VIMAPSyntax, MessageRangesChooseWhatTheDenseReadingChose)
{
    // An empty view, a single message, gaps, a run without gaps, and UIDs above 2147483647, which
    // would turn negative in a signed int.
    const std::vector<std::vector<unsigned int>> mailboxes = {
        {}, {5}, {3, 7, 9}, {1, 2, 3, 4, 5}, {2, 3, 5, 8, 13, 21, 4000000000u, 4294967295u}};
    std::vector<std::string> sets = {
        "*", "1:*", "*:1", "4:2", "2:4", "0", "0:*", "0:3", "9", "9:*", "*:9", "21", "22", "22:*",
        "4294967295", "4294967296:*", "99999999999", "1,1,1", "5:3,2,4:6", "1:2,3:4", "7,3,5",
        "14:20", "2,4:*", "1:*,*", "6:10", "", "1,", "1:", "a", "1:2x", "1,,2", "3 rest", "2:3)",
    };
    // And sets made up at random (a fixed seed): overlapping, touching and reversed ranges.
    std::mt19937 random(7);
    for (int n = 0; n < 300; n++) {
        std::string set;
        for (int parts = 1 + int(random() % 5); parts > 0; parts--) {
            // An end is "*" about one time in eight, otherwise 0 to 24. Zeros and numbers past the
            // small mailboxes therefore occur, and refusals are compared as well as choices.
            auto one = [&] { return random() % 8 == 0 ? std::string("*") : std::to_string(random() % 25); };
            set += one();
            if (random() % 2) set += ":" + one();
            if (parts > 1) set += ',';
        }
        sets.push_back(set);
    }
    for (const std::vector<unsigned int>& uids : mailboxes)
        for (bool uid : {false, true})
            for (const std::string& text : sets) {
                const std::string where = text + (uid ? " (UIDs)" : " (numbers)") + " of " +
                                          std::to_string(uids.size());
                Cursor dense = at(text), ranged = at(text);
                std::vector<unsigned int> expected;
                bool ok = denseReading(dense, uid, uids, expected);
                std::vector<VIMAPMessageRange> ranges = {{1, 2}};  // cleared by the reading
                // The range reader gets the size of the view and a way to look up a UID by its
                // zero-based position, not the list itself.
                auto uidAt = [&uids](size_t i) { return uids[i]; };
                ASSERT_EQ(VIMAPSyntax::readMessageRanges(ranged, uid, uids.size(), uidAt, ranges), ok) << where;
                // Checked for refused sets too: both readers have to stop at the same byte,
                // whether or not the text was good.
                EXPECT_EQ(ranged.pos, dense.pos) << where;
                if (!ok) continue;
                // The ranges are half-open and hold zero-based positions in the view, not UIDs.
                // Spread out into one slot per message they can be compared with the dense
                // reading.
                std::vector<unsigned int> chosen(uids.size(), 0);
                for (size_t r = 0; r < ranges.size(); r++) {
                    // Ascending, disjoint and apart, each non-empty and within the view.
                    EXPECT_LT(ranges[r].from, ranges[r].to) << where;
                    EXPECT_LE(ranges[r].to, uids.size()) << where;
                    if (r > 0) {
                        // Strictly less, so ranges that merely touch fail: "1:2,3:4" over five
                        // messages has to come back as 0 to 4, not as 0 to 2 and 2 to 4.
                        EXPECT_LT(ranges[r - 1].to, ranges[r].from) << where;
                    }
                    // A failed EXPECT does not stop the test, so the second bound keeps a range
                    // that runs past the view from writing outside the vector.
                    for (size_t i = ranges[r].from; i < ranges[r].to && i < uids.size(); i++) chosen[i] = uids[i];
                }
                EXPECT_EQ(chosen, expected) << where;
                // The slot-per-message form is held to the same result, from a fresh cursor
                // because the others have already moved.
                Cursor again = at(text);
                std::vector<unsigned int> selected;
                EXPECT_TRUE(VIMAPSyntax::readMessageSet(again, uid, uids, selected)) << where;
                EXPECT_EQ(selected, expected) << where;
            }
}

TEST(VIMAPSyntax, StatusItems)
{
    // Filled by position: messages, recent, next UID, UID validity, unseen. The five values
    // differ, so two fields swapped by mistake would show in the replies.
    VIMAPStatusCounts counts{5, 1, 10, 1234, 2};
    // The reply follows the order of the request, not that of the struct, and writes the names in
    // capitals whatever the client typed. One unknown name refuses the whole list.
    struct Case {
        std::string text;
        bool ok;
        std::string out;
    } cases[] = {
        {"(UNSEEN MESSAGES)", true, " (UNSEEN 2 MESSAGES 5)"},
        {"()", true, " ()"},
        {"(recent uidnext UIDVALIDITY)", true, " (RECENT 1 UIDNEXT 10 UIDVALIDITY 1234)"},
        {"(MESSAGES BOGUS)", false, ""},
        {"MESSAGES", false, ""},
        {"(MESSAGES", false, ""},
    };
    for (const Case& c : cases) {
        Cursor cur = at(c.text);
        std::string out;
        EXPECT_EQ(VIMAPSyntax::composeStatusResponse(cur, counts, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.text;
        }
    }
}

TEST(VIMAPSyntax, MailboxPatterns)
{
    // "*" crosses the delimiter and "%" stops at it, so "a/%" takes "a/b" but not "a/b/c". A
    // trailing delimiter counts as well: "%" does not match "a/".
    EXPECT_TRUE(VIMAPMailStore::matches("*", "a/b/c", '/'));
    EXPECT_TRUE(VIMAPMailStore::matches("a/%", "a/b", '/'));
    EXPECT_FALSE(VIMAPMailStore::matches("a/%", "a/b/c", '/'));
    EXPECT_TRUE(VIMAPMailStore::matches("%/%/c", "a/b/c", '/'));
    EXPECT_TRUE(VIMAPMailStore::matches("%b", "ab", '/'));
    EXPECT_FALSE(VIMAPMailStore::matches("%", "a/", '/'));
    EXPECT_TRUE(VIMAPMailStore::matches("a*c", "a/b/c", '/'));
    EXPECT_FALSE(VIMAPMailStore::matches("a*d", "a/b/c", '/'));
    EXPECT_TRUE(VIMAPMailStore::matches("", "", '/'));
    EXPECT_FALSE(VIMAPMailStore::matches("", "a", '/'));
    // Many wildcards over a long name without delimiters: one sweep per pattern byte.
    std::string pattern(4000, '%'), name(4000, 'x');
    // The final "y" matches nothing in the name, which forces the worst case. One sweep per
    // pattern byte is about 4001 * 4000, or 16 million steps; trying each way to share the name
    // among the wildcards would not finish.
    pattern += 'y';
    EXPECT_FALSE(VIMAPMailStore::matches(pattern.c_str(), name.c_str(), '/'));
    // With the same ending on the name the match succeeds, so the refusal above came from that one
    // byte and not from the length.
    name += 'y';
    EXPECT_TRUE(VIMAPMailStore::matches(pattern.c_str(), name.c_str(), '/'));
}

}  // namespace
