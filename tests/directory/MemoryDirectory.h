// A small in-memory storage unit kind for the directory service tests: records in a map keyed
// by their unit-relative DN, a marker file ("path.memory") standing for the unit's storage,
// removed when a unit marked deleted goes. Filters are evaluated plainly (caseless string
// compares). The last DN each operation received is kept, so tests can see the routing, and a
// search can be held at a gate, so tests can act while it runs. Guarded by its own lock.
#pragma once

// system
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// kernel
#include "kernel/VSettings.h"

// mailformats
#include "mailformats/Utils.h"

// directory
#include "directory/VDirectory.h"
#include "directory/VDirectoryDN.h"
#include "directory/VDirectorySearch.h"

// tests
#include "tests/foundation/TempFolderTest.h"

// Keeps a unit's records in a map and offers the operations the directory service calls on a unit,
// with extra controls for tests. The service reaches it through the static kind table, whose
// functions test for, create and open a unit by its marker file. Each record operation first notes
// its name and DN, then takes the unit's lock and works on the map. The note, the gate, the
// failure switch and the counters are static, hence shared by all units, and a test that changes a
// switch must have it reset before the next one.
class MemoryDirectory : public VDirectory {
public:
    MemoryDirectory(const char* name, const ZTString* path) : VDirectory(name), marker(markerPath(path)) {}
    // The marker goes only with a unit marked deleted; a unit that is merely closed leaves it, so
    // existsAtPath still finds the unit. The counter lets a test see that the object was really
    // destroyed.
    ~MemoryDirectory() override
    {
        if (isDeleted()) (void)ZTFileManager::removeFileAtPath(marker.c_str());
        destroyed++;
    }

    static std::string markerPath(const ZTString* path) { return std::string(path->cString()) + ".memory"; }

    // The kind ------------------------------------------------------------------------------
    static bool existsAtPath(const ZTString* path)
    {
        return ZTFileManager::fileExistsAtPath(markerPath(path).c_str());
    }
    // With failCreate set it reports an error before touching the disk, so no marker is left.
    static ZTError createAtPath(const ZTString* path)
    {
        if (failCreate) return &DirectoryNotFoundError;
        return ZTFileManager::createFileAtPath(markerPath(path).c_str());
    }
    // Does not look at the marker and does not fail. The new unit starts without records, since
    // the marker holds none.
    static VDirectory* openAtPath(const char* name, const ZTString* path, ZTError& error)
    {
        error = nullptr;
        return new MemoryDirectory(name, path);
    }
    static constexpr VDirectoryUnitKind kind{existsAtPath, createAtPath, openAtPath, nullptr, nullptr};
    static inline bool failCreate = false;
    static inline std::atomic<int> destroyed{0};
    // Searches wait here while the gate is closed, counting themselves in waiting.
    static inline std::atomic<bool> gateClosed{false};
    static inline std::atomic<int> waiting{0};
    // "unit:operation:relative DN" of the last call, for the routing tests.
    static std::string lastCall()
    {
        // The text is copied under the lock, as another thread may be noting a call.
        std::lock_guard<std::mutex> hold(callMutex);
        return last;
    }

    // Unit operations -------------------------------------------------------------------------
    ZTDictionary* findRecords(const char* baseDN, ZTError& error, VDirectorySearch* filter,
                              bool keysRelative, const ZBArray* attributes, bool subtree,
                              unsigned int limit) override
    {
        // Noted before the gate, so a test can read the routing of a search that is still held.
        note("find", baseDN);
        // Held searches wait without the unit's lock, so other operations on the same unit can run
        // meanwhile. The counter tells a test that the search has arrived.
        waiting++;
        while (gateClosed.load()) usleep(1000);
        waiting--;
        error = nullptr;
        std::lock_guard<std::mutex> hold(mutex);
        // A base other than the unit's root, the empty DN, must itself be a record.
        if (*baseDN != 0 && records.count(baseDN) == 0) {
            error = &RecordDNNotFoundError;
            return nullptr;
        }
        ZTDictionary* found = new ZTDictionary(plainObject);
        found->setCaseInsensitive();
        std::string base = baseDN;
        for (const auto& [dn, record] : records) {
            // Tested before adding, so exactly limit records come back, the first ones in caseless
            // DN order. A limit of 0 means none, and reaching the limit sets no error.
            if (limit != 0 && found->count() >= limit) break;
            std::string below;  // the DN relative to the base
            if (!isBelow(dn, base, subtree, below)) continue;
            if (filter != nullptr && !matches(filter, record.get())) continue;
            ZBRef<ZTDictionary> copy = ZBRef<ZTDictionary>::adopt(select(record.get(), attributes));
            // With relative keys the base record itself gets the empty key.
            found->setObjectForKey(copy.get(), (keysRelative ? below : dn).c_str());
        }
        return found;
    }
    ZTDictionary* readRecordByDN(const char* dn, ZTError& error, const ZBArray* attributes) override
    {
        note("read", dn);
        error = nullptr;
        std::lock_guard<std::mutex> hold(mutex);
        auto found = records.find(dn);
        if (found == records.end()) {
            error = &RecordDNNotFoundError;
            return nullptr;
        }
        return select(found->second.get(), attributes);
    }
    // Removes this one record; those below it stay.
    ZTError deleteRecordByDN(const char* dn) override
    {
        note("delete", dn);
        std::lock_guard<std::mutex> hold(mutex);
        return records.erase(dn) == 0 ? &RecordDNNotFoundError : nullptr;
    }
    ZTError addRecordForDN(const char* dn, const ZBDictionary* attributes) override
    {
        note("add", dn);
        std::lock_guard<std::mutex> hold(mutex);
        ZTDictionary* record = new ZTDictionary(plainObject);
        record->setCaseInsensitive();
        record->setDictionary(attributes);
        // A record already held under the DN is replaced without an error, and the map then keeps
        // the earlier spelling of the key.
        records[dn] = ZBRef<ZTDictionary>::adopt(record);
        return nullptr;
    }
    ZTError updateRecordForDN(const char* dn, const ZBDictionary* addValues,
                              const ZBDictionary* replaceValues, const ZBArray* removeNames) override
    {
        note("update", dn);
        std::lock_guard<std::mutex> hold(mutex);
        auto found = records.find(dn);
        if (found == records.end()) return &RecordDNNotFoundError;
        // Removals come last, so a name that is both set and removed ends up absent.
        found->second->setDictionary(addValues);
        found->second->setDictionary(replaceValues);
        for (int i = 0; removeNames != nullptr && i < removeNames->count(); i++)
            found->second->removeObjectForKey(removeNames->cStringAtIndex(i));
        return nullptr;
    }
    // Moves this one record; those below it keep their DNs. The flag is ignored.
    ZTError renameRecordForDN(const char* dn, const char* newDN, bool) override
    {
        note("rename", std::string(dn) + ">" + newDN);
        std::lock_guard<std::mutex> hold(mutex);
        auto found = records.find(dn);
        if (found == records.end()) return &RecordDNNotFoundError;
        // This reference keeps the record alive while its map entry is erased. Erasing comes first
        // so that a change of case alone works too: from "cn=Ann" to "cn=ann" the keys are equal
        // to the map, and the old spelling would stay.
        ZBRef<ZTDictionary> record = found->second;
        records.erase(found);
        records[newDN] = record;
        return nullptr;
    }
    VMutableData* webProcessor(VWebSettings*, const char*) override { return nullptr; }
    ZTError setSettings(VSettings*) override { return nullptr; }
    VSettings* getSettings() override { return new VSettings(plainObject); }

    size_t recordCount()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return records.size();
    }

private:
    // Orders the map without regard to case, so look-ups find a DN in whatever case it is given.
    struct NoCase {
        bool operator()(const std::string& a, const std::string& b) const
        {
            return ZTCompareStringsNoCase(a.c_str(), b.c_str()) < 0;
        }
    };

    // Uses a lock of its own because the text is shared by all units, while mutex guards one
    // unit's records. It is released before the operation takes mutex, so the two are not held
    // together.
    void note(const char* operation, const std::string& dn)
    {
        std::lock_guard<std::mutex> hold(callMutex);
        last = std::string(getName()) + ":" + operation + ":" + dn;
    }

    // Whether dn lies below base (children only, unless subtree, which includes the base).
    static bool isBelow(const std::string& dn, const std::string& base, bool subtree, std::string& below)
    {
        // The base belongs to a subtree search but is not one of its own children.
        if (ZTEqualStringsNoCase(dn.c_str(), base.c_str())) {
            below = "";
            return subtree;
        }
        if (base.empty()) {
            below = dn;
        } else {
            if (!DNIsAncestor(base.c_str(), unsigned(base.size()), dn.c_str(), unsigned(dn.size())))
                return false;
            // Cuts off the base and the separator before it: "uid=a,cn=b" under "cn=b" keeps 10 -
            // 4 - 1 = 5 characters, "uid=a".
            below = dn.substr(0, dn.size() - base.size() - 1);
        }
        // A direct child has a single component left, hence no separator; "uid=a,ou=x" lies one
        // level too deep unless the subtree is wanted.
        return subtree || DNFirstSeparator(below.c_str(), unsigned(below.size())) < 0;
    }

    // Builds a new dictionary that the caller owns, so attributes can be left out without changing
    // the stored record. A null attribute list selects everything.
    static ZTDictionary* select(const ZTDictionary* record, const ZBArray* attributes)
    {
        ZTDictionary* copy = new ZTDictionary(plainObject);
        copy->setCaseInsensitive();
        for (unsigned int i = 0; i < record->count(); i++)
            if (attributes == nullptr || attributes->containsCStringNoCase(record->keyAtIndex(i)))
                copy->setObjectForKey(record->objectAtIndex(i), record->keyAtIndex(i));
        return copy;
    }

    // Evaluates the filter tree by recursion. An attribute the record lacks gives null in held,
    // which fails each of the value tests.
    static bool matches(const VDirectorySearch* node, const ZTDictionary* record)
    {
        // Name and value come as pointer and length; a null pointer becomes an empty string and
        // must come with length 0.
        std::string name(node->getPName() != nullptr ? node->getPName() : "", node->getLName());
        std::string value(node->getPData() != nullptr ? node->getPData() : "", node->getLData());
        const char* held = record->cStringForKey(name.c_str());
        switch (node->getOperation()) {
        case VDirectorySearch::searchTrue: return true;
        case VDirectorySearch::searchFalse: return false;
        // Stops at the first child that fails. Without children AND is true and OR below is false.
        case VDirectorySearch::searchAnd:
            for (const VDirectorySearch* c = node->getChildren(); c != nullptr; c = c->getNext())
                if (!matches(c, record)) return false;
            return true;
        case VDirectorySearch::searchOr:
            for (const VDirectorySearch* c = node->getChildren(); c != nullptr; c = c->getNext())
                if (matches(c, record)) return true;
            return false;
        // Looks at the first child only, and there must be one.
        case VDirectorySearch::searchNot: return !matches(node->getChildren(), record);
        case VDirectorySearch::searchPresent: return held != nullptr;
        case VDirectorySearch::searchEqual: return held != nullptr && ZTEqualStringsNoCase(held, value.c_str());
        // All remaining operations are treated alike, as a search for the value anywhere in the
        // held text, with case counting.
        default:
            return held != nullptr && std::string(held).find(value) != std::string::npos;
        }
    }

    std::string marker;
    // Guards records; lastCall and note use callMutex instead.
    std::mutex mutex;
    std::map<std::string, ZBRef<ZTDictionary>, NoCase> records;
    static inline std::mutex callMutex;
    static inline std::string last;
};

// A fresh base folder as the working directory, the in-memory kind as the local one, and the
// service started; stopped and the folder removed afterwards.
class MemoryDirectoryTest : public TempFolderTest {
protected:
    // The working directory is saved before it changes, and the unit kind is set before init,
    // which starts the service with it.
    void SetUp() override
    {
        TempFolderTest::SetUp();
        char buffer[4096];
        ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
        saved = buffer;
        ASSERT_EQ(chdir(folder.c_str()), 0);
        VDirectory::setUnitKinds(&MemoryDirectory::kind, nullptr);
        VDirectory::init();
    }
    void TearDown() override
    {
        // Opened first, so that a search still held can finish before the service is retired. Both
        // switches are static and would otherwise carry over into the next test.
        MemoryDirectory::gateClosed = false;
        MemoryDirectory::failCreate = false;
        VDirectory::retire();
        VDirectory::setUnitKinds(nullptr, nullptr);
        // Leaves the folder before the base class cleans up.
        EXPECT_EQ(chdir(saved.c_str()), 0);
        TempFolderTest::TearDown();
    }

    std::string saved;
};
