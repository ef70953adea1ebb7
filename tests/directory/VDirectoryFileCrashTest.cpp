// Kill -9 of a process adding records to a file unit: at random moments of the adds, and while a
// merge of a unit of 100,000 records runs with the adds going on. After each kill the service
// starts again and every acknowledged record is found by its DN, with the record that was in
// flight for each writer at most, and nothing else.

// system
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTTime.h"

// tests
#include "FileDirectorySupport.h"

namespace {

constexpr int writers = 3;
constexpr unsigned int bulkCount = 100000;

// Survives the child.
struct Ledger {
    std::atomic<uint32_t> started[writers];  // adds begun by each writer
    std::atomic<uint32_t> acked[writers];    // adds acknowledged by each writer
    std::atomic<int> merging;
    std::atomic<uint32_t> merges;
};

std::string addedDN(int round, int writer, uint32_t n)
{
    return "uid=r" + std::to_string(round) + "w" + std::to_string(writer) + "n" + std::to_string(n) + ",cn=base";
}

bool found(const std::string& dn)
{
    ZBAutoreleasePool pool;
    ZTError error = nullptr;
    ZBRef<ZTArray> names = list("(uid)");
    ZBRef<ZTDictionary> record =
        ZBRef<ZTDictionary>::adopt(VDirectory::readDirectoryRecordByDN(dn.c_str(), error, names.get(), nullptr));
    return bool(record);
}

class FileUnitCrashTest : public FileDirectoryTest {
protected:
    void SetUp() override
    {
        FileDirectoryTest::SetUp();
        void* shared = mmap(nullptr, sizeof(Ledger), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        ledger = new (shared) Ledger();
    }
    void TearDown() override
    {
        munmap(ledger, sizeof(Ledger));
        FileDirectoryTest::TearDown();
    }

    // The child: the service on the base, writers adding under cn=base, and with merges a loop
    // that merges whenever the journal allows.
    [[noreturn]] void runChild(int round, bool merges)
    {
        SystemLog.store(nullptr);
        VDirectory::retire();
        VDirectory::init();
        VDirectoryFile* main = unit();
        if (main == nullptr) _exit(3);
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; w++) {
            threads.emplace_back([this, round, w] {
                for (uint32_t n = 0;; n++) {
                    ledger->started[w] = n + 1;
                    ZTError error =
                        add(addedDN(round, w, n).c_str(), "{objectclass=inetOrgPerson; cn=\"Added User\";}");
                    if (error != nullptr) _exit(4);
                    ledger->acked[w] = n + 1;
                }
            });
        }
        if (merges) {
            for (;;) {
                uint32_t records = 0, data = 0, journal = 0;
                main->getCounts(records, data, journal);
                if (journal < 100) {
                    usleep(1000);
                    continue;
                }
                ledger->merging = 1;
                VDirectoryFile::MergeOutcome outcome = main->checkMerge(ZTGMTTime());
                ledger->merging = 0;
                if (outcome == VDirectoryFile::mergeFailed) _exit(5);
                if (outcome == VDirectoryFile::mergeDone) ledger->merges++;
            }
        }
        for (auto& thread : threads) thread.join();
        _exit(0);
    }

    void checkRound(int round, bool bulk)
    {
        restart();
        ASSERT_NE(unit(), nullptr);
        for (int w = 0; w < writers; w++) {
            uint32_t acked = ledger->acked[w], started = ledger->started[w];
            for (uint32_t n = 0; n < acked; n++) ASSERT_TRUE(found(addedDN(round, w, n))) << addedDN(round, w, n);
            if (started == acked) {
                EXPECT_FALSE(found(addedDN(round, w, acked))) << addedDN(round, w, acked);
            }
            EXPECT_FALSE(found(addedDN(round, w, acked + 1))) << addedDN(round, w, acked + 1);
            acknowledged += acked;
        }
        if (!bulk) return;
        // The unit's records are the base, the 100,000 and what was added: a sample of the
        // 100,000 by DN, and the count.
        uint32_t records = 0, data = 0, journal = 0;
        unit()->getCounts(records, data, journal);
        EXPECT_GE(records, 1 + bulkCount + acknowledged);
        EXPECT_LE(records, 1 + bulkCount + acknowledged + uint32_t(writers) * (round + 1));
        for (unsigned int i = round; i < bulkCount; i += 61) {
            std::string dn = "uid=u" + std::to_string(i) + ",cn=base";
            ASSERT_TRUE(found(dn)) << dn;
        }
    }

    Ledger* ledger = nullptr;
    uint32_t acknowledged = 0;
};

TEST_F(FileUnitCrashTest, AcknowledgedAddsSurviveKillNine)
{
    ASSERT_EQ(add("cn=base", "{objectclass=top;}"), nullptr);
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 5; round++) {
        for (int w = 0; w < writers; w++) ledger->started[w] = ledger->acked[w] = 0;
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) runChild(round, false);
        usleep(20000 + random() % 200000);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << WEXITSTATUS(status);
        checkRound(round, false);
        if (HasFatalFailure()) return;
    }
    std::printf("%u adds acknowledged over 5 kills\n", acknowledged);
    EXPECT_GT(acknowledged, 5u);
}

TEST_F(FileUnitCrashTest, AcknowledgedAddsSurviveKillNineDuringAMergeOf100000Records)
{
    stop();
    writeUnitFiles("Directory/Main", bulkRecords(bulkCount));
    start();
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 3; round++) {
        ledger->merging = 0;
        uint32_t mergesBefore = ledger->merges;
        for (int w = 0; w < writers; w++) ledger->started[w] = ledger->acked[w] = 0;
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) runChild(round, true);
        // Into a merge, then a little further. The child's start on 100,000 records can take
        // seconds under a sanitizer on a loaded machine, so the wait is bounded by time.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ledger->merging == 0 && ledger->merges == mergesBefore &&
               std::chrono::steady_clock::now() < deadline)
            usleep(1000);
        usleep(random() % 100000);
        bool merging = ledger->merging != 0;
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << WEXITSTATUS(status);
        std::printf("round %d: killed %s a merge, %u merges done\n", round, merging ? "during" : "outside",
                    ledger->merges.load() - mergesBefore);
        checkRound(round, true);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(acknowledged, 3u);
}

}  // namespace
