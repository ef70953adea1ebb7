// VDirectoryFile: the storage unit kept in local files at its unit path: "schema" (the custom
// schema), "data" and "updates" (the record file, one line a record), "settings" (its log
// level), plus a merge's files. The index maps RDN keys to record slots and is rebuilt at
// opening. Retained by the service's mount table and by each operation routed to it; its lock
// "VDirectoryFile" is shared for reads, searches and a merge's planning, exclusive for changes
// and a merge's switch; no change is reported before it is on disk, and the lock is never held
// while waiting for the disk. Errors: the ones below, VDirectoryRecord.h's, VDirectorySchema.h's,
// VDirectory's RecordDNNotFound, UnknownAttribute, SchemaCheck and RecordLimitExceeded, and the
// record file's.
#pragma once

// system
#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

// foundation
#include "foundation/ZBLock.h"

// this folder
#include "directory/DIRDataFile.h"
#include "directory/DIRIndex.h"
#include "directory/VDirectory.h"
#include "directory/VDirectoryRecord.h"
#include "directory/VDirectorySchema.h"

extern const ZTConstantString RecordHasChildrenError;      // "directory record has children and cannot be removed"
extern const ZTConstantString RecordNoObjectClassError;    // "cannot add a record: objectClass is not specified"
extern const ZTConstantString DirectoryFileSettingsError;  // "illegal parameter for the local directory unit"
extern const ZTConstantString RecordMoveBelowItselfError;  // "a directory record cannot move below itself"
extern const ZTConstantString RecordClassChangeError;      // "the class of a directory record cannot be changed"

class VDirectoryFile : public VDirectory {
public:
    // No files are touched: open reads them.
    VDirectoryFile(const char* name, const ZTString* path);
    // A unit marked deleted removes its files here, once nothing uses it.
    ~VDirectoryFile() override;
    const ZTString* classID() const override;

    // Record operations (see VDirectory). DNs are normal and relative to the unit; the empty DN
    // is the unit's top record, which may be added (it has no RDN), read, updated and deleted,
    // but not renamed. Values are strings, numbers, dates, arrays or dictionaries of them;
    // strings come back byte for byte, the RDN value in lower case. A record's class is the
    // single string under "objectclass" when it is added, and reads give the class chain from
    // "top" there; an update may name "objectclass" only with classes the record has (else
    // RecordClassChangeError). An update removes the names, then sets the replacements, then adds the added
    // values to those the attribute has. A search with more matching records than its limit
    // (1000 at most, and when the caller gives 0), or with records below its depth (11 levels
    // under the base), gives what it found with VDirectory::RecordLimitExceededError.
    ZTDictionary* findRecords(const char* baseDN, ZTError& error, VDirectorySearch* filter, bool keysRelative,
                              const ZBArray* attributes, bool subtree, unsigned int limit) override;
    ZTDictionary* readRecordByDN(const char* dn, ZTError& error, const ZBArray* attributes) override;
    [[nodiscard]] ZTError deleteRecordByDN(const char* dn) override;
    [[nodiscard]] ZTError addRecordForDN(const char* dn, const ZBDictionary* attributes) override;
    [[nodiscard]] ZTError updateRecordForDN(const char* dn, const ZBDictionary* addValues,
                                            const ZBDictionary* replaceValues, const ZBArray* removeNames) override;
    [[nodiscard]] ZTError renameRecordForDN(const char* dn, const char* newDN, bool deleteOldRDN) override;
    // The unit's pages are web code (they take the unit): null here.
    VMutableData* webProcessor(VWebSettings* request, const char* path) override;
    // "LogLevel", 0 to 5. setSettings applies what it can and always rewrites the file.
    [[nodiscard]] ZTError setSettings(VSettings* settings) override;
    VSettings* getSettings() override;
    bool knowsAttribute(std::string_view name) const override;
    [[nodiscard]] ZTError initSettings(VSettings* settings);

    // The administrator's schema changes: the next free ID (attributes from 10001, classes from
    // 1001), made under the exclusive lock, logged, and written to the schema file, whose error
    // is the result (the change then stays in memory). objectID may be null (none).
    [[nodiscard]] ZTError createAttribute(const char* name, const uint32_t* objectID, uint32_t count);
    [[nodiscard]] ZTError createClass(const char* name, const uint32_t* objectID, uint32_t count,
                                      const char* parentName);
    [[nodiscard]] ZTError extendClass(const char* className, const char* attributeName, bool required);
    // Calls function(const VDirectorySchema&) under the shared lock: for pages and the LDAP
    // schema entry, which must not keep pointers past the call.
    template <typename F>
    void readSchema(F&& function) const
    {
        ZBSLocker hold(lock);
        function(schema);
    }

    // Reads the settings (a bad one is logged), the schema and the records. lineNumber names the
    // schema or record-file line of the error.
    [[nodiscard]] ZTError open(uint32_t& lineNumber);
    const ZTString* getPath() const { return path.get(); }
    // Counts for the pages and the tests (shared lock).
    void getCounts(uint32_t& records, uint32_t& dataSlots, uint32_t& journalSlots) const;
    // The key index's figures (DIRIndex::getStatistics), read under the shared lock.
    struct IndexStatistics {
        uint32_t blocks = 0, keys = 0, ids = 0, keyBytesAllocated = 0, keyBytesUsed = 0,
                 idBytesAllocated = 0, idBytesUsed = 0;
    };
    IndexStatistics getIndexStatistics() const;

    // Merging. The record file is merged when its journal has more slots than a third of the
    // data file's, 100 slots, or 10240 bytes. The copy runs without the lock. A failed merge is
    // tried again after a delay that doubles with each failure (mergeInterval, up to 64 times).
    // now: seconds on one steady clock (the merger's is the monotonic one).
    enum MergeOutcome { mergeNotNeeded, mergeDone, mergeFailed };
    MergeOutcome checkMerge(unsigned int now);
    bool needsMerge() const;

    // The files of a unit path.
    static bool fileDirectoryExistsAtPath(const ZTString* path);
    [[nodiscard]] static ZTError createDirectory(const ZTString* path);
    // The target must hold no unit; the settings file moves too.
    [[nodiscard]] static ZTError renameDirectory(const ZTString* oldPath, const ZTString* newPath);
    // Removes every file of the unit, the settings file too; the first error is the result.
    [[nodiscard]] static ZTError deleteDirectory(const ZTString* path);
    // A new opened unit (one reference), or null with the error, which is logged with the path
    // and line.
    static VDirectory* openFileDirectory(const char* name, const ZTString* path, ZTError& error);

    // The kind: init moves a unit left at the base's "Central" to the directory's "Main" and
    // starts the merger, a cycle task that hands the units due a merge to a worker thread, so
    // the main loop never waits for a merge; retire stops it and waits for the worker.
    static void init();
    static void retire();
    static void merger();
    static bool mergerIsRunning();
    static const VDirectoryUnitKind kind;

    // Test seam: seconds between the merger's checks (60).
    static std::atomic<unsigned int> mergeInterval;

    static const ZTConstantString ID;               // "VDirectoryFile"
    static const ZTConstantString SchemaExtension;  // "schema"
    static const ZTConstantString LegacyUnitName;   // "Central"

private:
    // A DN resolved to its key: the parent's number, the RDN (no attribute for the top).
    struct DNKey {
        std::string key;
        uint32_t parent = 0;
        const VDataAttribute* attribute = nullptr;
        std::string value;
        bool isTop() const { return attribute == nullptr; }
    };
    // The attribute IDs a read asks for (all, or the sorted list).
    struct Wanted {
        bool all = true;
        std::vector<uint16_t> ids;
        bool has(uint16_t id) const;
    };
    class Search;

    ZTString* pathFor(const ZTString* extension) const;
    ZTString* pathFor(const char* extension) const;
    // Key look-ups and reads (the lock held).
    [[nodiscard]] ZTError formDNKey(const char* dn, DNKey& key, std::vector<uint32_t>* chain = nullptr) const;
    [[nodiscard]] ZTError findParentDN(const std::vector<std::pair<const char*, size_t>>& rdns, size_t first,
                                       uint32_t& number, std::vector<uint32_t>* chain) const;
    [[nodiscard]] ZTError findSlot(const std::string& key, uint32_t& slot) const;
    // only: the attribute IDs whose values are read (null: all).
    [[nodiscard]] ZTError readSlot(uint32_t slot, VDirectoryRecord& record,
                                   const std::vector<uint16_t>* only = nullptr) const;
    // The record number at the start of the slot's line.
    [[nodiscard]] ZTError readNumber(uint32_t slot, uint32_t& number) const;
    bool hasChildren(uint32_t number) const;
    Wanted translateAttributeNames(const ZBArray* names) const;
    // The record as the caller sees it; the RDN value among its attribute's values.
    ZTDictionary* makeAttributes(const VDirectoryRecord& record, const Wanted& wanted) const;
    // Every value but the RDN pair, keyed by schema name (for updates and renames).
    ZTDictionary* otherValues(const VDirectoryRecord& record) const;
    // Gives the lock up and waits until the change just written is on disk.
    [[nodiscard]] ZTError finishChange(ZBXLocker& hold);
    // Rebuilds the index from one line while opening.
    [[nodiscard]] ZTError scanFunc(int operation, uint32_t slot, const char* start, const char* end);
    static ZTError scanFuncShunt(void* context, int operation, uint32_t slot, const char* start, const char* end);
    static unsigned int retryDelay(unsigned int failures);
    // A unit kept at the base's "Central" becomes the directory's "Main", unless "Main" exists.
    static void moveLegacyUnit();
    // The attributes of a line's pairs other than its RDN pair are marked held as values.
    void noteValues(const char* start, const char* end);

    mutable ZBLock lock{"VDirectoryFile"};
    ZBRef<DIRDataFile> records;
    ZBRef<DIRIndex> index;
    VDirectorySchema schema;
    uint32_t lastRecordNumber = 0;
    // By attribute ID: some record has held a value of it besides its RDN since the opening
    // (marked as lines are read and written, never cleared while open). An equality test on an
    // attribute no record holds so can only match the child whose key is that RDN, which a
    // one-level search then looks up instead of reading every child.
    std::vector<bool> heldAsValue = std::vector<bool>(size_t(1) << 16, false);
    // The slot of each record by number (the top's 0 not kept), kept beside the index: a
    // subtree search from the top finds the parents of its candidates by it.
    std::unordered_map<uint32_t, uint32_t> slotOfNumber;
    ZBRef<ZTString> path;
    // The merge: one at a time, and when to try again after a failure (worker and tests only).
    std::atomic<bool> merging{false};
    std::atomic<unsigned int> mergeFailures{0};
    std::atomic<unsigned int> nextMergeAttempt{0};
};
