// Many threads on the lock kinds at once: shared/exclusive exclusion, condition hand-offs,
// timed waits under contention, semaphore limits, rendezvous hand-overs and detached threads.
// Plain (non-atomic) shared data is touched under the locks so that ThreadSanitizer sees any
// hole in the exclusion. Every loop is bounded.

// system
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

// foundation
#include "foundation/ZTLock.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

namespace {

// Runs the locks, the semaphore, the rendezvous and detached threads under heavy contention and
// judges them by invariants: counters that must balance, sums that must match and violation counts
// that must stay zero. Worker threads record what they see in atomics or in plain data under a
// lock, and the main thread checks the totals once they have been joined or retired. Tests that
// leave a lock at another condition set it back to 0 at the end, because a lock destroyed at a
// nonzero condition is reported on the console.
TEST(ZBLockStress, SharedExclusiveExcludes)
{
    ZBLock lock("rw stress");
    std::atomic<int> readers{0}, writers{0}, violations{0};
    long long shared[4] = {0, 0, 0, 0};
    constexpr int threads = 12, rounds = 3000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            std::minstd_rand random(static_cast<unsigned>(t) + 1);
            for (int i = 0; i < rounds; i++) {
                if (random() % 4 == 0) {
                    ZBXLocker x(lock);
                    if (writers.fetch_add(1) != 0 || readers.load() != 0) violations++;
                    for (long long& cell : shared) cell++;
                    writers.fetch_sub(1);
                } else {
                    ZBSLocker s(lock);
                    readers.fetch_add(1);
                    if (writers.load() != 0) violations++;
                    if (shared[0] != shared[3]) violations++;
                    readers.fetch_sub(1);
                }
            }
        });
    }
    for (std::thread& t : pool) t.join();
    EXPECT_EQ(violations, 0);
    EXPECT_EQ(shared[0], shared[3]);
    EXPECT_EQ(lock.getCondition(), 0);
}

TEST(ZBLockStress, ConditionRingPassesTheToken)
{
    // Thread i waits for condition i and hands over to i + 1: every hand-off must wake exactly
    // the right thread, or the ring stalls.
    ZBLock lock("ring");
    constexpr int threads = 8, rounds = 400;
    // A plain counter is enough, since it changes only while the token's lock is held; a lost
    // update would show in the total of 8 * 400 = 3200.
    long long visits = 0;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            for (int r = 0; r < rounds; r++) {
                lock.lockWhenCondition(t);
                visits++;
                int next = (t + 1) % threads;
                // Thread 7 normally hands over to (7 + 1) % 8 = 0. In its last round it sets -1
                // instead, as thread 0 has finished by then and nobody waits for a further turn.
                lock.unlockWithCondition(r == rounds - 1 && t == threads - 1 ? -1 : next);
            }
        });
    }
    for (std::thread& t : pool) t.join();
    EXPECT_EQ(visits, static_cast<long long>(threads) * rounds);
    lock.lock();
    lock.unlockWithCondition(0);
}

TEST(ZBLockStress, TimedWaitsExpireUnderContention)
{
    ZBLock lock("timed stress");
    std::atomic<bool> stop{false};
    std::atomic<int> timedOut{0}, wrong{0};
    long long counter = 0;
    std::vector<std::thread> hammer;
    // The hammering goes on until every waiter has timed out: a wait that the stream of other
    // values kept from expiring would hang the test instead of passing it late.
    for (int t = 0; t < 4; t++) {
        hammer.emplace_back([&, t] {
            for (unsigned i = 0; !stop; i++) {
                lock.lock();
                counter++;
                // The values run through 0, 1 and 2, shifted by thread, so the condition keeps
                // changing while the waiters look for 99. Unsigned arithmetic lets the sum wrap
                // harmlessly.
                lock.unlockWithCondition(int((i + unsigned(t)) % 3));  // never 99
            }
        });
    }
    std::vector<std::thread> waiters;
    for (int t = 0; t < 8; t++) {
        waiters.emplace_back([&] {
            // The deadline is an absolute time, one second from now. Getting the lock at all is
            // wrong here, but it is still released so that the other threads can finish.
            if (lock.lockWhenCondition(99, ZTGMTTime() + 1)) {
                wrong++;
                lock.unlock();
            } else {
                timedOut++;
                // A wait that timed out must not leave this thread holding the lock. The hammering
                // threads may well hold it at this moment, so the check is about the caller's own
                // hold.
                if (lock.locked()) wrong++;
            }
        });
    }
    for (std::thread& t : waiters) t.join();
    stop = true;
    for (std::thread& t : hammer) t.join();
    EXPECT_EQ(timedOut, 8);
    EXPECT_EQ(wrong, 0);
    lock.lock();
    lock.unlockWithCondition(0);
    EXPECT_GT(counter, 0);
}

TEST(ZBLockStress, QueueWithConditionsLosesNothing)
{
    // A bounded queue whose condition is 0 (room) or 1 (full); consumers wait on a second lock
    // whose condition is 1 while items wait.
    ZBLock room("room"), items("items");
    constexpr int producers = 4, consumers = 4, perProducer = 2000, capacity = 8;
    int queue[capacity];
    int head = 0, count = 0;
    long long consumedSum = 0;
    int consumed = 0;
    std::vector<std::thread> pool;
    for (int p = 0; p < producers; p++) {
        pool.emplace_back([&, p] {
            for (int i = 1; i <= perProducer; i++) {
                // The producer keeps room locked until its item is stored, so no other producer
                // can take the last free slot in between. Items is taken plainly, whatever its
                // condition, because an empty queue is no obstacle to adding.
                room.lockWhenCondition(0);
                items.lock();
                // The ring wraps by the remainder: with head 6 and count 3 the item goes to slot
                // 1. The values are distinct across producers, 1 to 2000 from the first, 2001 to
                // 4000 from the second, and so on.
                queue[(head + count) % capacity] = p * perProducer + i;
                count++;
                bool full = count == capacity;
                items.unlockWithCondition(1);
                room.unlockWithCondition(full ? 1 : 0);
            }
        });
    }
    for (int c = 0; c < consumers; c++) {
        pool.emplace_back([&] {
            for (;;) {
                items.lockWhenCondition(1);
                if (count == 0) {  // drained by the poison below
                    items.unlockWithCondition(1);
                    return;
                }
                int value = queue[head];
                head = (head + 1) % capacity;
                count--;
                consumedSum += value;
                consumed++;
                bool empty = count == 0;
                bool done = consumed == producers * perProducer;
                // An empty queue normally sets 0 and puts consumers to sleep. After the last of
                // the 8000 items it stays at 1, so each consumer wakes, finds count 0, passes the
                // 1 on and returns. Items is released before room is taken, since holding it would
                // reverse the producers' order and could deadlock.
                items.unlockWithCondition(empty && !done ? 0 : 1);
                // Room follows the count as seen under both locks (order: room, then items).
                room.lock();
                items.lock();
                // The count is read afresh because other threads may have added or removed items
                // since this one let go. An old value could mark a full queue as having room.
                bool full = count == capacity;
                items.unlock();
                room.unlockWithCondition(full ? 1 : 0);
            }
        });
    }
    for (std::thread& t : pool) t.join();
    const long long n = producers * perProducer;
    EXPECT_EQ(consumed, n);
    // The values are 1 to 8000, so the sum must be 8000 * 8001 / 2 = 32004000. Together with the
    // count it shows up an item lost and another taken twice.
    EXPECT_EQ(consumedSum, n * (n + 1) / 2);
    items.lock();
    items.unlockWithCondition(0);
    room.lock();
    room.unlockWithCondition(0);
}

TEST(ZTSemaphoreStress, NeverMoreThanTheLimit)
{
    ZTSemaphore* sem = new ZTSemaphore("sem stress");
    sem->setLimit(3);
    std::atomic<int> inside{0}, peak{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 10; t++) {
        pool.emplace_back([&] {
            for (int i = 0; i < 500; i++) {
                sem->p();
                int now = inside.fetch_add(1) + 1;
                int seen = peak.load();
                // Raises the peak to this thread's value. A failed exchange reloads seen, so the
                // loop ends once the value is stored or another thread has recorded one at least
                // as high.
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
                inside.fetch_sub(1);
                sem->v();
            }
        });
    }
    for (std::thread& t : pool) t.join();
    EXPECT_LE(peak, 3);
    EXPECT_EQ(sem->getCurrent(), 0);
    sem->release();
}

TEST(ZTRendezvousStress, EveryValueArrivesOnce)
{
    ZTRendezvous* rv = new ZTRendezvous("rv stress");
    constexpr int senders = 4, receivers = 3, perSender = 300;
    // Senders pass pointers to these elements, so the vector is filled before any thread starts
    // and must not grow afterwards.
    std::vector<int> values(senders * perSender);
    for (size_t i = 0; i < values.size(); i++) values[i] = static_cast<int>(i) + 1;
    std::atomic<long long> receivedSum{0};
    std::atomic<int> received{0}, failedSends{0};
    std::atomic<bool> sendersDone{false};
    std::vector<std::thread> pool;
    for (int r = 0; r < receivers; r++) {
        pool.emplace_back([&] {
            while (!sendersDone || received < senders * perSender) {
                // The one-second deadline lets an idle receiver come back and look at sendersDone;
                // without it, a receiver left over at the end would wait for good.
                void* item = rv->startRendezvous(ZTGMTTime() + 1);
                if (item == nullptr) {
                    if (sendersDone) return;
                    continue;
                }
                // The item is read and counted before endRendezvous, which is what lets the
                // sender's call return. Once all senders are joined, every successful send has
                // therefore been counted.
                receivedSum += *static_cast<int*>(item);
                received++;
                rv->endRendezvous();
            }
        });
    }
    std::vector<std::thread> sendPool;
    for (int s = 0; s < senders; s++) {
        sendPool.emplace_back([&, s] {
            for (int i = 0; i < perSender; i++)
                if (!rv->send(&values[static_cast<size_t>(s * perSender + i)], ZBLock::noDeadline)) failedSends++;
        });
    }
    for (std::thread& t : sendPool) t.join();
    sendersDone = true;
    for (std::thread& t : pool) t.join();
    const long long n = senders * perSender;
    EXPECT_EQ(failedSends, 0);
    EXPECT_EQ(received, n);
    EXPECT_EQ(receivedSum, n * (n + 1) / 2);
    EXPECT_EQ(rv->getCondition(), 0);
    rv->release();
}

std::atomic<int> detachedRuns{0};
std::atomic<int> detachedStarts{0};
// A plain variable, changed only under detachedLock. This state sits at namespace scope because
// the thread body is a plain function that can capture nothing and is given a null argument.
long long detachedShared = 0;
ZBLock* detachedLock = nullptr;

void detachedBody(ZTObject*)
{
    detachedStarts++;
    for (int i = 0; i < 200; i++) {
        ZBLockHolder holder(*detachedLock);
        detachedShared++;
    }
    // The pause comes between the last use of the lock and the final count, so a retire that
    // returned too early would probably find detachedRuns short of 64.
    ZTThread::delayInMilliseconds(5);
    detachedRuns++;
}

TEST(ZTThreadStress, RetireWaitsForEveryDetachedThread)
{
    ZTThread::init();
    ZBLock lock("detached");
    // The lock lives in this test's frame, so the pointer is good only until the test returns; the
    // wait in retire keeps the threads' use of it within that time.
    detachedLock = &lock;
    constexpr int threads = 64;
    for (int t = 0; t < threads; t++) ASSERT_EQ(ZTThread::detachThread(detachedBody, nullptr, 0), nullptr);
    // Straight to retire: threads count from their creation, running or not.
    ZTThread::retire();
    EXPECT_EQ(detachedStarts, threads);
    EXPECT_EQ(detachedRuns, threads);
    lock.lock();
    EXPECT_EQ(detachedShared, threads * 200LL);
    lock.unlock();
}

} // namespace
