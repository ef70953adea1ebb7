// Batch delivery into one mailbox: every message appended under one lock hold, one sync and
// one info commit for them all, and the views told only once the messages are durable.

// system
#include <vector>

// this folder
#include "accounts/VMailbox.h"

void VMailbox::storeMessages(VMailboxBatchItem* items, size_t count)
{
    std::vector<messageView> entries(count);
    {
        ZBXLocker hold(lock);
        bool deferred = beginDeferredAppends();
        for (size_t i = 0; i < count; i++) {
            VMailboxBatchItem& item = items[i];
            ZBMutableData prefix(256);
            deliveryPrefix(prefix, item.delivery, item.headers);
            messageView& entry = entries[i];
            entry.flags = item.flags != nullptr ? *item.flags : FlagRecent;
            entry.flags.set(flagRecent);
            entry.flags.clear(flagMarked);
            entry.date = item.delivery.date;
            bool plain = item.headers == nullptr || item.headers->length() == 0;
            appendLinkKey = plain ? item.delivery.queueNumber : 0;
            item.error = addMessage(item.delivery.text, item.delivery.returnPath, &prefix, &entry);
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
