// ZBLock: a named mutual-exclusion lock with an integer condition value. A thread may wait,
// with or without an absolute GMT-second deadline, until the condition equals a number; whoever
// releases the lock may set a new value, which wakes one waiter of exactly that value. The same
// lock gives a shared/exclusive mode that prefers waiting writers.
// Owners are told apart by a per-thread identity that is never reused, so a freed thread object
// at a recycled address can never pass for the holder.
// Misuse (recursive locking, unlocking or waiting without holding) writes a "+++LOCK" console
// line and throws a plain character string.
#pragma once

// system
#include <pthread.h>

#include <atomic>
#include <cstdint>

// this folder
#include "foundation/ZBSharedHold.h"

// A number that identifies the calling thread for the life of the process (never 0, never reused).
uint64_t ZTCurrentThreadIdentity();

// The monotonic deadline of a wait, in nanoseconds, for an absolute GMT-second deadline;
// UINT64_MAX for "no deadline" (4294967295). Exposed for the stress tests and for waits that
// must not follow clock steps.
uint64_t ZTMonotonicDeadlineFor(unsigned int gmtDeadline);
uint64_t ZTMonotonicNowNanos();
// Whole seconds of the same clock, for the timers that count elapsed seconds.
unsigned int ZTMonotonicSeconds();

class ZBLock {
public:
    static constexpr unsigned int noDeadline = 4294967295u;

    explicit ZBLock(const char* name);
    ~ZBLock();
    ZBLock(const ZBLock&) = delete;
    ZBLock& operator=(const ZBLock&) = delete;

    // Blocks until the lock is free and takes it; the holder locking again throws.
    void lock();
    // Takes the lock only when it is free at once; false (nothing held) otherwise, also when
    // the caller holds it already.
    bool tryLock();
    // Wakes one waiter of the current condition value, then gives the lock up.
    void unlock();
    void unlockWithCondition(int value);

    // The caller holds the lock: waits (lock released meanwhile) until condition = value or the
    // deadline has come; holds the lock again on return, and says whether condition = value.
    bool relockWhenConditionOrTimer(int value, unsigned int deadline);
    // The same with a deadline on ZTMonotonicNowNanos's clock (UINT64_MAX: none).
    bool relockWhenConditionBy(int value, uint64_t monotonicDeadline);
    bool relockWhenCondition(int value);
    // lock, then relockWhenConditionOrTimer; holds the lock on return whatever the result.
    bool lockWhenConditionAlwaysLock(int value, unsigned int deadline);
    bool lockWhenCondition(int value);
    // On time-out the lock is given up again and the result is false.
    bool lockWhenCondition(int value, unsigned int deadline);
    // Takes the lock, sets the condition to value and gives the lock up, waking a waiter of
    // value: a hand-over that needs nothing else under the lock.
    void announceCondition(int value)
    {
        lock();
        unlockWithCondition(value);
    }

    // True when the calling thread holds the lock.
    bool locked() const;
    // How many locks the calling thread holds now, exclusive or shared, of any ZBLock; a fault
    // handler tells by it whether abandoning the thread's work would leave a lock held.
    static int heldByThread();
    // A snapshot; meaningful while holding the lock.
    int getCondition() const { return condition.load(std::memory_order_relaxed); }
    const char* getName() const { return name; }

    // Shared (reader) and exclusive (writer) mode; condition values 0, 1 and 2 carry the mode.
    void Slock();
    void Sunlock();
    void Xlock();
    void Xunlock();
    // The exclusive holder lets readers that come now in beside it while it keeps every other
    // writer out, for a long step that changes nothing they read (readers already queued
    // behind it wait on). False, and nothing done, unless the caller holds it exclusive.
    // XexcludeReaders waits for the readers to leave: the hold is exclusive again.
    bool XadmitReaders();
    void XexcludeReaders();

    // Process-wide mutex and condition attributes (monotonic clock for timed waits).
    static void initAttributes();
    static void retireAttributes();

protected:
    int sharedCount() const { return sharedHolders.load(std::memory_order_relaxed); }
    void setSharedCount(int value) { sharedHolders.store(value, std::memory_order_relaxed); }
    void setCondition(int value) { condition.store(value, std::memory_order_relaxed); }

private:
    struct Waiter {
        int value;
        int count;
        pthread_cond_t cond;
        Waiter* prev;
        Waiter* next;
    };

    void checkOwner(const char* message);
    void signalCurrent();

    std::atomic<uint64_t> owner{0};
    Waiter* firstWaiter = nullptr;
    Waiter* lastWaiter = nullptr;
    pthread_mutex_t mutex;
    const char* name;
    std::atomic<int> sharedHolders{0};
    std::atomic<int> condition{0};
};

// Scoped holders, the shape of std::unique_lock: each takes its lock at construction, gives it
// up at destruction if still held, and may give it up and take it again in between, so an early
// return or a throw never leaves the lock held. Not shared between threads.
class ZBXLocker {
public:
    explicit ZBXLocker(ZBLock& lock) : held(lock) { held.Xlock(); }
    ~ZBXLocker()
    {
        if (holding) held.Xunlock();
    }
    ZBXLocker(const ZBXLocker&) = delete;
    ZBXLocker& operator=(const ZBXLocker&) = delete;

    void unlock()
    {
        held.Xunlock();
        holding = false;
    }
    void relock()
    {
        held.Xlock();
        holding = true;
    }
    bool ownsLock() const { return holding; }

private:
    ZBLock& held;
    bool holding = true;
};

// The shared mode of the lock.
using ZBSLocker = ZBSharedHold<ZBLock>;

// An exclusive hold that lets new readers in for its lifetime (see XadmitReaders); one that
// does not hold the lock exclusive does nothing.
class ZBReadersAdmitted {
public:
    explicit ZBReadersAdmitted(ZBLock& lock) : held(lock), admitted(lock.XadmitReaders()) {}
    ~ZBReadersAdmitted()
    {
        if (admitted) held.XexcludeReaders();
    }
    ZBReadersAdmitted(const ZBReadersAdmitted&) = delete;
    ZBReadersAdmitted& operator=(const ZBReadersAdmitted&) = delete;

private:
    ZBLock& held;
    bool admitted;
};

// The plain lock with its condition value. Waits keep the holder's promise: the lock is held
// again when they return, whatever their result.
class ZBLockHolder {
public:
    explicit ZBLockHolder(ZBLock& lock) : held(&lock) { held->lock(); }
    // A lock that may not exist yet (or any more): a null one is not held, and such a holder
    // is only destroyed.
    explicit ZBLockHolder(ZBLock* lock) : held(lock), holding(lock != nullptr)
    {
        if (holding) held->lock();
    }
    // Takes the lock once its condition is value (or the deadline has come: see timedOut()).
    ZBLockHolder(ZBLock& lock, int value, unsigned int deadline = ZBLock::noDeadline) : held(&lock)
    {
        timedOutLast = !held->lockWhenConditionAlwaysLock(value, deadline);
    }
    ~ZBLockHolder()
    {
        if (holding) held->unlock();
    }
    ZBLockHolder(const ZBLockHolder&) = delete;
    ZBLockHolder& operator=(const ZBLockHolder&) = delete;

    void unlock()
    {
        held->unlock();
        holding = false;
    }
    // Gives the lock up, waking a waiter of the new condition value.
    void unlockWithCondition(int value)
    {
        held->unlockWithCondition(value);
        holding = false;
    }
    void relock()
    {
        held->lock();
        holding = true;
    }
    // Not holding: takes the lock again once its condition is value or the deadline has come,
    // and says whether the condition is value. Held on return either way.
    bool relockWhenCondition(int value, unsigned int deadline = ZBLock::noDeadline)
    {
        timedOutLast = !held->lockWhenConditionAlwaysLock(value, deadline);
        holding = true;
        return !timedOutLast;
    }
    // Waits, the lock released meanwhile, until the condition is value or the deadline has
    // come; says whether the condition is value. The lock is held again on return.
    bool waitForCondition(int value, unsigned int deadline = ZBLock::noDeadline)
    {
        timedOutLast = !held->relockWhenConditionOrTimer(value, deadline);
        return !timedOutLast;
    }
    // As waitForCondition, for a number of seconds from now: no reading of the wall clock, so a
    // step of it between working out a deadline and waiting cannot stretch the wait.
    bool waitForConditionFor(int value, unsigned int seconds)
    {
        timedOutLast = !held->relockWhenConditionBy(value, ZTMonotonicNowNanos() + seconds * 1000000000ull);
        return !timedOutLast;
    }
    // As waitForCondition, up to a deadline on the monotonic clock (ZTMonotonicDeadlineFor).
    bool waitForConditionBy(int value, uint64_t monotonicDeadline)
    {
        timedOutLast = !held->relockWhenConditionBy(value, monotonicDeadline);
        return !timedOutLast;
    }
    // Whether the last wait (or the waiting constructor) ended at its deadline.
    bool timedOut() const { return timedOutLast; }
    bool ownsLock() const { return holding; }
    // The condition value, read while holding.
    int condition() const { return held->getCondition(); }

private:
    ZBLock* held;
    bool holding = true;
    bool timedOutLast = false;
};
