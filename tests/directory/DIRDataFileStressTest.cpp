// A record file under threads, as its owner uses it: writers change records under the exclusive
// lock and wait for the shared fsync outside it, a merger plans, copies and switches beside
// them, readers read under the shared lock. Every read gives a record's current bytes, and the
// file holds exactly the writers' records afterwards, reopened too.

// system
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

// Runs four writers, one merger and two readers against a single record file in one process, with
// a map of key to ID and text as the model to compare with. One lock guards both the map and the
// calls that use or change record IDs, so the two switch together when a merge renumbers. Writers
// run a fixed number of changes, while the merger and readers loop until the writers are joined
// and the stop flag is set.
class RecordFileStressTest : public TempFolderTest {};

TEST_F(RecordFileStressTest, WritersMergerAndReaders)
{
    ZBAutoreleasePool pool;
    std::string base = path("records");
    ASSERT_EQ(DIRDataFile::createFile(ZTString::stringWithCString(base.c_str())), nullptr);
    OpenedRecords opened = openRecords(base);
    ASSERT_EQ(opened.error, nullptr);
    DIRDataFile& file = *opened.file;
    ZTLock lock("stress records");
    constexpr int writers = 4, perWriter = 25;
    // Guarded by the lock: each key's ID and current text.
    std::map<int, std::pair<uint32_t, std::string>> records;
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, merges{0};

    std::vector<std::thread> threads;
    for (int w = 0; w < writers; w++) {
        threads.emplace_back([&, w] {
            std::mt19937 random(uint32_t(w) + 1);
            for (int i = 0; i < 200; i++) {
                // Writers own separate key ranges: writer 2 drawing 7 takes key 57, so no two of
                // them change the same record.
                int key = w * perWriter + int(random() % perWriter);
                std::string text = "k" + std::to_string(key) + " " + std::to_string(i) + "\n";
                uint64_t point;
                {
                    ZBXLocker hold(lock);
                    auto found = records.find(key);
                    ZTError error;
                    if (found == records.end()) {
                        uint32_t id = 0;
                        error = file.insertRecord(line(text), id);
                        records[key] = {id, text};
                    } else if (i % 5 == 0) {
                        error = file.deleteRecord(found->second.first);
                        records.erase(found);
                    } else {
                        error = file.updateRecord(found->second.first, line(text));
                        found->second.second = text;
                    }
                    ASSERT_EQ(error, nullptr);
                    // Taken under the lock so that the point covers this change; the wait comes
                    // after the block, letting other threads work during the sync.
                    point = file.changePoint();
                }
                ASSERT_EQ(file.waitForUpdates(point), nullptr);
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            {
                ZBSLocker hold(lock);
                ASSERT_EQ(file.prepareMergeUpdates(), nullptr);
            }
            ASSERT_EQ(file.doMergeUpdates(), nullptr);
            // The lock is held past the switch until the map is renumbered. A reader let in
            // between would use old IDs on the new file.
            ZBXLocker hold(lock);
            uint32_t* table = nullptr;
            uint32_t count = 0;
            ASSERT_EQ(file.endMergeUpdates(table, count), nullptr);
            for (auto& [key, record] : records) record.first = table[record.first];
            ZTFreeMem(&table);
            merges++;
        }
    });
    for (int r = 0; r < 2; r++) {
        threads.emplace_back([&] {
            ZBMutableData buffer;
            while (!stop) {
                // Held for the whole pass, so that neither a writer nor a renumbering can
                // invalidate the iterator or the IDs.
                ZBSLocker hold(lock);
                for (auto& [key, record] : records) {
                    ASSERT_EQ(file.readRecord(record.first, buffer), nullptr);
                    ASSERT_EQ(std::string(buffer.bytes(), buffer.length()), record.second);
                    reads++;
                }
            }
        });
    }
    // Threads 0 to 3 are the writers. They end by themselves, the others only once stop is set, so
    // the order of these joins matters.
    for (int w = 0; w < writers; w++) threads[size_t(w)].join();
    stop = true;
    for (size_t t = writers; t < threads.size(); t++) threads[t].join();
    EXPECT_GT(merges.load(), 0);
    EXPECT_GT(reads.load(), 0);

    std::multiset<std::string> expected;
    for (auto& [key, record] : records) expected.insert(record.second);
    EXPECT_EQ(contentsOf(file), expected);
    // This replaces the object that the file reference names, so that reference is not used from
    // here on.
    opened = openRecords(base);
    ASSERT_EQ(opened.error, nullptr);
    EXPECT_EQ(contentsOf(*opened.file), expected);
}

}  // namespace
