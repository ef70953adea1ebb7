// DIRDataFile: numbered records, one line each, in a data file ("base.data") and an append-only
// journal of later changes ("base.updates"), merged in three steps with IDs renumbered; opening
// finishes or undoes a stopped merge. A change is durable once waitForUpdates(changePoint())
// returns, one fsync serving every waiter. The owner's shared/exclusive lock guards it (shared:
// reads, merge step 1; exclusive: changes, step 3); a small mutex guards the fsync's handles.
// Errors: the file layer's and the DIRDataFile::...Error constants; broken invariants throw.
#pragma once

// system
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTError.h"
#include "foundation/ZTObject.h"

// this folder
#include "directory/DIRFileTypes.h"

class ZBData;
class ZBMutableData;
class ZTFileHandle;
class ZTString;

class DIRDataFile : public ZTObject {
public:
    // Called once for every line read while opening, before the line is applied (so during a
    // "U" or "D" readRecord still gives the record's previous contents): operation 0 for a data
    // line or an "A" line, 1 for "U", -1 for "D"; start and end bound the record's bytes without
    // the line feed (both null for "D"). A non-null result stops the opening and is its error.
    using ScanCallback = ZTError (*)(void* context, int operation, uint32_t recordID,
                                     const char* start, const char* end);

    DIRDataFile();
    ~DIRDataFile() override;
    const ZTString* classID() const override;

    // The empty file set: "data" (which must not exist), then "updates"; stale merge files go.
    [[nodiscard]] static ZTError createFile(const ZTString* base);
    // Removes the merge files, then "updates" and "data" (both must exist).
    [[nodiscard]] static ZTError deleteFile(const ZTString* base);
    // Moves "data" and "updates" (the first back when the second fails).
    [[nodiscard]] static ZTError renameFile(const ZTString* oldBase, const ZTString* newBase);

    // Opens an existing file set: finishes or undoes an interrupted merge, cuts a torn last
    // journal line, then reads every line. lineNumber: 0 on success, else the 1-based number of
    // the offending line of the file being read. Once per object; the base is kept even on
    // failure.
    [[nodiscard]] ZTError open(const ZTString* base, uint32_t& lineNumber, ScanCallback callback,
                               void* context);

    // Changes (owner's exclusive lock). A record is one line: its bytes end in a line feed and
    // hold no other. The new ID of an insert is nextID(). An ID of 10^9 or more, or a file that
    // would pass 2^30 - 1 bytes, is refused before anything is written. A change is written but
    // not yet durable on return: the owner reports it done only after, out of its lock,
    //     waitForUpdates(point)   with point = changePoint() read under the lock.
    [[nodiscard]] ZTError insertRecord(const ZBData& data, uint32_t& recordID);
    [[nodiscard]] ZTError updateRecord(uint32_t recordID, const ZBData& data);
    [[nodiscard]] ZTError deleteRecord(uint32_t recordID);
    // The durable point the last change needs; read under the owner's lock after the change.
    uint64_t changePoint() const { return writtenPoint.load(std::memory_order_acquire); }
    // Waits until every change up to the point is on disk (without the owner's lock): one
    // caller fsyncs the journals for everyone waiting meanwhile. The fsync's error otherwise.
    [[nodiscard]] ZTError waitForUpdates(uint64_t point);

    // Reads (owner's shared lock). The buffer receives the record's bytes, line feed included.
    [[nodiscard]] ZTError readRecord(uint32_t recordID, ZBMutableData& buffer) const;
    // Moves the ID to the first live record at or after it; false when there is none.
    bool getNextRecordID(uint32_t& recordID) const;
    uint32_t nextID() const { return info.size(); }
    uint32_t nOriginalRecords() const { return info.originalSize(); }
    uint32_t nUpdatedRecords() const { return info.updatesSize(); }
    uint32_t originalFileSize() const { return info.originalFileSize(); }
    uint32_t updatesFileSize() const { return info.updatesFileSize(); }
    bool isMerging() const { return merge != nullptr; }

    // The merge. 1 (shared lock): plans the new data file from the live lines; from now on
    // every change goes to the new journal too. 2 (no lock): writes the new data file. 3
    // (exclusive lock): switches to the new pair and hands out the renumbering table (old ID ->
    // new ID, droppedRecordID for dropped ones; the caller frees it with ZTFreeMem) and its
    // length. A failed step leaves the current pair in force; clearMergeData then abandons it.
    [[nodiscard]] ZTError prepareMergeUpdates();
    [[nodiscard]] ZTError doMergeUpdates();
    [[nodiscard]] ZTError endMergeUpdates(uint32_t*& newIDs, uint32_t& count);
    void clearMergeData();

    // Diagnostics: every live record as "ID:" and its bytes, from the position on.
    [[nodiscard]] ZTError dump(ZTFileHandle* file, uint32_t& position) const;

    // Test seam: called at each step of a merge with the point reached (never set in the
    // server), so a test can stop the process exactly there.
    enum mergePoint {
        mergePrepared = 1,       // "newupd" made
        mergeCopying,            // "tmp" partly written
        mergeCopied,             // "tmp" whole and on disk
        mergeNewData,            // "newdata" in place
        mergeSwitchedUpdates,    // "updates" set aside as "oldupd"
        mergeSwitchedData,       // "data" set aside as "olddata"
        mergePlacedData,         // "newdata" is "data"
        mergePlacedUpdates,      // "newupd" is "updates"
        mergeDone,               // the set-aside pair removed
    };
    static void (*mergeSeam)(int point);
    // Test seam: the limits every change and opening is checked against (the formats' own:
    // maxRecordOffset, 10^9 IDs), lowered by tests to reach them without gigabytes of records.
    static uint32_t offsetLimit;
    static uint32_t idLimit;

    static const ZTConstantString ID;                      // "DIRDataFile"
    static const ZTConstantString UpdatesFormatError;      // "Updates file format error"
    static const ZTConstantString UpdatesCorruptedError;   // "updates file is currupted"
    static const ZTConstantString FileSizeLimitError;      // "record file size limit exceeded"
    static const ZTConstantString RecordIDLimitError;      // "record ID limit exceeded"
    static const ZTConstantString RecordFormatError;       // "a record must be one line"

    // The files of a set, by extension.
    static const char* const dataExtension;     // "data"
    static const char* const updatesExtension;  // "updates"

private:
    ZTString* pathFor(const char* extension) const;
    // Writes one journal line to the pair and records its slot; the journal is cut back on a
    // failed write. The new slot's number through slot.
    [[nodiscard]] static ZTError putUpdatesRecord(DIRDataFileInfo& pair, recordMode operation,
                                                  uint32_t recordID, const ZBData* data, uint32_t& slot);
    // Takes the last line off the pair again.
    static void removeLastUpdatesRecord(DIRDataFileInfo& pair);
    // The ID a record of the current pair has in the pair a merge is building.
    uint32_t mergedID(uint32_t recordID) const;
    [[nodiscard]] ZTError change(recordMode operation, uint32_t recordID, const ZBData* data, uint32_t* newID);
    void noteChange();
    [[nodiscard]] ZTError readJournal(uint32_t& lineNumber, ScanCallback callback, void* context);
    [[nodiscard]] ZTError readData(uint32_t& lineNumber, ScanCallback callback, void* context);
    [[nodiscard]] ZTError switchFiles();
    static void reach(int point)
    {
        if (mergeSeam != nullptr) mergeSeam(point);
    }

    ZBRef<ZTString> basePath;
    ZBRef<ZTFileHandle> dataFile;
    DIRDataFileInfo info;
    mergeStruct* merge = nullptr;
    // Set when a failed switch could not be undone: the files are in no known order, so every
    // change is refused with this error until the set is opened again (which sorts them out).
    ZTError broken = nullptr;

    // The fsync's state: waiters sleep on syncDone while one of them runs it.
    std::mutex syncMutex;
    std::condition_variable syncDone;
    bool syncing = false;
    std::atomic<uint64_t> writtenPoint{0};
    std::atomic<uint64_t> durablePoint{0};
};
