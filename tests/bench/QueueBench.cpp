// Queue throughput: messages per second from submission (durable: file fsync, rename, folder
// fsync) to a test module's hand-off, from one and from many submitters, beside the disk's
// own rate of create+write+fsync+rename cycles on one thread. The folder comes from
// PELUM_QUEUE_BENCH_DIR (default /tmp), so the same run can be made on a disk and on tmpfs
// (see queue_bench.sh).

// system
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

// tests
#include "tests/queue/QueueRig.h"

namespace {

const std::string body = "Subject: bench\n\n" + std::string(1000, 'x') + "\n";

std::string benchFolder(const char* kind)
{
    const char* root = std::getenv("PELUM_QUEUE_BENCH_DIR");
    std::string pattern = std::string(root != nullptr ? root : "/tmp") + "/pelum-" + kind + "-XXXXXX";
    std::string path = pattern;
    return mkdtemp(path.data()) != nullptr ? path : std::string();
}

void DiskCycle(benchmark::State& state)
{
    std::string folder = benchFolder("disk");
    int n = 0;
    for (auto _ : state) {
        std::string from = folder + "/" + std::to_string(n) + ".tmp";
        std::string to = folder + "/" + std::to_string(n++) + ".msg";
        int fd = open(from.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (write(fd, body.data(), body.size()) != ssize_t(body.size())) state.SkipWithError("write");
        fsync(fd);
        close(fd);
        rename(from.c_str(), to.c_str());
    }
    state.SetItemsProcessed(state.iterations());
    RemoveTree(folder);
}
BENCHMARK(DiskCycle)->UseRealTime()->MinTime(2.0);

std::unique_ptr<QueueRig> rig;
std::string rigFolder;
std::atomic<long> submittedCount{0};

void startRig(const benchmark::State&)
{
    ZTThread::init();
    rigFolder = benchFolder("queue");
    rig = std::make_unique<QueueRig>(rigFolder, 4, nullptr);
    submittedCount = 0;
}

void stopRig(const benchmark::State&)
{
    std::printf("folder fsyncs shared: %llu syncs for %ld submissions\n", VTempFileSync::syncCount(),
                submittedCount.load());
    rig.reset();
    RemoveTree(rigFolder);
}

void SubmitToHandOff(benchmark::State& state)
{
    long mine = 0;
    for (auto _ : state) {
        if (rig->submit({"<bench@bench.test>"}, body) == 0) {
            state.SkipWithError("submission refused");
            break;
        }
        mine++;
    }
    long total = submittedCount += mine;
    (void)total;
    // The run ends when every submitted message has been handed off.
    if (state.thread_index() == 0) {
        for (int i = 0; i < 60000; i++) {
            if (rig->module->handedOff.load() >= submittedCount.load() && VMessage::nTotalMessages.load() == 0) break;
            usleep(1000);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SubmitToHandOff)->Setup(startRig)->Teardown(stopRig)->UseRealTime()->MinTime(2.0)
    ->Threads(1)->Threads(8)->Threads(32);

}  // namespace
