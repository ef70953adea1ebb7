// Flag lists, the FLAGS item, message sets and STATUS items.

// system
#include <algorithm>
#include <charconv>
#include <cstring>
#include <strings.h>

// this folder
#include "access/VIMAPSyntax.h"

// Parses flag lists, message sets and STATUS items from a caller's cursor, and writes the FLAGS
// and STATUS reply text. Message sets take one path: readSetNumber reads each number,
// readMessageRanges turns the elements into view positions and merges them, and readMessageSet
// spreads the result over one entry per message. The parsers report failure by false and may leave
// partial output behind, so callers must test the result before using it.
const char tIMAPSeenFlag[] = "\\Seen";
const char tIMAPAnsweredFlag[] = "\\Answered";
const char tIMAPDeletedFlag[] = "\\Deleted";
const char tIMAPDraftFlag[] = "\\Draft";
const char tIMAPFlaggedFlag[] = "\\Flagged";
// Left out of the reading table, so a client naming it has the atom accepted and no bit set.
const char tIMAPRecentFlag[] = "\\Recent";

namespace {

struct FlagName {
    const char* name;
    // A bit index, not a mask; IMAPFlagBit makes the mask.
    uint32_t number;
};

// Order of trial when reading.
constexpr FlagName readable[] = {{tIMAPSeenFlag, IMAPFlagSeen},
                                 {tIMAPAnsweredFlag, IMAPFlagAnswered},
                                 {tIMAPDeletedFlag, IMAPFlagDeleted},
                                 {tIMAPDraftFlag, IMAPFlagDraft},
                                 {tIMAPFlaggedFlag, IMAPFlagFlagged}};

// Order of writing.
constexpr FlagName written[] = {{tIMAPSeenFlag, IMAPFlagSeen},       {tIMAPDeletedFlag, IMAPFlagDeleted},
                                {tIMAPFlaggedFlag, IMAPFlagFlagged}, {tIMAPDraftFlag, IMAPFlagDraft},
                                {tIMAPAnsweredFlag, IMAPFlagAnswered}, {tIMAPRecentFlag, IMAPFlagRecent}};

constexpr unsigned long long pastSetNumbers = 0x100000000ull;

// A number or "*" (0 for it); false when neither is there. A number past 32 bits reads as
// pastSetNumbers.
bool readSetNumber(VIMAPSyntax::Cursor& c, unsigned long long& value, bool& star)
{
    star = false;
    if (c.peek() == '*') {
        c.pos++;
        star = true;
        value = 0;
        return true;
    }
    if (c.peek() < '0' || c.peek() > '9') return false;
    value = 0;
    while (c.peek() >= '0' && c.peek() <= '9') {
        // Adding stops once the value reaches 2^32, so a long run of digits cannot wrap into a
        // valid number, while the loop still consumes them all.
        if (value < pastSetNumbers) value = value * 10 + unsigned(c.peek() - '0');
        c.pos++;
    }
    if (value > pastSetNumbers) value = pastSetNumbers;
    return true;
}

}  // namespace

bool VIMAPSyntax::readFlagIntoSet(Cursor& c, uint32_t& flags)
{
    c.skipBlanks();
    unsigned int start = c.pos;
    if (c.peek() == '\\') c.pos++;
    std::string atom;
    if (!VACAPIMAPInput::scanAtom(c, nullptr, atom)) {
        // Gives back a lone backslash; the blanks before it stay consumed.
        c.pos = start;
        return false;
    }
    // Taken from the line, so that the backslash takes part in the comparison: "Seen" without it
    // matches no system flag and passes as a keyword.
    std::string word(c.line + start, c.pos - start);
    for (const FlagName& f : readable) {
        if (strcasecmp(word.c_str(), f.name) == 0) {
            flags |= IMAPFlagBit(f.number);
            break;
        }
    }
    return true;
}

bool VIMAPSyntax::readFlagSet(Cursor& c, uint32_t& flags)
{
    flags = 0;
    if (c.skipBlanks() != '(') return readFlagIntoSet(c, flags);
    c.pos++;
    for (;;) {
        char next = c.skipBlanks();
        if (next == ')') {
            c.pos++;
            return true;
        }
        // An unclosed list fails, but bits already read stay: "(\Seen" answers false with the Seen
        // bit set.
        if (c.atEnd() || !readFlagIntoSet(c, flags)) return false;
    }
}

std::string VIMAPSyntax::fetchFlags(uint32_t flags, bool removed, bool parenthesize, bool forceSeen)
{
    std::string out = parenthesize ? "(FLAGS (" : "FLAGS (";
    if (!removed) {
        // Changes just the local copy. With the Deleted bit alone stored, the reply is "FLAGS
        // (\Seen \Deleted)".
        if (forceSeen) flags |= IMAPFlagBit(IMAPFlagSeen);
        bool first = true;
        for (const FlagName& f : written) {
            if ((flags & IMAPFlagBit(f.number)) == 0) continue;
            if (!first) out += ' ';
            out += f.name;
            first = false;
        }
    }
    out += parenthesize ? "))" : ")";
    return out;
}

bool VIMAPSyntax::readMessageSet(Cursor& c, bool uid, const std::vector<unsigned int>& uids,
                                 std::vector<unsigned int>& selected)
{
    selected.assign(uids.size(), 0);
    std::vector<VIMAPMessageRange> ranges;
    bool ok = readMessageRanges(c, uid, uids.size(), [&uids](size_t i) { return uids[i]; }, ranges);
    for (const VIMAPMessageRange& r : ranges)
        for (size_t i = r.from; i < r.to; i++) selected[i] = uids[i];
    return ok;
}

bool VIMAPSyntax::readMessageRanges(Cursor& c, bool uid, size_t count,
                                    const std::function<unsigned int(size_t)>& uidAt,
                                    std::vector<VIMAPMessageRange>& ranges)
{
    ranges.clear();
    c.skipBlanks();
    // The first position whose UID is at least (or, past, above) value.
    auto firstFrom = [&](unsigned long long value, bool past) {
        // One search serves both ends of a UID range. For UIDs 10, 20, 30 and "15:25", the first
        // at least 15 is position 1 and the first above 25 is position 2, giving [1, 2). With no
        // such UID it answers count.
        size_t lo = 0, hi = count;
        while (lo < hi) {
            size_t mid = lo + (hi - lo) / 2;
            unsigned long long at = uidAt(mid);
            if (past ? at <= value : at < value) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    };
    auto finish = [&](bool ok) {
        // Runs on failure as well, so ranges come out sorted and merged either way. "5,1:2,3"
        // gives [4,5), [0,2), [2,3), which become [0,3), [4,5).
        std::sort(ranges.begin(), ranges.end(),
                  [](const VIMAPMessageRange& a, const VIMAPMessageRange& b) { return a.from < b.from; });
        size_t kept = 0;
        for (const VIMAPMessageRange& r : ranges) {
            // Using <= also joins ranges that merely touch. kept never passes the entry being
            // read, so compacting in place overwrites nothing unread.
            if (kept > 0 && r.from <= ranges[kept - 1].to) ranges[kept - 1].to = std::max(ranges[kept - 1].to, r.to);
            else ranges[kept++] = r;
        }
        ranges.resize(kept);
        return ok;
    };
    for (;;) {
        unsigned long long first = 0, last = 0;
        bool firstStar = false, lastStar = false;
        if (!readSetNumber(c, first, firstStar)) return finish(false);
        bool range = c.peek() == ':';
        if (range) {
            c.pos++;
            if (!readSetNumber(c, last, lastStar)) return finish(false);
        }
        // Numbers are non-zero 32-bit values. Only a UID range may start or end at 0 ("0:*"
        // from some clients for every message), read as 1.
        const bool zero = (!firstStar && first == 0) || (range && !lastStar && last == 0);
        if (first == pastSetNumbers || last == pastSetNumbers || (zero && !(uid && range)))
            return finish(false);
        // A number past the last message names one the client believes is there: refused, so
        // a stale COPY or STORE is not taken for done. A range to "*" stays as it was read
        // before (scripts fetch "1:*" of an empty mailbox and expect nothing, not an error).
        if (!uid && !firstStar && !lastStar && (first > count || (range && last > count)))
            return finish(false);
        // An empty view has no last UID to ask for: "1:*" is then checked for syntax and chooses
        // nothing.
        if (count != 0) {
            size_t from = 0, to = 0;
            if (uid) {
                const unsigned long long highest = uidAt(count - 1);
                unsigned long long lo = firstStar ? highest : first;
                unsigned long long hi = range ? (lastStar ? highest : last) : lo;
                // After the swap a "*" may be either end: with highest UID 30, "40:*" becomes 30
                // to 40 and still finds the last message.
                if (lo > hi) std::swap(lo, hi);
                from = firstFrom(lo, false);
                to = firstFrom(hi, true);
                // "n:*" with n past the highest UID still names the last message.
                if (from >= to && (firstStar || lastStar)) from = count - 1, to = count;
            } else {
                unsigned long long lo = firstStar ? count : first;
                unsigned long long hi = range ? (lastStar ? count : last) : lo;
                if (lo > hi) std::swap(lo, hi);
                if (!range && lo == 0) lo = hi = 0;
                if (lo == 0 && hi > 0) lo = 1;
                if (range && (firstStar || lastStar) && lo > count) lo = count;
                // Turns 1-based inclusive numbers into 0-based half-open positions: "2:4" of 5
                // messages gives [1, 4). hi can exceed count when "*" is used: "7:*" of 5 is
                // swapped to 5 to 7 and cut to [4, 5).
                if (lo >= 1 && lo <= count) from = size_t(lo - 1), to = size_t(std::min<unsigned long long>(hi, count));
            }
            // A UID that is not in the view gives from == to and is dropped without an error,
            // unlike a sequence number past the end.
            if (from < to) ranges.push_back({from, to});
        }
        if (c.peek() != ',') break;
        // Another element must follow, so the trailing comma of "1," fails in readSetNumber.
        c.pos++;
    }
    char next = c.peek();
    // The set must end at a blank, a ')' or the line's end: "1:2x" is refused although its range
    // was read.
    return finish(c.atEnd() || next == ' ' || next == ')');
}

bool VIMAPSyntax::composeStatusResponse(Cursor& c, const VIMAPStatusCounts& counts, std::string& out)
{
    if (c.skipBlanks() != '(') return false;
    c.pos++;
    // out grows while items are still being read, so a false answer can leave an unfinished list
    // in it that the caller must not send.
    out += " (";
    bool first = true;
    for (;;) {
        if (c.skipBlanks() == ')') {
            c.pos++;
            out += ')';
            return true;
        }
        std::string word;
        if (!VACAPIMAPInput::scanAtom(c, nullptr, word)) return false;
        struct Item {
            const char* name;
            unsigned int value;
        };
        const Item items[] = {{"MESSAGES", counts.messages},   {"RECENT", counts.recent},
                              {"UIDNEXT", counts.uidNext},     {"UIDVALIDITY", counts.uidValidity},
                              {"UNSEEN", counts.unseen}};
        const Item* found = nullptr;
        for (const Item& item : items) {
            if (strcasecmp(word.c_str(), item.name) != 0) continue;
            found = &item;
            break;
        }
        if (found == nullptr) return false;
        if (!first) out += ' ';
        first = false;
        // Uses the table's spelling, so "messages" is answered as MESSAGES. A repeated item is
        // answered again.
        out += found->name;
        char digits[16] = {' '};
        // The blank in digits[0] is counted in the length, so 42 appends " 42". Ten digits at most
        // fit the buffer.
        out.append(digits, size_t(std::to_chars(digits + 1, digits + sizeof digits, found->value).ptr - digits));
    }
}
