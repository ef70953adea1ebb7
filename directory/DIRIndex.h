// DIRIndex: the in-memory ordered index of a record file, byte-string keys to record IDs, rebuilt
// by its owner at opening. Keys lie sorted in prefix-compressed blocks of 100 to 200 keys, each
// with the sorted IDs of its keys, found by binary search over the blocks' last keys; prefix
// walks go a block at a time; a merge's table renumbers every ID. The owner's shared/exclusive
// lock guards it. No error objects; broken invariants throw plain text.
#pragma once

// system
#include <cstdint>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTObject.h"

class ZTString;

// One block's keys and IDs. An entry is: the key's ID count, the number of leading bytes it
// shares with the previous key of the block, the number of bytes that follow, those bytes; each
// number one byte when below 4, else 0x80 + n and n bytes, most significant first.
class DIRIndexBlock : public ZTObject {
public:
    DIRIndexBlock();
    ~DIRIndexBlock() override;
    const ZTString* classID() const override;

    // Where a key is, or would go, in the block.
    struct Place {
        bool found = false;
        uint32_t offset = 0;   // the entry (found) or the entry before which the key would go
        uint32_t matched = 0;  // bytes the key shares with the entry before that place
        uint32_t extra = 0;    // further bytes it shares with the entry at that place
        uint32_t idStart = 0;  // the first ID of the entry at that place
        uint32_t count = 0;    // the found key's ID count
    };
    Place findRecord(const char* key, uint32_t length) const;
    // Adds the ID under the key; false (nothing changed) when unique and the key exists. isLast:
    // the key is a new last entry of the block.
    bool insertRecord(const char* key, uint32_t length, uint32_t id, bool unique, bool& isLast);
    // Takes the ID off the key (the key goes with its last ID). wasLast: the block's last entry
    // went, and its last key is now in newLast.
    void removeRecord(const char* key, uint32_t length, uint32_t id, bool& wasLast, ZBMutableData& newLast);
    bool findRecords(const char* key, uint32_t length, const uint32_t*& ids, uint32_t& count) const;
    // One step of a prefix walk inside the block (see DIRIndex::findNextRecords); the current
    // key's place is searched in this block.
    bool findNextRecords(char* keyBuffer, uint32_t& keyLength, uint32_t bufferSize, uint32_t prefixLength,
                         const uint32_t*& ids, uint32_t& count) const;
    void renumberIDs(const uint32_t* table, uint32_t length);
    void addStatistics(uint32_t& keys, uint32_t& ids, uint32_t& keyBytesAllocated, uint32_t& keyBytesUsed,
                       uint32_t& idBytesAllocated, uint32_t& idBytesUsed) const;
    uint32_t getNKeys() const { return nKeys; }
    // "{", a line "key = [id,id]" per key, "}", with "***" lines in front when the counts are off.
    ZTString* dump() const;

    // The raw key buffer, for the tests of its encoding.
    const uint8_t* keyBytes() const { return keys; }
    uint32_t keyBytesUsed() const { return keysUsed; }
    uint32_t keyBytesAllocated() const { return keysAllocated; }

protected:
    // Moves the rest of the keys so that length bytes at offset become the given ones.
    void splice(uint32_t offset, uint32_t oldLength, const uint8_t* bytes, uint32_t newLength);
    // The full key of the entry that starts at offset.
    void keyAt(uint32_t offset, ZBMutableData& key) const;
    // Moves the keys from entry index `first` on into the other (empty) block.
    void splitBlock(uint32_t first, DIRIndexBlock& other, ZBMutableData& lastKeptKey);

    uint8_t* keys = nullptr;
    uint32_t keysUsed = 0;
    uint32_t keysAllocated = 0;
    uint32_t nKeys = 0;
    uint32_t* ids = nullptr;
    uint32_t nIDs = 0;
    uint32_t idsAllocated = 0;
};

// A block of an index: it also keeps a copy of its greatest key.
class DIRIndexKeyBlock : public DIRIndexBlock {
public:
    DIRIndexKeyBlock();
    ~DIRIndexKeyBlock() override;
    const ZTString* classID() const override;

    const char* pLastKey() const { return lastKey.bytes(); }
    uint32_t lLastKey() const { return lastKey.length(); }
    bool insertKeyRecord(const char* key, uint32_t length, uint32_t id, bool unique);
    void removeKeyRecord(const char* key, uint32_t length, uint32_t id);
    // A new block (one reference) with the second half of the keys.
    DIRIndexKeyBlock* splitKeyBlock();

private:
    ZBMutableData lastKey;
};

class DIRIndex : public ZTArray {
public:
    DIRIndex();
    ~DIRIndex() override;
    const ZTString* classID() const override;

    DIRIndexKeyBlock* block(int index) const { return static_cast<DIRIndexKeyBlock*>(objectAtIndex(index)); }
    // The first block whose last key is not less than the key (the block count when the key is
    // greater than all); exact: that last key is the key.
    int findBlock(const char* key, uint32_t length, bool* exact = nullptr) const;

    // False, changing nothing, when unique and the key exists.
    bool insertRecord(const char* key, uint32_t length, uint32_t id, bool unique);
    // The key and ID must be there.
    void removeRecord(const char* key, uint32_t length, uint32_t id);
    // The key's IDs (ascending) inside its block, valid until the next change; false when absent.
    bool findRecords(const char* key, uint32_t length, const uint32_t*& ids, uint32_t& count) const;
    // One step of a walk over the keys that begin with the buffer's first prefixLength bytes:
    // start with the prefix in the buffer (keyLength = prefixLength) and repeat until false.
    // Each step gives the IDs of the next keys of one block, which lie together, and leaves the
    // last key visited in the buffer. The prefix itself is not a result; a key longer than the
    // buffer ends the walk.
    bool findNextRecords(char* keyBuffer, uint32_t& keyLength, uint32_t bufferSize, uint32_t prefixLength,
                         const uint32_t*& ids, uint32_t& count) const;
    // Every ID becomes its entry in the table (old ID -> new ID).
    void renumberIDs(const uint32_t* table, uint32_t length);
    void getStatistics(uint32_t& blocks, uint32_t& keys, uint32_t& ids, uint32_t& keyBytesAllocated,
                       uint32_t& keyBytesUsed, uint32_t& idBytesAllocated, uint32_t& idBytesUsed) const;
    // Diagnostics, called by nothing in the server: the block dumps each followed by
    // "--- End of Block(last key) ---", and test(), which indexes "IndexTest.txt" ("ID key"
    // lines) into "IndexDump.txt".
    ZTString* dump() const;
    static void test();

    static const ZTConstantString ID;  // "DIRIndex"
};

// Keys order as unsigned bytes, a prefix before the longer key.
int DIRCompareKeys(const char* a, uint32_t aLength, const char* b, uint32_t bLength);
