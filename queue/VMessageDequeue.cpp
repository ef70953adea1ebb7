// Outcomes of recipients: filing them per message, the report queues, the "Dequeuer" threads
// and their settings.

// system
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZBLinkFields.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VModule.h"
#include "kernel/VSettings.h"

// this folder
#include "queue/VMessage.h"
#include "queue/VMessageDequeue.h"
#include "queue/VMessagePrivate.h"
#include "queue/VQueue.h"

// Collects recipients' outcomes per message and has a pool of threads work through them.
// addressDone turns an outcome into a report, adds it to the message's collection and queues that
// as delayed, or as immediate once no recipient is left waiting. The threads in processor take
// collections off the queues, hand them to processMessageDone without the lock, and retry those
// that could not be finished. The condition of dequeuerLock steers them: 1 means look for work, 0
// means idle, 2 means the last thread has left. initDequeuer has to run before outcomes are
// reported, and retireDequeuer drains the queues and waits for the threads.
constinit const ZTConstantString VMessageDequeuer::ID{"VMessageDequeuer"};
std::atomic<int> VMessageDequeuer::logLevel{2};

constinit const ZTConstantString keyDequeuerLogLevel{"DequeuerLogLevel"};
constinit const ZTConstantString keyDequeuerProcessors{"DequeuerProcessors"};
constinit const ZTConstantString keyDequeuerWaitTime{"DequeuerWaitTime"};
constinit const ZTConstantString keyDequeuerReject{"DequeuerReject"};

namespace {

// DequeuerReturnsWholeMessage compares the addresses of these entries, not their text, so
// rejectMode has to hold a pointer from this table and the order of the entries matters.
const char* const rejectModes[] = {"headers by default", "body by default", "always headers",
                                   "always body", nullptr};
// A collection that could not be made (no file, no report file) waits at least this long.
constexpr uint32_t retryPause = 5;

// The links live inside the batch itself, so a batch can be in one queue at a time and must be
// removed there before it is appended elsewhere. The queue does no locking; its users hold
// dequeuerLock.
struct ReportQueue {
    doneBatch* first = nullptr;
    doneBatch* last = nullptr;
    bool empty() const { return first == nullptr; }
    void append(doneBatch* batch) { ZBLinkAppend<&doneBatch::previous, &doneBatch::next>(first, last, batch); }
    void remove(doneBatch* batch) { ZBLinkUnlink<&doneBatch::previous, &doneBatch::next>(first, last, batch); }
};

ZTLock* dequeuerLock = nullptr;
// Read by reporting threads without the lock.
std::atomic<bool> stopped{false};
bool started = false;
ReportQueue immediate;
ReportQueue delayed;
std::vector<VMessageDequeuer*> processors;
int nextNumber = 1;
int wantedProcessors = 1;
int waitTime = 15;
// Read by the dequeuer threads while the settings code may replace it.
std::atomic<const char*> rejectMode{rejectModes[0]};

uint32_t now() { return ZTGMTNonExactTime(); }

// Only the head is examined; collections behind it wait for their turn. The sum is made in 64 bits
// so that it cannot wrap. With time 1000 and waitTime 15 the head is due once now() reaches 1015.
bool delayedDue()
{
    return !delayed.empty() && uint64_t(delayed.first->time) + uint64_t(waitTime) <= now();
}

// Threads asleep until the first delayed collection is due.
int timedWaiters = 0;

// Lock held by holder; releases it with the condition that tells idle threads whether to look.
// A delayed collection that no thread sleeps for keeps the condition up until one does: a
// thread asleep without a deadline may see the lock only after later reports lowered it again.
void releaseLockWithQueueState(ZBLockHolder& holder)
{
    // Surplus threads count as work too, because a sleeping thread has to wake up to find out that
    // it should leave.
    bool work = !immediate.empty() || delayedDue() || int(processors.size()) > wantedProcessors ||
                (!delayed.empty() && timedWaiters == 0);
    holder.unlockWithCondition(work ? 1 : 0);
}

void freeReport(doneReport* report)
{
    ZTFreeMem(&report->host);
    delete report;
}

void freeCollection(doneBatch* collection)
{
    while (doneReport* report = collection->first) {
        // The head moves on before the report is freed, since its next link goes with it.
        collection->first = report->next;
        freeReport(report);
    }
    delete collection;
}

}  // namespace

VMessageDequeuer::VMessageDequeuer() : ZTObject(plainObject) {}
const ZTString* VMessageDequeuer::classID() const { return &ID; }

void VMessageDequeuer::logArgs(int level, const char* format, ZTLogArgs args)
{
    if (VLog* log = SystemLog.load(std::memory_order_acquire)) log->log("DEQUEUER", nullptr, level, format, args);
}

const char* VMessage::getActionName(VDeliveryOutcome outcome)
{
    switch (outcome) {
    case VDeliveryOutcome::Delayed: return "delayed";
    case VDeliveryOutcome::Delivered: return "delivered";
    case VDeliveryOutcome::Relayed: return "relayed";
    case VDeliveryOutcome::Failed:
    case VDeliveryOutcome::Expired: return "failed";
    }
    return "unknown";
}

// Takes over the message's reference to the address. Example with two recipients: the first
// outcome creates a collection in the delayed queue; the second empties the waiting list, so the
// same collection moves to the immediate queue and carries both reports.
void VMessage::addressDone(VMessage* message, VAddress* address, VDeliveryOutcome outcome,
                           VReportText text)
{
    VHost* host = address->batch != nullptr ? address->batch->host : nullptr;
    VModule* module = host != nullptr ? host->getModule() : nullptr;
    const char* hostName = host != nullptr ? host->getName() : "";
    if (outcome == VDeliveryOutcome::Delayed) message->setKeepFile();
    unsigned int id = message->getID().numericValue();
    VMessageDequeuer::log(IsFailure(outcome) ? 1 : 2, "%f %s(%s)%s %s", id,
                          module != nullptr ? module->getName() : "SYSTEM", hostName,
                          address->getAddress(), getActionName(outcome));
    if (dequeuerLock == nullptr || stopped) {
        VMessageDequeuer::log(0, "%f dequeueing an address with stopped dequeuerer", id);
        return;
    }
    doneReport* report = new doneReport();
    // The outcome goes into the envelope line at once, in the reporting thread: a server that
    // dies before the dequeuer gets to the message then does not deliver the recipient again.
    if (outcome != VDeliveryOutcome::Delayed && message->openFile() == nullptr) {
        // A null result means success, so written tells whether the envelope line was updated. The
        // file work is done before dequeuerLock is taken and does not hold up other reporters.
        report->written = address->updateOnDisk(outcome, now()) == nullptr;
        message->closeFile();
    }
    // The message's reference to its recipient goes with the report.
    report->address = ZBRef<VAddress>::adopt(address);
    report->outcome = outcome;
    report->text = std::move(text);
    report->module = module;
    size_t length = std::strlen(hostName);
    // The report gets its own copy of the name, because the address is cut off from its batch
    // below. The extra byte is for the closing zero, so an empty name takes one byte.
    report->host = static_cast<char*>(ZTAlloc(length + 1));
    std::memcpy(report->host, hostName, length + 1);

    ZBLockHolder holder(*dequeuerLock);
    if (IsFailure(outcome)) nFailedRecipients++;
    else if (outcome == VDeliveryOutcome::Delivered) nDeliveredRecipients++;
    else if (outcome == VDeliveryOutcome::Relayed) nRelayedRecipients++;
    address->batch = nullptr;
    // Unlinking and the test for an empty list share one hold of the lock. When two threads report
    // the last two recipients, just one of them sees the message become done.
    ZBLinkUnlink<&VAddress::previousInMessage, &VAddress::nextInMessage>(message->firstActive, message->lastActive,
                                                                         address);
    bool messageDone = message->firstActive == nullptr;

    doneBatch* collection = message->doneReports;
    bool link = false;
    if (collection == nullptr) {
        collection = new doneBatch();
        collection->message = message;
        // A non-zero time starts the wait and also tells the branch below that the collection sits
        // in the delayed queue; 0 marks one that goes straight to the immediate queue.
        collection->time = messageDone ? 0 : now();
        nDequeuerBatches++;
        link = true;
    } else if (messageDone && collection->time != 0) {
        delayed.remove(collection);
        message->doneReports = nullptr;
        VMessageDequeuer::log(4, "%f moved out of delayed queue", id);
        link = true;
    }
    // Joining a queued collection does not extend its wait. With waitTime 15, reports at 100 and
    // 110 both become due at 115.
    ZBLinkAppend<&doneReport::previous, &doneReport::next>(collection->first, collection->last, report);
    if (link) {
        message->doneReports = collection;
        ReportQueue& queue = messageDone ? immediate : delayed;
        bool wasEmpty = queue.empty();
        queue.append(collection);
        VMessageDequeuer::log(4, "%f placed into %s '%s' queue", id, wasEmpty ? "empty" : "filled",
                              messageDone ? "immediate" : "delayed");
    } else {
        VMessageDequeuer::log(4, "%f is already in queue", id);
    }
    releaseLockWithQueueState(holder);
}

// Drops a recipient without an outcome: no report is made and the message file is kept.
void VMessage::addressReleasedOnShutdown(VMessage* message, VAddress* address)
{
    message->setKeepFile();
    bool remove = false;
    {
        std::optional<ZBLockHolder> holder;
        // The lock does not exist before initDequeuer or after retireDequeuer, so it is taken only
        // if present.
        if (dequeuerLock != nullptr) holder.emplace(*dequeuerLock);
        ZBLinkUnlink<&VAddress::previousInMessage, &VAddress::nextInMessage>(message->firstActive,
                                                                             message->lastActive, address);
        // With a collection still queued, the thread that processes it removes the message;
        // removing it here as well would pull it from under that thread.
        remove = message->firstActive == nullptr && message->doneReports == nullptr;
    }
    address->release();
    if (remove) removeMessageFromQueue(message);
}

void VMessage::lockAllAddresses() { dequeuerLock->lock(); }
void VMessage::unlockAllAddresses() { dequeuerLock->unlock(); }

// Counts recipients still waiting and reports not yet picked up; a collection that a thread is
// working on shows in neither number. With size 0 firstAddress is not touched.
void VMessage::calcAddresses(int* waiting, int* reported, char* firstAddress, unsigned int size)
{
    ZBLockHolder holder(*dequeuerLock);
    *waiting = *reported = 0;
    for (VAddress* address = firstActive; address != nullptr; address = address->nextInMessage) (*waiting)++;
    if (doneReports != nullptr)
        for (doneReport* report = doneReports->first; report != nullptr; report = report->next) (*reported)++;
    if (size > 0) {
        firstAddress[0] = 0;
        if (firstActive != nullptr) {
            std::strncpy(firstAddress, firstActive->getAddress(), size - 1);
            // strncpy writes no closing zero when the address fills the space. With size 8 at most
            // 7 characters are kept.
            firstAddress[size - 1] = 0;
        }
    }
}

// Threads.

void VMessageDequeuer::setThreads()
{
    if (dequeuerLock == nullptr) return;
    ZBLockHolder holder(*dequeuerLock);
    // Zero or negative when enough threads run, and then the loop starts none. Wanted 3 with 1
    // running starts two; wanted 1 with 3 running gives -2, and the wake-up at the end lets two
    // leave by themselves.
    int missing = wantedProcessors - int(processors.size());
    holder.unlock();
    for (int i = 0; i < missing; i++) {
        // The first reference belongs to the new thread, which gives it up in startProcessor. If
        // the thread cannot be started, it is released here instead.
        VMessageDequeuer* processor = new VMessageDequeuer();
        holder.relock();
        processor->number = nextNumber++;
        processors.push_back(processor);
        holder.unlock();
        if (ZTThread::detachThread(startProcessor, processor, 0) != nullptr) {
            holder.relock();
            processors.pop_back();
            processor->release();
            log(0, "failed to start a dequeuer");
            holder.unlock();
            break;
        }
    }
    holder.relock();
    holder.unlockWithCondition(1);
}

void VMessageDequeuer::startProcessor(ZTObject* object)
{
    VMessageDequeuer* self = static_cast<VMessageDequeuer*>(object);
    self->processor();
    self->release();
}

void VMessageDequeuer::processor()
{
    ZBLockHolder holder(*dequeuerLock);
    log(5, "processor #%d started. n=%d", number, int(processors.size()));
    holder.unlock();
    if (ZTThread* thread = ZTThread::currentThread()) thread->setNameAndID("Dequeuer", number);
    holder.relock();
    // Each round begins with the lock held, so every path that continues must have taken it again.
    for (;;) {
        if (int(processors.size()) > wantedProcessors) break;
        doneBatch* collection = nullptr;
        if (!immediate.empty()) {
            collection = immediate.first;
            immediate.remove(collection);
        } else if (delayed.empty()) {
            // The condition is lowered before waiting, or the wait would be met at once by the old
            // 1 and the loop would spin. A report that arrives between unlock and relock raises it
            // again and is not missed.
            holder.unlockWithCondition(0);
            holder.relock();
            (void)holder.waitForCondition(1);
            continue;
        } else if (!delayedDue()) {
            // Seconds from this reading of the cached clock, counted by the wait itself: an
            // absolute deadline is met by the exact clock, which runs up to a timer tick (more
            // under load) ahead of the cached one, and the loop would turn until it caught up.
            uint64_t due = uint64_t(delayed.first->time) + uint64_t(waitTime);
            uint64_t reading = now();
            // With the head's time 1000, waitTime 15 and a reading of 1010, the sleep is 5
            // seconds. The clock may have moved since delayedDue, hence the guard against a
            // negative difference.
            unsigned int seconds = due > reading ? unsigned(due - reading) : 0;
            timedWaiters++;
            holder.unlockWithCondition(0);
            holder.relock();
            (void)holder.waitForConditionFor(1, seconds);
            timedWaiters--;
            continue;
        } else {
            collection = delayed.first;
            delayed.remove(collection);
        }
        VMessage* message = collection->message;
        bool messageDone = message->firstActive == nullptr;
        // From here the collection belongs to this thread alone. A report that arrives during
        // processing finds no collection and starts a new one, so the lock can be released.
        message->doneReports = nullptr;
        releaseLockWithQueueState(holder);
        bool finished;
        {
            ZBAutoreleasePool pool;
            finished = processMessageDone(collection, messageDone);
        }
        if (finished) {
            // Uses the state read before processing. If the last recipient finished meanwhile, its
            // report opened a new collection, and the round that handles that one removes the
            // message.
            if (messageDone) VMessage::removeMessageFromQueue(message);
            freeCollection(collection);
            holder.relock();
            VMessage::nDequeuerBatches--;
            continue;
        }
        // Tried again later, joined with the reports that came meanwhile.
        holder.relock();
        if (stopped) {
            message->setKeepFile();
            // Read afresh, since recipients may have finished during processing. After the stop
            // there is no retry; the message file is kept instead.
            bool done = message->firstActive == nullptr && message->doneReports == nullptr;
            VMessage::nDequeuerBatches--;
            holder.unlock();
            freeCollection(collection);
            if (done) VMessage::removeMessageFromQueue(message);
            holder.relock();
            continue;
        }
        if (doneBatch* current = message->doneReports) {
            // The older reports go in front: A, B from the failed try and C that came since become
            // A, B, C. The newer collection keeps its place in the queue and its time.
            if (current->first != nullptr) current->first->previous = collection->last;
            collection->last->next = current->first;
            current->first = collection->first;
            if (current->last == nullptr) current->last = collection->last;
            collection->first = collection->last = nullptr;
            delete collection;
            VMessage::nDequeuerBatches--;
        } else {
            // Makes up the difference to retryPause. With waitTime 2 the pause is 3, so the retry
            // is due 5 seconds from now; with waitTime 15 it is 0 and the normal wait is enough.
            uint32_t pause = uint32_t(waitTime) >= retryPause ? 0 : retryPause - uint32_t(waitTime);
            collection->time = now() + pause;
            message->doneReports = collection;
            delayed.append(collection);
        }
    }
    if (!delayed.empty() && processors.size() == 1) ZTLog("+++ dequeuer closing: dealyedReports not empty");
    for (size_t i = 0; i < processors.size(); i++)
        if (processors[i] == this) processors.erase(processors.begin() + long(i));
    log(5, "processor #%d finished. n=%d", number, int(processors.size()));
    // The last thread sets 2, which retireDequeuer waits for. Any other passes on 1, so that the
    // next surplus thread wakes and leaves as well.
    holder.unlockWithCondition(processors.empty() ? 2 : 1);
}

void VMessage::initDequeuer()
{
    VMessageDequeuer::logLevel = LogEverything ? 5 : 2;
    dequeuerLock = new ZTLock("Dequeuer");
    stopped = false;
    started = true;
    wantedProcessors = 1;
    VMessageDequeuer::setThreads();
}

void VMessage::retireDequeuer()
{
    if (!started) return;
    ZBLockHolder holder(*dequeuerLock);
    // Set under the lock and before draining, so addressDone turns new outcomes away and failed
    // collections are no longer put back for a retry.
    stopped = true;
    while (doneBatch* collection = delayed.first) {
        delayed.remove(collection);
        immediate.append(collection);
    }
    if (!processors.empty() && !immediate.empty()) {
        VMessageDequeuer::log(2, "waiting for %d dequeuer(s) to finish processing", int(processors.size()));
        // An empty queue does not mean that processing is over, as a thread may still hold the
        // collection it took last. The wait for condition 2 below covers that one.
        while (!immediate.empty() && !processors.empty()) {
            holder.unlockWithCondition(1);
            ZTThread::delayInMilliseconds(100);
            holder.relock();
        }
    }
    if (!processors.empty()) {
        // Zero makes every thread surplus, so each leaves at the top of its loop. The settings
        // accept no count below 1.
        wantedProcessors = 0;
        holder.unlockWithCondition(1);
        holder.relock();
        (void)holder.waitForCondition(2);
    }
    if (!delayed.empty()) ZTLog("+++ delayedReports queue is not empty on quit");
    if (!immediate.empty()) ZTLog("+++ immediateReports queue is not empty on quit");
    holder.unlockWithCondition(0);
    dequeuerLock->release();
    dequeuerLock = nullptr;
    started = false;
}

void VMessage::getDequeuerSettings(VSettings* settings)
{
    settings->addInt(VMessageDequeuer::logLevel.load(), &keyDequeuerLogLevel);
    settings->addInt(wantedProcessors, &keyDequeuerProcessors);
    settings->addTimeDelta(waitTime, &keyDequeuerWaitTime);
    settings->addString(rejectMode.load(), &keyDequeuerReject);
}

bool VMessage::setDequeuerSettings(const VSettings* settings)
{
    bool ok = true;
    // The results are joined with &=, which does not short-circuit, so a bad value does not keep
    // the remaining settings from being read.
    ok &= settings->getLogLevel(VMessageDequeuer::logLevel, &keyDequeuerLogLevel);
    int wait = waitTime;
    const char* reject = rejectMode.load();
    int count = wantedProcessors;
    ok &= settings->getTimeDelta(&wait, 0, 43200, &keyDequeuerWaitTime);
    ok &= settings->getEnum(&reject, rejectModes, &keyDequeuerReject);
    ok &= settings->getInt(&count, 1, 50, &keyDequeuerProcessors);
    {
        std::optional<ZBLockHolder> holder;
        if (dequeuerLock != nullptr) holder.emplace(*dequeuerLock);
        waitTime = wait;
        rejectMode = reject;
        wantedProcessors = count;
    }
    // Called after the block above has given up the lock, because setThreads takes it itself.
    VMessageDequeuer::setThreads();
    return ok;
}

// Which part of the failed message a failure report carries.
bool DequeuerReturnsWholeMessage(const ZTString* onFault)
{
    // Loaded once, so that a change of settings in between cannot mix two modes. The "always"
    // modes override onFault; the others apply only when it names neither choice. With "headers by
    // default", onFaultReturnBody gives true; with "always headers" it gives false.
    const char* mode = rejectMode.load();
    if (mode == rejectModes[2]) return false;
    if (mode == rejectModes[3]) return true;
    if (onFault == &VMessage::onFaultReturnBody) return true;
    if (onFault == &VMessage::onFaultReturnHeaders) return false;
    return mode == rejectModes[1];
}
