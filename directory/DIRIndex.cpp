// DIRIndex: the blocks of an index in key order, block choice, splits and the diagnostics.

// system
#include <cstdio>
#include <fstream>
#include <string>

// foundation
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"

// this folder
#include "directory/DIRIndex.h"

// Keeps the blocks of an index in an array ordered by their greatest keys, so that a binary search
// over those keys picks the one block a given key can be in; the work on entries and IDs is left
// to that block. Insertion, removal, lookup and prefix walks all begin with findBlock, so a change
// at a block's end must also update its copy of the last key, which the key block's insert, remove
// and split methods do. Blocks are appended for keys beyond the end, split when too full and
// dropped when empty.
constinit const ZTConstantString DIRIndex::ID{"DIRIndex"};

namespace {

// Keys arriving in ascending order fill blocks of this many; other insertions split a block
// that passes splitAbove into two halves.
constexpr uint32_t fillKeys = 100;
// The split comes as a block reaches 200 keys, so each half gets 100.
constexpr uint32_t splitAbove = 199;

}  // namespace

// DIRIndexKeyBlock -----------------------------------------------------------------------------

DIRIndexKeyBlock::DIRIndexKeyBlock() = default;
DIRIndexKeyBlock::~DIRIndexKeyBlock() = default;

const ZTString* DIRIndexKeyBlock::classID() const
{
    static constinit const ZTConstantString id{"DIRIndexKeyBlock"};
    return &id;
}

// The stored last key changes only when the key became a new last entry; another ID under the
// present last key leaves it as it is.
bool DIRIndexKeyBlock::insertKeyRecord(const char* key, uint32_t length, uint32_t id, bool unique)
{
    bool isLast = false;
    if (!insertRecord(key, length, id, unique, isLast)) return false;
    if (isLast) lastKey.setBytes(key, length);
    return true;
}

void DIRIndexKeyBlock::removeKeyRecord(const char* key, uint32_t length, uint32_t id)
{
    bool wasLast = false;
    ZBMutableData newLast;
    removeRecord(key, length, id, wasLast, newLast);
    // newLast is filled only when the last entry went. For a block that is now empty it has length
    // 0, and DIRIndex::removeRecord then drops the block.
    if (wasLast) lastKey.setData(newLast);
}

DIRIndexKeyBlock* DIRIndexKeyBlock::splitKeyBlock()
{
    DIRIndexKeyBlock* second = new DIRIndexKeyBlock();
    ZBMutableData keptLast;
    splitBlock(nKeys / 2, *second, keptLast);
    // The second block must take the old last key before the next line overwrites it with the last
    // key that stayed here.
    second->lastKey.setData(lastKey);
    lastKey.setData(keptLast);
    return second;
}

// DIRIndex ---------------------------------------------------------------------------------------

DIRIndex::DIRIndex() : ZTArray(0, plainObject) {}
DIRIndex::~DIRIndex() = default;

const ZTString* DIRIndex::classID() const { return &ID; }

// Needs the last keys in ascending order. With last keys "cat", "dog" and "pig", the key "cow"
// gives block 1, "dog" gives 1 with exact set, and "rat" gives 3, the count.
int DIRIndex::findBlock(const char* key, uint32_t length, bool* exact) const
{
    if (exact != nullptr) *exact = false;
    int low = 0, high = count();
    while (low < high) {
        int middle = (low + high) / 2;
        const DIRIndexKeyBlock* candidate = block(middle);
        int order = DIRCompareKeys(candidate->pLastKey(), candidate->lLastKey(), key, length);
        if (order == 0) {
            if (exact != nullptr) *exact = true;
            return middle;
        }
        // A block whose last key is below the key is ruled out; one whose last key is above stays
        // in the range, since it may be the first such block.
        if (order < 0) low = middle + 1;
        else high = middle;
    }
    return low;
}

bool DIRIndex::insertRecord(const char* key, uint32_t length, uint32_t id, bool unique)
{
    int index = findBlock(key, length);
    // The key is greater than all others, so it extends the last block while that has fewer than
    // 100 keys. Ascending keys thus leave blocks of 100 behind them and never cause a split.
    if (index == count()) {
        DIRIndexKeyBlock* last = count() > 0 ? block(count() - 1) : nullptr;
        if (last != nullptr && last->getNKeys() < fillKeys) return last->insertKeyRecord(key, length, id, unique);
        DIRIndexKeyBlock* fresh = new DIRIndexKeyBlock();
        // The result needs no check: an empty block cannot already hold the key.
        fresh->insertKeyRecord(key, length, id, unique);
        addObjectNoRetain(fresh);
        return true;
    }
    // The key is not above this block's last key, so inserting it leaves the last key, and with it
    // the order of the blocks, unchanged.
    DIRIndexKeyBlock* chosen = block(index);
    if (!chosen->insertKeyRecord(key, length, id, unique)) return false;
    if (chosen->getNKeys() > splitAbove) {
        ZBRef<DIRIndexKeyBlock> second = ZBRef<DIRIndexKeyBlock>::adopt(chosen->splitKeyBlock());
        // The new block holds the upper half and must stand directly behind the chosen one, or
        // findBlock's search would meet last keys out of order.
        insertObjectAtIndex(second.get(), index + 1);
    }
    return true;
}

void DIRIndex::removeRecord(const char* key, uint32_t length, uint32_t id)
{
    int index = findBlock(key, length);
    if (index == count()) throw "cannot remove from index: block not found";
    DIRIndexKeyBlock* chosen = block(index);
    chosen->removeKeyRecord(key, length, id);
    // An empty block has an empty last key, which would break the ascending order findBlock relies
    // on. A block that merely shrinks stays and is not joined with a neighbour.
    if (chosen->getNKeys() == 0) removeObjectAtIndex(index);
}

bool DIRIndex::findRecords(const char* key, uint32_t length, const uint32_t*& ids, uint32_t& count) const
{
    ids = nullptr;
    count = 0;
    int index = findBlock(key, length);
    if (index == this->count()) return false;
    return block(index)->findRecords(key, length, ids, count);
}

bool DIRIndex::findNextRecords(char* keyBuffer, uint32_t& keyLength, uint32_t bufferSize, uint32_t prefixLength,
                               const uint32_t*& ids, uint32_t& count) const
{
    ids = nullptr;
    count = 0;
    bool exact = false;
    int index = findBlock(keyBuffer, keyLength, &exact);
    // At a block's last key the walk goes on in the next block.
    if (exact) index++;
    if (index >= this->count()) return false;
    // In a block entered after an exact match the buffer's key sorts before the first entry, so
    // the step starts at that block's first key.
    return block(index)->findNextRecords(keyBuffer, keyLength, bufferSize, prefixLength, ids, count);
}

void DIRIndex::renumberIDs(const uint32_t* table, uint32_t length)
{
    for (int i = 0; i < count(); i++) block(i)->renumberIDs(table, length);
}

void DIRIndex::getStatistics(uint32_t& blocks, uint32_t& keys, uint32_t& ids, uint32_t& keyBytesAllocated,
                             uint32_t& keyBytesUsed, uint32_t& idBytesAllocated, uint32_t& idBytesUsed) const
{
    blocks = uint32_t(count());
    // The blocks add to these totals, so they must start at zero.
    keys = ids = keyBytesAllocated = keyBytesUsed = idBytesAllocated = idBytesUsed = 0;
    for (int i = 0; i < count(); i++)
        block(i)->addStatistics(keys, ids, keyBytesAllocated, keyBytesUsed, idBytesAllocated, idBytesUsed);
}

ZTString* DIRIndex::dump() const
{
    ZTMutableString* out = new ZTMutableString(plainObject);
    for (int i = 0; i < count(); i++) {
        ZBRef<ZTString> text = ZBRef<ZTString>::adopt(block(i)->dump());
        out->appendString(text.get());
        out->appendCString("--- End of Block(");
        out->appendBytes(block(i)->pLastKey(), block(i)->lLastKey());
        out->appendCString(") ---\n");
    }
    return out;
}

void DIRIndex::test()
{
    ZBRef<DIRIndex> index = ZBRef<DIRIndex>::adopt(new DIRIndex());
    std::ifstream in("IndexTest.txt", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // The key is everything behind the first blank, further blanks included: "17 smith j"
        // files ID 17 under "smith j". A line without a blank ends the reading.
        size_t blank = line.find(' ');
        if (blank == std::string::npos) break;
        uint32_t id = uint32_t(std::strtoul(line.c_str(), nullptr, 10));
        index->insertRecord(line.data() + blank + 1, uint32_t(line.size() - blank - 1), id, false);
    }
    ZBRef<ZTString> text = ZBRef<ZTString>::adopt(index->dump());
    (void)ZTFileManager::rewrite("IndexDump.txt", text->cString(), text->length(), writeInPlace);
}
