// Named lock with condition values. Condition variables exist only while somebody waits for a
// value, so the many idle per-object locks cost one mutex each.

// system
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

// this folder
#include "foundation/ZBLinkFields.h"
#include "foundation/ZBLock.h"
#include "foundation/ZTLockConsole.h"
#include "foundation/ZTTime.h"

namespace {

const char* const recursiveLockingText = "recursive locking";
const char* const unlockingNonLockedText = "unlocking non-locked lock";

std::atomic<uint64_t> nextThreadIdentity{1};
thread_local uint64_t threadIdentity = 0;
// Locks the thread holds: the mutex of lock()..unlock() and each shared hold of Slock().
thread_local int threadHeldLocks = 0;

// Made once, on first use, so that locks built by static initialisation work too.
struct Attributes {
    pthread_mutexattr_t mutexAttributes;
    pthread_condattr_t condAttributes;
    Attributes()
    {
        pthread_mutexattr_init(&mutexAttributes);
        pthread_condattr_init(&condAttributes);
        pthread_condattr_setclock(&condAttributes, CLOCK_MONOTONIC);
    }
};

Attributes& attributes()
{
    static Attributes shared;
    return shared;
}

timespec toTimespec(uint64_t nanos)
{
    timespec ts;
    ts.tv_sec = static_cast<time_t>(nanos / 1000000000u);
    ts.tv_nsec = static_cast<long>(nanos % 1000000000u);
    return ts;
}

} // namespace

uint64_t ZTCurrentThreadIdentity()
{
    if (threadIdentity == 0) threadIdentity = nextThreadIdentity.fetch_add(1);
    return threadIdentity;
}

uint64_t ZTMonotonicNowNanos()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

unsigned int ZTMonotonicSeconds() { return static_cast<unsigned int>(ZTMonotonicNowNanos() / 1000000000u); }

uint64_t ZTMonotonicDeadlineFor(unsigned int gmtDeadline)
{
    if (gmtDeadline == ZBLock::noDeadline) return UINT64_MAX;
    // Measure the remaining time once against the wall clock, then wait on the monotonic clock,
    // so that a clock step during the wait neither stretches nor cuts it.
    unsigned int seconds = 0, micros = 0;
    ZTExactGMTTime(&seconds, &micros);
    uint64_t now = static_cast<uint64_t>(seconds) * 1000000000u + static_cast<uint64_t>(micros) * 1000u;
    uint64_t target = static_cast<uint64_t>(gmtDeadline) * 1000000000u;
    uint64_t mono = ZTMonotonicNowNanos();
    if (target <= now) return mono;
    return mono + (target - now);
}

void ZBLock::initAttributes() { (void)attributes(); }

void ZBLock::retireAttributes()
{
    // The attributes stay: locks made by static initialisation outlive the thread layer.
}

ZBLock::ZBLock(const char* lockName) : name(lockName)
{
    pthread_mutex_init(&mutex, &attributes().mutexAttributes);
}

ZBLock::~ZBLock()
{
    if (sharedHolders.load() != 0 || condition.load() != 0)
        ZTLockConsole("Lock %s released in bad condition", name);
    if (firstWaiter != nullptr) ZTLockConsole("%s: not all condWaits released", name);
    pthread_mutex_destroy(&mutex);
}

void ZBLock::checkOwner(const char* message)
{
    if (owner.load(std::memory_order_relaxed) != ZTCurrentThreadIdentity()) {
        ZTLockConsole(message, name);
        throw unlockingNonLockedText;
    }
}

int ZBLock::heldByThread() { return threadHeldLocks; }

bool ZBLock::locked() const
{
    return owner.load(std::memory_order_relaxed) == ZTCurrentThreadIdentity();
}

void ZBLock::lock()
{
    uint64_t me = ZTCurrentThreadIdentity();
    if (owner.load(std::memory_order_relaxed) == me) {
        ZTLockConsole("+++LOCK(%s): recursive locking", name);
        throw recursiveLockingText;
    }
    pthread_mutex_lock(&mutex);
    owner.store(me, std::memory_order_relaxed);
    threadHeldLocks++;
}

bool ZBLock::tryLock()
{
    uint64_t me = ZTCurrentThreadIdentity();
    if (owner.load(std::memory_order_relaxed) == me) return false;
    if (pthread_mutex_trylock(&mutex) != 0) return false;
    owner.store(me, std::memory_order_relaxed);
    threadHeldLocks++;
    return true;
}

void ZBLock::signalCurrent()
{
    int value = condition.load(std::memory_order_relaxed);
    for (Waiter* w = firstWaiter; w != nullptr; w = w->next) {
        if (w->value == value) {
            pthread_cond_signal(&w->cond);
            break;
        }
    }
}

void ZBLock::unlock()
{
    checkOwner("+++LOCK(%s): unlocking unlocked");
    signalCurrent();
    owner.store(0, std::memory_order_relaxed);
    threadHeldLocks--;
    pthread_mutex_unlock(&mutex);
}

void ZBLock::unlockWithCondition(int value)
{
    checkOwner("+++LOCK(%s): unlocking unlocked");
    condition.store(value, std::memory_order_relaxed);
    unlock();
}

bool ZBLock::relockWhenConditionOrTimer(int value, unsigned int deadline)
{
    return relockWhenConditionBy(value, deadline == noDeadline ? UINT64_MAX : ZTMonotonicDeadlineFor(deadline));
}

bool ZBLock::relockWhenConditionBy(int value, uint64_t monoDeadline)
{
    checkOwner("+++LOCK(%s): relocking unlocked");
    uint64_t me = owner.load(std::memory_order_relaxed);
    bool timed = monoDeadline != UINT64_MAX;
    while (condition.load(std::memory_order_relaxed) != value) {
        if (timed && ZTMonotonicNowNanos() >= monoDeadline) break;
        Waiter* record = firstWaiter;
        while (record != nullptr && record->value != value) record = record->next;
        if (record == nullptr) {
            record = new Waiter{value, 0, {}, nullptr, nullptr};
            pthread_cond_init(&record->cond, &attributes().condAttributes);
            ZBLinkAppend<&Waiter::prev, &Waiter::next>(firstWaiter, lastWaiter, record);
        }
        // Waiting gives the mutex up like an unlock does: pass the wake-up on to a waiter of the
        // current value, so that a chain of waiters of one value is never left stranded.
        signalCurrent();
        record->count++;
        owner.store(0, std::memory_order_relaxed);
        if (timed) {
            timespec ts = toTimespec(monoDeadline);
            pthread_cond_timedwait(&record->cond, &mutex, &ts);
        } else {
            pthread_cond_wait(&record->cond, &mutex);
        }
        owner.store(me, std::memory_order_relaxed);
        if (--record->count == 0) {
            pthread_cond_destroy(&record->cond);
            ZBLinkUnlink<&Waiter::prev, &Waiter::next>(firstWaiter, lastWaiter, record);
            delete record;
        }
    }
    return condition.load(std::memory_order_relaxed) == value;
}

bool ZBLock::relockWhenCondition(int value)
{
    relockWhenConditionOrTimer(value, noDeadline);
    return true;
}

bool ZBLock::lockWhenConditionAlwaysLock(int value, unsigned int deadline)
{
    lock();
    return relockWhenConditionOrTimer(value, deadline);
}

bool ZBLock::lockWhenCondition(int value)
{
    return lockWhenConditionAlwaysLock(value, noDeadline);
}

bool ZBLock::lockWhenCondition(int value, unsigned int deadline)
{
    if (lockWhenConditionAlwaysLock(value, deadline)) return true;
    unlock();
    return false;
}

// Shared holds are counted in sharedHolders without the mutex while no writer is about; a writer
// sets writerBit under the mutex (condition 0), so readers coming after it take the slow path and
// queue behind it, and the last reader out while it waits hands over with condition 2.
namespace {

constexpr int writerBit = 1 << 30;

} // namespace

void ZBLock::Slock()
{
    // The holder of the mutex goes the slow way, where locking again is caught.
    if (owner.load(std::memory_order_relaxed) != ZTCurrentThreadIdentity()) {
        int seen = sharedHolders.load(std::memory_order_relaxed);
        while ((seen & writerBit) == 0) {
            if (sharedHolders.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel,
                                                    std::memory_order_relaxed)) {
                threadHeldLocks++;
                return;
            }
        }
    }
    lockWhenCondition(0);
    sharedHolders.fetch_add(1, std::memory_order_acq_rel);
    threadHeldLocks++;
    unlock();
}

void ZBLock::Sunlock()
{
    threadHeldLocks--;
    int left = sharedHolders.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left != writerBit) return;
    // The last reader while a writer waits for the readers to leave.
    lock();
    if (condition.load(std::memory_order_relaxed) == 1) unlockWithCondition(2);
    else unlock();
}

void ZBLock::Xlock()
{
    lockWhenCondition(0);
    sharedHolders.fetch_or(writerBit, std::memory_order_acq_rel);
    while ((sharedHolders.load(std::memory_order_acquire) & ~writerBit) != 0) {
        unlockWithCondition(1);
        lockWhenCondition(2);
    }
}

bool ZBLock::XadmitReaders()
{
    if (owner.load(std::memory_order_relaxed) != ZTCurrentThreadIdentity() ||
        (sharedHolders.load(std::memory_order_relaxed) & writerBit) == 0)
        return false;
    // The mutex stays held, so writers (and readers already queued on it) still wait; readers
    // coming now find no writer bit and count themselves in without it.
    sharedHolders.fetch_and(~writerBit, std::memory_order_acq_rel);
    return true;
}

void ZBLock::XexcludeReaders()
{
    checkOwner("+++LOCK(%s): excluding readers unlocked");
    sharedHolders.fetch_or(writerBit, std::memory_order_acq_rel);
    while ((sharedHolders.load(std::memory_order_acquire) & ~writerBit) != 0) {
        unlockWithCondition(1);
        lockWhenCondition(2);
    }
}

void ZBLock::Xunlock()
{
    checkOwner("+++LOCK(%s): unlocking unlocked");
    sharedHolders.fetch_and(~writerBit, std::memory_order_acq_rel);
    unlockWithCondition(0);
}
