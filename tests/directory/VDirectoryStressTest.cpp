// The directory service under threads: a store removed while searches run in it lets them
// finish and goes afterwards; routing, rights checks and record operations run while stores
// come and go and the rights list is replaced.

// system
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// directory
#include "directory/VDirectory.h"

// tests
#include "DataTestSupport.h"
#include "MemoryDirectory.h"

namespace {

class DirectoryStressTest : public MemoryDirectoryTest {
protected:
    // Polls about once a millisecond and gives up after 20 seconds, so a condition that fails to
    // come true ends in a failed assertion instead of a hang. The condition is tested before the
    // clock, so one that already holds returns true at once.
    static bool waitFor(const std::function<bool()>& condition)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            usleep(1000);
        }
        return true;
    }
};

TEST_F(DirectoryStressTest, DeletedStoreOutlivesRunningSearches)
{
    ZBAutoreleasePool pool;
    ASSERT_EQ(VDirectory::addStore("Busy", "cn=busy", false), nullptr);
    for (int i = 0; i < 20; i++) {
        std::string dn = "uid=u" + std::to_string(i) + ",cn=busy";
        ASSERT_EQ(VDirectory::addDirectoryRecordForDN(dn.c_str(), dict("{cn = x;}").get(), nullptr), nullptr);
    }
    constexpr int searchers = 6;
    // Closed before the first thread starts. A search that slipped through an open gate would not
    // be counted as waiting, and the wait for six would time out.
    MemoryDirectory::gateClosed = true;
    // The counter is shared by the whole process, so the checks below compare with this starting
    // value and not with zero.
    int destroyedBefore = MemoryDirectory::destroyed.load();
    std::vector<std::thread> threads;
    std::atomic<int> found{0};
    for (int t = 0; t < searchers; t++) {
        threads.emplace_back([&found] {
            ZBAutoreleasePool threadPool;
            ZTError error = nullptr;
            ZBRef<ZTDictionary> records = ZBRef<ZTDictionary>::adopt(VDirectory::findDirectoryRecords(
                "cn=busy", error, nullptr, false, nullptr, true, 0, "anyone"));
            if (records) found += int(records->count());
        });
    }
    ASSERT_TRUE(waitFor([] { return MemoryDirectory::waiting.load() == searchers; }));
    ASSERT_EQ(VDirectory::deleteStore("Busy"), nullptr);
    // Unmounted at once, the storage kept while the searches hold the unit.
    EXPECT_EQ(VDirectory::deleteDirectoryRecordByDN("uid=u1,cn=busy", nullptr), &VDirectory::RecordDNNotFoundError);
    // With Busy unmounted, the DN falls to the root unit, which gets it whole and has no such
    // record.
    EXPECT_EQ(MemoryDirectory::lastCall(), "Main:delete:uid=u1,cn=busy");
    EXPECT_TRUE(ZTFileManager::fileExistsAtPath("Directory/Busy.memory"));
    EXPECT_EQ(MemoryDirectory::destroyed.load(), destroyedBefore);
    MemoryDirectory::gateClosed = false;
    for (auto& thread : threads) thread.join();
    // 6 searches times 20 records is 120: the deletion cut no search short. No record was added at
    // cn=busy itself, so the base adds nothing to the count.
    EXPECT_EQ(found.load(), searchers * 20);
    // Checked after the joins, when the searches have let go of the unit. Exactly one unit is
    // destroyed, and its storage file goes with it.
    EXPECT_EQ(MemoryDirectory::destroyed.load(), destroyedBefore + 1);
    EXPECT_FALSE(ZTFileManager::fileExistsAtPath("Directory/Busy.memory"));
}

TEST_F(DirectoryStressTest, OperationsWhileStoresAndRightsChange)
{
    ZBAutoreleasePool pool;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::atomic<int> operations{0};
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&stop, &operations, t] {
            ZBAutoreleasePool threadPool;
            for (int i = 0; !stop.load() && i < 20000; i++) {
                // Drains at the end of each pass. With threadPool alone, autoreleased objects
                // would pile up for as many as 20000 passes.
                ZBAutoreleasePool step;
                // For t = 2 and i = 53 this gives "uid=t2n3,cn=s2". The thread number keeps the
                // workers off each other's records, while the stores are shared.
                std::string dn = "uid=t" + std::to_string(t) + "n" + std::to_string(i % 50) + ",cn=s" + std::to_string(i % 3);
                ZBRef<ZTDictionary> attributes = dict("{cn = x; userPassword = y;}");
                (void)VDirectory::addDirectoryRecordForDN(dn.c_str(), attributes.get(), nullptr);
                ZTError error = nullptr;
                ZBRef<ZTDictionary> record = ZBRef<ZTDictionary>::adopt(
                    VDirectory::readDirectoryRecordByDN(dn.c_str(), error, nullptr, "anyone"));
                // The rights in force hide passwords from "anyone", so a password here means that
                // a check ran without the list.
                if (record && record->objectForKey("userPassword") != nullptr) std::abort();
                ZBRef<ZTDictionary> found = ZBRef<ZTDictionary>::adopt(VDirectory::findDirectoryRecords(
                    "", error, nullptr, false, nullptr, true, 10, "anyone"));
                (void)VDirectory::deleteDirectoryRecordByDN(dn.c_str(), "anyone");
                operations++;
            }
        });
    }
    for (int round = 0; round < 40; round++) {
        std::string name = "S" + std::to_string(round % 3);
        std::string base = "cn=s" + std::to_string(round % 3);
        (void)VDirectory::addStore(name.c_str(), base.c_str(), false);
        // Holds the units until the end of the round, so deleteStore below unmounts a unit that
        // still has a holder.
        ZBRef<ZTDictionary> units = ZBRef<ZTDictionary>::adopt(VDirectory::readAllUnits());
        ZBRef<ZTArray> rights = VDirectory::readAccessRights();
        // Writes back the list just read: the list is replaced under the workers, but the answers
        // they expect stay the same.
        ASSERT_EQ(VDirectory::setAccessRights(rights.get()), nullptr);
        // Odd rounds also move the mount point, as in round 1 from cn=s1 to o=S1. The store keeps
        // its name, by which it is deleted below.
        if (round % 2 == 1) (void)VDirectory::relocateStore(base.c_str(), ("o=" + name).c_str());
        usleep(2000);
        (void)VDirectory::deleteStore(name.c_str());
    }
    stop = true;
    for (auto& thread : threads) thread.join();
    EXPECT_GT(operations.load(), 0);
}

}  // namespace
