// One "ListProcessor" thread of the LIST module: it takes one host at a time from the module's
// host queue and handles every batch of it (a list's postings, reports and subscription
// requests; the listserver and group hosts, which wait in the queue, delayed, until they are
// served), and runs one pass of the lists' digest and clean-up scan when it waited two minutes
// for nothing. Its record is retained by the module's registry while the thread runs; the
// fields are written by the thread alone, read by monitors. Errors: NoFromAddressError.
#pragma once

// system
#include <atomic>

// foundation
#include "foundation/ZTError.h"
#include "foundation/ZTObject.h"

class VAddress;
class VHost;
class VLIST;
class VMailList;
struct messageBatch;

class VListProcessor : public ZTObject {
public:
    static const ZTConstantString ID;                 // "VListProcessor"
    static const ZTConstantString NoFromAddressError;  // "'From' address is not specified"
    static const ZTConstantString UnknownOperationText;  // "unknown mailing list operation"
    static const ZTConstantString NotServedYetText;   // why listserver and group mail waits

    // Seconds a processor waits for a host before it runs the scan instead.
    static constexpr unsigned int idleScanWait = 120;
    // Seconds listserver and group batches wait before they are looked at again.
    static constexpr unsigned int notServedDelay = 3600;
    // Seconds a posting waits after a failed store for approval or distribution.
    static constexpr unsigned int retryDelay = 300;

    VListProcessor(VLIST* module, int number);
    const ZTString* classID() const override;

    // The thread loop; returns when the thread must end.
    void process();
    // Handles every batch of one host taken from the queue (null: one pass of the scan).
    void serveHost(VHost* host);
    // The operation word constant of a list address's part, or null.
    static const char* addressToOperation(const char* part);

    int getNumber() const { return number; }
    const char* getStatus() const { return status.load(std::memory_order_relaxed); }

private:
    void processMessagesToList(VHost* host, VMailList* list);
    // Listserver and group hosts: their batches wait, delayed, until those hosts are served.
    void delayHost(VHost* host);
    messageBatch* firstBatchOf(VHost* host);
    // The operation of a recipient of the host (its routed address part), or null.
    const char* operationOf(VAddress* address, VHost* host);

    VLIST* module;
    int number;
    std::atomic<const char*> status;
};
