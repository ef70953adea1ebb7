// Batch delivery into one mailbox: every message appended under one lock hold, one sync and
// one info commit for them all, and the views told only once the messages are durable. A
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
    // Where the format allows, each text is written and synced before the lock is taken.
    std::vector<std::unique_ptr<VMailboxPreparedAppend>> prepared(count);
    for (size_t i = 0; i < count; i++) {
        VMailboxBatchItem& item = items[i];
        if (storedBefore[i]) continue;
        bool plain = item.headers == nullptr || item.headers->length() == 0;
        prepared[i] = prepareMessage(item.delivery.text, &prefixes[i],
                                     plain ? item.delivery.queueNumber : 0, item.error);
    }
    {
        ZBXLocker hold(lock);
        bool deferred = beginDeferredAppends();
        for (size_t i = 0; i < count; i++) {
            VMailboxBatchItem& item = items[i];
            if (item.error != nullptr || storedBefore[i]) continue;
            messageView& entry = entries[i];
            entry = newEntry(item.flags != nullptr ? *item.flags : FlagRecent, item.delivery.date);
            bool plain = item.headers == nullptr || item.headers->length() == 0;
            appendLinkKey = plain ? item.delivery.queueNumber : 0;
            appendPrepared = prepared[i].get();
            item.error = addMessage(item.delivery.text, item.delivery.returnPath, &prefixes[i], &entry);
            appendPrepared = nullptr;
            appendLinkKey = 0;
            // Without deferral each append is durable on its own: tell the views at once.
            if (!deferred && item.error == nullptr) addNewMessageView(entry);
            // Recorded before the batch's commit, which then writes it too: the close finds
            // nothing left to write.
            if (deferred && item.error == nullptr) setRecent(entry.uid);
        }
        if (deferred) {
            ZTError synced = endDeferredAppends();
            for (size_t i = 0; i < count; i++) {
                if (items[i].error != nullptr || storedBefore[i]) continue;
                if (synced != nullptr) items[i].error = synced;
                else addNewMessageView(entries[i]);
            }
        }
    }
    // The last stored item's finish (one sync of the mailbox) covers the whole batch.
    for (size_t i = count; i-- > 0;)
        if (prepared[i] != nullptr && items[i].error == nullptr && !storedBefore[i]) {
            // Not durable: none is acknowledged, and the queue's next attempt finds them stored.
            if (ZTError durable = prepared[i]->finish(true))
                for (size_t j = 0; j <= i; j++)
                    if (items[j].error == nullptr && !storedBefore[j]) items[j].error = durable;
            break;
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
