// Record files and their key index: journal appends per second under the durability rule (each
// change on disk before it counts as done, one fsync shared by the changes that finish
// together), from one and from eight writers, beside the disk's own rate of append+fsync on one
// thread; key-index look-ups and prefix walks per second at 100,000 keys. The folder comes from
// PELUM_RECORD_BENCH_DIR (default /tmp).

// system
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTAlloc.h"
#include "foundation/ZTData.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTString.h"

// directory
#include "directory/DIRDataFile.h"
#include "directory/DIRIndex.h"

namespace {

// A directory record line of a typical size.
const std::string record = "42:7:uid=user\tcn=Some User\tmail=user@example.com\tuserPassword=x\n";

std::string benchFolder()
{
    const char* root = std::getenv("PELUM_RECORD_BENCH_DIR");
    std::string path = std::string(root != nullptr ? root : "/tmp") + "/pelum-records-XXXXXX";
    return mkdtemp(path.data()) != nullptr ? path : std::string();
}

void DiskAppendFsync(benchmark::State& state)
{
    std::string folder = benchFolder();
    std::string file = folder + "/disk";
    int fd = open(file.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    off_t end = 0;
    for (auto _ : state) {
        if (pwrite(fd, record.data(), record.size(), end) != ssize_t(record.size())) state.SkipWithError("write");
        end += off_t(record.size());
        fsync(fd);
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
    (void)ZTFileManager::removeDirectoryAtPath(folder.c_str(), true);
}
BENCHMARK(DiskAppendFsync)->UseRealTime()->MinTime(2.0);

std::string journalFolder;
ZBRef<DIRDataFile> journal;
ZTLock* ownerLock = nullptr;

void openJournal(const benchmark::State&)
{
    ZBAutoreleasePool pool;
    journalFolder = benchFolder();
    ZTString* base = ZTString::stringWithCString((journalFolder + "/records").c_str());
    journal = ZBRef<DIRDataFile>::adopt(new DIRDataFile());
    uint32_t line = 0;
    if (DIRDataFile::createFile(base) != nullptr || journal->open(base, line, nullptr, nullptr) != nullptr)
        std::abort();
    ownerLock = new ZTLock("bench records");
}

void closeJournal(const benchmark::State&)
{
    journal = nullptr;
    ownerLock->release();
    (void)ZTFileManager::removeDirectoryAtPath(journalFolder.c_str(), true);
}

// What the file unit does per change: write under its lock, wait for the disk outside it.
void JournalAppendDurable(benchmark::State& state)
{
    ZBMutableData line(record.data(), record.size());
    for (auto _ : state) {
        uint64_t point;
        {
            ZBXLocker hold(*ownerLock);
            uint32_t id = 0;
            if (journal->insertRecord(line, id) != nullptr) state.SkipWithError("insert");
            point = journal->changePoint();
        }
        if (journal->waitForUpdates(point) != nullptr) state.SkipWithError("fsync");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(JournalAppendDurable)->Setup(openJournal)->Teardown(closeJournal)->UseRealTime()->MinTime(2.0)
    ->Threads(1)->Threads(8);

constexpr int parents = 1000;
constexpr int children = 100;

// Keys as the file unit forms them: the parent's record number, ":", the RDN.
std::string keyOf(int parent, int child)
{
    return std::to_string(parent) + ":uid=user" + std::to_string(parent * children + child);
}

DIRIndex* buildIndex()
{
    DIRIndex* index = new DIRIndex();
    std::vector<std::pair<int, int>> order;
    for (int p = 0; p < parents; p++)
        for (int c = 0; c < children; c++) order.emplace_back(p, c);
    std::mt19937 random(7);
    std::shuffle(order.begin(), order.end(), random);
    uint32_t id = 0;
    for (auto& [p, c] : order) {
        std::string key = keyOf(p, c);
        index->insertRecord(key.data(), uint32_t(key.size()), id++, true);
    }
    return index;
}

void IndexLookup(benchmark::State& state)
{
    ZBRef<DIRIndex> index = ZBRef<DIRIndex>::adopt(buildIndex());
    std::vector<std::string> keys;
    std::mt19937 random(11);
    for (int i = 0; i < 4096; i++) keys.push_back(keyOf(int(random() % parents), int(random() % children)));
    size_t next = 0;
    for (auto _ : state) {
        const std::string& key = keys[next++ & 4095];
        const uint32_t* ids = nullptr;
        uint32_t count = 0;
        if (!index->findRecords(key.data(), uint32_t(key.size()), ids, count)) state.SkipWithError("missing");
        benchmark::DoNotOptimize(ids);
    }
    state.SetItemsProcessed(state.iterations());
    uint32_t blocks, keyCount, idCount, keyAllocated, keyUsed, idAllocated, idUsed;
    index->getStatistics(blocks, keyCount, idCount, keyAllocated, keyUsed, idAllocated, idUsed);
    state.counters["keys"] = keyCount;
    state.counters["blocks"] = blocks;
    state.counters["keyBytes"] = keyUsed;
}
BENCHMARK(IndexLookup)->MinTime(1.0);

// The children of a record: every key that begins with its number and ":".
void IndexPrefixWalk(benchmark::State& state)
{
    ZBRef<DIRIndex> index = ZBRef<DIRIndex>::adopt(buildIndex());
    std::mt19937 random(13);
    long found = 0;
    char buffer[256];
    for (auto _ : state) {
        std::string prefix = std::to_string(random() % parents) + ":";
        std::copy(prefix.begin(), prefix.end(), buffer);
        uint32_t length = uint32_t(prefix.size());
        const uint32_t* ids = nullptr;
        uint32_t count = 0;
        while (index->findNextRecords(buffer, length, sizeof buffer, uint32_t(prefix.size()), ids, count))
            found += count;
    }
    if (found != long(state.iterations()) * children) state.SkipWithError("walks missed keys");
    state.SetItemsProcessed(state.iterations());
    state.counters["keysPerWalk"] = children;
}
BENCHMARK(IndexPrefixWalk)->MinTime(1.0);

}  // namespace
