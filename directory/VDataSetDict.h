// Dictionary data sets: a set held in memory as one dictionary of entries and stored as one
// property-list file ("dst"), read when the set is opened and rewritten atomically by endUpdate
// after a change. An entry may hold a nested sub data set ("#subset") stored in the same file.
// Locks: one "VDictDataSet" shared/exclusive lock per file set, shared by all its sub sets;
// the sub-set registries sit under VDataSet::usageLock (taken after the file lock).
// Errors: NonDictionaryEntryError, DictFileExistsError and those of VDataSet.
#pragma once

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTDictionary.h"

// this folder
#include "directory/VDataSet.h"

class VDataSetDictSub;

extern const ZTConstantString dictFileExtension;        // "dst"
extern const ZTConstantString NonDictionaryEntryError;  // "Non-dictionary entry"
extern const ZTConstantString DictFileExistsError;      // "Dict-type dataset file already exists"

// The dictionary kind of stored set.
class VDataSetDictClass : public VDataSetFileClass {
public:
    VDataSetDictClass();
    const ZTString* classID() const override;

    VDataSet* openFileSet(const ZTString* path, ZTError& error) override;
    // Fails when the file exists; the new file appears whole or not at all.
    [[nodiscard]] ZTError createFileSet(const ZTString* path) override;
    [[nodiscard]] ZTError removeFileSet(const ZTString* path) override;

    static const ZTConstantString ID;
};

class VDataSetDict : public VDataSet {
public:
    const ZTString* classID() const override;

    [[nodiscard]] ZTError createDataEntry(const char* name) override;
    // Refused with DataSetInUseError while the entry's sub data set is open.
    [[nodiscard]] ZTError deleteDataEntry(const char* name, const char* unchangedSince) override;
    [[nodiscard]] ZTError updateDataEntry(const char* name, const ZBDictionary* attributes,
                                          const char* unchangedSince) override;
    // Refused with DataSetInUseError while the old entry's sub data set is open.
    [[nodiscard]] ZTError renameDataEntry(const char* oldName, const char* newName,
                                          const char* unchangedSince) override;
    VDataSetScanner* startScan(const VDataSearch* search, ZTError& error) override;
    // Callers hold no access to the set, or (without create) its exclusive access.
    VDataSet* openSubSet(const char* name, ZTError& error, bool create) override;
    // Marks the root file set changed.
    virtual void setModified() = 0;
    // True when the calling thread holds the root file set's exclusive access.
    virtual bool updatingHere() const = 0;

    // The entry's dictionary, or null with the error.
    ZTDictionary* getDataEntry(const char* name, const char* unchangedSince, ZTError& error);
    // True for the nodes a scan can narrow its key range with.
    static bool canBeUsedForIndexing(const VDataSearch* node);

    // The entries (entry name to entry dictionary); read under the set's lock.
    ZTDictionary* entries() const { return data.get(); }

    static const ZTConstantString ID;

protected:
    explicit VDataSetDict(ZBRef<ZTDictionary> data);
    ~VDataSetDict() override;

    ZBRef<ZTDictionary> data;
    // Open sub sets by entry name (one reference each); guarded by VDataSet::usageLock.
    ZBDictionary subSets;

private:
    friend class VDataSetDictSub;
    bool hasOpenSubSet(const char* name);
};

// A set in its own file.
class VDataSetDictFile : public VDataSetDict {
public:
    // Links the set into the open list (under usageLock) and reads the file.
    VDataSetDictFile(const ZTString* path, ZTError& error);
    ~VDataSetDictFile() override;

    const ZTString* classID() const override;

    void close() override;
    void Slock() override;
    void Sunlock() override;
    void beginUpdate() override;
    [[nodiscard]] ZTError endUpdate() override;
    void setModified() override { modified = true; }
    bool updatingHere() const override;

    // Reads the file again; on failure the set is empty and the error returned.
    [[nodiscard]] ZTError rereadData();

    static const ZTConstantString ID;

private:
    ZTString* filePath() const;

    VDataSetFileLink link;
    ZBRef<ZTLock> lock;
    // Written only under the exclusive lock.
    bool modified = false;
};

// A set nested in an entry of another set; it holds one usage of that parent for its life.
class VDataSetDictSub : public VDataSetDict {
public:
    VDataSetDictSub(VDataSetDict* parent, ZTDictionary* dictionary, const char* name);
    ~VDataSetDictSub() override;

    const ZTString* classID() const override;

    void close() override;
    void Slock() override { parent->Slock(); }
    void Sunlock() override { parent->Sunlock(); }
    void beginUpdate() override { parent->beginUpdate(); }
    [[nodiscard]] ZTError endUpdate() override { return parent->endUpdate(); }
    void setModified() override { parent->setModified(); }
    bool updatingHere() const override { return parent->updatingHere(); }

    static const ZTConstantString ID;

private:
    ZBOpened<VDataSetDict> parent;
    char* subName;
};

class VDataSetDictScanner : public VDataSetScanner {
public:
    VDataSetDictScanner(VDataSetDict* set, const VDataSearch* search);

    VDataSet* getSet() const override { return set; }
    [[nodiscard]] ZTError findNextEntry() override;
    ZTObject* getAttribute(const char* name) override;
    ZTDictionary* getAttributesByPattern(const char* prefix) override;
    const char* getEntryName() const override;

private:
    // Below zero: the name lies before the index node's range; zero: inside (or, with pass
    // set, deeper than allowed); above zero: after it.
    int compareWithIndex(const char* name, bool& pass) const;
    int firstCandidate() const;

    VDataSetDict* set;
    const VDataSearch* search;
    int position = -1;
    ZTDictionary* current = nullptr;
    const VDataSearch* indexNode = nullptr;
    bool ended = false;
};
