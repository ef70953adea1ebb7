// Readers and a writer on one data set at once: readers open and close the shared set, read
// single entries and scan under shared access, open sub sets, while one writer stores pairs of
// attributes that must always be seen together. Every loop is bounded.

// system
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// directory
#include "directory/VDataSearch.h"
#include "directory/VDataSet.h"

// this folder
#include "DataTestSupport.h"

namespace {

// Runs one writer and several readers against a single set, each thread opening it by path for
// itself. The writer stores the same number under "a" and "b" in one update, and readers compare
// the two through single reads and scans. Mismatches and failed opens go into one atomic counter,
// checked after all threads have joined.
constexpr int entries = 8;
constexpr int writes = 400;
constexpr int readers = 6;

// Null and non-string values both become "", so an entry the writer has not reached yet compares
// as equal and is not counted as torn.
std::string text(const ZTObject* value)
{
    return value != nullptr && ZTString::inClass(value) ? static_cast<const ZTString*>(value)->cString() : "";
}

}  // namespace

TEST_F(DataFolderTest, ReadersAndAWriterShareOneSet)
{
    ZBRef<ZTString> setPath = pathOf("shared");
    // The set must exist before the threads start, because a reader counts a failed open as an
    // error.
    ASSERT_EQ(VDataSetFileClass::createSet(setPath.get()), nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};

    std::thread writer([&] {
        ZTError error = nullptr;
        VDataSet* set = VDataSetFileClass::openSet(setPath.get(), error);
        ASSERT_NE(set, nullptr);
        for (int i = 0; i < writes; i++) {
            ZBAutoreleasePool pool;
            ZBDictionary values;
            std::string n = std::to_string(i);
            values.setCStringForKey(n.c_str(), "a");
            values.setCStringForKey(n.c_str(), "b");
            set->beginUpdate();
            // Creation is allowed because the first eight rounds meet entries that do not exist
            // yet; later rounds overwrite them in turn.
            EXPECT_EQ(set->updateEntry(("e" + std::to_string(i % entries)).c_str(), &values, true, nullptr),
                      nullptr);
            EXPECT_EQ(set->endUpdate(), nullptr);
        }
        set->close();
        done = true;
    });

    std::vector<std::thread> pool;
    for (int t = 0; t < readers; t++) {
        pool.emplace_back([&, t] {
            for (int round = 0; round < 5000 && !done; round++) {
                ZBAutoreleasePool autorelease;
                ZTError error = nullptr;
                VDataSet* set = VDataSetFileClass::openSet(setPath.get(), error);
                if (set == nullptr) {
                    torn++;
                    continue;
                }
                std::string name = "e" + std::to_string((round + t) % entries);
                ZBRef<ZTDictionary> one =
                    ZBRef<ZTDictionary>::adopt(set->getEntryAttributesByPattern(name.c_str(), "", error));
                if (one && text(one->objectForKey("a")) != text(one->objectForKey("b"))) torn++;
                if (t % 2 == 0) {
                    // Shared access is held from before the scanner starts until it is deleted, so
                    // no update can fall between reading "a" and "b".
                    set->Slock();
                    VDataSetScanner* scanner = set->startScan(nullptr, error);
                    while (scanner->findNextEntry() == nullptr) {
                        ZBRef<ZTObject> a = ZBRef<ZTObject>::adopt(scanner->getAttribute("a"));
                        ZBRef<ZTObject> b = ZBRef<ZTObject>::adopt(scanner->getAttribute("b"));
                        if (text(a.get()) != text(b.get())) torn++;
                    }
                    delete scanner;
                    set->Sunlock();
                } else {
                    // Creation is asked for only in rounds divisible by 7, so in the others a null
                    // result is normal and not counted.
                    VDataSet* sub = set->openSubSet("sub", error, round % 7 == 0);
                    if (sub != nullptr) sub->close();
                }
                reads++;
                set->close();
            }
        });
    }
    writer.join();
    for (std::thread& thread : pool) thread.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);

    ZTError error = nullptr;
    VDataSet* set = VDataSetFileClass::openSet(setPath.get(), error);
    ASSERT_NE(set, nullptr);
    // Every thread has closed what it opened, so this open is the only use left.
    EXPECT_EQ(set->usage(), 1);
    ZBRef<ZTObject> last = ZBRef<ZTObject>::adopt(set->getEntryAttribute("e7", "a", error));
    // The last round is 399, and 399 % 8 is 7, so "e7" holds the final number.
    EXPECT_EQ(text(last.get()), std::to_string(writes - 1));
    set->close();
}
