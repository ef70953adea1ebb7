// Costs on every path of the server: the cached clock, an uncontended lock, shared/exclusive
// round trips, a condition hand-off between two threads, and an atomic rewrite.

// system
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

namespace {

void CachedClock(benchmark::State& state)
{
    static bool started = [] {
        ZTThread::init();
        ZTInitNonExactTime();
        return true;
    }();
    (void)started;
    for (auto _ : state) benchmark::DoNotOptimize(ZTGMTNonExactTime());
}
BENCHMARK(CachedClock);

void UncontendedLock(benchmark::State& state)
{
    ZBLock lock("bench");
    for (auto _ : state) {
        lock.lock();
        lock.unlock();
    }
}
BENCHMARK(UncontendedLock);

void SharedLock(benchmark::State& state)
{
    // Static because the function runs once in each benchmark thread: a local lock would give
    // every thread its own and measure no sharing.
    static ZBLock lock("bench shared");
    for (auto _ : state) {
        lock.Slock();
        lock.Sunlock();
    }
}
BENCHMARK(SharedLock)->Threads(1)->Threads(4);

void ConditionPingPong(benchmark::State& state)
{
    ZBLock lock("ping");
    bool stop = false;
    std::thread partner([&] {
        for (;;) {
            // The condition says whose turn it is: 1 for the partner, 0 for the timed loop. One
            // iteration is thus a full round trip, as the next wait for 0 ends only after the
            // partner has answered.
            lock.lockWhenCondition(1);
            bool done = stop;
            lock.unlockWithCondition(0);
            if (done) return;
        }
    });
    for (auto _ : state) {
        lock.lockWhenCondition(0);
        lock.unlockWithCondition(1);
    }
    lock.lockWhenCondition(0);
    // A plain bool is enough, since it is written and read only with the lock held. The partner
    // sees it on this last turn, hands back 0 and returns, so the join can't hang.
    stop = true;
    lock.unlockWithCondition(1);
    partner.join();
    lock.lockWhenCondition(0);
    lock.unlock();
}
BENCHMARK(ConditionPingPong);

void AtomicRewrite(benchmark::State& state)
{
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char pattern[] = "/tmp/zt-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    std::string path = std::string(pattern) + "/Settings";
    std::string body(static_cast<size_t>(state.range(0)), 's');
    for (auto _ : state)
        if (ZTFileManager::rewrite(path.c_str(), body.data(), static_cast<unsigned>(body.size()), writeAtomically) != nullptr)
            state.SkipWithError("rewrite failed");
    // Stands after the loop, so the clean-up isn't timed.
    std::system((std::string("rm -rf ") + pattern).c_str());
}
BENCHMARK(AtomicRewrite)->Arg(1024)->Arg(65536);

} // namespace
