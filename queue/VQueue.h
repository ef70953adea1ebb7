// Per-host queues of the delivering modules: a VHostsQueue holds destination hosts (VHost),
// each with its message batches (messageBatch: the run of one message's recipients for that
// host, with the report text of its last failure). Processors take a host whose time has come,
// deliver, report each recipient (to VMessage::addressDone) or postpone, and give it back.
// One ZBLock per queue (named after the module) guards hosts, batches and recipient links, taken
// after "host queues" (the live queues) and before "Dequeuer". Error: ManualRejectError.
#pragma once

// system
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTObject.h"
#include "foundation/ZTTime.h"

// this folder
#include "queue/VDeliveryOutcome.h"

class ZTString;
class VAddress;
class VHostsQueue;
class VMessage;
class VModule;

constexpr uint32_t QueueForever = 0xFFFFFFFFu;
// In delay and maxAge arguments: for ever.
constexpr uint32_t QueueForeverSeconds = 0x7FFFFFFF;

class VHost;

// What the monitor pages show of a host and its batches, copied under the queue's lock.
struct VBatchShown {
    unsigned int message = 0;
    std::string returnPath;
    uint32_t arrival = 0;
    int recipients = 0;
    // The message file less its envelope.
    unsigned int size = 0;
    uint32_t retryTime = 0;
    bool inProgress = false;
    std::string lastError;
};

struct VHostShown {
    std::string name;
    bool active = false;
    uint32_t delay = 0;
    uint32_t effectiveDelay = 0;
    std::string lastError;
    int batchCount = 0;
    // The first batch (message 0: none), and with showHost every batch in order.
    VBatchShown first;
    std::vector<VBatchShown> batches;
};

// One waiting recipient of a message as the Message monitor shows it: the module and host of
// the batch that holds it (empty: none), "Processing", "Ready", "Delayed" or "Suspended" (null
// without a batch), and when its wait ends (0: it does not wait).
struct VRecipientShown {
    std::string address;
    std::string module;
    std::string host;
    const char* state = nullptr;
    uint32_t until = 0;
};

struct messageBatch {
    // error (may be null): the batch's lastError.
    messageBatch(VMessage* message, VAddress* first, VAddress* last, VReportText error);
    ~messageBatch();
    // A batch of the recipients for a module's queue; null, in the module's log, when there is
    // no memory for it (the recipients stay in the queue file for the next start).
    static messageBatch* create(const VModule& module, VMessage* message, VAddress* first,
                                VAddress* last);

    void doneAddress(VAddress* address, VDeliveryOutcome outcome, VReportText report);
    // Reports every recipient left with the same outcome and text, and deletes the batch.
    void done(VDeliveryOutcome outcome, VReportText report);
    // Postpones to an absolute time; error (when not null) replaces lastError.
    void setDelay(uint32_t time, const VReportText& error);
    // Postpones by delay or fails as too old (Expired).
    void setDelayAndRejectOld(VReportText error, uint32_t delay, uint32_t maxAge,
                              uint32_t changeAfter, uint32_t altDelay);
    int calcAddresses() const;
    bool isEmpty() const { return first == nullptr; }
    const ZTString* getLastError() const { return lastError.get(); }

    VReportText lastError;
    messageBatch* previous = nullptr;
    messageBatch* next = nullptr;
    uint32_t retryTime = 0;
    // Set and cleared by the channel that sends it; the monitors read it under the queue lock.
    std::atomic<bool> inProgress{false};
    VAddress* first = nullptr;
    VAddress* last = nullptr;
    VMessage* message;
    VHost* host = nullptr;

private:
    // setDelay; with fromNow time is seconds (QueueForeverSeconds for ever), made a time from
    // the queue's clock under its lock.
    void postpone(uint32_t time, bool fromNow, const VReportText& error);
};

class VHost : public ZTObject {
public:
    VHost(const char* name, VHostsQueue* queue);
    ~VHost() override;
    const ZTString* classID() const override;
    static const ZTConstantString ID;

    // Lock held, current the time the queue's followClockStep gave. True when the batch went
    // to the head.
    bool enqueueBatch(messageBatch* batch, uint32_t current);
    // error becomes lastError.
    void setDelayAndRejectOld(VReportText error, uint32_t delay, uint32_t maxAge,
                              uint32_t changeAfter, uint32_t altDelay);
    // Finishes every batch; report is kept as lastError for failures.
    void doneBatches(VDeliveryOutcome outcome, VReportText report);
    void clearErrorReport();
    // The number of batches; with totalSize, their messages' sizes too (an emptied batch,
    // whose message may be gone, adds none).
    int queueSize(unsigned int* totalSize) const;
    uint32_t getEffectiveDelay() const;
    const ZTString* getLastError() const { return lastError.get(); }
    VHost* nextInQueue() const;
    VModule* getModule() const;
    const char* moduleName() const;
    const char* getName() const { return name.c_str(); }
    // Lock held by the caller.
    messageBatch* firstBatch() const { return first; }
    // The first batch, read under the queue lock.
    messageBatch* lockedFirstBatch() const;
    VHostsQueue* getQueue() const { return queue; }

private:
    friend class VHostsQueue;
    friend struct messageBatch;
    void unlinkBatch(messageBatch* batch);

    VHost* previous = nullptr;  // active list
    VHost* next = nullptr;
    VHostsQueue* queue;
    VReportText lastError;
    uint32_t delay = 0;
    std::string name;
    messageBatch* first = nullptr;
    messageBatch* last = nullptr;
    bool waiting = false;
    bool active = false;
    std::multimap<uint32_t, VHost*>::iterator waitingPosition;
};

// One deliverer's pass over the batches of a host it holds: those due when the pass began, in
// order, each read under the queue lock; one postponed during the pass is not taken again in
// it. The start moves with the retry times by every clock step the queue follows meanwhile.
class VHostPass {
public:
    explicit VHostPass(VHost* host);
    // The first batch while it is due by the start, else null.
    messageBatch* next();

private:
    VHost* host;
    uint32_t start;
    long long shift;
};

class VHostsQueue : public ZTObject {
public:
    explicit VHostsQueue(VModule* module);
    ~VHostsQueue() override;
    const ZTString* classID() const override;
    static const ZTConstantString ID;
    static const ZTConstantString ManualRejectError;  // "cancelled by the server operator"

    void enqueueMessageToHost(const char* hostName, messageBatch* batch);
    // The same, the batch due seconds from now by the clock as the queue follows it: a step of
    // the wall clock since the caller counted its wait neither stretches nor shortens it.
    // QueueForeverSeconds puts it on hold.
    void enqueueMessageToHostIn(const char* hostName, messageBatch* batch, uint32_t seconds);
    // Why getWaitingHost gave no host: its deadline came, or the limit of waiting processors
    // (0 once stopped) refused the wait.
    enum class NoHost { TimedOut, Refused };
    VHost* getWaitingHost(uint32_t deadline, NoHost* why = nullptr);
    // The same with the deadline seconds from now (QueueForeverSeconds: none), on the
    // monotonic clock: a wall-clock one the caller made could be a step apart from the clock
    // the queue follows.
    VHost* getWaitingHostWithin(uint32_t seconds, NoHost* why = nullptr);
    VHost* getWaitingHostIgnoringDelay(const char* hostName);
    void releaseActiveHost(VHost* host);
    int resetHostDelay(const char* hostName);
    int rejectWaitingHost(const char* hostName, VReportText error);
    // As rejectWaitingHost, but only while every batch belongs to a message numbered at most
    // newestSeen (the page the operator acted on showed no later one); otherwise nothing is
    // failed, 0 is returned and newer is set.
    int rejectWaitingHostSeen(const char* hostName, VReportText error, uint32_t newestSeen, bool& newer);
    // Every waiting host whose name match accepts, failed as rejectWaitingHost fails one;
    // the number of batches failed.
    int rejectWaitingHosts(bool (*match)(const char* hostName, const void* context), const void* context,
                           const VReportText& error);
    // Ignored once stopped: the stop's limit of 0 stays.
    void setMaxProcessors(int count);
    void stop();
    void close();
    void lock() { queueLock.lock(); }
    void unlock() { queueLock.unlock(); }
    // For a ZBLockHolder around walks of the hosts' batches.
    ZBLock& getLock() { return queueLock; }
    VHost* lockAndScanWaitingHosts();
    VHost* lockAndScanActiveHosts();
    int getNumberOfWaitingHosts();
    int getNumberOfActiveHosts();
    // Lock held: the processors waiting in getWaitingHost, and whether the first waiting host
    // is due now (a processor that came would take it at once).
    int idleProcessors() const { return waitingProcessors; }
    bool hostDue();
    // Lock held: now by the clock the retry times are on (the exact one, any step followed).
    uint32_t clockNow() { return followClockStep(); }
    bool hostWaiting() const { return !waitingHosts.empty(); }
    VModule* getModule() const { return module; }

    // The monitor pages' copies (VQueueShown.cpp): every waiting host in queue order with its
    // first batch; one host (active ones first) with all its batches, false when none has the
    // name.
    void showWaitingHosts(std::vector<VHostShown>& hosts);
    bool showHost(const char* hostName, VHostShown& host);
    // The message's waiting recipients in its order, each with the batch that holds it: every
    // live queue's batches of the message are read under that queue's lock in turn, then the
    // recipient list under "Dequeuer" (a walk of every batch: for pages, not for delivery).
    static void showRecipients(VMessage* message, std::vector<VRecipientShown>& recipients);
    // The operator's removal of a message: every recipient waiting on a host that no processor
    // holds fails with the report text, each with its delivery report; busy counts the others
    // (being delivered or handed to their module now), which are left as they are. The number
    // failed.
    static int rejectMessage(VMessage* message, const VReportText& report, int& busy);

    void log(int level, const VHost* host, const char* format, const auto&... values) const
    {
        if (shouldLog(level)) logArgs(level, host, format, ZTLogArgPack(values...));
    }

private:
    friend class VHost;
    friend class VHostPass;
    friend struct messageBatch;
    bool shouldLog(int level) const;
    void logArgs(int level, const VHost* host, const char* format, ZTLogArgs args) const;
    // Lock held by holder; recomputes firstDelay and releases the lock with the wake-up
    // condition.
    void setFirstDelay(ZBLockHolder& holder, bool get);
    // Lock held: after a step of the wall clock every retry time moves with it, so that a
    // delay still ends after its length: not hours late after a step back, nor at once with
    // the others after a step ahead. Returns the exact time read once no further step shows,
    // for the caller to judge and make times by; stepped (when given) tells whether it moved
    // them.
    uint32_t followClockStep(bool* stepped = nullptr);
    // Lock held: when the first waiting host is due, on the monotonic clock (UINT64_MAX: none
    // waits, or it is on hold).
    uint64_t firstHostDue();
    // getWaitingHost with the deadline on the monotonic clock (UINT64_MAX: none).
    VHost* takeWaitingHost(uint64_t deadline, NoHost* why);
    // Files batch under hostName; with dueIn its retry time is set, after the step is followed.
    void enqueue(const char* hostName, messageBatch* batch, std::optional<uint32_t> dueIn);
    void insertWaiting(VHost* host);
    void removeWaiting(VHost* host);
    VHost* findHost(const char* name) const;
    // Lock held: the message's batches on waiting hosts taken out of their hosts (hosts left
    // empty go to emptied).
    void takeMessageBatches(VMessage* message, std::vector<messageBatch*>& taken,
                            std::vector<VHost*>& emptied);
    // Lock held: every host, waiting ones first.
    template <typename F>
    void forEachHost(F&& visit) const;
    static void registerQueue(VHostsQueue* queue);
    static void unregisterQueue(VHostsQueue* queue);

    uint32_t firstDelay = 0;
    ZTClockStepWatch clockWatch;
    // The seconds every step followed moved the retry times by, summed.
    long long stepsFollowed = 0;
    ZBLock queueLock;
    std::multimap<uint32_t, VHost*> waitingHosts;
    std::unordered_map<std::string, VHost*> hostsByName;
    VHost* firstActive = nullptr;
    VHost* lastActive = nullptr;
    VModule* module;
    int waitingProcessors = 0;
    int maxProcessors = 0x7FFFFFFF;
    bool stopped = false;
    bool closed = false;
};
