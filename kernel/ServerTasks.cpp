// Cycle tasks, delayed release and initialisation hooks.

// system
#include <atomic>
#include <vector>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTLock.h"

// this folder
#include "kernel/Server.h"
#include "kernel/ServerTasks.h"

namespace {

// Written on the main thread at start-up and shutdown only, under quickMonitorLock; the loop
// reads it without the lock.
std::vector<void (*)()> cycleTasks;

// Atomic: hand-overs come from any thread while start-up and shutdown set it.
std::atomic<ZTLock*> delayedReleaseLock{nullptr};
// Any thread adds to the incoming array under the lock; the pending one waits for the main thread
// to release it. Both are null outside set-up and end.
ZBArray* incomingObjects = nullptr;
ZBArray* pendingObjects = nullptr;

}  // namespace

// A null pointer is set before any static constructor runs, so records in other source files can
// link themselves in whatever order they are built.
InitRetire* InitRetire::head = nullptr;

void InstallCycleTask(void (*task)())
{
    ZBLockHolder holder(quickMonitorLock);
    cycleTasks.push_back(task);
}

void RemoveCycleTask(void (*task)())
{
    ZBLockHolder holder(quickMonitorLock);
    for (auto it = cycleTasks.rbegin(); it != cycleTasks.rend(); ++it) {
        if (*it == task) {
            // A reverse iterator's base lies one past its element, hence the step. In [A, B, A]
            // the match for A is index 2, and this erases index 2.
            cycleTasks.erase(std::next(it).base());
            return;
        }
    }
}

void RunCycleTasks()
{
    // Indexing with a fresh size lets a task install another: the vector may move, and the new
    // task runs in the same turn.
    for (size_t i = 0; i < cycleTasks.size(); i++) cycleTasks[i]();
}

int CycleTaskCount() { return int(cycleTasks.size()); }

void DelayedRelease(ZTObject* object)
{
    if (object == nullptr) return;
    // Declared before the holder, so it is destroyed after the unlock; if this was the last
    // reference, the object dies outside the lock.
    ZBRef<ZTObject> given = ZBRef<ZTObject>::adopt(object);
    ZBLockHolder hold(delayedReleaseLock.load());
    if (hold.ownsLock() && incomingObjects != nullptr) incomingObjects->addObject(object);
}

void SetUpDelayedRelease()
{
    if (delayedReleaseLock.load() != nullptr) return;
    incomingObjects = new ZBArray(16);
    pendingObjects = new ZBArray(16);
    // Stored last: a thread that finds the lock also finds both arrays.
    delayedReleaseLock.store(new ZTLock("Delayed Release"));
}

void DelayedReleaseStep()
{
    ZTLock* lock = delayedReleaseLock.load();
    if (lock == nullptr) return;
    // Only the main thread touches the pending array.
    pendingObjects->removeAllObjects();
    ZBLockHolder hold(*lock);
    // An object that arrives in turn 1 moves to pending at that turn's step and is released at the
    // next one. The array swapped in was just emptied.
    std::swap(incomingObjects, pendingObjects);
}

void EndDelayedRelease()
{
    ZBRef<ZTLock> lock = ZBRef<ZTLock>::adopt(delayedReleaseLock.load());
    if (!lock) return;
    ZBLockHolder hold(*lock);
    delayedReleaseLock.store(nullptr);
    ZBArray* incoming = incomingObjects;
    ZBArray* pending = pendingObjects;
    incomingObjects = pendingObjects = nullptr;
    // Unlocked before the deletes, so destructors run without the lock. One that calls
    // DelayedRelease now finds no lock and drops its reference at once.
    hold.unlock();
    delete pending;
    delete incoming;
}

InitRetire::InitRetire(void (*init)(), void (*retire)())
    : next(head), initFunction(init), retireFunction(retire)
{
    head = this;
}

void InitRetire::initAll()
{
    for (InitRetire* record = head; record != nullptr; record = record->next)
        if (record->initFunction != nullptr) record->initFunction();
}

void InitRetire::retireAll()
{
    for (InitRetire* record = head; record != nullptr; record = record->next)
        if (record->retireFunction != nullptr) record->retireFunction();
}
