// The record file's bookkeeping types.

// system
#include <cstring>

// foundation
#include "foundation/ZTAlloc.h"
#include "foundation/ZTFileHandle.h"

// this folder
#include "directory/DIRFileTypes.h"

namespace {

// Storage grows by at least 100 words and by a quarter of what is there, so opening a file of
// millions of lines does not copy its words over and over.
uint32_t grownCapacity(uint32_t capacity, uint32_t step)
{
    // Growing from nothing with a step of 100 gives 100, 200, 300, 400, 500, then 625, as a
    // quarter of 500 is the first to exceed the step.
    uint32_t growth = capacity / 4 > step ? capacity / 4 : step;
    return capacity + growth;
}

}  // namespace

// DIRFileIDArray ---------------------------------------------------------------------------------

DIRFileIDArray::~DIRFileIDArray() { ZTFreeMem(&elements); }

// A deep copy without spare room: 10 elements in a storage of 100 become a capacity of 10, so the
// next add has to grow it. An empty source allocates nothing.
DIRFileIDArray& DIRFileIDArray::operator=(const DIRFileIDArray& other)
{
    if (this == &other) return *this;
    ZTFreeMem(&elements);
    count = capacity = other.count;
    if (count != 0) {
        elements = static_cast<offsetElem*>(ZTAlloc(sizeof(offsetElem) * count));
        std::memcpy(elements, other.elements, sizeof(offsetElem) * count);
    }
    return *this;
}

uint32_t DIRFileIDArray::add(offsetElem elem)
{
    if (count == capacity) {
        capacity = grownCapacity(capacity, 100);
        ZTRealloc(&elements, sizeof(offsetElem) * capacity);
    }
    elements[count] = elem;
    return count++;
}

uint32_t DIRFileIDArray::removeLast()
{
    if (count == 0) throw "DIRFileIDArray::removeLast: nRecords == 0";
    count--;
    return fileSize();
}

void DIRFileIDArray::compact()
{
    if (capacity == count) return;
    capacity = count;
    if (count == 0) ZTFreeMem(&elements);
    else ZTRealloc(&elements, sizeof(offsetElem) * count);
}

// DIRFileIDMapping -------------------------------------------------------------------------------

DIRFileIDMapping& DIRFileIDMapping::operator=(const DIRFileIDMapping& other)
{
    // The reverse map is not copied, and one open here would go on describing the old pairs, so it
    // must be closed before assigning.
    if (this != &other) pairs = other.pairs;
    return *this;
}

void DIRFileIDMapping::createMappedID(uint32_t id, uint32_t slot)
{
    // emplace leaves an existing entry alone, so a second mapping for an ID throws; a repeated
    // update goes through changeMappedID.
    if (!pairs.emplace(id, slot).second) throw "data record ID already exists in the mapping table";
}

uint32_t DIRFileIDMapping::findMappedID(uint32_t id) const
{
    auto found = pairs.find(id);
    if (found == pairs.end()) throw "data record ID is not found in the mapping table";
    return found->second;
}

uint32_t DIRFileIDMapping::changeMappedID(uint32_t id, uint32_t slot)
{
    auto found = pairs.find(id);
    if (found == pairs.end()) throw "data record ID is not found in the mapping table";
    uint32_t old = found->second;
    found->second = slot;
    return old;
}

uint32_t DIRFileIDMapping::removeMappedID(uint32_t id)
{
    auto found = pairs.find(id);
    if (found == pairs.end()) throw "data record ID is not found in the mapping table";
    uint32_t old = found->second;
    pairs.erase(found);
    return old;
}

// A snapshot of the pairs turned round: later changes to them do not reach it, so it is opened for
// one pass and closed after it.
void DIRFileIDMapping::openReverseMap()
{
    closeReverseMap();
    reverse = new std::unordered_map<uint32_t, uint32_t>();
    reverse->reserve(pairs.size());
    for (const auto& [id, slot] : pairs) reverse->emplace(slot, id);
}

// With the reverse map open this is one lookup; without it the pairs are scanned until the slot
// turns up, which over a whole merge would grow with the square of the updates.
uint32_t DIRFileIDMapping::findOrigIDForMapped(uint32_t slot) const
{
    if (reverse != nullptr) {
        auto found = reverse->find(slot);
        if (found == reverse->end())
            throw "DIRFileIDMapping::findOrigIDForMapped: mappedID not found in reversed Map";
        return found->second;
    }
    for (const auto& [id, mapped] : pairs)
        if (mapped == slot) return id;
    throw "DIRFileIDMapping::findOrigIDForMapped: mappedID not found";
}

void DIRFileIDMapping::closeReverseMap()
{
    delete reverse;
    reverse = nullptr;
}

// DIRDataFileInfo ----------------------------------------------------------------------------

DIRDataFileInfo::~DIRDataFileInfo() { closeUpdatesFile(); }

ZTError DIRDataFileInfo::truncateUpdatesFile()
{
    if (updatesFile == nullptr) return nullptr;
    return updatesFile->truncateAt(updatesFileSize());
}

void DIRDataFileInfo::closeUpdatesFile()
{
    updatesFile = nullptr;
}

void DIRDataFileInfo::applyDelete(uint32_t id)
{
    if (id >= size()) throw "data record ID is invalid";
    switch (slotMode(id)) {
    case recordAdded: setSlotMode(id, recordDeleted); return;
    case recordReplaced:
        // An updated record has two slots, its own and that of its latest line. Both must be
        // marked, or a merge would still copy the latest line and look for an owner that is gone
        // from the mapping.
        setSlotMode(mapping.removeMappedID(id), recordDeleted);
        setSlotMode(id, recordDeleted);
        return;
    case recordDeleted: throw "an attempt to delete a deleted data record";
    default: throw "an attempt to delete a data record in an unknown state";
    }
}

// The record's own slot stays replaced and the mapping leads to its latest line. Updating record 1
// in slot 3 and again in slot 5 leaves 1->5, with slot 3 deleted so that a merge copies only slot
// 5 for it. The mode of newSlot itself is not set here.
void DIRDataFileInfo::applyUpdate(uint32_t id, uint32_t newSlot)
{
    if (id >= size()) throw "data record ID is invalid";
    switch (slotMode(id)) {
    case recordAdded:
        setSlotMode(id, recordReplaced);
        mapping.createMappedID(id, newSlot);
        return;
    case recordReplaced: setSlotMode(mapping.changeMappedID(id, newSlot), recordDeleted); return;
    case recordDeleted: throw "an attempt to update a deleted data record";
    default: throw "an attempt to update a data record in an unknown state";
    }
}

// mergeStruct ------------------------------------------------------------------------------------

mergeStruct::~mergeStruct()
{
    ZTFreeMem(&slices);
    // Null once endMergeUpdates has handed the table out.
    ZTFreeMem(&newIDs);
}

// start is included and end is not. The order of the calls is the order of the bytes in the new
// data file, so it must follow the offsets planned beside it.
void mergeStruct::putSlice(uint32_t start, uint32_t end)
{
    if (sliceCount == sliceCapacity) {
        sliceCapacity += 1024;
        ZTRealloc(&slices, sizeof(Slice) * sliceCapacity);
    }
    slices[sliceCount++] = {start, end};
}
