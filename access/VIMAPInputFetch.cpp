// The session side of FETCH and SEARCH: the per-message steps that open the stored message.

// system
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBSharedHold.h"

// accounts
#include "accounts/VMailbox.h"

// this folder
#include "access/VIMAPFetchList.h"
#include "access/VIMAPFetchWriter.h"
#include "access/VIMAPInput.h"
#include "access/VIMAPMessageFacts.h"
#include "access/VIMAPSearch.h"
#include "access/VIMAPSessionReader.h"
#include "access/VIMAPSyntax.h"

fetchList* VIMAPInput::parseFetchList()
{
    SessionReader reader(*this);
    return ::parseFetchList(reader);
}

namespace {
// Whether the kept facts and the view's entry answer every item: such a listing needs no lock
// of the mailbox.
bool answeredByFacts(const fetchList& list)
{
    if (list.setsSeen) return false;
    for (const fetchItem& item : list.items)
        switch (item.kind) {
        case fetchFlagsItem:
        case fetchUID:
        case fetchRFC822Size:
        case fetchEnvelope:
        case fetchInternalDate:
            break;
        default:
            return false;
        }
    return true;
}
}  // namespace

int VIMAPInput::fetchBatch(fetchList* list, std::vector<std::pair<int, messageView>>& chosen, size_t from,
                           bool uidCommand, std::vector<unsigned int>& selected, bool& setsSeen, bool& removed,
                           bool& unreadable)
{
    // Up to a bound of messages and bytes are composed at once and written only afterwards:
    // first as far as kept facts answer without any lock of the mailbox (other sessions keep
    // writing meanwhile), then the rest under one shared hold, so a slow reader never blocks
    // others, and writers wait at most one batch.
    constexpr size_t batchMessages = 256;
    constexpr unsigned int batchBytes = 256 * 1024;
    constexpr unsigned int spillBytes = 4 * 1024 * 1024;
    ZBAutoreleasePool pool;
    // Room for the batch up front, a full batch's share per message: growing by steps would
    // copy it over and over, and a full batch's room for a command naming a few messages
    // would cost a mapping of its own (it passes the allocator's mmap threshold).
    constexpr size_t roomPerMessage = (batchBytes + 64 * 1024) / batchMessages;
    ZBMutableData response(unsigned(std::min(chosen.size() - from, batchMessages) * roomPerMessage));
    size_t at = from;
    int parsed = 0;
    // Items that name large parts many times: what one message composed goes out in pieces.
    auto sendComposed = [&] {
        sendBuffered(response.bytes(), response.length());
        response.setLength(0);
    };
    auto spillUnheld = [&]() -> ZTReadableSource* {
        sendComposed();
        return nullptr;
    };
    auto more = [&] { return at < chosen.size() && at - from < batchMessages && response.length() < batchBytes; };
    std::optional<VMailboxMemos::ReadHold> memoHold;
    if (selectedMailbox) memoHold.emplace(selectedMailbox->messageMemos());
    // A message another session removed gets no response at all (the command answers NO):
    // an empty body or a size of 0 would stay in a client's cache for that UID.
    int skipped = 0;
    auto skipRemoved = [&] {
        removed = true;
        selected[at] = 0;
        at++;
        skipped++;
    };
    if (list->needsMessage && selectedMailbox && answeredByFacts(*list)) {
        while (more()) {
            auto& [index, entry] = chosen[at];
            if (entry.state != 0) {
                skipRemoved();
                continue;
            }
            // Facts kept for the UID describe the message as it was stored.
            const VIMAPMessageFacts* facts = VIMAPMessageFacts::known(selectedMailbox.get(), entry.uid, factsValidity);
            if (facts == nullptr) break;  // made under the lock below
            VIMAPFetchWriter writer(response, nullptr, nullptr);
            writer.useFacts(facts);
            writer.spillPast(spillBytes, spillUnheld);
            (void)writer.fetchData(*list, index, entry, uidCommand, readWrite);
            selected[at] = 0;
            at++;
        }
    }
    bool held = list->needsMessage && selectedMailbox && more();
    std::optional<ZBSharedHold<VMailbox>> shared;
    if (held) shared.emplace(*selectedMailbox);
    while (more()) {
        auto& [index, entry] = chosen[at];
        // Decided once, under the hold that reads it: the view's entry is marked under the
        // exclusive lock when the message goes.
        if (entry.state == 0 && held) entry.state = view->entries[size_t(index)].state;
        if (entry.state != 0) {
            skipRemoved();
            continue;
        }
        const size_t slot = at++;
        std::optional<ReadableMailboxMessage> message;
        if (held) message.emplace(selectedMailbox.get(), entry.uid, ReadableMailboxMessage::sharedHeld);
        ReadableMailboxMessage* source = message ? &*message : nullptr;
        VIMAPFetchWriter writer(response, source, [&source] { return source->getCRLFSize(); });
        if (source != nullptr) writer.useFacts(selectedMailbox.get(), entry.uid, factsValidity);
        // The mailbox is let go while a piece goes out, and the message read on under a new hold.
        if (held)
            writer.spillPast(spillBytes, [&, index = index, uid = entry.uid]() -> ZTReadableSource* {
                message.reset();
                shared.reset();
                sendComposed();
                shared.emplace(*selectedMailbox);
                source = nullptr;
                if (view->entries[size_t(index)].state == 0) {
                    message.emplace(selectedMailbox.get(), uid, ReadableMailboxMessage::sharedHeld);
                    source = &*message;
                }
                return source;
            });
        else
            writer.spillPast(spillBytes, spillUnheld);
        if (writer.fetchData(*list, index, entry, uidCommand, readWrite)) setsSeen = true;
        else selected[slot] = 0;
        if (writer.readFailed()) unreadable = true;
        if (writer.parsedMessage()) parsed++;
        if (writer.literalCut()) {
            // Part of its literal is out already: only the end of the connection tells the
            // client that the response is not whole.
            log(3, "the message was removed while it was sent");
            response.setLength(0);
            writeFailed = true;
            break;
        }
    }
    shared.reset();
    memoHold.reset();
    parsedMessages += parsed;
    fetchedMessages += int(at - from) - skipped;
    sendBuffered(response.bytes(), response.length());
    return int(at - from);
}

imapSearchList* VIMAPInput::parseSearchList()
{
    SessionReader reader(*this);
    return ::parseSearchList(reader);
}

bool VIMAPInput::checkSearchList(imapSearchList* list, int index, messageView* entry, const char* charset)
{
    // The caller holds the mailbox's shared lock.
    std::optional<ReadableMailboxMessage> message;
    if (list != nullptr && list->listNeedsMessage && selectedMailbox && entry->state == 0)
        message.emplace(selectedMailbox.get(), entry->uid, ReadableMailboxMessage::sharedHeld);
    ReadableMailboxMessage* source = message ? &*message : nullptr;
    VIMAPSearchMessage m{source, [source] { return source->getCRLFSize(); }, index, entry, charset,
                         source != nullptr ? selectedMailbox.get() : nullptr, factsValidity};
    return SearchList(list, m);
}

bool VIMAPInput::checkSearchFacts(imapSearchList* list, int index, messageView* entry, const char* charset,
                                  const VIMAPMessageFacts* facts)
{
    VIMAPSearchMessage m{nullptr, [facts] { return facts != nullptr ? facts->crlfSize() : uint64_t{0}; }, index, entry,
                         charset, nullptr, 0, facts};
    return SearchList(list, m);
}
