// The group commit under many threads (also run under ThreadSanitizer): every caller returns
// only after a sync that started after its work was done, with that sync's own result, and
// callers that wait together share syncs.

// system
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

// foundation
#include "foundation/ZTUnixError.h"

// queue
#include "queue/VGroupSync.h"

namespace {

// What a sync makes durable: the work recorded before it started.
struct Ledger {
    std::mutex mutex;
    std::set<int> made;
    std::set<int> durable;
    bool failing = false;
    int syncs = 0;
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};

    ZTError sync()
    {
        // fetch_add returns the count before this call, so anything but zero means another sync is
        // still between here and the fetch_sub.
        if (running.fetch_add(1) != 0) overlaps++;
        std::set<int> covered;
        bool fails;
        {
            std::lock_guard<std::mutex> guard(mutex);
            // Copied before the sleep: work recorded while this sync runs is left out, so a caller
            // released by a sync that began too early finds its work missing from durable.
            covered = made;
            fails = failing;
            syncs++;
        }
        // Slept without the mutex, so other threads can record work and start waiting while this
        // sync runs.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ZTError result = nullptr;
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (fails) result = ZTUnixError(EIO);
            else durable.insert(covered.begin(), covered.end());
        }
        running.fetch_sub(1);
        return result;
    }
};

TEST(VGroupSyncStressTest, EveryCallerIsCoveredBySyncsItShares)
{
    Ledger ledger;
    VGroupSync group([&ledger] { return ledger.sync(); });
    constexpr int threads = 32, rounds = 100;
    std::atomic<int> uncovered{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) {
                // Unique across threads: thread 2 in round 5 records 205, and the values run from
                // 0 to 3199.
                int work = t * rounds + i;
                {
                    // The guard must end before wait(): sync() locks the same mutex, so holding it
                    // here would deadlock.
                    std::lock_guard<std::mutex> guard(ledger.mutex);
                    ledger.made.insert(work);
                }
                EXPECT_EQ(group.wait(), nullptr);
                std::lock_guard<std::mutex> guard(ledger.mutex);
                if (ledger.durable.count(work) == 0) uncovered++;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(uncovered.load(), 0);
    EXPECT_EQ(ledger.overlaps.load(), 0) << "two syncs ran at once";
    EXPECT_EQ(group.syncCount(), (unsigned long long)ledger.syncs);
    // 3,200 waits; shared syncs make far fewer.
    EXPECT_LT(ledger.syncs, threads * rounds / 2);
}

TEST(VGroupSyncStressTest, WhileSyncsFailNoCallerIsToldItsWorkIsDurable)
{
    Ledger ledger;
    VGroupSync group([&ledger] { return ledger.sync(); });
    constexpr int threads = 16, rounds = 40;
    // One group goes through all three phases, so a result kept from an earlier phase would show
    // up in the next one's counts.
    for (bool failing : {true, false, true}) {
        {
            std::lock_guard<std::mutex> guard(ledger.mutex);
            ledger.failing = failing;
        }
        std::atomic<int> successes{0}, failures{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; t++) {
            workers.emplace_back([&] {
                // The conditional yields the chosen counter itself, which ++ then raises
                // atomically.
                for (int i = 0; i < rounds; i++) (group.wait() == nullptr ? successes : failures)++;
            });
        }
        for (auto& worker : workers) worker.join();
        // Each phase makes 640 waits, so a full count here leaves the other counter at zero.
        EXPECT_EQ((failing ? failures : successes).load(), threads * rounds) << failing;
    }
}

}  // namespace
