// A merge of a unit of 100,000 records handed by the cycle task to the merger's worker, while a
// stand-in main loop goes on running cycle tasks (a counting task must advance during the
// copy) and readers and writers use the unit. Afterwards every record reads as it should.

// system
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTTime.h"

// kernel
#include "kernel/ServerTasks.h"

// tests
#include "FileDirectorySupport.h"

namespace {

constexpr unsigned int bulkCount = 100000;

std::atomic<int> ticks{0};
std::atomic<int> ticksAtCopy{-1};
std::atomic<bool> advancedDuringCopy{false};
std::atomic<int> mergesDone{0};

void countTicks() { ticks++; }

// At the copy step, on the worker: the main loop must go on meanwhile.
void watchMerge(int point)
{
    if (point == DIRDataFile::mergeCopying) {
        int start = ticks.load();
        ticksAtCopy = start;
        for (int i = 0; i < 2000 && ticks.load() < start + 3; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        advancedDuringCopy = ticks.load() >= start + 3;
    } else if (point == DIRDataFile::mergeDone) {
        mergesDone++;
    }
}

class FileUnitStressTest : public FileDirectoryTest {};

TEST_F(FileUnitStressTest, AMergeRunsBesideTheMainLoopReadersAndWriters)
{
    stop();
    writeUnitFiles("Directory/Main", bulkRecords(bulkCount));
    VDirectoryFile::mergeInterval = 0;
    start();
    ASSERT_NE(unit(), nullptr);
    InstallCycleTask(countTicks);
    DIRDataFile::mergeSeam = watchMerge;

    std::atomic<bool> stopping{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    std::atomic<uint32_t> added[2] = {0, 0};
    for (int w = 0; w < 2; w++) {
        threads.emplace_back([&, w] {
            std::mt19937 random(uint32_t(w) + 7);
            for (uint32_t n = 0; !stopping; n++) {
                ZBAutoreleasePool pool;
                std::string dn = "uid=w" + std::to_string(w) + "n" + std::to_string(n) + ",cn=base";
                if (add(dn.c_str(), "{objectclass=inetOrgPerson;}") != nullptr) failures++;
                added[w] = n + 1;
                std::string user = "uid=u" + std::to_string(random() % bulkCount) + ",cn=base";
                ZBRef<ZTDictionary> change = dict(("{description=\"" + std::to_string(n) + "\";}").c_str());
                if (VDirectory::updateDirectoryRecordForDN(user.c_str(), nullptr, change.get(), nullptr, nullptr) !=
                    nullptr)
                    failures++;
            }
        });
    }
    for (int r = 0; r < 2; r++) {
        threads.emplace_back([&, r] {
            std::mt19937 random(uint32_t(r) + 11);
            while (!stopping) {
                ZBAutoreleasePool pool;
                unsigned int i = random() % bulkCount;
                std::string text = read(("uid=u" + std::to_string(i) + ",cn=base").c_str(), "(mail)");
                if (text != "{mail=u" + std::to_string(i) + "@example.com;}") failures++;
                VDirectorySearchPtr filter(test(VDirectorySearch::searchInitial, "uid", "u1"));
                if (searchTree("cn=base", filter.get(), false, 20).find("limit exceeded") == std::string::npos)
                    failures++;
            }
        });
    }

    // The stand-in main loop: cycle tasks every few milliseconds until a merge has finished.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (mergesDone.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        RunCycleTasks();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stopping = true;
    for (auto& thread : threads) thread.join();
    while (VDirectoryFile::mergerIsRunning() && std::chrono::steady_clock::now() < deadline) {
        RunCycleTasks();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    RemoveCycleTask(countTicks);
    DIRDataFile::mergeSeam = nullptr;
    VDirectoryFile::mergeInterval = 60;

    EXPECT_GT(mergesDone.load(), 0);
    EXPECT_GE(ticksAtCopy.load(), 0);
    EXPECT_TRUE(advancedDuringCopy.load()) << "the main loop stood still during the copy";
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(log->has("Main|2|merging complete: "));

    // The records as they were written, through the renumbered index.
    for (unsigned int i = 0; i < bulkCount; i += 97)
        EXPECT_EQ(read(("uid=u" + std::to_string(i) + ",cn=base").c_str(), "(mail)"),
                  "{mail=u" + std::to_string(i) + "@example.com;}");
    for (int w = 0; w < 2; w++)
        for (uint32_t n = 0; n < added[w]; n++)
            ASSERT_EQ(read(("uid=w" + std::to_string(w) + "n" + std::to_string(n) + ",cn=base").c_str(), "(uid)"),
                      "{uid=w" + std::to_string(w) + "n" + std::to_string(n) + ";}");
    std::printf("%u records added during the merge\n", added[0].load() + added[1].load());
}

}  // namespace
