// The blocking queue of queue files.

// system
#include <utility>

// foundation
#include "foundation/ZTLog.h"
#include "foundation/ZTString.h"

// this folder
#include "queue/VTempFile.h"
#include "queue/VTempFileQueue.h"

// Hands files from putting threads to taking threads in order, as a singly linked list whose links
// sit in the files themselves. Puts, takes, the abort and taker registration end in
// unlockWithState, which publishes the condition waiting threads look at. Shutdown runs
// stopPutters, abortGetters and waitForGettersFinish in that order, and the last one returns only
// when each getterStarted has its getterFinished.
constinit const ZTConstantString VTempFileQueue::ID{"VTempFileQueue"};

VTempFileQueue::VTempFileQueue(const char* name, bool discardWhenStopped)
    : ZTObject(plainObject), lock(name), discardWhenStopped(discardWhenStopped)
{
}

VTempFileQueue::~VTempFileQueue()
{
    {
        // Passing once through the lock lets a thread still inside a locked section leave it
        // before the list is torn down.
        ZBLockHolder holder(lock);
        holder.unlockWithCondition(0);
    }
    if (first != nullptr) {
        ZTLog("+++ Temp file queue released non-empty");
        while (VTempFile* file = first) {
            first = file->queueLink;
            file->queueLink = nullptr;
            releaseFile(ZBRef<VTempFile>::adopt(file));
        }
    }
}

const ZTString* VTempFileQueue::classID() const { return &ID; }

void VTempFileQueue::releaseFile(ZBRef<VTempFile> file)
{
    if (discardWhenStopped) file->setDiscardOnRelease();
}

void VTempFileQueue::unlockWithState(ZBLockHolder& holder)
{
    // After an abort, registered takers keep the state at 1, so that waiting ones wake and leave
    // empty-handed. With two registered, the first getterFinished still gives 1 and the second
    // gives 2.
    int state = gettersAborted ? (getters == 0 ? 2 : 1) : (first != nullptr ? 1 : 0);
    holder.unlockWithCondition(state);
}

void VTempFileQueue::put(ZBRef<VTempFile>&& file, std::atomic<int>* counter)
{
    ZBRef<VTempFile> taken = std::move(file);
    ZBLockHolder holder(lock);
    if (counter != nullptr) counter->fetch_add(1, std::memory_order_relaxed);
    if (puttersStopped) {
        // Unlocking first keeps the release of a dropped file outside the lock.
        holder.unlock();
        releaseFile(std::move(taken));
        return;
    }
    if (taken->queueLink != nullptr) {
        ZTLog("+++ error: qLink != NIL");
        taken->queueLink = nullptr;
    }
    // The queue's reference now lives in the raw links until an adopt takes it back.
    VTempFile* linked = taken.pass();
    if (last != nullptr) last->queueLink = linked;
    else first = linked;
    last = linked;
    queued.fetch_add(1, std::memory_order_relaxed);
    unlockWithState(holder);
}

ZBRef<VTempFile> VTempFileQueue::get(unsigned int deadline)
{
    ZBLockHolder holder(lock);
    while (!gettersAborted && first == nullptr) {
        // A file that came just as the deadline passed is still taken, since first is then no
        // longer null.
        if (!holder.waitForCondition(1, deadline) && deadline != ZBLock::noDeadline &&
            first == nullptr)
            break;
    }
    return unlinkFirst(holder);
}

ZBRef<VTempFile> VTempFileQueue::take()
{
    ZBLockHolder holder(lock);
    return unlinkFirst(holder);
}

ZBRef<VTempFile> VTempFileQueue::unlinkFirst(ZBLockHolder& holder)
{
    ZBRef<VTempFile> file;
    if (!gettersAborted && first != nullptr) {
        file = ZBRef<VTempFile>::adopt(first);
        first = file->queueLink;
        // Without this, the next put would link its file behind one already handed out.
        if (first == nullptr) last = nullptr;
        file->queueLink = nullptr;
        queued.fetch_sub(1, std::memory_order_relaxed);
    }
    unlockWithState(holder);
    return file;
}

void VTempFileQueue::stopPutters()
{
    ZBLockHolder holder(lock);
    puttersStopped = true;
}

void VTempFileQueue::abortGetters()
{
    ZBLockHolder holder(lock);
    gettersAborted = true;
    unlockWithState(holder);
}

void VTempFileQueue::getterStarted()
{
    ZBLockHolder holder(lock);
    getters++;
    unlockWithState(holder);
}

void VTempFileQueue::getterFinished()
{
    ZBLockHolder holder(lock);
    getters--;
    unlockWithState(holder);
}

void VTempFileQueue::waitForGettersFinish()
{
    // Waits for condition 2, then detaches the list under the lock and releases the files after
    // it.
    ZBLockHolder holder(lock, 2);
    VTempFile* list = first;
    first = last = nullptr;
    queued.store(0, std::memory_order_relaxed);
    holder.unlockWithCondition(2);
    while (VTempFile* file = list) {
        list = file->queueLink;
        file->queueLink = nullptr;
        releaseFile(ZBRef<VTempFile>::adopt(file));
    }
}
