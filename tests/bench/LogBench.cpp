// Log calls per second through ServerLog into the system log, with the swapper writing a real
// file in a temporary folder; run with 1 and 8 threads. Calls that meet a full ring still
// count (their line becomes "***"), as they do in the server.

// system
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

// foundation
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"

namespace {

VConcreteLog* theLog()
{
    static VConcreteLog* log = [] {
        ZTThread::init();
        char pattern[] = "/tmp/pelum-logbench-XXXXXX";
        std::string folder = std::string(mkdtemp(pattern)) + "/SystemLogs";
        ZBAutoreleasePool pool;
        auto* made = new VConcreteLog(ZTString::stringWithCString(folder.c_str()));
        SystemLog.store(made);
        return made;
    }();
    return log;
}

void BM_ServerLog(benchmark::State& state)
{
    theLog();
    int thread = state.thread_index();
    int i = 0;
    for (auto _ : state) ServerLog(2, "benchmark line %d from thread %d: %s", i++, thread, "text");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServerLog)->Threads(1)->Threads(8)->UseRealTime();

// A call whose level is above the source's setting: the cost every filtered call pays.
void BM_FilteredServerLog(benchmark::State& state)
{
    theLog();
    for (auto _ : state) ServerLog(5, "dropped %d", 1);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredServerLog)->Threads(8)->UseRealTime();

}  // namespace
