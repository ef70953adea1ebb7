// VIMAPSyntax: the small syntax pieces several IMAP commands share: system flag lists, the
// FLAGS item, message sets (sequence numbers or UIDs) and the STATUS item list. Pure functions
// on a line cursor; no state, no lock. Malformed input answers false (the caller's BAD).
#pragma once

// system
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// this folder
#include "access/VACAPIMAPInput.h"

// Flag numbers of a message's flag set.
enum : uint32_t {
    IMAPFlagRecent = 0,
    IMAPFlagDeleted = 6,
    IMAPFlagSeen = 7,
    IMAPFlagAnswered = 8,
    IMAPFlagFlagged = 9,
    IMAPFlagDraft = 10,
};
constexpr uint32_t IMAPFlagBit(uint32_t number) { return 1u << number; }

extern const char tIMAPSeenFlag[];      // "\Seen"
extern const char tIMAPAnsweredFlag[];  // "\Answered"
extern const char tIMAPDeletedFlag[];   // "\Deleted"
extern const char tIMAPDraftFlag[];     // "\Draft"
extern const char tIMAPFlaggedFlag[];   // "\Flagged"
extern const char tIMAPRecentFlag[];    // "\Recent"

// View positions [from, to).
struct VIMAPMessageRange {
    size_t from = 0;
    size_t to = 0;
    bool operator==(const VIMAPMessageRange&) const = default;
};

// What a STATUS reply can tell of a mailbox.
struct VIMAPStatusCounts {
    unsigned int messages = 0;
    unsigned int recent = 0;
    unsigned int uidNext = 0;
    unsigned int uidValidity = 0;
    unsigned int unseen = 0;
};

class VIMAPSyntax {
public:
    using Cursor = VACAPIMAPInput::Cursor;

    // One flag after blanks; a system flag sets its bit, any other atom (keywords) is skipped.
    // False only when no atom is there.
    static bool readFlagIntoSet(Cursor& c, uint32_t& flags);
    // "(" flags ")" or a single flag; flags is cleared first.
    static bool readFlagSet(Cursor& c, uint32_t& flags);
    // "FLAGS (...)" in the fixed order, optionally parenthesized; a removed message lists none.
    static std::string fetchFlags(uint32_t flags, bool removed, bool parenthesize, bool forceSeen);
    // uids: the view's UIDs in ascending order. selected receives, per index, the UID of a
    // chosen message or 0. A range may be written either way round ("4:2" is "2:4"), and "*"
    // stands for the last message, so a UID "n:*" past the highest still takes the last. False on
    // malformed text, with the cursor where it stopped, on a 0 (but for an end of a UID range)
    // or a number past 32 bits, and on a sequence number past the last message.
    static bool readMessageSet(Cursor& c, bool uid, const std::vector<unsigned int>& uids,
                               std::vector<unsigned int>& selected);
    // The same set as the positions it chooses: ascending, disjoint ranges, none touching the
    // next. uidAt(i) is the UID at view position i of count, ascending; it is asked only for
    // the positions a binary search visits, so a set of few ranges costs the same in a mailbox
    // of any size.
    static bool readMessageRanges(Cursor& c, bool uid, size_t count,
                                  const std::function<unsigned int(size_t)>& uidAt,
                                  std::vector<VIMAPMessageRange>& ranges);
    // " (" items ")" appended to out; false on a missing "(" or an unknown item.
    static bool composeStatusResponse(Cursor& c, const VIMAPStatusCounts& counts, std::string& out);
};
