// One LOCAL deliverer thread: takes account hosts from the module's queue and stores each
// batch through the installed VLocalStore, reporting every recipient. Built on its thread's
// stack and listed by the module while it runs; the host it works on stays active (no other
// deliverer gets it) until released, and is cleared under "quick monitor" before that.
// An account another cluster member holds gets its batches through that backend (TARGET and
// STORE over the LOCAL module's pool). Results: DeliveredToMailboxText, "Delivered to all
// users" (and "... in all domains"), MailReceivingDisabledError, DistributionProhibitedError,
// BackendServerError, the backend's own reply texts.
#pragma once

// system
#include <atomic>
#include <cstdint>
#include <string>

// foundation
#include "foundation/ZTError.h"

class VHost;
class VLocal;
class VLocalStore;
class VProxyDelivery;
class VProxyDispatcher;
class ZBMutableData;
struct messageBatch;

class VLocalDeliverer {
public:
    VLocalDeliverer(VLocal* module, int number) : module(module), number(number) {}
    int getNumber() const { return number; }
    void worker();

    // What the "LOCALStore" page shows: the host (read under "quick monitor"), a constant
    // status text and the time the deliverer took up its host or became idle.
    VHost* currentHost() const { return host.load(std::memory_order_acquire); }
    const char* getStatus() const { return status.load(std::memory_order_relaxed); }
    uint32_t getStatusTime() const { return statusTime.load(std::memory_order_relaxed); }

private:
    void deliverMessages(VHost* host);
    // A host of "*" names: every account that accepts mail to all gets a copy.
    void deliverMessagesToAll(VHost* host);
    // Batches from the host's head that go to INBOX alone, up to max (under the queue lock).
    size_t takeGroup(VHost* host, messageBatch** group, size_t max);
    // Stores a group in one mailbox pass through storeBatch, then reports each batch; false
    // (error says why) when some could not be stored now: those stay for the host's delay.
    bool deliverGroup(VLocalStore* store, const char* domain, const char* account,
                      messageBatch** group, size_t count, ZTError& error);
    // False when the account cannot take mail now (error says why); the batch then stays.
    bool deliverBatch(VLocalStore* store, const char* domain, const char* account,
                      messageBatch* batch, ZTError& error);
    // A permanent store failure: the batch fails now, with the account's rule text when a
    // rule refused it, else with the error.
    void failBatch(messageBatch* batch, const std::string& failText, ZTError error);

    // Every due batch of the current host through the backend at address (host order), or the
    // host's delay, or its failure, as the backend's replies say.
    void sendToBackend(unsigned int address, const char* domainName, const char* accountName);
    // One STORE with its text on a connection where TARGET succeeded, not waiting for the
    // reply; then the reply of a sent STORE, turned into the batch's outcome. Null when the
    // exchange worked, whatever the reply; else the error that broke it (the connection is
    // not reusable).
    [[nodiscard]] ZTError sendStore(VProxyDelivery* proxy, messageBatch* batch, ZBMutableData& buffer);
    [[nodiscard]] ZTError readStoreReply(VProxyDelivery* proxy, messageBatch* batch);
    // One more connection to the backend with the account named on it (TARGET answered 2xx),
    // or null.
    VProxyDelivery* openLane(VProxyDispatcher* pool, unsigned int address, const char* accountName,
                             const char* domain, ZBMutableData& buffer);
    // The host's due batches from its head (not later than start), up to max (under the queue
    // lock).
    size_t takeDue(VHost* host, uint32_t start, messageBatch** window, size_t max);

    void setStatus(const char* text) { status.store(text, std::memory_order_relaxed); }
    void stampStatus(const char* text);

    VLocal* module;
    int number;
    std::atomic<VHost*> host{nullptr};
    std::atomic<const char*> status{"waiting for a thread"};
    std::atomic<uint32_t> statusTime{0};
};

// The header lines naming the batch's envelope recipients ("X-Real-To" by default).
void AddXRealToForBatch(std::string& header, const messageBatch* batch);
