// Per-host queues: hosts ordered by their effective delay, batches ordered by retry time,
// processors woken when the first host is due.

// system
#include <cstring>

// foundation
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

uint32_t now() { return ZTGMTNonExactTime(); }

// now + seconds in 64 bits, kept below "forever".
uint32_t later(uint32_t seconds)
{
    uint64_t when = uint64_t(now()) + seconds;
    return when >= QueueForever ? QueueForever - 1 : uint32_t(when);
}

void retainError(const ZTString* error)
{
    if (error != nullptr) error->retain();
}

}  // namespace

// Batches.

messageBatch::messageBatch(VMessage* message, VAddress* first, VAddress* last,
                           const ZTString* error)
    : lastError(error), first(first), last(last), message(message)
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

messageBatch::~messageBatch() { ZTObject::release(lastError); }

int messageBatch::calcAddresses() const
{
    int count = 0;
    for (VAddress* address = first; address != nullptr; address = address->nextInBatch) count++;
    return count;
}

void messageBatch::doneAddress(VAddress* address, int code, const ZTString* error)
{
    ZBLock* lock = host != nullptr ? &host->queue->queueLock : nullptr;
    if (lock != nullptr) lock->lock();
    if (address->batch != this) ZTLog("doneAddress failure: theAddress->theBatch != thisBatch");
    if (address->previousInBatch != nullptr) address->previousInBatch->nextInBatch = address->nextInBatch;
    else if (first == address) first = address->nextInBatch;
    if (address->nextInBatch != nullptr) address->nextInBatch->previousInBatch = address->previousInBatch;
    else if (last == address) last = address->previousInBatch;
    address->previousInBatch = address->nextInBatch = nullptr;
    // Queue lock before the dequeuer's, always in this order.
    VMessage::addressDone(message, address, code, error);
    if (lock != nullptr) lock->unlock();
}

void messageBatch::done(int code, const ZTString* error)
{
    if (first != nullptr && host != nullptr)
        host->queue->log(4, host, "%f batch %s", message->getID().numericValue(), VMessage::getActionName(code));
    if (host != nullptr) {
        ZBLockHolder holder(host->queue->queueLock);
        host->unlinkBatch(this);
    }
    VHost* owner = host;
    host = nullptr;
    while (VAddress* address = first) {
        retainError(error);
        doneAddress(address, code, error);
        if (first == address) first = address->nextInBatch;  // a stray recipient
    }
    (void)owner;
    delete this;
    ZTObject::release(error);
}

void messageBatch::setDelay(uint32_t time, const ZTString* error)
{
    if (host == nullptr) return;
    VHostsQueue* queue = host->queue;
    queue->log(4, host, "%f batch delayed for %d seconds", message->getID().numericValue(),
               int64_t(time) - int64_t(now()));
    ZBLockHolder holder(queue->queueLock);
    if (error != nullptr) {
        error->retain();
        ZTObject::release(lastError);
        lastError = error;
    }
    VHost* owner = host;
    owner->unlinkBatch(this);
    retryTime = time;
    owner->enqueueBatch(this);
}

void messageBatch::setDelayAndRejectOld(const ZTString* error, uint32_t delay, uint32_t maxAge,
                                        uint32_t changeAfter, uint32_t altDelay)
{
    uint64_t t0 = message->getTime();
    uint64_t current = now();
    if (changeAfter != 0 && t0 + changeAfter <= current) delay = altDelay;
    bool forever = maxAge == QueueForeverSeconds;
    if ((forever || t0 + maxAge >= current + delay) && first != nullptr) {
        setDelay(delay == QueueForeverSeconds ? QueueForever : later(delay), error);
        ZTObject::release(error);
        inProgress = false;
        return;
    }
    done(5, error);
}

// Hosts.

VHost::VHost(const char* name, VHostsQueue* queue) : ZTObject(plainObject), queue(queue), name(name)
{
    const ZTString* reason = nullptr;
    if (VModule* module = queue->module) {
        delay = module->getRememberedDelay(name, reason);
        if (reason != nullptr) {
            reason->retain();
            lastError = reason;
        }
    }
}

VHost::~VHost()
{
    if (previous != nullptr || next != nullptr || waiting)
        ZTLog("+++ deallocing host '%s' with non-empty links", name.c_str());
    if (first != nullptr) ZTLog("+++ deallocing host '%s' with non-empty batches", name.c_str());
    ZTObject::release(lastError);
}

const ZTString* VHost::classID() const { return &ID; }
VModule* VHost::getModule() const { return queue->module; }
const char* VHost::moduleName() const { return queue->module != nullptr ? queue->module->getName() : ""; }

uint32_t VHost::getEffectiveDelay() const
{
    uint32_t batchTime = first != nullptr ? first->retryTime : 0;
    return batchTime > delay ? batchTime : delay;
}

void VHost::unlinkBatch(messageBatch* batch)
{
    if (batch->previous != nullptr) batch->previous->next = batch->next;
    else if (first == batch) first = batch->next;
    if (batch->next != nullptr) batch->next->previous = batch->previous;
    else if (last == batch) last = batch->previous;
    batch->previous = batch->next = nullptr;
}

bool VHost::enqueueBatch(messageBatch* batch)
{
    batch->host = this;
    uint32_t current = now();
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

void VHost::setDelayAndRejectOld(const ZTString* error, uint32_t newDelay, uint32_t maxAge,
                                 uint32_t changeAfter, uint32_t altDelay)
{
    uint64_t current = now();
    uint64_t retry = newDelay == QueueForeverSeconds ? QueueForever : later(newDelay);
    queue->queueLock.lock();
    messageBatch* batch = first;
    queue->queueLock.unlock();
    if (batch != nullptr) {
        if (changeAfter != 0 && uint64_t(batch->message->getTime()) + changeAfter <= current)
            retry = later(altDelay);
        if (maxAge != QueueForeverSeconds) {
            while (batch != nullptr) {
                queue->queueLock.lock();
                messageBatch* following = batch->next;
                queue->queueLock.unlock();
                if (uint64_t(batch->message->getTime()) + maxAge < retry) {
                    retainError(error);
                    batch->done(5, error);
                }
                batch = following;
            }
        }
    }
    ZBLockHolder holder(queue->queueLock);
    delay = uint32_t(retry);
    ZTObject::release(lastError);
    lastError = error;
}

void VHost::doneBatches(int code, const ZTString* error)
{
    for (;;) {
        queue->queueLock.lock();
        messageBatch* batch = first;
        queue->queueLock.unlock();
        if (batch == nullptr) break;
        retainError(error);
        batch->done(code, error);
    }
    if (code == 4 || code == 5) {
        ZBLockHolder holder(queue->queueLock);
        ZTObject::release(lastError);
        lastError = error;
    } else {
        ZTObject::release(error);
    }
}

void VHost::clearErrorReport()
{
    ZBLockHolder holder(queue->queueLock);
    ZTObject::release(lastError);
    lastError = nullptr;
}

int VHost::queueSize(unsigned int* totalSize) const
{
    int count = 0;
    unsigned int total = 0;
    for (messageBatch* batch = first; batch != nullptr; batch = batch->next) {
        count++;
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

uint32_t VHostsQueue::setFirstDelay(bool get)
{
    uint32_t current = now();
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
    const uint32_t set = firstDelay;
    queueLock.unlockWithCondition(wake ? 1 : 0);
    return set;
}

void VHostsQueue::enqueueMessageToHost(const char* hostName, messageBatch* batch)
{
    queueLock.lock();
    if (stopped) {
        queueLock.unlock();
        ZTLog("+++ enqueueing a message into a stopped queue!");
        return;
    }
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
    host->enqueueBatch(batch);
    if (state[0] == 'n') {
        insertWaiting(host);
    } else if (state[0] == 'w' && host->getEffectiveDelay() != before) {
        if (host->getEffectiveDelay() < before) log(4, host, "a new message for a delayed host, reenqueueing");
        removeWaiting(host);
        insertWaiting(host);
    }
    setFirstDelay(false);
}

VHost* VHostsQueue::getWaitingHost(uint32_t deadline)
{
    queueLock.lock();
    if (waitingProcessors >= maxProcessors) {
        setFirstDelay(false);
        return nullptr;
    }
    waitingProcessors++;
    for (;;) {
        uint32_t current = now();
        if (maxProcessors < waitingProcessors || deadline <= current) {
            waitingProcessors--;
            setFirstDelay(false);
            return nullptr;
        }
        if (!waitingHosts.empty() && waitingHosts.begin()->second->getEffectiveDelay() <= current) {
            VHost* host = waitingHosts.begin()->second;
            removeWaiting(host);
            host->active = true;
            host->previous = lastActive;
            host->next = nullptr;
            if (lastActive != nullptr) lastActive->next = host;
            else firstActive = host;
            lastActive = host;
            waitingProcessors--;
            setFirstDelay(false);
            return host;
        }
        const uint32_t first = setFirstDelay(true);
        uint32_t until = first < deadline ? first : deadline;
        (void)queueLock.lockWhenConditionAlwaysLock(1, until);
    }
}

VHost* VHostsQueue::getWaitingHostIgnoringDelay(const char* hostName)
{
    queueLock.lock();
    VHost* host = findHost(hostName);
    if (host == nullptr || !host->waiting) {
        queueLock.unlock();
        return nullptr;
    }
    removeWaiting(host);
    host->active = true;
    host->previous = lastActive;
    host->next = nullptr;
    if (lastActive != nullptr) lastActive->next = host;
    else firstActive = host;
    lastActive = host;
    setFirstDelay(false);
    return host;
}

void VHostsQueue::releaseActiveHost(VHost* host)
{
    if (closed) {
        ZTLog("+++ releasing a host into a closed queue!");
        return;
    }
    queueLock.lock();
    if (host->previous != nullptr) host->previous->next = host->next;
    else if (firstActive == host) firstActive = host->next;
    if (host->next != nullptr) host->next->previous = host->previous;
    else if (lastActive == host) lastActive = host->previous;
    host->previous = host->next = nullptr;
    host->active = false;
    if (host->first == nullptr) {
        log(5, host, "record disposed");
        hostsByName.erase(host->name);
        queueLock.unlock();
        host->release();
        return;
    }
    log(4, host, "re-enqueue");
    insertWaiting(host);
    setFirstDelay(false);
}

int VHostsQueue::resetHostDelay(const char* hostName)
{
    queueLock.lock();
    VHost* host = findHost(hostName);
    if (host == nullptr || !host->waiting) {
        queueLock.unlock();
        return 0;
    }
    host->delay = 0;
    removeWaiting(host);
    insertWaiting(host);
    int count = host->queueSize(nullptr);
    setFirstDelay(false);
    return count;
}

int VHostsQueue::rejectWaitingHost(const char* hostName, const ZTString* error)
{
    queueLock.lock();
    VHost* host = findHost(hostName);
    if (host == nullptr || !host->waiting) {
        queueLock.unlock();
        ZTObject::release(error);
        return 0;
    }
    removeWaiting(host);
    hostsByName.erase(host->name);
    int count = host->queueSize(nullptr);
    setFirstDelay(false);
    host->doneBatches(4, error);
    host->release();
    return count;
}

void VHostsQueue::setMaxProcessors(int count)
{
    queueLock.lock();
    maxProcessors = count;
    setFirstDelay(false);
}

void VHostsQueue::stop()
{
    queueLock.lock();
    stopped = true;
    maxProcessors = 0;
    queueLock.unlockWithCondition(1);
    for (;;) {
        queueLock.lock();
        int waiting = waitingProcessors;
        queueLock.unlockWithCondition(waiting != 0 ? 1 : 0);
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
        queueLock.lock();
        if (waitingHosts.empty()) {
            queueLock.unlock();
            break;
        }
        VHost* host = waitingHosts.begin()->second;
        removeWaiting(host);
        hostsByName.erase(host->name);
        queueLock.unlock();
        if (host->delay > now() && module != nullptr) module->rememberDelay(host->delay, host->getName());
        for (;;) {
            queueLock.lock();
            messageBatch* batch = host->first;
            if (batch != nullptr) host->unlinkBatch(batch);
            queueLock.unlock();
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
