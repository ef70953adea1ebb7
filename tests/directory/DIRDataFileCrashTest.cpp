// Kill -9 of a process changing a record file: at random moments while writers insert, update
// and delete with merges running beside them, and at every step of a merge. After each kill
// the file set opens, every acknowledged change is there and nothing else: a record holds its
// acknowledged value, or the value of the one change that was in flight for it.

// system
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTLock.h"

// tests
#include "RecordFileSupport.h"
#include "tests/foundation/TempFolderTest.h"

namespace {

constexpr int writers = 3;
constexpr int keysPerWriter = 40;
constexpr int keys = writers * keysPerWriter;
constexpr uint32_t deleting = 0xFFFFFFFFu;

// Survives the child: what it had acknowledged, and what it was doing, per key.
struct Ledger {
    std::atomic<uint32_t> acked[keys];    // the durable value, 0 when absent
    std::atomic<uint32_t> pending[keys];  // the value being written, deleting, or 0
    std::atomic<uint32_t> changes;
};

std::string recordText(int key, uint32_t value)
{
    return "k" + std::to_string(key) + " v" + std::to_string(value) + "\n";
}

bool parseRecord(const std::string& text, int& key, uint32_t& value)
{
    return std::sscanf(text.c_str(), "k%d v%u", &key, &value) == 2 && key >= 0 && key < keys &&
           text == recordText(key, value);
}

// The child's side: the record file with its owner's lock and the IDs of its keys.
struct Child {
    ZBRef<DIRDataFile> file;
    ZTLock lock{"crash test records"};
    uint32_t idOf[keys];
    bool present[keys] = {};
    Ledger* ledger;

    explicit Child(const std::string& base, Ledger* ledger) : ledger(ledger)
    {
        OpenedRecords opened = openRecords(base);
        if (opened.error != nullptr) _exit(3);
        file = opened.file;
        for (auto& [id, text] : liveRecords(*file)) {
            int key;
            uint32_t value;
            if (!parseRecord(text, key, value)) _exit(4);
            idOf[key] = id;
            present[key] = true;
        }
    }

    // One acknowledged change of the key: written under the lock, durable after it.
    void change(int key, uint32_t value)
    {
        bool remove = present[key] && value % 4 == 0;
        ledger->pending[key] = remove ? deleting : value;
        uint64_t point;
        {
            ZBXLocker hold(lock);
            ZTError error;
            ZBMutableData bytes = line(recordText(key, value));
            if (!present[key]) error = file->insertRecord(bytes, idOf[key]);
            else if (remove) error = file->deleteRecord(idOf[key]);
            else error = file->updateRecord(idOf[key], bytes);
            if (error != nullptr) _exit(5);
            present[key] = !remove;
            point = file->changePoint();
        }
        if (file->waitForUpdates(point) != nullptr) _exit(6);
        ledger->acked[key] = remove ? 0 : value;
        ledger->pending[key] = 0;
        ledger->changes++;
    }

    // The owner's merge: planned under the shared lock, copied without it, switched under the
    // exclusive lock, where the IDs are renumbered.
    void mergeOnce()
    {
        {
            ZBSLocker hold(lock);
            if (file->prepareMergeUpdates() != nullptr) _exit(7);
        }
        if (file->doMergeUpdates() != nullptr) _exit(8);
        ZBXLocker hold(lock);
        uint32_t* table = nullptr;
        uint32_t count = 0;
        if (file->endMergeUpdates(table, count) != nullptr) _exit(9);
        for (int key = 0; key < keys; key++)
            if (present[key]) idOf[key] = table[idOf[key]];
        ZTFreeMem(&table);
    }
};

// Checks the file set against the ledger, then makes the ledger what the file holds.
void checkAgainstLedger(const std::string& base, Ledger& ledger, const char* when)
{
    ZBAutoreleasePool pool;
    OpenedRecords opened = openRecords(base);
    ASSERT_EQ(opened.error, nullptr) << when << " line " << opened.line;
    std::map<int, uint32_t> found;
    for (auto& [id, text] : liveRecords(*opened.file)) {
        int key;
        uint32_t value;
        ASSERT_TRUE(parseRecord(text, key, value)) << when << ": " << text;
        ASSERT_EQ(found.count(key), 0u) << when << ": key " << key << " twice";
        found[key] = value;
    }
    for (int key = 0; key < keys; key++) {
        uint32_t value = found.count(key) ? found[key] : 0;
        uint32_t acked = ledger.acked[key], pending = ledger.pending[key];
        bool inFlight = pending != 0 && value == (pending == deleting ? 0 : pending);
        EXPECT_TRUE(value == acked || inFlight) << when << ": key " << key << " holds " << value
                                                << ", acknowledged " << acked << ", in flight " << pending;
        ledger.acked[key] = value;
        ledger.pending[key] = 0;
    }
    for (const char* extension : {"tmp", "newupd", "newdata"})
        EXPECT_FALSE(fileExists(base + "." + extension)) << when << " left " << extension;
}

class RecordFileCrashTest : public TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        base = path("records");
        ZBAutoreleasePool pool;
        ASSERT_EQ(DIRDataFile::createFile(ZTString::stringWithCString(base.c_str())), nullptr);
        void* shared = mmap(nullptr, sizeof(Ledger), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        ledger = new (shared) Ledger();
    }
    void TearDown() override
    {
        munmap(ledger, sizeof(Ledger));
        TempFolderTest::TearDown();
    }

    std::string base;
    Ledger* ledger = nullptr;
};

TEST_F(RecordFileCrashTest, AcknowledgedChangesSurviveKillNine)
{
    std::mt19937 random(std::random_device{}());
    constexpr int kills = 6;
    for (int round = 0; round < kills; round++) {
        uint32_t seed = random();
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Child records(base, ledger);
            std::atomic<bool> stop{false};
            std::thread merger([&] {
                while (!stop) {
                    usleep(15000);
                    records.mergeOnce();
                }
            });
            std::vector<std::thread> threads;
            for (int w = 0; w < writers; w++) {
                threads.emplace_back([&records, w, seed] {
                    std::mt19937 mine(seed + uint32_t(w));
                    for (uint32_t value = 1 + mine() % 1000;; value++)
                        records.change(w * keysPerWriter + int(mine() % keysPerWriter), value);
                });
            }
            for (auto& thread : threads) thread.join();
            _exit(0);
        }
        usleep(150000 + random() % 350000);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << WEXITSTATUS(status);
        checkAgainstLedger(base, *ledger, ("kill " + std::to_string(round)).c_str());
    }
    std::printf("%u changes acknowledged over %d kills\n", ledger->changes.load(), kills);
    EXPECT_GT(ledger->changes.load(), uint32_t(kills));
}

int stopAt = 0;

TEST_F(RecordFileCrashTest, KilledAtEveryMergeStep)
{
    for (int point = DIRDataFile::mergePrepared; point <= DIRDataFile::mergeDone; point++) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Child records(base, ledger);
            for (uint32_t i = 0; i < 60; i++) records.change(int(i * 7 % keys), 2000 * uint32_t(point) + i + 1);
            stopAt = point;
            DIRDataFile::mergeSeam = [](int reached) {
                if (reached == stopAt) kill(getpid(), SIGKILL);
            };
            {
                ZBSLocker hold(records.lock);
                if (records.file->prepareMergeUpdates() != nullptr) _exit(7);
            }
            // Changes made while the merge runs go to both journals.
            for (uint32_t i = 0; i < 10; i++) records.change(int(i * 11 % keys), 2000 * uint32_t(point) + 500 + i);
            if (records.file->doMergeUpdates() != nullptr) _exit(8);
            for (uint32_t i = 0; i < 4; i++) records.change(int(i * 13 % keys), 2000 * uint32_t(point) + 700 + i);
            ZBXLocker hold(records.lock);
            uint32_t* table = nullptr;
            uint32_t count = 0;
            if (records.file->endMergeUpdates(table, count) != nullptr) _exit(9);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "point " << point << ": exit " << WEXITSTATUS(status);
        // The files the kill left: the point is where the merge stood.
        static const char* const leftOver[] = {
            "",
            "data updates newupd",
            "data updates newupd tmp",
            "data updates newupd tmp",
            "data updates newupd newdata",
            "data newupd newdata oldupd",
            "newupd newdata olddata oldupd",
            "data newupd olddata oldupd",
            "data updates olddata oldupd",
            "data updates",
        };
        std::string present;
        for (const char* extension : {"data", "updates", "newupd", "tmp", "newdata", "olddata", "oldupd"})
            if (fileExists(base + "." + extension)) present += std::string(present.empty() ? "" : " ") + extension;
        EXPECT_EQ(present, leftOver[point]) << "point " << point;
        checkAgainstLedger(base, *ledger, ("merge point " + std::to_string(point)).c_str());
    }
}

}  // namespace
