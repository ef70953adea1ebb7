// Data sets: named collections of entries with attributes (VDataSet), scans over them
// (VDataSetScanner), and the stored kinds through which sets are opened, shared, created, removed
// and renamed by path (VDataSetFileClass). Each stored set has its own shared/exclusive lock;
// VDataSet::usageLock ("DataSets usage lock", taken after a set's lock, never held while waiting
// for one) guards the open list, usage counts that may end a set and the sub-set registries.
// Errors: the VDataSet::...Error constants; VDataSetScanner::EndOfSetResultCode ends a scan.
#pragma once

// system
#include <atomic>
#include <cstdint>
#include <string>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTError.h"
#include "foundation/ZTObject.h"

class VDataSearch;
class VDataSet;
class ZBArray;
class ZBDictionary;
class ZTArray;
class ZTDictionary;
class ZTLock;
class ZTString;

// The ACAP values NIL and DEFAULT (a stored NIL removes an attribute; DEFAULT is kept as text)
// and the names of the two metadata items a store may set.
extern const ZTConstantString NILMetaData;      // "NIL"
extern const ZTConstantString DEFAULTMetaData;  // "DEFAULT"
extern const ZTConstantString ValueMetaData;    // "value"
extern const ZTConstantString ACLMetaData;      // "acl"

// One scan over the entries of one set that satisfy a condition. The scanned set stays open and
// its shared access held while the scanner lives; the caller deletes the scanner.
class VDataSetScanner {
public:
    VDataSetScanner() = default;
    VDataSetScanner(const VDataSetScanner&) = delete;
    VDataSetScanner& operator=(const VDataSetScanner&) = delete;

    virtual VDataSet* getSet() const = 0;
    // Null when positioned on the next matching entry; EndOfSetResultCode when none is left.
    [[nodiscard]] virtual ZTError findNextEntry() = 0;
    // The current entry's attribute with one reference for the caller; "entry" (any case) gives
    // a new string with the entry's name; null when absent or without a current entry.
    virtual ZTObject* getAttribute(const char* name) = 0;
    // A new dictionary (one reference) of the attributes whose names begin with prefix, without
    // those beginning with "#"; null without a current entry.
    virtual ZTDictionary* getAttributesByPattern(const char* prefix) = 0;
    virtual const char* getEntryName() const = 0;
    virtual ~VDataSetScanner();

    // True when the current entry satisfies the tree (a null tree always).
    bool checkSearch(const VDataSearch* search);
    // The current entry's "modtime" in GMT seconds; 0 when missing or unreadable.
    unsigned int getModTime();

    static const ZTConstantString EndOfSetResultCode;  // "End of DataSet"

private:
    bool compareAttribute(const VDataSearch* node);
};

class VDataSet : public ZTObject {
public:
    VDataSet();
    // Logs when destroyed while still in use.
    ~VDataSet() override;

    const ZTString* classID() const override;

    // Entry operations. unchangedSince is null or a 14-digit time stamp: an entry changed after
    // it gives EntryHasBeenModifiedError and is left alone.
    [[nodiscard]] virtual ZTError createDataEntry(const char* name) = 0;
    [[nodiscard]] virtual ZTError deleteDataEntry(const char* name, const char* unchangedSince) = 0;
    // Sets the attributes (NILMetaData removes one); the entry keeps copies of the values.
    [[nodiscard]] virtual ZTError updateDataEntry(const char* name, const ZBDictionary* attributes,
                                                  const char* unchangedSince) = 0;
    [[nodiscard]] virtual ZTError renameDataEntry(const char* oldName, const char* newName,
                                                  const char* unchangedSince) = 0;
    // Gives up one usage; the last one ends the set.
    virtual void close() = 0;
    // A new scanner over the entries satisfying search (null: all); the caller deletes it.
    virtual VDataSetScanner* startScan(const VDataSearch* search, ZTError& error) = 0;
    // The sub data set kept in the entry, with one usage for the caller.
    virtual VDataSet* openSubSet(const char* name, ZTError& error, bool create) = 0;
    virtual void Slock() = 0;
    virtual void Sunlock() = 0;
    virtual void beginUpdate() = 0;
    // Stores the changes, gives up exclusive access and returns the storing error.
    [[nodiscard]] virtual ZTError endUpdate() = 0;

    // One more user; each user closes once.
    void incUsage() { usageCount.fetch_add(1, std::memory_order_relaxed); }
    // One user less; true when none is left. Called under usageLock.
    bool decUsage() { return usageCount.fetch_sub(1, std::memory_order_acq_rel) == 1; }
    int usage() const { return usageCount.load(std::memory_order_relaxed); }

    // What updateEntry refuses of a store whatever the set holds: a change of the set's own
    // entry (""), a bad new name, a bad access list.
    [[nodiscard]] static ZTError checkEntryStore(const char* name, const ZBDictionary* attributes);
    // One ACAP-style store into the entry (renaming or deleting through "entry", creating the
    // entry when create is true). The caller brackets it with beginUpdate and endUpdate. A store
    // that fails changes nothing.
    [[nodiscard]] ZTError updateEntry(const char* name, const ZBDictionary* attributes, bool create,
                                      const char* unchangedSince);
    // The same for a caller that has had checkEntryStore accept these attributes for this name.
    [[nodiscard]] ZTError updateCheckedEntry(const char* name, const ZBDictionary* attributes, bool create,
                                             const char* unchangedSince);
    // Readers that take shared access themselves. Results carry one reference for the caller.
    ZTObject* getEntryAttribute(const char* name, const char* attributeName, ZTError& error,
                                unsigned int* modTime = nullptr);
    ZTDictionary* getEntryAttributes(const char* name, const ZBArray* attributeNames,
                                     ZTError& error);
    ZTDictionary* getEntryAttributesByPattern(const char* name, const char* prefix,
                                              ZTError& error);

    // The cached GMT time as YYYYMMDDHHMMSS and six sub-second digits that make every stamp
    // later than the one before, as much as fits before the last byte, and a NUL. Entry times
    // take timeStampSize bytes; byte order is time order, also against 14-digit stamps.
    static void generateTimeStamp(char* buffer, unsigned int size);
    static constexpr unsigned int timeStampSize = 21;
    static constexpr unsigned long long subSecondSteps = 1000000;

    // Made by VDataSetFileClass::initAll.
    static ZTLock* usageLock;

    static const ZTConstantString ID;
    static const ZTConstantString keyEntry;  // "entry"
    static const char keyModTime[];          // "modtime"
    static const char keyDatasetACL[];       // "dataset.acl"

    static const ZTConstantString DataSetNotFoundError;       // "dataset is not found"
    static const ZTConstantString EntryNotFoundError;         // "entry is not found"
    static const ZTConstantString EntryHasBeenModifiedError;  // "entry has been modified"
    static const ZTConstantString DuplicateEntryNameError;    // "duplicate entry name"
    static const ZTConstantString DataSetInUseError;          // "DataSet is in use"
    static const ZTConstantString EmptyEntryChangeError;
    static const ZTConstantString BadEntryNameError;          // "bad entry name"
    static const ZTConstantString BadACLDataError;            // "bad ACL data"

    // A copy of an attribute value: strings, arrays and dictionaries copied through, constants
    // (NIL, DEFAULT) and other objects shared. One reference for the caller.
    static ZTObject* copyValue(const ZTObject* value);
    // True when a new entry name may not hold the text.
    static bool isBadEntryName(const char* name);

private:
    template <typename Read>
    auto readEntry(const char* name, ZTError& error, Read read) -> decltype(read(nullptr));

    std::atomic<int32_t> usageCount{1};
};

// One kind of stored data set, known by its file extension. Kinds register themselves in their
// constructor; the registry holds their only reference. All statics run on any thread.
class VDataSetFileClass : public ZTObject {
public:
    explicit VDataSetFileClass(const ZTString* extension);

    const ZTString* classID() const override;

    // Start-up and shutdown (one InitRetire record): the usage lock, the open list and the
    // dictionary kind.
    static void initAll();
    static void retireAll();
    // Registers the dictionary kind.
    static void initDict();

    // The first kind whose file (path "." extension) exists; null when none.
    static VDataSetFileClass* findDataSetFileClass(const ZTString* path);
    // The set with one usage for the caller; an open set of that path is shared.
    static VDataSet* openSet(const ZTString* path, ZTError& error);
    // An empty stored set of the first kind; fails when the set exists.
    [[nodiscard]] static ZTError createSet(const ZTString* path);
    [[nodiscard]] static ZTError removeSet(const ZTString* path, bool missingIsOk);
    [[nodiscard]] static ZTError renameSet(const ZTString* oldPath, const ZTString* newPath,
                                           bool missingIsOk);

    virtual VDataSet* openFileSet(const ZTString* path, ZTError& error) = 0;
    [[nodiscard]] virtual ZTError createFileSet(const ZTString* path) = 0;
    [[nodiscard]] virtual ZTError removeFileSet(const ZTString* path) = 0;
    // Moves old path "." extension to new path "." extension.
    [[nodiscard]] virtual ZTError renameFileSet(const ZTString* oldPath, const ZTString* newPath);

    // The file of a set of this kind (autoreleased).
    ZTString* filePathFor(const ZTString* path) const;

    const ZTString* extension;

    static const ZTConstantString ID;
};

// The place of one open stored set in the open list, embedded in the set. Made and destroyed
// under VDataSet::usageLock.
class VDataSetFileLink {
public:
    VDataSetFileLink(VDataSet* set, const ZTString* path);
    ~VDataSetFileLink();
    VDataSetFileLink(const VDataSetFileLink&) = delete;
    VDataSetFileLink& operator=(const VDataSetFileLink&) = delete;

    // The open set of that path, or null. Called under usageLock.
    static VDataSet* findSet(const ZTString* path);
    static int openCount();

    const ZTString* name() const { return path.get(); }

private:
    VDataSet* set;
    ZBRef<const ZTString> path;
    // The path as the list compares it (folded when the base folder ignores case).
    std::string key;
};
