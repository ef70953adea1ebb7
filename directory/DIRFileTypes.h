// The bookkeeping of a record file (DIRDataFile.h): the slot word of one line (offsetElem), the
// slot words of one file (DIRFileIDArray), the replaced records and their current slots
// (DIRFileIDMapping), what is known of one data file and journal pair (DIRDataFileInfo) and the
// state of one merge (mergeStruct). Plain structures without a lock: the record file's owner
// guards them. Broken invariants throw plain text; truncateUpdatesFile returns the file
// layer's errors.
#pragma once

// system
#include <cstdint>
#include <unordered_map>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTError.h"

class ZTFileHandle;

// Bits 2-31: the end offset of the line in its file (just past its line feed); bits 0-1: the
// slot's state. A line's start is the end of the one before it (0 for the first).
using offsetElem = uint32_t;

// Slot states; also the operations written to the journal ("A", "D", none, "U").
enum recordMode : uint32_t {
    recordAdded = 0,     // live: the slot holds the record's current contents
    recordDeleted = 1,   // a deleted record, a superseded replacement, or a "D" line
    recordReplaced = 2,  // live, its current contents in the slot the mapping names
    recordUpdated = 3,   // a "U" line: the current contents of another record
};

// The largest end offset a slot word holds: files stay below 1 GiB.
constexpr uint32_t maxRecordOffset = (1u << 30) - 1;
// The deleted mark of a renumbering table.
constexpr uint32_t droppedRecordID = 0xFFFFFFFFu;

inline offsetElem MakeOffsetElem(uint32_t end, recordMode mode) { return (end << 2) | mode; }
inline uint32_t OffsetElemEnd(offsetElem elem) { return elem >> 2; }
inline recordMode OffsetElemMode(offsetElem elem) { return recordMode(elem & 3); }

class DIRFileIDArray {
public:
    DIRFileIDArray() = default;
    DIRFileIDArray(const DIRFileIDArray&) = delete;
    // Copies the words.
    DIRFileIDArray& operator=(const DIRFileIDArray& other);
    ~DIRFileIDArray();

    // Appends and returns the new word's index.
    uint32_t add(offsetElem elem);
    // Drops the last word and returns the new fileSize (where the file is cut).
    uint32_t removeLast();
    uint32_t size() const { return count; }
    offsetElem& operator[](uint32_t index) { return elements[index]; }
    offsetElem operator[](uint32_t index) const { return elements[index]; }
    uint32_t elemEnd(uint32_t index) const { return OffsetElemEnd(elements[index]); }
    uint32_t elemStart(uint32_t index) const { return index == 0 ? 0 : elemEnd(index - 1); }
    uint32_t elemLength(uint32_t index) const { return elemEnd(index) - elemStart(index); }
    recordMode elemMode(uint32_t index) const { return OffsetElemMode(elements[index]); }
    void setElemMode(uint32_t index, recordMode mode)
    {
        elements[index] = MakeOffsetElem(elemEnd(index), mode);
    }
    // The bytes the known lines take: the end of the last one, 0 when empty.
    uint32_t fileSize() const { return count == 0 ? 0 : elemEnd(count - 1); }
    // Trims the storage to the count.
    void compact();

private:
    offsetElem* elements = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
};

// Record ID -> the slot holding its current contents, for every record in state
// recordReplaced. A hash table: a journal replacing many records costs no more per change.
class DIRFileIDMapping {
public:
    DIRFileIDMapping() = default;
    DIRFileIDMapping(const DIRFileIDMapping&) = delete;
    ~DIRFileIDMapping() { closeReverseMap(); }
    // Copies the pairs only.
    DIRFileIDMapping& operator=(const DIRFileIDMapping& other);

    uint32_t size() const { return uint32_t(pairs.size()); }
    // The ID must be new.
    void createMappedID(uint32_t id, uint32_t slot);
    // The ID must be present.
    uint32_t findMappedID(uint32_t id) const;
    // Returns the slot it replaced.
    uint32_t changeMappedID(uint32_t id, uint32_t slot);
    // Returns the slot and forgets the ID.
    uint32_t removeMappedID(uint32_t id);
    bool hasMappedID(uint32_t id) const { return pairs.count(id) != 0; }

    // Slot -> record ID for merge preparation; without it findOrigIDForMapped scans.
    void openReverseMap();
    uint32_t findOrigIDForMapped(uint32_t slot) const;
    void closeReverseMap();

private:
    std::unordered_map<uint32_t, uint32_t> pairs;
    std::unordered_map<uint32_t, uint32_t>* reverse = nullptr;
};

// One data file and journal pair. Slots are numbered across both: 0 .. originalSize - 1 are the
// data file's lines, then the journal's.
class DIRDataFileInfo {
public:
    DIRDataFileInfo() = default;
    DIRDataFileInfo(const DIRDataFileInfo&) = delete;
    DIRDataFileInfo& operator=(const DIRDataFileInfo&) = delete;
    ~DIRDataFileInfo();

    uint32_t originalSize() const { return original.size(); }
    uint32_t updatesSize() const { return updates.size(); }
    uint32_t size() const { return original.size() + updates.size(); }
    bool isOriginal(uint32_t slot) const { return slot < original.size(); }
    // Words of slot numbers (journal slots counted from originalSize).
    recordMode slotMode(uint32_t slot) const
    {
        return isOriginal(slot) ? original.elemMode(slot) : updates.elemMode(slot - original.size());
    }
    void setSlotMode(uint32_t slot, recordMode mode)
    {
        if (isOriginal(slot)) original.setElemMode(slot, mode);
        else updates.setElemMode(slot - original.size(), mode);
    }
    uint32_t originalElemStart(uint32_t slot) const { return original.elemStart(slot); }
    uint32_t originalElemEnd(uint32_t slot) const { return original.elemEnd(slot); }
    uint32_t originalElemLength(uint32_t slot) const { return original.elemLength(slot); }
    uint32_t updatesElemStart(uint32_t slot) const { return updates.elemStart(slot - original.size()); }
    uint32_t updatesElemEnd(uint32_t slot) const { return updates.elemEnd(slot - original.size()); }
    uint32_t updatesElemLength(uint32_t slot) const { return updates.elemLength(slot - original.size()); }
    uint32_t originalFileSize() const { return original.fileSize(); }
    uint32_t updatesFileSize() const { return updates.fileSize(); }
    void addOriginal(offsetElem elem) { original.add(elem); }

    // Cuts the open journal to updatesFileSize (dropping a partial line written after the last
    // known one); nothing when none is open.
    [[nodiscard]] ZTError truncateUpdatesFile();
    // Releases the journal handle.
    void closeUpdatesFile();

    // Applies a change to the slot states: the record's slot must be live (state 0 or 2), else
    // the text names what was wrong ("delete" or "update").
    void applyDelete(uint32_t id);
    void applyUpdate(uint32_t id, uint32_t newSlot);
    // True when the ID names a live record.
    bool isLive(uint32_t id) const
    {
        if (id >= size()) return false;
        recordMode mode = slotMode(id);
        return mode == recordAdded || mode == recordReplaced;
    }

    DIRFileIDArray original;
    DIRFileIDArray updates;
    DIRFileIDMapping mapping;
    ZBRef<ZTFileHandle> updatesFile;
};

// One merge into a new data file.
struct mergeStruct {
    struct Slice {
        uint32_t start;
        uint32_t end;
    };

    mergeStruct() = default;
    mergeStruct(const mergeStruct&) = delete;
    mergeStruct& operator=(const mergeStruct&) = delete;
    ~mergeStruct();

    void putSlice(uint32_t start, uint32_t end);
    // Marks the slices so far as those of the old data file.
    void endOrigSlices() { originalSlices = sliceCount; }

    uint32_t sliceCapacity = 0;
    Slice* slices = nullptr;
    uint32_t originalSlices = 0;
    uint32_t sliceCount = 0;
    // The new pair: its data slots, its journal ("newupd", open while the merge runs).
    DIRDataFileInfo info;
    // Old slot -> new slot, droppedRecordID for the dropped ones; covered entries.
    uint32_t* newIDs = nullptr;
    uint32_t covered = 0;
};
