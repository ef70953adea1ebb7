// VTempFileQueue: a blocking first-in first-out queue of queue files, linked through the
// files' own queue links: the fresh files made ahead by the creator and the submitted files
// waiting for the enqueuer. Its one lock (named by the owner) guards every field; the lock's
// condition is 1 when a taker should look (a file, or the abort), 0 when idle, and 2 once
// aborted with no registered taker left. Returns no errors.
#pragma once

// system
#include <atomic>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTObject.h"

class VTempFile;

class VTempFileQueue : public ZTObject {
public:
    VTempFileQueue(const char* name, bool discardWhenStopped);
    ~VTempFileQueue() override;

    // Takes the file over; counter (optional) is raised under the lock.
    void put(ZBRef<VTempFile>&& file, std::atomic<int>* counter = nullptr);
    // The first file, waiting until one comes; null when aborted, or when the deadline (GMT
    // seconds) passes first.
    ZBRef<VTempFile> get(unsigned int deadline = ZBLock::noDeadline);
    // The first file, or null at once when none is queued or the queue is aborted.
    ZBRef<VTempFile> take();
    int count() const { return queued.load(std::memory_order_relaxed); }
    void stopPutters();
    void abortGetters();
    void getterStarted();
    void getterFinished();
    // After abortGetters: waits until no taker is left, then empties the queue.
    void waitForGettersFinish();

    const ZTString* classID() const override;
    static const ZTConstantString ID;

private:
    void releaseFile(ZBRef<VTempFile> file);
    // Takes the first file off (if any) and releases the lock holder holds.
    ZBRef<VTempFile> unlinkFirst(ZBLockHolder& holder);
    // Recomputes the condition and releases the lock holder holds.
    void unlockWithState(ZBLockHolder& holder);

    // Linked through their queue links; the queue holds one reference to each.
    VTempFile* first = nullptr;
    VTempFile* last = nullptr;
    std::atomic<int> queued{0};
    int getters = 0;
    ZBLock lock;
    bool discardWhenStopped;
    bool puttersStopped = false;
    bool gettersAborted = false;
};
