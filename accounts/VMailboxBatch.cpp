// Batch delivery into one mailbox: every message appended under one lock hold, one sync and
// one info commit for them all, and the views told only once the messages are durable. A
// format that prepares appends (directory mailboxes) writes each text before the lock instead
// and makes the batch durable after it, before returning.

// system
#include <memory>
#include <vector>

// this folder
#include "accounts/VMailbox.h"

void VMailbox::storeMessages(VMailboxBatchItem* items, size_t count)
{
    std::vector<messageView> entries(count);
    std::vector<ZBMutableData> prefixes(count);
    // Where the format allows, each text is written and synced before the lock is taken.
    std::vector<std::unique_ptr<VMailboxPreparedAppend>> prepared(count);
    for (size_t i = 0; i < count; i++) {
        VMailboxBatchItem& item = items[i];
        deliveryPrefix(prefixes[i], item.delivery, item.headers);
        bool plain = item.headers == nullptr || item.headers->length() == 0;
        prepared[i] = prepareMessage(item.delivery.text, &prefixes[i],
                                     plain ? item.delivery.queueNumber : 0, item.error);
    }
    {
        ZBXLocker hold(lock);
        bool deferred = beginDeferredAppends();
        for (size_t i = 0; i < count; i++) {
            VMailboxBatchItem& item = items[i];
            if (item.error != nullptr) continue;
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
        }
        if (deferred) {
            ZTError synced = endDeferredAppends();
            for (size_t i = 0; i < count; i++) {
                if (items[i].error != nullptr) continue;
                if (synced != nullptr) items[i].error = synced;
                else addNewMessageView(entries[i]);
            }
        }
    }
    // The last stored item's finish (one sync of the mailbox) covers the whole batch.
    for (size_t i = count; i-- > 0;)
        if (prepared[i] != nullptr && items[i].error == nullptr) {
            prepared[i]->finish(true);
            break;
        }
    for (size_t i = 0; i < count; i++) {
        VMailboxBatchItem& item = items[i];
        if (item.error == nullptr) {
            item.uid = entries[i].uid;
            log(2, "%d stored as %d", item.delivery.queueNumber, item.uid.numericValue());
        } else {
            log(1, "%d failed to store. %X", item.delivery.queueNumber, item.error);
        }
    }
}
