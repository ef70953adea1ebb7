// Per-host queues: hosts ordered by their effective delay, batches ordered by retry time,
// processors woken when the first host is due.

// system
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

// foundation
#include "foundation/ZBLinkFields.h"
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VModule.h"

// this folder
#include "queue/VMessage.h"
#include "queue/VQueue.h"

constinit const ZTConstantString VHostsQueue::ID{"VHostsQueue"};
constinit const ZTConstantString VHost::ID{"VHost"};
constinit const ZTConstantString VHostsQueue::ManualRejectError{"cancelled by the server operator"};

namespace {

// current + seconds in 64 bits, kept below "forever" (QueueForeverSeconds: for ever). current
// is the time the queue's step watch read once it had followed every step, so that no step
// falls between the two.
uint32_t later(uint32_t current, uint32_t seconds)
{
    if (seconds == QueueForeverSeconds) return QueueForever;
    uint64_t when = uint64_t(current) + seconds;
    return when >= QueueForever ? QueueForever - 1 : uint32_t(when);
}

}  // namespace

// Batches.

messageBatch::messageBatch(VMessage* message, VAddress* first, VAddress* last, VReportText error)
    : lastError(std::move(error)), first(first), last(last), message(message)
{
    if (first == nullptr || last == nullptr || first->previousInBatch != nullptr ||
        last->nextInBatch != nullptr)
        ZTLog("new messageBatch: head=%a,tail=%a", first, last);
    VAddress* address = first;
    for (; address != nullptr; address = address->nextInBatch) {
        address->batch = this;
        if (address == last) break;
    }
    if (address != last) ZTLog("CreateMessageBatch: headScan has not ended with tail");
}

messageBatch::~messageBatch() = default;

messageBatch* messageBatch::create(const VModule& module, VMessage* message, VAddress* first,
                                   VAddress* last)
{
    messageBatch* batch = new (std::nothrow) messageBatch(message, first, last, nullptr);
    if (batch == nullptr) module.log(0, "failed to allocate a messageBatch");
    return batch;
}

int messageBatch::calcAddresses() const
{
    int count = 0;
    for (VAddress* address = first; address != nullptr; address = address->nextInBatch) count++;
    return count;
}

void messageBatch::doneAddress(VAddress* address, VDeliveryOutcome outcome, VReportText report)
{
    std::optional<ZBLockHolder> holder;
    if (host != nullptr) holder.emplace(host->queue->queueLock);
    if (address->batch != this) ZTLog("doneAddress failure: theAddress->theBatch != thisBatch");
    ZBLinkUnlink<&VAddress::previousInBatch, &VAddress::nextInBatch>(first, last, address);
    // Queue lock before the dequeuer's, always in this order.
    VMessage::addressDone(message, address, outcome, std::move(report));
}

void messageBatch::done(VDeliveryOutcome outcome, VReportText report)
{
    if (first != nullptr && host != nullptr)
        host->queue->log(4, host, "%f batch %s", message->getID().numericValue(), VMessage::getActionName(outcome));
    if (host != nullptr) {
        ZBLockHolder holder(host->queue->queueLock);
        host->unlinkBatch(this);
    }
    // The host stays known while the recipients are filed: their reports and log lines name
    // the module and the host, as for a recipient finished alone.
    while (VAddress* address = first) {
        doneAddress(address, outcome, report);
        if (first == address) first = address->nextInBatch;  // a stray recipient
    }
    host = nullptr;
    delete this;
}

void messageBatch::setDelay(uint32_t time, const VReportText& error) { postpone(time, false, error); }

void messageBatch::postpone(uint32_t time, bool fromNow, const VReportText& error)
{
    if (host == nullptr) return;
    VHostsQueue* queue = host->queue;
    ZBLockHolder holder(queue->queueLock);
    // Times stored before a step was followed would be moved by it once more; a wait becomes a
    // time only now, by the clock read with the step followed.
    uint32_t current = queue->followClockStep();
    if (fromNow) time = later(current, time);
    queue->log(4, host, "%f batch delayed for %d seconds", message->getID().numericValue(),
               int64_t(time) - int64_t(current));
    if (error) lastError = error;
    VHost* owner = host;
    owner->unlinkBatch(this);
    retryTime = time;
    owner->enqueueBatch(this, current);
}

void messageBatch::setDelayAndRejectOld(VReportText error, uint32_t delay, uint32_t maxAge,
                                        uint32_t changeAfter, uint32_t altDelay)
{
    // By the message's age, not its arrival time: a step of the wall clock is no waiting.
    uint64_t age = message->age();
    if (changeAfter != 0 && age >= changeAfter) delay = altDelay;
    bool forever = maxAge == QueueForeverSeconds;
    if ((forever || uint64_t(maxAge) >= age + delay) && first != nullptr) {
        postpone(delay, true, error);
        inProgress = false;
        return;
    }
    done(VDeliveryOutcome::Expired, std::move(error));
}

// Hosts.

VHost::VHost(const char* name, VHostsQueue* queue) : ZTObject(plainObject), queue(queue), name(name)
{
    const ZTString* reason = nullptr;
    if (VModule* module = queue->module) {
        delay = module->getRememberedDelay(name, reason);
        lastError = VReportText::retaining(reason);
    }
}

VHost::~VHost()
{
    if (previous != nullptr || next != nullptr || waiting)
        ZTLog("+++ deallocing host '%s' with non-empty links", name.c_str());
    if (first != nullptr) ZTLog("+++ deallocing host '%s' with non-empty batches", name.c_str());
}

const ZTString* VHost::classID() const { return &ID; }
VModule* VHost::getModule() const { return queue->module; }
const char* VHost::moduleName() const { return queue->module != nullptr ? queue->module->getName() : ""; }

uint32_t VHost::getEffectiveDelay() const
{
    uint32_t batchTime = first != nullptr ? first->retryTime : 0;
    return batchTime > delay ? batchTime : delay;
}

messageBatch* VHost::lockedFirstBatch() const
{
    ZBLockHolder holder(queue->queueLock);
    return first;
}

VHostPass::VHostPass(VHost* host) : host(host)
{
    VHostsQueue* queue = host->getQueue();
    ZBLockHolder holder(queue->queueLock);
    start = queue->followClockStep();
    shift = queue->stepsFollowed;
}

messageBatch* VHostPass::next()
{
    VHostsQueue* queue = host->getQueue();
    ZBLockHolder holder(queue->queueLock);
    (void)queue->followClockStep();
    start = ZTShiftedTime(start, queue->stepsFollowed - shift);
    shift = queue->stepsFollowed;
    messageBatch* batch = host->firstBatch();
    return batch != nullptr && batch->retryTime <= start ? batch : nullptr;
}

void VHost::unlinkBatch(messageBatch* batch)
{
    ZBLinkUnlink<&messageBatch::previous, &messageBatch::next>(first, last, batch);
}

bool VHost::enqueueBatch(messageBatch* batch, uint32_t current)
{
    batch->host = this;
    messageBatch* after = last;
    while (after != nullptr && after->retryTime > current && after->retryTime > batch->retryTime)
        after = after->previous;
    batch->previous = after;
    if (after != nullptr) {
        batch->next = after->next;
        after->next = batch;
    } else {
        batch->next = first;
        first = batch;
    }
    if (batch->next != nullptr) batch->next->previous = batch;
    else last = batch;
    return after == nullptr;
}

void VHost::setDelayAndRejectOld(VReportText error, uint32_t newDelay, uint32_t maxAge,
                                 uint32_t changeAfter, uint32_t altDelay)
{
    // Kept as a length until the queue has followed any clock step: a time made now would be
    // on the old clock if a step came before that.
    uint32_t start = ZTMonotonicSeconds();
    bool forever = newDelay == QueueForeverSeconds;
    uint32_t wait = newDelay;
    messageBatch* batch = lockedFirstBatch();
    if (batch != nullptr) {
        if (changeAfter != 0 && batch->message->age() >= changeAfter) {
            wait = altDelay;
            forever = false;
        }
        // The wait until the retry, against each message's age (not its arrival time).
        if (maxAge != QueueForeverSeconds) {
            const uint64_t span = forever ? QueueForever : wait;
            while (batch != nullptr) {
                messageBatch* following;
                {
                    ZBLockHolder holder(queue->queueLock);
                    following = batch->next;
                }
                if (uint64_t(batch->message->age()) + span > maxAge) batch->done(VDeliveryOutcome::Expired, error);
                batch = following;
            }
        }
    }
    ZBLockHolder holder(queue->queueLock);
    uint32_t current = queue->followClockStep();
    // Counted from the failure: failing the old batches took some of the wait.
    uint32_t spent = ZTMonotonicSeconds() - start;
    delay = forever ? QueueForever : later(current, wait > spent ? wait - spent : 0);
    lastError = std::move(error);
}

void VHost::doneBatches(VDeliveryOutcome outcome, VReportText report)
{
    for (;;) {
        messageBatch* batch = lockedFirstBatch();
        if (batch == nullptr) break;
        batch->done(outcome, report);
    }
    if (IsFailure(outcome)) {
        ZBLockHolder holder(queue->queueLock);
        lastError = std::move(report);
    }
}

void VHost::clearErrorReport()
{
    ZBLockHolder holder(queue->queueLock);
    lastError = nullptr;
}

int VHost::queueSize(unsigned int* totalSize) const
{
    int count = 0;
    unsigned int total = 0;
    for (messageBatch* batch = first; batch != nullptr; batch = batch->next) {
        count++;
        // A batch a channel emptied may have outlived its message: it has no size to add.
        if (totalSize != nullptr && !batch->isEmpty())
            total += batch->message->getSize() - batch->message->getHeaderStart();
    }
    if (totalSize != nullptr) *totalSize = total;
    return count;
}

VHost* VHost::nextInQueue() const
{
    if (!waiting) return next;
    auto position = waitingPosition;
    ++position;
    return position != queue->waitingHosts.end() ? position->second : nullptr;
}

// Queues.

VHostsQueue::VHostsQueue(VModule* module)
    : ZTObject(plainObject), queueLock(module != nullptr ? module->getName() : "host queue"), module(module)
{
    registerQueue(this);
}

VHostsQueue::~VHostsQueue()
{
    unregisterQueue(this);
    const char* name = module != nullptr ? module->getName() : "";
    if (!waitingHosts.empty()) ZTLog("+++ deallocing queue '%s' with non-empty waiting hosts", name);
    if (firstActive != nullptr) ZTLog("+++ deallocing queue '%s' with non-empty active hosts", name);
    if (!closed || waitingProcessors != 0) ZTLog("+++ deallocing  not-closed queue '%s'", name);
    log(5, nullptr, "queue closed");
}

const ZTString* VHostsQueue::classID() const { return &ID; }

bool VHostsQueue::shouldLog(int level) const
{
    return module != nullptr && level <= module->getLogLevel();
}

void VHostsQueue::logArgs(int level, const VHost* host, const char* format, ZTLogArgs args) const
{
    if (VLog* log = SystemLog.load(std::memory_order_acquire))
        log->log(module->getName(), host != nullptr ? host->getName() : nullptr, level, format, args);
}

VHost* VHostsQueue::findHost(const char* name) const
{
    auto found = hostsByName.find(name);
    return found != hostsByName.end() ? found->second : nullptr;
}

void VHostsQueue::insertWaiting(VHost* host)
{
    // Equal delays keep the order of arrival (a multimap inserts after its equals).
    host->waitingPosition = waitingHosts.emplace(host->getEffectiveDelay(), host);
    host->waiting = true;
}

void VHostsQueue::removeWaiting(VHost* host)
{
    if (!host->waiting) return;
    waitingHosts.erase(host->waitingPosition);
    host->waiting = false;
}

uint32_t VHostsQueue::followClockStep(bool* stepped)
{
    unsigned int current = 0;
    long long step = clockWatch.step(current);
    if (stepped != nullptr) *stepped = step != 0;
    if (step == 0) return current;
    stepsFollowed += step;
    for (auto& [name, host] : hostsByName) {
        host->delay = ZTShiftedTime(host->delay, step);
        for (messageBatch* batch = host->first; batch != nullptr; batch = batch->next)
            batch->retryTime = ZTShiftedTime(batch->retryTime, step);
    }
    // Every key moved alike, so the order of the waiting hosts stays.
    std::vector<VHost*> waiting;
    for (const auto& entry : waitingHosts) waiting.push_back(entry.second);
    waitingHosts.clear();
    for (VHost* host : waiting) host->waitingPosition = waitingHosts.emplace(host->getEffectiveDelay(), host);
    log(3, nullptr, "the clock was stepped by %d second(s), the retry times with it", step);
    return current;
}

void VHostsQueue::setFirstDelay(ZBLockHolder& holder, bool get)
{
    uint32_t current = followClockStep();
    bool wake = maxProcessors < waitingProcessors;
    if (waitingHosts.empty()) {
        firstDelay = QueueForever;
        log(4, nullptr, "queue is empty");
    } else {
        uint32_t effective = waitingHosts.begin()->second->getEffectiveDelay();
        if (effective > current) {
            uint32_t old = firstDelay;
            firstDelay = effective;
            log(5, nullptr, "is first in queue with %d second(s) delay",
                effective == QueueForever ? 999999 : int64_t(effective) - current);
            if (!get && effective != old) wake = true;
        } else {
            firstDelay = effective;
            log(5, nullptr, "ready in queue");
            wake = true;
        }
    }
    holder.unlockWithCondition(wake ? 1 : 0);
}

void VHostsQueue::enqueueMessageToHost(const char* hostName, messageBatch* batch)
{
    enqueue(hostName, batch, std::nullopt);
}

void VHostsQueue::enqueueMessageToHostIn(const char* hostName, messageBatch* batch, uint32_t seconds)
{
    enqueue(hostName, batch, seconds);
}

void VHostsQueue::enqueue(const char* hostName, messageBatch* batch, std::optional<uint32_t> dueIn)
{
    ZBLockHolder holder(queueLock);
    if (stopped) {
        holder.unlock();
        ZTLog("+++ enqueueing a message into a stopped queue!");
        return;
    }
    // Reckoned only now, from the time read with the step followed: a time read before a step
    // this queue has already followed would never be moved by it.
    uint32_t current = followClockStep();
    if (dueIn) batch->retryTime = later(current, *dueIn);
    VHost* host = findHost(hostName);
    const char* state = "new";
    uint32_t before = 0;
    if (host == nullptr) {
        host = new VHost(hostName, this);
        hostsByName.emplace(host->name, host);
        log(4, host, "record created");
    } else if (host->active) {
        state = "active";
    } else {
        state = "waiting";
        before = host->getEffectiveDelay();
    }
    log(4, host, "%f enqueueing (%s)", batch->message->getID().numericValue(), state);
    host->enqueueBatch(batch, current);
    if (state[0] == 'n') {
        insertWaiting(host);
    } else if (state[0] == 'w' && host->getEffectiveDelay() != before) {
        if (host->getEffectiveDelay() < before) log(4, host, "a new message for a delayed host, reenqueueing");
        removeWaiting(host);
        insertWaiting(host);
    }
    setFirstDelay(holder, false);
}

VHost* VHostsQueue::getWaitingHost(uint32_t deadline, NoHost* why)
{
    // Measured against the wall clock once: a step during the wait neither stretches nor cuts it.
    return takeWaitingHost(ZTMonotonicDeadlineFor(deadline), why);
}

VHost* VHostsQueue::getWaitingHostWithin(uint32_t seconds, NoHost* why)
{
    if (seconds == QueueForeverSeconds) return takeWaitingHost(UINT64_MAX, why);
    return takeWaitingHost(ZTMonotonicNowNanos() + uint64_t(seconds) * 1000000000u, why);
}

uint64_t VHostsQueue::firstHostDue()
{
    // The wall clock is read once more to convert: a step since the queue's read would wake
    // the processor the step's length early or late, so then the times are followed and
    // converted again.
    for (;;) {
        uint32_t first = waitingHosts.empty() ? QueueForever : waitingHosts.begin()->second->getEffectiveDelay();
        uint64_t due = ZTMonotonicDeadlineFor(first);
        bool stepped = false;
        followClockStep(&stepped);
        if (!stepped) return due;
    }
}

VHost* VHostsQueue::takeWaitingHost(uint64_t deadline, NoHost* why)
{
    ZBLockHolder holder(queueLock);
    if (waitingProcessors >= maxProcessors) {
        if (why != nullptr) *why = NoHost::Refused;
        setFirstDelay(holder, false);
        return nullptr;
    }
    waitingProcessors++;
    for (;;) {
        // The exact clock, read with the step followed: judged by the cached one, which may lag
        // the wake-up below by a tick, the host would not be due yet and the loop would spin.
        uint32_t current = followClockStep();
        if (maxProcessors < waitingProcessors || ZTMonotonicNowNanos() >= deadline) {
            if (why != nullptr) *why = maxProcessors < waitingProcessors ? NoHost::Refused : NoHost::TimedOut;
            waitingProcessors--;
            setFirstDelay(holder, false);
            return nullptr;
        }
        if (!waitingHosts.empty() && waitingHosts.begin()->second->getEffectiveDelay() <= current) {
            VHost* host = waitingHosts.begin()->second;
            removeWaiting(host);
            host->active = true;
            ZBLinkAppend<&VHost::previous, &VHost::next>(firstActive, lastActive, host);
            waitingProcessors--;
            setFirstDelay(holder, false);
            return host;
        }
        const uint64_t due = firstHostDue();
        setFirstDelay(holder, true);
        holder.relock();
        (void)holder.waitForConditionBy(1, due < deadline ? due : deadline);
    }
}

bool VHostsQueue::hostDue()
{
    // Read first: following a step moves the times compared.
    const uint32_t current = clockNow();
    return !waitingHosts.empty() && waitingHosts.begin()->second->getEffectiveDelay() <= current;
}

VHost* VHostsQueue::getWaitingHostIgnoringDelay(const char* hostName)
{
    ZBLockHolder holder(queueLock);
    VHost* host = findHost(hostName);
    if (host == nullptr || !host->waiting) return nullptr;
    removeWaiting(host);
    host->active = true;
    ZBLinkAppend<&VHost::previous, &VHost::next>(firstActive, lastActive, host);
    setFirstDelay(holder, false);
    return host;
}

void VHostsQueue::releaseActiveHost(VHost* host)
{
    if (closed) {
        ZTLog("+++ releasing a host into a closed queue!");
        return;
    }
    ZBLockHolder holder(queueLock);
    ZBLinkUnlink<&VHost::previous, &VHost::next>(firstActive, lastActive, host);
    host->active = false;
    if (host->first == nullptr) {
        log(5, host, "record disposed");
        hostsByName.erase(host->name);
        holder.unlock();
        host->release();
        return;
    }
    log(4, host, "re-enqueue");
    insertWaiting(host);
    setFirstDelay(holder, false);
}

int VHostsQueue::resetHostDelay(const char* hostName)
{
    ZBLockHolder holder(queueLock);
    VHost* host = findHost(hostName);
    if (host == nullptr || !host->waiting) return 0;
    host->delay = 0;
    removeWaiting(host);
    insertWaiting(host);
    int count = host->queueSize(nullptr);
    setFirstDelay(holder, false);
    return count;
}

int VHostsQueue::rejectWaitingHost(const char* hostName, VReportText error)
{
    bool newer = false;
    return rejectWaitingHostSeen(hostName, std::move(error), UINT32_MAX, newer);
}

int VHostsQueue::rejectWaitingHostSeen(const char* hostName, VReportText error, uint32_t newestSeen, bool& newer)
{
    ZBLockHolder holder(queueLock);
    VHost* host = findHost(hostName);
    if (host == nullptr || !host->waiting) return 0;
    // Checked under the lock that the failing holds, so no batch slips in between.
    for (const messageBatch* batch = host->first; batch != nullptr; batch = batch->next)
        if (!batch->isEmpty() && batch->message->getID().numericValue() > newestSeen) {
            newer = true;
            return 0;
        }
    removeWaiting(host);
    hostsByName.erase(host->name);
    int count = host->queueSize(nullptr);
    setFirstDelay(holder, false);
    host->doneBatches(VDeliveryOutcome::Failed, std::move(error));
    host->release();
    return count;
}

int VHostsQueue::rejectWaitingHosts(bool (*match)(const char* hostName, const void* context),
                                    const void* context, const VReportText& error)
{
    std::vector<std::string> names;
    {
        ZBLockHolder holder(queueLock);
        for (const auto& [name, host] : hostsByName)
            if (host->waiting && match(name.c_str(), context)) names.push_back(name);
    }
    int count = 0;
    for (const std::string& name : names) count += rejectWaitingHost(name.c_str(), error);
    return count;
}

void VHostsQueue::setMaxProcessors(int count)
{
    ZBLockHolder holder(queueLock);
    if (stopped) return;
    maxProcessors = count;
    setFirstDelay(holder, false);
}

void VHostsQueue::stop()
{
    ZBLockHolder holder(queueLock);
    stopped = true;
    maxProcessors = 0;
    holder.unlockWithCondition(1);
    for (;;) {
        holder.relock();
        int waiting = waitingProcessors;
        holder.unlockWithCondition(waiting != 0 ? 1 : 0);
        if (waiting == 0) break;
        ZTThread::delayInMilliseconds(10);
    }
}

void VHostsQueue::close()
{
    if (!stopped) {
        ZTLog("+++ closing a queue that has not been stopped");
        return;
    }
    closed = true;
    if (firstActive != nullptr) {
        ZTLog("+++ stopped queue has active hosts");
        return;
    }
    for (;;) {
        VHost* host;
        bool delayed;
        {
            ZBLockHolder holder(queueLock);
            if (waitingHosts.empty()) break;
            // A delay remembered on the old clock would be kept the step's length too long or
            // short by the next start.
            uint32_t current = followClockStep();
            host = waitingHosts.begin()->second;
            removeWaiting(host);
            hostsByName.erase(host->name);
            delayed = host->delay > current;
        }
        if (delayed && module != nullptr) module->rememberDelay(host->delay, host->getName());
        for (;;) {
            messageBatch* batch;
            {
                ZBLockHolder holder(queueLock);
                batch = host->first;
                if (batch != nullptr) host->unlinkBatch(batch);
            }
            if (batch == nullptr) break;
            while (VAddress* address = batch->first) {
                batch->first = address->nextInBatch;
                address->previousInBatch = address->nextInBatch = nullptr;
                address->batch = nullptr;
                VMessage::addressReleasedOnShutdown(batch->message, address);
            }
            delete batch;
        }
        log(4, host, "host records released");
        host->release();
    }
    // A deliverer that handed its host back after the stop raised the wake-up again; nobody
    // waits on a closed queue, and a lock left raised is reported as bad when it goes.
    ZBLockHolder holder(queueLock);
    holder.unlockWithCondition(0);
}

VHost* VHostsQueue::lockAndScanWaitingHosts()
{
    queueLock.lock();
    return waitingHosts.empty() ? nullptr : waitingHosts.begin()->second;
}

VHost* VHostsQueue::lockAndScanActiveHosts()
{
    queueLock.lock();
    return firstActive;
}

int VHostsQueue::getNumberOfWaitingHosts()
{
    ZBLockHolder holder(queueLock);
    return int(waitingHosts.size());
}

int VHostsQueue::getNumberOfActiveHosts()
{
    ZBLockHolder holder(queueLock);
    int count = 0;
    for (VHost* host = firstActive; host != nullptr; host = host->next) count++;
    return count;
}
