// Evaluating SEARCH criteria against one message.

// system
#include <algorithm>
#include <optional>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

// foundation
#include "foundation/ZTReadableSource.h"

// mailformats
#include "mailformats/MailDates.h"
#include "mailformats/MessageTextReader.h"
#include "mailformats/RFC822Headers.h"
#include "mailformats/RFC822Parser.h"
#include "mailformats/TextProtocol.h"
#include "mailformats/VMIME.h"

// this folder
#include "access/VIMAPFetchWriter.h"
#include "access/VIMAPMessageFacts.h"
#include "access/VIMAPSearch.h"
#include "access/VIMAPSyntax.h"

namespace {

// What several nodes of one message share: its header, read once.
struct Evaluation {
    // Held by reference: the message must outlive the evaluation.
    const VIMAPSearchMessage& message;
    std::optional<ZBMutableData> header;
    const VIMAPMessageFacts* facts = nullptr;  // when they keep the header
    // Remembers a failed read, so that later header keys of the same message do not try it again.
    bool headerFailed = false;
    bool factsAsked = false;
    // The answers of every text key of the tree, from one pass, once one is asked for.
    const MIMESearchSet* texts = nullptr;
    std::vector<uint8_t> textsFound{};
    bool textsRun = false;

    // FindRFCField on the header (read once), through the facts' index when they keep it.
    const char* field(const char* name, int index, unsigned int* length)
    {
        *length = 0;
        // Facts supplied by the caller win over the memo table and are used without asking
        // hasHeader, so they must have been kept with their header.
        if (!factsAsked && message.knownFacts != nullptr) {
            factsAsked = true;
            facts = message.knownFacts;
        }
        if (!factsAsked && message.factsBox != nullptr) {
            factsAsked = true;
            const VIMAPMessageFacts* known = VIMAPMessageFacts::of(message.factsBox, message.source,
                                                                   message.entry->uid, message.factsValidity);
            // Facts without a header (the block was too large) hold only an envelope, so facts
            // stays null and the source is read below.
            if (known != nullptr && known->hasHeader()) facts = known;
        }
        if (facts != nullptr) {
            // Empty names and names with a colon are not in the index and are sought in the kept
            // text instead.
            if (VIMAPMessageFacts::usesIndex(name)) return facts->findField(name, index, length);
            const std::string_view text = facts->header();
            return findInText(text.data(), unsigned(text.size()), name, index, length);
        }
        if (!header && !headerFailed) {
            header.emplace();
            if (ReadMessageHeaders(*header, message.source, 0, unfoldedHeaders, "\n") != nullptr) {
                header.reset();
                headerFailed = true;
            }
        }
        return header ? findInText(header->bytes(), header->length(), name, index, length) : nullptr;
    }

    // A HEADER key asks for a name's fields one index after the other: the next one is sought
    // from the line after the last, so many fields of one name cost their count, not its square.
    const char* cursorName = nullptr;
    // The cursor state belongs to one name and the last index asked for; a different name or an
    // index out of sequence starts again at the top.
    int cursorIndex = -1;
    const char* cursorNext = nullptr;

    const char* findInText(const char* text, unsigned int size, const char* name, int index, unsigned int* length)
    {
        const char* from = text;
        int skip = index;
        // Names are compared by address, which works because a HEADER key passes the same node's
        // string on every round. After index 0 is found, index 1 is simply the first match (skip
        // 0) from the following line.
        if (name == cursorName && index == cursorIndex + 1 && cursorNext != nullptr) {
            from = cursorNext;
            skip = 0;
        }
        const char* value = FindRFCField(from, unsigned(text + size - from), name, skip, length);
        cursorName = name;
        cursorIndex = index;
        // Steps over the value and its LF. length is read here, so it must not be null.
        cursorNext = value != nullptr ? value + *length + 1 : nullptr;
        return value;
    }
};

struct SystemFlag {
    const char* name;
    unsigned int bit;
};
const SystemFlag systemFlags[] = {
    {tIMAPSeenFlag, flagSeen},     {tIMAPAnsweredFlag, flagAnswered}, {tIMAPFlaggedFlag, flagFlagged},
    {tIMAPDeletedFlag, flagDeleted}, {tIMAPDraftFlag, flagDraft},     {tIMAPRecentFlag, flagRecent},
};

// A name that is no system flag counts as clear, so KEYWORD with it matches no message and
// UNKEYWORD matches every one.
bool flagIsSet(const std::string& name, const messageFlags& flags)
{
    if (name == "NEW") return flags.get(flagRecent) && !flags.get(flagSeen);
    for (const SystemFlag& f : systemFlags)
        if (strcasecmp(name.c_str(), f.name) == 0) return flags.get(f.bit);
    return false;  // keywords are not stored
}

// An address field's addresses as "name <local@domain>" (or "local@domain"), ", " between,
// when its text may hide one (comments, quotes, blanks around "@"); else empty.
std::string plainAddresses(const char* value, unsigned int length)
{
    const std::string text(value, length);
    // Without one of these signs the result is empty and the caller's match on the raw value
    // stands alone, which spares most plain fields the parsing. "ann @ host" has one, and is
    // rebuilt as "ann@host" so that a search for that form finds it.
    const bool mayHide = text.find_first_of("(\"\\") != std::string::npos || text.find(" @") != std::string::npos ||
                         text.find("@ ") != std::string::npos;
    std::string out;
    for (const char* p = text.c_str(); mayHide && *p != '\0';) {
        AddressBuffer local, domain, name;
        // Cleared on each round, so a part the parser does not fill in reads as empty.
        local[0] = domain[0] = name[0] = '\0';
        const char* next = ParseEmailAddress(p, &local, &domain, &name, nullptr, true);
        if (next == nullptr) break;
        if (!out.empty()) out += ", ";
        std::string address = std::string(local) + (domain[0] != '\0' ? std::string("@") + domain : std::string());
        out += name[0] != '\0' ? std::string(name) + " <" + address + ">" : address;
        // A parser that made no progress would repeat the same address forever.
        if (next <= p) break;
        p = next;
        while (*p == ',' || *p == ' ' || *p == '\t') p++;
    }
    return out;
}

bool dateMatches(unsigned int date, const imapSearchList& node)
{
    // Rounds down to the start of the day, the form node.number has. Date 90000 becomes 86400;
    // against number 86400 that is dateSameDay, which ON (2) and SINCE (2 | 4) accept and BEFORE
    // (1) does not.
    unsigned int day = date / 86400 * 86400;
    int16_t bit = day < node.number ? dateEarlier : day == node.number ? dateSameDay : dateLater;
    return (node.mode & bit) != 0;
}

bool evaluate(const imapSearchList* list, Evaluation& e);

bool evaluateNode(const imapSearchList& node, Evaluation& e)
{
    const VIMAPSearchMessage& m = e.message;
    // NOT and OR are exempt because their operands may not need the message: OR SEEN BODY x can
    // still hold through SEEN. An operand that fails here makes its NOT true.
    if (node.needsMessage && m.source == nullptr && m.knownFacts == nullptr && node.kind != searchNot &&
        node.kind != searchOr)
        return false;
    switch (node.kind) {
    case searchAll:
        return true;
    case searchSet: {
        if (m.index < 0) return false;
        // The search needs ranges in ascending order without overlap, with to exclusive. For [2,5)
        // and [7,9), index 4 finds the first range and matches; index 5 finds the second, whose
        // from is 7, and does not.
        auto after = std::upper_bound(node.set.begin(), node.set.end(), size_t(m.index),
                                      [](size_t i, const VIMAPMessageRange& r) { return i < r.to; });
        return after != node.set.end() && after->from <= size_t(m.index);
    }
    case searchFlag:
        return flagIsSet(node.name, m.entry->flags) == (node.mode == 1);
    case searchHeader:
        // Every occurrence of the field is tried until one matches; a null value means there are
        // no more.
        for (int i = 0;; i++) {
            unsigned int length = 0;
            const char* value = e.field(node.name.c_str(), i, &length);
            if (value == nullptr) return false;
            if (MatchFilterText(value, length, node.value.c_str())) return true;
            if (node.mode == 1) {
                const std::string plain = plainAddresses(value, length);
                if (!plain.empty() && MatchFilterText(plain.data(), unsigned(plain.size()), node.value.c_str()))
                    return true;
            }
        }
    case searchSentDate: {
        unsigned int length = 0;
        const char* value = e.field(tRFCDate, 0, &length);
        if (value == nullptr) return false;
        // The day the field names, whatever its time and zone.
        unsigned int date = ReadRFCDayFromBuffer(std::string(value, length).c_str());
        // A result of 0 fails here, as it would otherwise count as the earliest day and satisfy
        // SENTBEFORE.
        return date != 0 && dateMatches(date, node);
    }
    case searchDate:
        return dateMatches(m.entry->date, node);
    case searchSize: {
        uint64_t size = m.crlfSize ? m.crlfSize() : 0;
        // Both comparisons are strict: a message of exactly the given size is neither larger nor
        // smaller.
        return node.mode > 0 ? size > node.number : size < node.number;
    }
    case searchText: {
        // The shared pass applies only to keys that prepareSearchTexts numbered, and only when
        // SearchList accepted the set for this charset.
        if (e.texts != nullptr && node.textIndex >= 0 && unsigned(node.textIndex) < e.texts->count()) {
            if (!e.textsRun) {
                // The first text key reached pays for the pass and fills an answer for each text
                // in the set; the others just look theirs up.
                e.texts->run(m.source, e.textsFound);
                e.textsRun = true;
            }
            return e.textsFound[size_t(node.textIndex)] != 0;
        }
        MIMESearch search(node.value.c_str(), node.mode == 1, m.charset);
        MIMEBodyElem* result = ParseMIMEMessage(m.source, &search);
        // MIMESearchFound is a marker value, not an allocated element, so it must be tested before
        // the delete.
        if (result == MIMESearchFound) return true;
        delete result;
        return false;
    }
    case searchNot:
        return !evaluate(node.first, e);
    case searchOr:
        return evaluate(node.first, e) || evaluate(node.second, e);
    }
    return false;
}

// Stops at the first node that fails, which is what makes the parser's cheap-first order pay off.
// An empty chain holds.
bool evaluate(const imapSearchList* list, Evaluation& e)
{
    for (; list != nullptr; list = list->next)
        if (!evaluateNode(*list, e)) return false;
    return true;
}

// Descends into NOT and OR operands as well, so one set numbers the text keys of the entire tree.
void gatherTexts(imapSearchList* list, MIMESearchSet& set, const char* charset)
{
    for (; list != nullptr; list = list->next) {
        if (list->kind == searchText)
            list->textIndex = int(set.add(MIMESearch(list->value.c_str(), list->mode == 1, charset)));
        gatherTexts(list->first, set, charset);
        gatherTexts(list->second, set, charset);
    }
}

}  // namespace

void prepareSearchTexts(imapSearchList* list, const char* charset)
{
    if (list == nullptr) return;
    auto set = std::make_shared<MIMESearchSet>();
    gatherTexts(list, *set, charset);
    set->finish();
    // The set hangs on the first node only, so SearchList must be given the same head. It is
    // complete and const from here on.
    list->texts = std::move(set);
    list->textsCharset = charset;
}

bool SearchList(const imapSearchList* list, const VIMAPSearchMessage& message)
{
    Evaluation e{message, std::nullopt};
    // The charset is compared by pointer, not by content: a caller passing an equal string at
    // another address gets correct answers, but each text key parses the message on its own.
    if (list != nullptr && list->texts && list->textsCharset == message.charset) e.texts = list->texts.get();
    return evaluate(list, e);
}

// Size keys pass, since the size comes from crlfSize rather than the text. NOT and OR are followed
// into both operands; NOT has no second one, and a null list answers true.
bool SearchListAnsweredByFacts(const imapSearchList* list)
{
    for (; list != nullptr; list = list->next) {
        if (list->kind == searchText) return false;
        if ((list->kind == searchNot || list->kind == searchOr) &&
            (!SearchListAnsweredByFacts(list->first) || !SearchListAnsweredByFacts(list->second)))
            return false;
    }
    return true;
}
