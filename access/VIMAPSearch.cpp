// Parsing the SEARCH keys into criteria chains.

// system
#include <memory>

// foundation
#include "foundation/ZTStringConv.h"

// this folder
#include "access/VIMAPCommandReader.h"
#include "access/VIMAPSearch.h"
#include "access/VIMAPSyntax.h"

// Turns the text of a SEARCH command into a tree of criteria nodes and frees such trees. Parsing
// is recursive: a list calls the element parser for each key, and parentheses, NOT and OR call
// back into it one level deeper. Each list is reordered so that keys needing the stored message
// come last, which lets evaluation fail on a cheap key first. Partly built trees sit in owning
// pointers, so a syntax error frees them and surfaces as null. The caller owns the finished tree
// and must dispose of it through its first node.
imapSearchList* newSearchNode(searchKind kind, int16_t mode, bool needsMessage)
{
    auto* node = new imapSearchList;
    node->kind = kind;
    node->mode = mode;
    node->needsMessage = needsMessage;
    node->listNeedsMessage = needsMessage;
    return node;
}

void disposeIMAPSearchList(imapSearchList* list)
{
    // Walks next in a loop and recurses only into operands, so a long chain of keys costs no
    // stack; for parsed trees searchMaxDepth bounds the recursion.
    while (list != nullptr) {
        imapSearchList* next = list->next;
        disposeIMAPSearchList(list->first);
        disposeIMAPSearchList(list->second);
        delete list;
        list = next;
    }
}

namespace {

// Frees the whole chain behind the pointer, not one node, so a node must be released from its
// Chain before another node links to it.
struct Deleter {
    void operator()(imapSearchList* list) const { disposeIMAPSearchList(list); }
};
using Chain = std::unique_ptr<imapSearchList, Deleter>;

// Looks at the chain's own nodes only: NOT and OR nodes already carry their operands' need in
// needsMessage.
bool chainNeedsMessage(const imapSearchList* list)
{
    for (; list != nullptr; list = list->next)
        if (list->needsMessage) return true;
    return false;
}

struct FlagKey {
    const char* key;
    int16_t mode;
    const char* flag;
};
// Mode is the state the flag must have, so OLD is Recent with mode 0. NEW is no single flag; its
// name is passed on for flagIsSet to recognise.
const FlagKey flagKeys[] = {
    {"ANSWERED", 1, tIMAPAnsweredFlag}, {"DELETED", 1, tIMAPDeletedFlag},
    {"DRAFT", 1, tIMAPDraftFlag},       {"FLAGGED", 1, tIMAPFlaggedFlag},
    {"NEW", 1, "NEW"},                  {"OLD", 0, tIMAPRecentFlag},
    {"RECENT", 1, tIMAPRecentFlag},     {"SEEN", 1, tIMAPSeenFlag},
    {"UNANSWERED", 0, tIMAPAnsweredFlag}, {"UNDELETED", 0, tIMAPDeletedFlag},
    {"UNDRAFT", 0, tIMAPDraftFlag},     {"UNFLAGGED", 0, tIMAPFlaggedFlag},
    {"UNSEEN", 0, tIMAPSeenFlag},
};

struct TextKey {
    const char* key;
    const char* field;  // null: HEADER, the client names it
    int16_t mode;       // 1: the field's addresses count too
};
const TextKey headerKeys[] = {{"BCC", "Bcc", 1}, {"CC", "Cc", 1},      {"FROM", "From", 1},
                              {"SUBJECT", "Subject", 0}, {"TO", "To", 1}, {"HEADER", nullptr, 0}};

struct DateKey {
    const char* key;
    searchKind kind;
    int16_t set;
};
const DateKey dateKeys[] = {
    {"BEFORE", searchDate, dateEarlier},         {"ON", searchDate, dateSameDay},
    {"SINCE", searchDate, dateSameDay | dateLater}, {"SENTBEFORE", searchSentDate, dateEarlier},
    {"SENTON", searchSentDate, dateSameDay},     {"SENTSINCE", searchSentDate, dateSameDay | dateLater},
};

imapSearchList* parseList(VIMAPCommandReader& reader, int depth);

imapSearchList* parseElem(VIMAPCommandReader& reader, int depth)
{
    // Top-level keys have depth 0, so a key inside 64 parentheses still parses and one more level
    // is a syntax error. This also limits the recursion of disposal and evaluation.
    if (depth > searchMaxDepth) return nullptr;
    char c = reader.scanSpaces();
    if (c == '(') {
        reader.checkSymbol('(');
        Chain list(parseList(reader, depth + 1));
        // An empty list comes back null too, so "()" is refused. The group is returned as a bare
        // chain without a node of its own.
        if (!list || !reader.checkSymbol(')')) return nullptr;
        return list.release();
    }
    if (c == '*' || ZTIsDigit(c)) {
        Chain node(newSearchNode(searchSet, 0, false));
        return reader.readMessageRanges(false, node->set) ? node.release() : nullptr;
    }
    if (reader.checkKey("ALL")) return newSearchNode(searchAll, 0, false);
    for (const FlagKey& k : flagKeys)
        if (reader.checkKey(k.key)) {
            imapSearchList* node = newSearchNode(searchFlag, k.mode, false);
            node->name = k.flag;
            return node;
        }
    for (bool set : {true, false})
        if (reader.checkKey(set ? "KEYWORD" : "UNKEYWORD")) {
            Chain node(newSearchNode(searchFlag, set ? 1 : 0, false));
            return reader.readAString(node->name) ? node.release() : nullptr;
        }
    for (const TextKey& k : headerKeys)
        if (reader.checkKey(k.key)) {
            Chain node(newSearchNode(searchHeader, k.mode, true));
            if (k.field != nullptr)
                node->name = k.field;
            else if (!reader.readAString(node->name) || node->name.empty())
                return nullptr;
            return reader.readAString(node->value) ? node.release() : nullptr;
        }
    for (bool headers : {false, true})
        if (reader.checkKey(headers ? "TEXT" : "BODY")) {
            Chain node(newSearchNode(searchText, headers ? 1 : 0, true));
            return reader.readAString(node->value) ? node.release() : nullptr;
        }
    for (const DateKey& k : dateKeys)
        if (reader.checkKey(k.key)) {
            long long day = 0;
            if (!reader.readIMAPDay(day)) return nullptr;
            // Only the sent date lies in the message's header; the internal date comes from the
            // view's entry.
            imapSearchList* node = newSearchNode(k.kind, k.set, k.kind == searchSentDate);
            // A day before or after every date a message can have compares alike with all.
            const int16_t all = dateEarlier | dateSameDay | dateLater;
            // Message dates are 32-bit seconds, so the last day that fits is 49710 (49710 * 86400
            // = 4294944000). For day -1, SINCE becomes "all" and BEFORE and ON become 0, which
            // matches nothing; for day 49711, BEFORE becomes "all" and the others 0. number then
            // stays 0 and has no influence.
            if (day < 0)
                node->mode = (k.set & dateLater) != 0 ? all : 0;
            else if (day > 0xFFFFFFFFll / 86400)
                node->mode = (k.set & dateEarlier) != 0 ? all : 0;
            else
                node->number = unsigned(day * 86400);
            return node;
        }
    for (bool larger : {true, false})
        if (reader.checkKey(larger ? "LARGER" : "SMALLER")) {
            Chain node(newSearchNode(searchSize, larger ? 1 : -1, true));
            return reader.readNumber(node->number) ? node.release() : nullptr;
        }
    if (reader.checkKey("NOT")) {
        // NOT takes one element, but a parenthesised one may be a chain, which is then negated as
        // a whole.
        Chain sub(parseElem(reader, depth + 1));
        if (!sub) return nullptr;
        imapSearchList* node = newSearchNode(searchNot, 0, chainNeedsMessage(sub.get()));
        node->first = sub.release();
        return node;
    }
    if (reader.checkKey("OR")) {
        Chain a(parseElem(reader, depth + 1));
        if (!a) return nullptr;
        Chain b(parseElem(reader, depth + 1));
        if (!b) return nullptr;
        imapSearchList* node =
            newSearchNode(searchOr, 0, chainNeedsMessage(a.get()) || chainNeedsMessage(b.get()));
        node->first = a.release();
        node->second = b.release();
        return node;
    }
    // Both set forms end up as view positions in node->set, so evaluation does not distinguish
    // UIDs from sequence numbers.
    if (reader.checkKey("UID")) {
        Chain node(newSearchNode(searchSet, 0, false));
        return reader.readMessageRanges(true, node->set) ? node.release() : nullptr;
    }
    return nullptr;
}

// A chain of keys being built, and its last key.
struct Run {
    Chain head;
    imapSearchList* tail = nullptr;
    // Takes over key and the keys chained behind it.
    void append(imapSearchList* key)
    {
        if (key == nullptr) return;
        if (tail == nullptr) head.reset(key);
        else tail->next = key;
        // key may be a whole parenthesised group, so tail has to move to the group's last node or
        // the next append would cut the rest off.
        for (tail = key; tail->next != nullptr;) tail = tail->next;
    }
};

// Keys that need the stored message go behind those that do not, each group in its order.
imapSearchList* parseList(VIMAPCommandReader& reader, int depth)
{
    // A group moves as one piece: "BODY x (SEEN FROM y) DELETED" becomes DELETED, BODY x, SEEN,
    // FROM y, as the group counts as costly through FROM.
    Run cheap, costly;
    for (;;) {
        char c = reader.scanSpaces();
        if (c == ')' || c == '\0') break;
        imapSearchList* key = parseElem(reader, depth);
        if (key == nullptr) return nullptr;
        (chainNeedsMessage(key) ? costly : cheap).append(key);
    }
    bool anyCostly = costly.tail != nullptr;
    cheap.append(costly.head.release());
    // Only the head's listNeedsMessage is valid for the chain; nodes spliced in from a group may
    // hold the value of their former list.
    if (cheap.head) cheap.head->listNeedsMessage = anyCostly;
    return cheap.head.release();
}

}  // namespace

imapSearchList* parseSearchElem(VIMAPCommandReader& reader) { return parseElem(reader, 0); }

// Stops in front of a closing parenthesis or the end of the text without consuming it, so the
// caller decides what may follow. No keys at all gives null, just like a syntax error.
imapSearchList* parseSearchList(VIMAPCommandReader& reader) { return parseList(reader, 0); }
