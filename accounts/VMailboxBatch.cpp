// Batch appends into one mailbox (deliveries, copies): every message appended under one lock
// hold, one sync and one info commit for them all, and the views told only once the messages
// are durable. A
// format that prepares appends (directory mailboxes) writes each text before the lock instead
// and makes the batch durable after it, before returning. A delivery the queue may have
// stored before a stop is looked for first (same date, same bytes) and not stored twice.

// system
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

// foundation
#include "foundation/ZTReadableSource.h"

// this folder
#include "accounts/VMailbox.h"

void VMailbox::storeMessages(VMailboxBatchItem* items, size_t count)
{
    std::vector<messageView> entries(count);
    std::vector<ZBMutableData> prefixes(count);
    std::vector<char> storedBefore(count, 0);
    for (size_t i = 0; i < count; i++) deliveryPrefix(prefixes[i], items[i].delivery, items[i].headers);
    // Looked for before anything is written: a copy found needs no file and no quota room.
    if (std::any_of(items, items + count, [](const VMailboxBatchItem& item) { return item.delivery.mayBeStored; })) {
        ZBXLocker hold(lock);
        std::unique_ptr<mailboxView> all(parse() ? createPhysicalView() : nullptr);
        for (size_t i = 0; all != nullptr && i < count; i++) {
            VMailboxBatchItem& item = items[i];
            if (!item.delivery.mayBeStored) continue;
            VMailboxMessageID before = findDelivered(*all, item.delivery.text, prefixes[i], item.delivery.date);
            if (before.isEmpty()) continue;
            storedBefore[i] = 1;
            item.uid = before;
        }
    }
    std::vector<VMailboxAppendItem> appends;
    appends.reserve(count);
    for (size_t i = 0; i < count; i++) {
        if (storedBefore[i]) continue;
        VMailboxBatchItem& item = items[i];
        bool plain = item.headers == nullptr || item.headers->length() == 0;
        appends.push_back(VMailboxAppendItem{item.delivery.text, item.delivery.returnPath, &prefixes[i],
                                             plain ? item.delivery.queueNumber : 0,
                                             item.flags != nullptr ? *item.flags : FlagRecent,
                                             item.delivery.date, i, {}, item.error});
    }
    appendMessages(appends);
    for (const VMailboxAppendItem& a : appends) {
        items[a.index].error = a.error;
        entries[a.index] = a.entry;
    }
    for (size_t i = 0; i < count; i++) {
        VMailboxBatchItem& item = items[i];
        if (storedBefore[i]) {
            log(2, "%d was stored before as %d: not stored again", item.delivery.queueNumber,
                item.uid.numericValue());
        } else if (item.error == nullptr) {
            item.uid = entries[i].uid;
            log(2, "%d stored as %d", item.delivery.queueNumber, item.uid.numericValue());
        } else {
            log(1, "%d failed to store. %X", item.delivery.queueNumber, item.error);
        }
    }
}

void VMailbox::appendMessages(std::vector<VMailboxAppendItem>& items)
{
    const size_t count = items.size();
    // Where the format allows, each text is written and synced before the lock is taken.
    std::vector<std::unique_ptr<VMailboxPreparedAppend>> prepared(count);
    for (size_t i = 0; i < count; i++) {
        VMailboxAppendItem& item = items[i];
        if (item.error != nullptr) continue;
        if ((item.error = checkStoredSize(item.text, item.headers)) != nullptr) {
            log(1, "cannot append a message (%d+%d bytes): too large", item.text->size(),
                item.headers != nullptr ? item.headers->length() : 0);
            continue;
        }
        prepared[i] = prepareMessage(item.text, item.headers, item.linkKey, item.error);
    }
    {
        ZBXLocker hold(lock);
        bool deferred = beginDeferredAppends();
        beginAppendRun((size_t)std::count_if(items.begin(), items.end(),
                                             [](const VMailboxAppendItem& item) { return item.error == nullptr; }));
        for (size_t i = 0; i < count; i++) {
            VMailboxAppendItem& item = items[i];
            if (item.error != nullptr) continue;
            messageView& entry = item.entry;
            entry = newEntry(item.flags, item.date);
            appendLinkKey = item.linkKey;
            appendPrepared = prepared[i].get();
            item.error = addMessage(item.text, item.returnPath, item.headers, &entry);
            appendPrepared = nullptr;
            appendLinkKey = 0;
            // Without deferral each append is durable on its own: tell the views at once.
            if (!deferred && item.error == nullptr) addNewMessageView(entry);
            // Recorded before the batch's commit, which then writes it too: the close finds
            // nothing left to write.
            if (deferred && item.error == nullptr) setRecent(entry.uid);
        }
        endAppendRun();
        if (deferred) {
            ZTError synced = endDeferredAppends();
            for (VMailboxAppendItem& item : items) {
                if (item.error != nullptr) continue;
                if (synced != nullptr) item.error = synced;
                else addNewMessageView(item.entry);
            }
        }
    }
    // The last stored item's finish (one sync of the mailbox) covers the whole batch.
    for (size_t i = count; i-- > 0;)
        if (prepared[i] != nullptr && items[i].error == nullptr) {
            // Not durable: none is acknowledged.
            if (ZTError durable = prepared[i]->finish(true))
                for (size_t j = 0; j <= i; j++)
                    if (items[j].error == nullptr) items[j].error = durable;
            break;
        }
}

VMailboxMessageID VMailbox::findStoredDelivery(const VMailboxDelivery& delivery, const ZBData* headers)
{
    ZBMutableData prefix;
    deliveryPrefix(prefix, delivery, headers);
    ZBXLocker hold(lock);
    std::unique_ptr<mailboxView> all(parse() ? createPhysicalView() : nullptr);
    if (all == nullptr) return VMailboxMessageID();
    return findDelivered(*all, delivery.text, prefix, delivery.date, true);
}

namespace {

constexpr unsigned comparedPiece = 65536;

// Whether the bytes stored at [at, at + length) of the message equal the source's from 0.
bool storedBytesAre(VMailbox& box, VMailboxMessageID uid, uint64_t at, const ZTReadableSource* source,
                    uint64_t length, ZBMutableData& stored, ZBMutableData& given)
{
    for (uint64_t done = 0; done < length;) {
        unsigned n = (unsigned)std::min<uint64_t>(comparedPiece, length - done);
        if (box.readPhysicalMessage(0, stored, uid, at + done, n) != nullptr || stored.length() != n) return false;
        // A source may give less than asked: read on until the piece is whole.
        for (unsigned got = 0; got < n;) {
            if (source->read(0, given, unsigned(done + got), n - got) != nullptr || given.length() == 0 ||
                given.length() > n - got || std::memcmp(stored.bytes() + got, given.bytes(), given.length()) != 0)
                return false;
            got += given.length();
        }
        done += n;
    }
    return true;
}

}  // namespace

VMailboxMessageID VMailbox::findDelivered(const mailboxView& all, const ZTReadableSource* text,
                                          const ZBData& prefix, uint32_t date, bool linesBetween)
{
    const uint64_t least = (uint64_t)prefix.length() + text->size();
    ZTReadableMemory front(prefix.bytes(), prefix.length(), "\n");
    ZBMutableData stored, given;
    // Newest first: what a stop interrupted was stored last.
    for (auto e = all.entries.rbegin(); e != all.entries.rend(); ++e) {
        if (e->date != date) continue;
        const uint64_t size = getPhysicalMessageSize(e->uid, false);
        if (linesBetween ? size < least : size != least) continue;
        if (storedBytesAre(*this, e->uid, 0, &front, prefix.length(), stored, given) &&
            storedBytesAre(*this, e->uid, size - text->size(), text, text->size(), stored, given))
            return e->uid;
    }
    return VMailboxMessageID();
}
