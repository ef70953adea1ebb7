// The criteria of an IMAP SEARCH: parsed into chains of imapSearchList nodes (every node of a
// chain must hold; the keys that read the stored message after the others) and evaluated per
// message. A tree lives for one command, owned by it (disposeIMAPSearchList); read-only while
// evaluated, no lock. Parsing answers null on a syntax error; a message that cannot be read
// fails the nodes that need it.
#pragma once

// system
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// accounts
#include "accounts/VMailbox.h"

// this folder
#include "access/VIMAPSyntax.h"

class MIMESearchSet;
class VIMAPCommandReader;
class VIMAPMessageFacts;
class ZTReadableSource;

enum searchKind : uint8_t {
    searchAll = 0,
    searchSet = 1,       // sequence set or UID set
    searchFlag = 2,      // mode 1 set, 0 clear
    searchHeader = 3,    // name: the field, value: the text; mode 1: an address field (FROM,
                         // TO, CC, BCC), whose addresses "name <local@domain>" are matched too
    searchSentDate = 4,  // mode: comparison set; the Date field's own day, time and zone aside
    searchDate = 5,      // internal date; mode: comparison set
    searchSize = 6,      // mode +1 larger, -1 smaller
    searchText = 7,      // mode 0 body, 1 headers too
    searchNot = 8,
    searchOr = 9,
};
// Comparison sets of the date keys.
enum : int16_t { dateEarlier = 1, dateSameDay = 2, dateLater = 4 };

struct imapSearchList {
    imapSearchList* next = nullptr;
    int16_t mode = 0;
    searchKind kind = searchAll;
    // Whether evaluating this node reads the stored message.
    bool needsMessage = false;
    // On the first node of a chain: whether any node of the chain does.
    bool listNeedsMessage = false;
    unsigned int number = 0;                // date (GMT seconds, its day's start) or size
    std::string name;                       // flag or field name
    std::string value;                      // search text
    std::vector<VIMAPMessageRange> set;     // the chosen view positions
    imapSearchList* first = nullptr;        // NOT, OR
    imapSearchList* second = nullptr;       // OR
    // A TEXT or BODY key's place in its tree's text set; -1 before prepareSearchTexts.
    int textIndex = -1;
    // On the first node of a tree: the texts of all its TEXT and BODY keys, sought in one
    // pass over each message, and the charset they were gathered for.
    std::shared_ptr<const MIMESearchSet> texts;
    const char* textsCharset = nullptr;
};

// Keys nest (parentheses, NOT, OR) at most this deep.
inline constexpr int searchMaxDepth = 64;

imapSearchList* parseSearchList(VIMAPCommandReader& reader);
imapSearchList* parseSearchElem(VIMAPCommandReader& reader);
void disposeIMAPSearchList(imapSearchList* list);
imapSearchList* newSearchNode(searchKind kind, int16_t mode, bool needsMessage);
// Gathers the TEXT and BODY keys of a parsed tree, for the command's charset, so that one pass
// over a message answers them all; without it each key parses the message on its own.
void prepareSearchTexts(imapSearchList* list, const char* charset);

// One message as SEARCH sees it. source may be null (unreadable or removed); crlfSize tells
// its size with CR LF line ends.
struct VIMAPSearchMessage {
    ZTReadableSource* source;
    std::function<uint64_t()> crlfSize;
    int index;
    const messageView* entry;
    const char* charset;
    // The memo table that may supply its header facts (null: read the source), at the UID
    // validity of the caller's batch.
    VMailbox* factsBox = nullptr;
    int factsValidity = 0;
    // Facts already found (kept with the header): they stand in for the source.
    const VIMAPMessageFacts* knownFacts = nullptr;
};
bool SearchList(const imapSearchList* list, const VIMAPSearchMessage& message);
// Whether kept facts (with the header) and the view's entry answer every key: no key reads
// the message's text.
bool SearchListAnsweredByFacts(const imapSearchList* list);
