// The file storage unit at 100,000 records (ten parents of 10,000 children each) through the
// directory service: reads by DN per second; one-level searches per second under a parent of
// 10,000 children (an equality filter, so every child is read); subtree searches per second from
// the unit's top for one uid (one match under each parent); the time of a merge of the whole
// unit; the time to open it (schema, records, index); and durable adds per second from one and
// from eight writers, beside the disk's own append+fsync rate. The folder comes from
// PELUM_RECORD_BENCH_DIR (default /tmp).

// system
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTPropertyList.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// directory
#include "directory/VDirectory.h"
#include "directory/VDirectoryFile.h"
#include "directory/VDirectorySearch.h"

namespace {

constexpr unsigned int parents = 10;
constexpr unsigned int children = 10000;

std::string folder;
std::atomic<unsigned int> addCounter{0};

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void removeFolder() { (void)ZTFileManager::removeDirectoryAtPath(folder.c_str(), true); }

// The base folder with the unit's files written directly, and the service started on it.
void setUp()
{
    if (!folder.empty()) return;
    const char* root = std::getenv("PELUM_RECORD_BENCH_DIR");
    std::string pattern = std::string(root != nullptr ? root : "/tmp") + "/pelum-directory-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    std::atexit(removeFolder);
    if (chdir(folder.c_str()) != 0 || mkdir("Directory", 0700) != 0) std::abort();
    std::string data;
    data.reserve(parents * children * 64);
    uint32_t number = 1;
    for (unsigned int p = 0; p < parents; p++) {
        uint32_t parent = number++;
        data += std::to_string(parent) + ":0:0:3=\"g" + std::to_string(p) + "\"\n";
        for (unsigned int c = 0; c < children; c++) {
            std::string n = std::to_string(c);
            data += std::to_string(number++) + ":8:" + std::to_string(parent) + ":101=\"u" + n + "\"\t3=\"User " + n +
                    "\"\t4=User\t103=u" + n + "@g" + std::to_string(p) + ".example.com\n";
        }
    }
    data += std::to_string(number) + ":0:0:3=\"adds\"\n";
    writeFile("Directory/Main.schema", VDirectorySchema::initialText);
    writeFile("Directory/Main.data", data);
    writeFile("Directory/Main.updates", "");
    VDirectory::setUnitKinds(&VDirectoryFile::kind, nullptr);
    VDirectory::init();
}

VDirectoryFile* mainUnit()
{
    ZBRef<ZTDictionary> units = ZBRef<ZTDictionary>::adopt(VDirectory::readAllUnits());
    return units->count() > 0 ? static_cast<VDirectoryFile*>(units->objectAtIndex(0)) : nullptr;
}

void DiskAppendFsync(benchmark::State& state)
{
    setUp();
    const std::string line = "A000000042:42:8:1:101=\"user\"\t3=\"Some User\"\t103=user@example.com\n";
    int fd = open("disk", O_CREAT | O_RDWR | O_TRUNC, 0600);
    off_t end = 0;
    for (auto _ : state) {
        if (pwrite(fd, line.data(), line.size(), end) != ssize_t(line.size())) state.SkipWithError("write");
        end += off_t(line.size());
        fsync(fd);
    }
    close(fd);
    unlink("disk");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DiskAppendFsync)->UseRealTime()->MinTime(2.0);

void ReadsByDN(benchmark::State& state)
{
    setUp();
    ZBAutoreleasePool pool;
    std::mt19937 random(7);
    for (auto _ : state) {
        ZBAutoreleasePool inner;
        std::string dn = "uid=u" + std::to_string(random() % children) + ",cn=g" + std::to_string(random() % parents);
        ZTError error = nullptr;
        ZBRef<ZTDictionary> record =
            ZBRef<ZTDictionary>::adopt(VDirectory::readDirectoryRecordByDN(dn.c_str(), error, nullptr, nullptr));
        if (!record) state.SkipWithError("read");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ReadsByDN)->UseRealTime()->MinTime(1.0)->Threads(1)->Threads(8);

void OneLevelSearches(benchmark::State& state)
{
    setUp();
    ZBAutoreleasePool pool;
    std::mt19937 random(11);
    for (auto _ : state) {
        ZBAutoreleasePool inner;
        std::string text = "(uid=u" + std::to_string(random() % children) + ")";
        const char* cursor = text.c_str();
        VDirectorySearchPtr filter(VDirectorySearch::readFromString(cursor));
        ZTError error = nullptr;
        ZBRef<ZTDictionary> found = ZBRef<ZTDictionary>::adopt(
            VDirectory::findDirectoryRecords("cn=g3", error, filter.get(), false, nullptr, false, 0, nullptr));
        if (!found || found->count() != 1) state.SkipWithError("search");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(OneLevelSearches)->UseRealTime()->MinTime(1.0);

// Subtree searches from the unit's top for one account's uid, as a client that knows no domain
// asks: the name is an RDN no record holds as a value.
void SubtreeSearchesFromTheTop(benchmark::State& state)
{
    setUp();
    ZBAutoreleasePool pool;
    std::mt19937 random(13);
    for (auto _ : state) {
        ZBAutoreleasePool inner;
        std::string text = "(uid=u" + std::to_string(random() % children) + ")";
        const char* cursor = text.c_str();
        VDirectorySearchPtr filter(VDirectorySearch::readFromString(cursor));
        ZTError error = nullptr;
        ZBRef<ZTDictionary> found = ZBRef<ZTDictionary>::adopt(
            VDirectory::findDirectoryRecords("", error, filter.get(), false, nullptr, true, 0, nullptr));
        if (!found || found->count() != parents) state.SkipWithError("search");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SubtreeSearchesFromTheTop)->UseRealTime()->MinTime(1.0);

// A merge of the whole unit after 100 changes.
void MergeOfTheUnit(benchmark::State& state)
{
    setUp();
    ZBAutoreleasePool pool;
    VDirectoryFile* unit = mainUnit();
    ZTError error = nullptr;
    ZBRef<ZTDictionary> change = ZBRef<ZTDictionary>::adopt(
        static_cast<ZTDictionary*>(ZTPropertyList::readFromCStringWhole("{description=changed;}", error)));
    unsigned int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 100; i++) {
            std::string dn = "uid=u" + std::to_string(round * 100 + unsigned(i)) + ",cn=g1";
            if (VDirectory::updateDirectoryRecordForDN(dn.c_str(), nullptr, change.get(), nullptr, nullptr) != nullptr)
                state.SkipWithError("update");
        }
        round++;
        state.ResumeTiming();
        if (unit->checkMerge(ZTGMTTime()) != VDirectoryFile::mergeDone) state.SkipWithError("merge");
    }
    uint32_t records = 0, data = 0, journal = 0;
    unit->getCounts(records, data, journal);
    state.counters["records"] = double(records);
}
BENCHMARK(MergeOfTheUnit)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Retire and start the service: the unit's schema, records and index read again.
void OpenTheUnit(benchmark::State& state)
{
    setUp();
    for (auto _ : state) {
        VDirectory::retire();
        VDirectory::init();
        if (mainUnit() == nullptr) state.SkipWithError("open");
    }
}
BENCHMARK(OpenTheUnit)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Last, under a parent of their own, so the other figures are those of 100,000 records.
void DurableAdds(benchmark::State& state)
{
    setUp();
    ZBAutoreleasePool pool;
    ZTError error = nullptr;
    ZBRef<ZTDictionary> attributes =
        ZBRef<ZTDictionary>::adopt(static_cast<ZTDictionary*>(ZTPropertyList::readFromCStringWhole(
            "{objectclass=inetOrgPerson; cn=\"Added User\"; mail=added@example.com;}", error)));
    for (auto _ : state) {
        ZBAutoreleasePool inner;
        std::string dn = "uid=a" + std::to_string(addCounter++) + ",cn=adds";
        if (VDirectory::addDirectoryRecordForDN(dn.c_str(), attributes.get(), nullptr) != nullptr)
            state.SkipWithError("add");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DurableAdds)->UseRealTime()->MinTime(2.0)->Threads(1)->Threads(8);

}  // namespace
