// Fuzzes opening a record file from arbitrary "data" and "updates" contents: opening either
// fails with an error object or gives a file whose every live record reads back; a set that
// opened takes an insert, an update and a delete, merges, and opens again to exactly the
// records it held then. Input: two bytes giving the length of the data part, the data part,
// the journal. Files live on a memory file system where there is one, so fsync costs nothing.

// system
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTAlloc.h"
#include "foundation/ZTData.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"

// directory
#include "directory/DIRDataFile.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

std::string folder;

void cleanUp() { (void)ZTFileManager::removeDirectoryAtPath(folder.c_str(), true); }

void setUpOnce()
{
    if (!folder.empty()) return;
    std::string pattern = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/fuzz-records-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    if (mkdtemp(name.data()) == nullptr) std::abort();
    folder = name.data();
    std::atexit(cleanUp);
}

std::multiset<std::string> contents(const DIRDataFile& file, std::vector<uint32_t>* ids = nullptr)
{
    std::multiset<std::string> records;
    ZBMutableData buffer;
    for (uint32_t id = 0; file.getNextRecordID(id); id++) {
        check(id < file.nextID());
        check(file.readRecord(id, buffer) == nullptr);
        check(buffer.length() > 0 && buffer.bytes()[buffer.length() - 1] == '\n');
        records.insert(std::string(buffer.bytes(), buffer.length()));
        if (ids != nullptr) ids->push_back(id);
    }
    return records;
}

ZBRef<DIRDataFile> open(const ZTString* base)
{
    ZBRef<DIRDataFile> file = ZBRef<DIRDataFile>::adopt(new DIRDataFile());
    uint32_t line = 0;
    if (file->open(base, line, nullptr, nullptr) != nullptr) return nullptr;
    check(line == 0);
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setUpOnce();
    ZBAutoreleasePool pool;
    if (size < 2) return 0;
    size_t split = (size_t(data[0]) << 8 | data[1]) % (size - 1);
    const char* bytes = reinterpret_cast<const char*>(data) + 2;
    std::string dataPath = folder + "/set.data", updatesPath = folder + "/set.updates";
    if (ZTFileManager::rewrite(dataPath.c_str(), bytes, unsigned(split), writeInPlace) != nullptr ||
        ZTFileManager::rewrite(updatesPath.c_str(), bytes + split, unsigned(size - 2 - split), writeInPlace) != nullptr)
        std::abort();
    ZTString* base = ZTString::stringWithCString((folder + "/set").c_str());
    ZBRef<DIRDataFile> file = open(base);
    if (!file) return 0;

    std::vector<uint32_t> ids;
    std::multiset<std::string> expected = contents(*file, &ids);
    uint32_t id = 0;
    check(file->insertRecord(ZBMutableData("fuzz\n", 5), id) == nullptr);
    expected.insert("fuzz\n");
    if (!ids.empty()) {
        ZBMutableData old;
        check(file->readRecord(ids[0], old) == nullptr);
        expected.erase(expected.find(std::string(old.bytes(), old.length())));
        check(file->updateRecord(ids[0], ZBMutableData("changed\n", 8)) == nullptr);
        expected.insert("changed\n");
    }
    if (ids.size() > 1) {
        ZBMutableData old;
        check(file->readRecord(ids[1], old) == nullptr);
        expected.erase(expected.find(std::string(old.bytes(), old.length())));
        check(file->deleteRecord(ids[1]) == nullptr);
    }
    check(contents(*file) == expected);
    check(file->prepareMergeUpdates() == nullptr);
    check(file->doMergeUpdates() == nullptr);
    uint32_t* table = nullptr;
    uint32_t count = 0;
    check(file->endMergeUpdates(table, count) == nullptr);
    ZTFreeMem(&table);
    check(contents(*file) == expected);
    file = nullptr;
    ZBRef<DIRDataFile> again = open(base);
    check(bool(again));
    check(contents(*again) == expected);
    return 0;
}
