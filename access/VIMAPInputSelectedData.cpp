// The FETCH and SEARCH command wrappers over the selected mailbox: the message set, the parsed
// list, one response or test per message, and the \Seen flags a fetch sets, stored at once.

// system
#include <algorithm>
#include <chrono>
#include <poll.h>
#include <string>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZBSharedHold.h"

// mailformats
#include "mailformats/UTF8Converter.h"

// accounts
#include "accounts/VMailbox.h"

// this folder
#include "access/VIMAPFetchList.h"
#include "access/VIMAPInput.h"
#include "access/VIMAPMessageFacts.h"
#include "access/VIMAPSearch.h"
#include "access/VIMAPSessionReader.h"

namespace {

// The refusal of a SEARCH charset: NO with the charsets a search takes (RFC 3501).
std::string badCharsetText()
{
    std::string text = "[BADCHARSET (";
    for (int i = 0; KnownCharsets[i] != nullptr; i++) {
        if (i > 0) text += ' ';
        text += KnownCharsets[i];
    }
    return text + ")] unknown charset";
}

}  // namespace

void VIMAPInput::processFetchCommand(const char* tag, bool uid)
{
    status = "Fetching data";
    if (!checkSelected(tag)) return;
    std::vector<VIMAPMessageRange> ranges;
    SessionReader reader(*this);
    if (!reader.readMessageRanges(uid, ranges)) return sendResponse(tBAD, tag, tSyntaxError);
    fetchList* list = parseFetchList();
    // "()" asks for nothing: a FETCH response holds at least one item, which only the UID of a
    // UID FETCH can be.
    if (list == nullptr || scanSpaces() != 0 || (list->items.empty() && !uid)) {
        disposeFetchList(list);
        return sendResponse(tBAD, tag, tSyntaxError);
    }
    // The chosen entries as they stand now (others write their flags under the exclusive lock);
    // the responses are then composed in batches, each written after its shared hold ends.
    std::vector<std::pair<int, messageView>> chosen;
    std::vector<unsigned int> selected;
    {
        ZBSharedHold<VMailbox> shared(*selectedMailbox);
        for (const VIMAPMessageRange& r : ranges)
            for (size_t i = r.from; i < r.to && i < view->entries.size(); i++) {
                chosen.emplace_back((int)i, view->entries[i]);
                selected.push_back(viewUID(i));
            }
    }
    bool removed = false, setsSeen = false, unreadable = false;
    // The owner may have taken the right to keep \Seen since the SELECT: the selection is then
    // read-only, and the FETCH lines must not show a \Seen the mailbox would refuse to store.
    if (list->setsSeen && readWrite && !selectedMailbox->getEffectiveAccess(mailboxUser(), 's', nullptr, nullptr))
        readWrite = false;
    factsValidity = selectedMailbox->getUIDValidity();
    for (size_t at = 0; at < chosen.size() && !writeFailed;)
        at += size_t(fetchBatch(list, chosen, at, uid, selected, setsSeen, removed, unreadable));
    disposeFetchList(list);
    if (setsSeen && readWrite) {
        // One call for the whole set; the session's own view is not marked, since the FETCH
        // lines already showed \Seen.
        std::vector<VMailboxMessageID> ids = idsOf(selected);
        (void)selectedMailbox->updateMessageFlags(FlagSeen, flagsAdd, ids.data(), (int)ids.size(),
                                                  view, mailboxUser());
    }
    if (writeFailed) return;
    reportMailboxUpdates(false);
    checkAlerts();
    // By UID a message another session removed is a UID that no longer exists, which is left
    // out without an error (RFC 3501 6.4.8): a sync client's UID FETCH must not fail on it.
    if (removed && !uid) return reportFailure(tag, &VMailbox::HaveBeenDeletedError);
    // A text that could not be read reached no client: not a success, and left unseen.
    if (unreadable) return reportFailure(tag, &VMailbox::FailedToReadMailboxError);
    sendResponse(tOK, tag, tCompleted);
}

void VIMAPInput::processSearchCommand(const char* tag, bool uid)
{
    status = "Searching Mailbox";
    if (!checkSelected(tag)) return;
    std::string charset;
    bool withCharset = checkKey("CHARSET");
    if (withCharset && !readAString(charset)) return sendResponse(tBAD, tag, tSyntaxError);
    imapSearchList* list = parseSearchList();
    if (list == nullptr || scanSpaces() != 0) {
        disposeIMAPSearchList(list);
        return sendResponse(tBAD, tag, tSyntaxError);
    }
    // A name of a known charset in another spelling ("utf8") searches as that charset.
    const char* set = withCharset ? FindKnownCharset(charset.data(), (unsigned int)charset.size()) : nullptr;
    if (withCharset && set == nullptr) {
        disposeIMAPSearchList(list);
        return sendResponse(tNO, tag, badCharsetText().c_str());
    }
    prepareSearchTexts(list, set);
    // Every match meets each key of the top chain: a message set among them bounds the
    // messages tested, so a search naming a few costs the same in a mailbox of any size.
    const imapSearchList* bound = list;
    while (bound != nullptr && bound->kind != searchSet) bound = bound->next;
    std::vector<messageView> entries;
    std::vector<size_t> positions;  // of entries in the view, when bound
    {
        ZBSharedHold<VMailbox> shared(*selectedMailbox);
        const size_t size = view->entries.size();
        size_t named = 0;
        if (bound != nullptr)
            for (const VIMAPMessageRange& r : bound->set) named += std::min(r.to, size) - std::min(r.from, size);
        // A set of the whole view bounds nothing: a plain copy is cheaper.
        if (named == size) bound = nullptr;
        if (bound == nullptr) {
            entries = view->entries;
        } else {
            positions.reserve(named);
            entries.reserve(named);
            for (const VIMAPMessageRange& r : bound->set)
                for (size_t i = r.from; i < r.to && i < view->entries.size(); i++) {
                    positions.push_back(i);
                    entries.push_back(view->entries[i]);
                }
        }
    }
    auto position = [&](size_t k) { return bound != nullptr ? positions[k] : k; };
    factsValidity = selectedMailbox->getUIDValidity();
    sendBuffered("* SEARCH");
    // A batch of messages is tested as far as kept facts answer without any lock of the
    // mailbox, the rest under one shared hold; its numbers are written after it.
    constexpr size_t batchMessages = 256;
    const bool factsMayAnswer = SearchListAnsweredByFacts(list);
    std::string numbers;
    auto found = [&](size_t i) {
        numbers += ' ';
        numbers += std::to_string(uid ? (long long)entries[i].uid.numericValue() : (long long)position(i) + 1);
    };
    // A long search stops between messages once the peer has closed its side, rather than run
    // on for nobody: no answer, as after a failed write. Looked at once a second at most and
    // never in the first second, so a client that only half-closes still gets a short search.
    auto lastLook = std::chrono::steady_clock::now();
    auto peerGone = [&] {
        if (writeFailed) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastLook < std::chrono::seconds(1)) return false;
        lastLook = now;
        pollfd p{socket, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return false;
        writeFailed = true;
        return true;
    };
    for (size_t i = 0; i < entries.size() && !writeFailed;) {
        numbers.clear();
        VMailboxMemos::ReadHold memoHold(selectedMailbox->messageMemos());
        const size_t end = std::min(entries.size(), i + batchMessages);
        if (factsMayAnswer) {
            for (; i < end && !peerGone(); i++) {
                messageView& entry = entries[i];
                if (entry.state != 0) continue;
                // Keys on flags, dates and numbers alone need no facts.
                const VIMAPMessageFacts* facts =
                    list->listNeedsMessage ? VIMAPMessageFacts::known(selectedMailbox.get(), entry.uid, factsValidity) : nullptr;
                if (list->listNeedsMessage && (facts == nullptr || !facts->hasHeader())) break;
                if (checkSearchFacts(list, (int)position(i), &entry, set, facts)) found(i);
            }
        }
        if (i < end) {
            ZBSharedHold<VMailbox> shared(*selectedMailbox);
            for (; i < end && !peerGone(); i++) {
                messageView& entry = entries[i];
                if (entry.state != 0) continue;
                if (checkSearchList(list, (int)position(i), &entry, set)) found(i);
            }
        }
        if (!numbers.empty()) sendBuffered(numbers.data(), (unsigned int)numbers.size());
    }
    sendBuffered("\r\n");
    disposeIMAPSearchList(list);
    if (writeFailed) return;
    reportMailboxUpdates(false);
    checkAlerts();
    sendResponse(tOK, tag, tCompleted);
}
