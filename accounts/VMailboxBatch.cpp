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

VMailboxMessageID VMailbox::findDelivered(const mailboxView& all, const ZTReadableSource* text,
                                          const ZBData& prefix, uint32_t date)
{
    const uint64_t size = (uint64_t)prefix.length() + text->size();
    constexpr unsigned piece = 65536;
    ZBMutableData stored, given;
    // Newest first: what a stop interrupted was stored last.
    for (auto e = all.entries.rbegin(); e != all.entries.rend(); ++e) {
        if (e->date != date || getPhysicalMessageSize(e->uid, false) != size) continue;
        bool same = true;
        for (uint64_t at = 0; same && at < size;) {
            unsigned n = (unsigned)std::min<uint64_t>(piece, size - at);
            if (readPhysicalMessage(0, stored, e->uid, at, n) != nullptr || stored.length() != n) {
                same = false;
                break;
            }
            // The prefix's part of the piece, then the text's.
            unsigned fromPrefix = at < prefix.length() ? (unsigned)std::min<uint64_t>(n, prefix.length() - at) : 0;
            if (fromPrefix > 0 && std::memcmp(stored.bytes(), prefix.bytes() + at, fromPrefix) != 0) same = false;
            // A source may give less than asked: read on until the piece is whole.
            for (unsigned done = fromPrefix; same && done < n;) {
                unsigned textAt = (unsigned)(at + done - prefix.length());
                if (text->read(0, given, textAt, n - done) != nullptr || given.length() == 0 ||
                    given.length() > n - done ||
                    std::memcmp(stored.bytes() + done, given.bytes(), given.length()) != 0)
                    same = false;
                else
                    done += given.length();
            }
            at += n;
        }
        if (same) return e->uid;
    }
    return VMailboxMessageID();
}
