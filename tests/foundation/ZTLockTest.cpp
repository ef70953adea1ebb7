// Lock semantics: condition waits and who they wake, deadlines, shared/exclusive ordering,
// semaphores, rendezvous and misuse. Checks are of order and outcome only: no test bounds how
// long anything may take, so a loaded machine slows them down without failing them.

// system
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// foundation
#include "foundation/ZTLock.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// tests
#include "tests/support/Eventually.h"
#include "tests/support/SteppedClock.h"

namespace {

using namespace std::chrono_literals;

// The waits below are bounded at ten minutes only to end a hang.
using testsupport::eventually;

TEST(ZBLock, PastDeadlineReturnsAtOnce)
{
    ZBLock lock("past");
    unsigned int past = ZTGMTTime() - 10;
    EXPECT_TRUE(lock.lockWhenCondition(0, past));
    EXPECT_TRUE(lock.locked());
    lock.unlock();
    EXPECT_FALSE(lock.lockWhenCondition(5, past));
    EXPECT_FALSE(lock.locked());
    EXPECT_FALSE(lock.lockWhenConditionAlwaysLock(5, past));
    EXPECT_TRUE(lock.locked());
    lock.unlock();
}

// The wait lasts at least until the deadline second has begun, and then gives the lock up.
TEST(ZBLock, TimedWaitLastsUntilTheDeadline)
{
    ZBLock lock("timed");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(lock.lockWhenCondition(7, ZTGMTTime() + 2));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_FALSE(lock.locked());
}

// A wait for seconds reads no wall clock. A deadline worked out from the wall clock is measured
// against it a second time when the wait starts, so a step back between the two reads (here the
// first read is the clock's own, every later one an hour back) stretches it by the step.
TEST(ZBLock, AWaitForSecondsIsNotStretchedByAStepOfTheWallClock)
{
    ZBLock lock("stepped");
    ZBLockHolder hold(lock);
    testsupport::SteppedClock clock(-3600, 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(hold.waitForConditionFor(7, 1));
    EXPECT_TRUE(hold.timedOut());
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 60s);
}

TEST(ZBLock, UnlockWakesOnlyWaitersOfTheNewValue)
{
    ZBLock lock("values");
    std::atomic<int> woke1{0}, woke2{0}, started{0};
    auto waiter = [&](int value, std::atomic<int>& counter, bool keepOne) {
        started++;
        lock.lockWhenCondition(value);
        counter++;
        if (keepOne) lock.unlock();  // condition unchanged: passes the wake-up on
        else lock.unlockWithCondition(0);
    };
    std::thread a(waiter, 1, std::ref(woke1), true);
    std::thread b(waiter, 1, std::ref(woke1), true);
    std::thread c(waiter, 2, std::ref(woke2), false);
    ASSERT_TRUE(eventually([&] { return started == 3; }, 10min, 1ms));
    lock.lock();
    lock.unlockWithCondition(2);
    ASSERT_TRUE(eventually([&] { return woke2 == 1; }, 10min, 1ms));
    // The value 1 has never been set: no waiter of it may have gone on.
    lock.lock();
    EXPECT_EQ(woke1, 0);
    // One wake-up for two waiters of 1: the first passes it on by unlocking unchanged.
    lock.unlockWithCondition(1);
    ASSERT_TRUE(eventually([&] { return woke1 == 2; }, 10min, 1ms));
    a.join();
    b.join();
    c.join();
    lock.lock();
    lock.unlockWithCondition(0);
}

TEST(ZBLock, TryLockTakesOnlyAFreeLock)
{
    ZBLock lock("try");
    ASSERT_TRUE(lock.tryLock());
    EXPECT_TRUE(lock.locked());
    EXPECT_EQ(ZBLock::heldByThread(), 1);
    // The holder trying again gets no second hold, and keeps the one it has.
    EXPECT_FALSE(lock.tryLock());
    EXPECT_TRUE(lock.locked());
    bool other = true;
    std::thread([&] { other = lock.tryLock(); }).join();
    EXPECT_FALSE(other);
    lock.unlock();
    EXPECT_EQ(ZBLock::heldByThread(), 0);
    std::thread([&] {
        other = lock.tryLock();
        if (other) lock.unlock();
    }).join();
    EXPECT_TRUE(other);
}

TEST(ZBLock, SharedExclusiveOrdering)
{
    ZBLock lock("rw");
    lock.Slock();
    lock.Slock();
    std::atomic<int> stage{0};
    std::thread writer([&] {
        lock.Xlock();
        stage = 1;
        lock.Xunlock();
    });
    ASSERT_TRUE(eventually([&] { return lock.getCondition() == 1; }, 10min, 1ms));
    std::atomic<bool> readerIn{false};
    std::thread reader([&] {
        lock.Slock();
        readerIn = true;
        EXPECT_EQ(stage, 1);  // the waiting writer went first
        lock.Sunlock();
    });
    // While a reader still holds it, neither the writer nor the new reader gets in.
    lock.Sunlock();
    EXPECT_EQ(stage, 0);
    EXPECT_FALSE(readerIn);
    lock.Sunlock();
    writer.join();
    reader.join();
    EXPECT_TRUE(readerIn);
    EXPECT_EQ(lock.getCondition(), 0);
}

// An exclusive holder that admits readers lets a new reader in but no writer; excluding them
// again waits for the reader to leave, and the writer comes only after the exclusive hold.
TEST(ZBLock, AdmittedReadersComeInWritersWait)
{
    ZBLock lock("rw");
    EXPECT_FALSE(lock.XadmitReaders());  // not held: nothing to admit into
    lock.Slock();
    EXPECT_FALSE(lock.XadmitReaders());  // a shared hold is no exclusive one
    lock.Sunlock();
    lock.Xlock();
    std::atomic<int> stage{0};
    std::atomic<bool> readerIn{false}, readerOut{false}, leave{false};
    std::thread reader, writer, release;
    {
        ZBReadersAdmitted admitted(lock);
        writer = std::thread([&] {
            lock.Xlock();
            EXPECT_EQ(stage, 2);
            lock.Xunlock();
        });
        reader = std::thread([&] {
            lock.Slock();
            readerIn = true;
            while (!leave) std::this_thread::sleep_for(1ms);
            readerOut = true;
            lock.Sunlock();
        });
        ASSERT_TRUE(eventually([&] { return readerIn.load(); }, 10min, 1ms));
        stage = 1;
        release = std::thread([&] {
            std::this_thread::sleep_for(20ms);
            leave = true;
        });
    }
    EXPECT_TRUE(readerOut);  // the exclusion waited for it
    EXPECT_THROW(lock.Slock(), const char*);  // exclusive again: reading is recursive locking
    stage = 2;
    lock.Xunlock();
    writer.join();
    reader.join();
    release.join();
    EXPECT_EQ(lock.getCondition(), 0);
}

// Shared holds taken without the mutex still count for the thread; the writer reading again
// is caught as recursive locking.
TEST(ZBLock, SharedHoldsCountForTheThread)
{
    ZBLock lock("rw count");
    int before = ZBLock::heldByThread();
    lock.Slock();
    lock.Slock();
    EXPECT_EQ(ZBLock::heldByThread(), before + 2);
    lock.Sunlock();
    lock.Sunlock();
    EXPECT_EQ(ZBLock::heldByThread(), before);
    lock.Xlock();
    EXPECT_EQ(ZBLock::heldByThread(), before + 1);
    EXPECT_THROW(lock.Slock(), const char*);
    lock.Xunlock();
    EXPECT_EQ(ZBLock::heldByThread(), before);
    lock.Slock();
    lock.Sunlock();
    EXPECT_EQ(lock.getCondition(), 0);
}

std::mutex consoleMutex;
std::string consoleText;

void captureConsole(const char* text, unsigned length)
{
    std::lock_guard<std::mutex> guard(consoleMutex);
    consoleText.append(text, length);
}

TEST(ZBLock, MisuseThrowsAndKeepsTheLock)
{
    ZTSetConsoleSink(captureConsole);
    ZBLock lock("misuse");
    lock.lock();
    try {
        lock.lock();
        FAIL() << "no throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "recursive locking");
    }
    EXPECT_TRUE(lock.locked());
    lock.unlock();
    EXPECT_EQ(consoleText, "+++LOCK(misuse): recursive locking\n");
    try {
        lock.unlock();
        FAIL() << "no throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "unlocking non-locked lock");
    }
    EXPECT_THROW(lock.relockWhenCondition(1), const char*);
    EXPECT_NE(consoleText.find("+++LOCK(misuse): unlocking unlocked\n"), std::string::npos);
    EXPECT_NE(consoleText.find("+++LOCK(misuse): relocking unlocked\n"), std::string::npos);
    // Another thread cannot release what this one holds.
    lock.lock();
    std::thread other([&] { EXPECT_THROW(lock.unlock(), const char*); });
    other.join();
    EXPECT_TRUE(lock.locked());
    lock.unlock();
    {
        consoleText.clear();
        ZBLock bad("bad state");
        bad.lock();
        bad.unlockWithCondition(3);
    }
    EXPECT_EQ(consoleText, "Lock bad state released in bad condition\n");
    ZTSetConsoleSink(nullptr);
}

TEST(ZBLock, GuardsReleaseOnScopeExit)
{
    ZBLock lock("guards");
    {
        ZBXLocker x(lock);
        EXPECT_TRUE(lock.locked());
    }
    {
        ZBSLocker s(lock);
        EXPECT_FALSE(lock.locked());
    }
    {
        ZBLockHolder h(lock);
        EXPECT_TRUE(lock.locked());
    }
    EXPECT_FALSE(lock.locked());
}

TEST(ZTSemaphore, LimitBlocksTakers)
{
    ZTSemaphore* sem = new ZTSemaphore("sem");
    sem->setLimit(2);
    sem->p();
    sem->p();
    EXPECT_EQ(sem->getCurrent(), 2);
    std::atomic<bool> third{false};
    std::thread t([&] {
        sem->p();
        third = true;
    });
    EXPECT_FALSE(third);  // no unit is free before the v below
    sem->v();
    t.join();
    EXPECT_TRUE(third);
    sem->setLimit(0);
    EXPECT_EQ(sem->getLimit(), 1);
    sem->v();
    sem->v();
    sem->setLimit(1);
    EXPECT_EQ(sem->getCurrent(), 0);
    EXPECT_STREQ(sem->classID()->cString(), "ZTSemaphore");
    sem->release();
}

TEST(ZTRendezvous, HandsOverOneValue)
{
    ZTRendezvous* rv = new ZTRendezvous("rv");
    int item = 42;
    EXPECT_FALSE(rv->send(nullptr, ZBLock::noDeadline));
    EXPECT_FALSE(rv->send(&item, ZTGMTTime() - 1));  // nobody waits
    EXPECT_EQ(rv->getCondition(), 0);
    EXPECT_EQ(rv->startRendezvous(ZTGMTTime() - 1), nullptr);  // nobody sends
    EXPECT_EQ(rv->getCondition(), 0);

    std::atomic<bool> sent{false};
    std::thread sender([&] { sent = rv->send(&item, ZBLock::noDeadline); });
    void* got = rv->startRendezvous(ZBLock::noDeadline);
    ASSERT_EQ(got, &item);
    EXPECT_FALSE(sent);  // the receiver's turn is not over yet
    rv->endRendezvous();
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(rv->getCondition(), 0);
    EXPECT_THROW(rv->endRendezvous(), const char*);
    rv->release();
}

TEST(ZTRendezvous, ReceiverTimesOutAndWithdraws)
{
    ZTRendezvous* rv = new ZTRendezvous("rv2");
    EXPECT_EQ(rv->startRendezvous(ZTGMTTime() + 1), nullptr);
    EXPECT_EQ(rv->getCondition(), 0);
    EXPECT_FALSE(rv->locked());
    rv->release();
}

} // namespace

namespace {

// Holders give the lock up on every way out of their scope, and only when they still hold it.
TEST(ZBLockHolders, GiveUpOnEveryExit)
{
    ZBLock lock("holders");
    auto throwing = [&] {
        ZBLockHolder holder(lock);
        throw "out";
    };
    EXPECT_ANY_THROW(throwing());
    EXPECT_FALSE(lock.locked());
    {
        ZBLockHolder holder(lock);
        holder.unlock();
        EXPECT_FALSE(lock.locked());
        holder.relock();
        EXPECT_TRUE(holder.ownsLock());
    }
    EXPECT_FALSE(lock.locked());
    {
        ZBLockHolder holder(lock);
        holder.unlockWithCondition(3);
    }
    {
        ZBLockHolder holder(lock, 3, ZTGMTTime() + 600);
        EXPECT_FALSE(holder.timedOut());
        EXPECT_FALSE(holder.waitForCondition(4, ZTGMTTime() - 1));
        EXPECT_TRUE(holder.timedOut());
        EXPECT_TRUE(lock.locked());
        holder.unlockWithCondition(5);
        EXPECT_FALSE(holder.relockWhenCondition(6, ZTGMTTime() - 1));
        EXPECT_TRUE(holder.ownsLock());
        EXPECT_EQ(holder.condition(), 5);
        // The shared and exclusive modes take the lock at condition 0.
        holder.unlockWithCondition(0);
    }
    EXPECT_FALSE(lock.locked());
    {
        ZBLockHolder absent(static_cast<ZBLock*>(nullptr));
        EXPECT_FALSE(absent.ownsLock());
        ZBLockHolder present(&lock);
        EXPECT_TRUE(lock.locked());
    }
    EXPECT_FALSE(lock.locked());
    {
        ZBXLocker writer(lock);
        writer.unlock();
        ZBSLocker reader(lock);
        reader.unlock();
        reader.relock();
    }
    ZBXLocker again(lock);
}

}  // namespace
