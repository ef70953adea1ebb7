// One LOCAL deliverer thread: takes account hosts from the module's queue and stores each
// batch through the installed VLocalStore, reporting every recipient. Built on its thread's
// stack; the host it works on stays active (no other deliverer gets it) until released.
// Results: DeliveredToMailboxText, "Delivered to all users" (and "... in all domains"),
// MailReceivingDisabledError, DistributionProhibitedError.
#pragma once

// system
#include <string>

// foundation
#include "foundation/ZTError.h"

class VHost;
class VLocal;
class VLocalStore;
struct messageBatch;

class VLocalDeliverer {
public:
    VLocalDeliverer(VLocal* module, int number) : module(module), number(number) {}
    int getNumber() const { return number; }
    void worker();

    // The header lines naming the batch's envelope recipients ("X-Real-To" by default).
    static void addXRealToForBatch(std::string& header, const messageBatch* batch);

private:
    void deliverMessages(VHost* host);
    // A host of "*" names: every account that accepts mail to all gets a copy.
    void deliverToAll(VHost* host);
    // Batches from the host's head that go to INBOX alone, up to max (under the queue lock).
    size_t takeGroup(VHost* host, messageBatch** group, size_t max);
    // Stores a group in one mailbox pass through storeBatch, then reports each batch; false
    // (error says why) when some could not be stored now: those stay for the host's delay.
    bool deliverGroup(VLocalStore* store, const char* domain, const char* account,
                      messageBatch** group, size_t count, ZTError& error);
    // False when the account cannot take mail now (error says why); the batch then stays.
    bool deliverBatch(VLocalStore* store, const char* domain, const char* account,
                      messageBatch* batch, ZTError& error);

    VLocal* module;
    int number;
};
