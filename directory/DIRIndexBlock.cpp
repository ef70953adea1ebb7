// DIRIndexBlock: the prefix-compressed entries of one index block and the IDs of its keys.

// system
#include <algorithm>
#include <cstring>
#include <vector>

// foundation
#include "foundation/ZTAlloc.h"
#include "foundation/ZTString.h"

// this folder
#include "directory/DIRIndex.h"

namespace {

// Stores a block's sorted keys as one run of prefix-compressed entries and their IDs as one
// parallel array in the same key order. Nothing records where an entry or its IDs begin: each
// operation walks the entries from the front, summing their lengths and ID counts. findRecord
// makes that walk for lookup, insertion, removal and prefix steps, and splice makes the byte
// changes of the latter edits. The walk is correct only while each entry's prefix is the full
// number of bytes shared with the key before it, so a change also re-encodes the following entry
// where needed.
constexpr uint32_t keyStep = 2048;
// IDs are allocated in steps of 64 elements, not bytes.
constexpr uint32_t idStep = 64;
// The longest encoded header: three numbers of five bytes.
constexpr uint32_t maxHeader = 15;

// A multiple of the step stays as it is, and 0 gives 0; with step 2048, 2049 becomes 4096.
uint32_t roundUp(uint32_t n, uint32_t step) { return (n + step - 1) / step * step; }

// Must agree with putNumber, which takes its byte count from here. 3 takes one byte, 4 takes two
// and 300 takes three.
uint32_t numberLength(uint32_t value)
{
    if (value < 4) return 1;
    uint32_t bytes = 1;
    while (bytes < 4 && (value >> (8 * bytes)) != 0) bytes++;
    return 1 + bytes;
}

// Returns the position behind the written number, so that calls can be nested. 300 becomes 0x82
// 0x01 0x2C.
uint8_t* putNumber(uint8_t* out, uint32_t value)
{
    if (value < 4) {
        *out++ = uint8_t(value);
        return out;
    }
    uint32_t bytes = numberLength(value) - 1;
    *out++ = uint8_t(0x80 + bytes);
    while (bytes-- > 0) *out++ = uint8_t(value >> (8 * bytes));
    return out;
}

// Moves the caller's pointer past the number, so successive calls read successive header fields.
uint32_t getNumber(const uint8_t*& in)
{
    uint8_t first = *in++;
    if (first < 0x80) return first;
    uint32_t value = 0;
    for (uint32_t i = 0; i < uint32_t(first - 0x80); i++) value = value << 8 | *in++;
    return value;
}

// A decoded view of one entry. suffix points into the key buffer, so it is valid only until the
// next splice, which may move or reallocate those bytes.
struct Entry {
    uint32_t count;
    uint32_t prefix;
    uint32_t suffixLength;
    const uint8_t* suffix;
    uint32_t length;  // the entry's bytes, header included
};

// The offset must be the start of an entry below keysUsed; nothing here checks it.
Entry readEntry(const uint8_t* keys, uint32_t offset)
{
    const uint8_t* p = keys + offset;
    Entry entry;
    entry.count = getNumber(p);
    entry.prefix = getNumber(p);
    entry.suffixLength = getNumber(p);
    entry.suffix = p;
    entry.length = uint32_t(p - (keys + offset)) + entry.suffixLength;
    return entry;
}

// Appends an entry's encoding to out.
void encode(std::vector<uint8_t>& out, uint32_t count, uint32_t prefix, uint32_t suffixLength,
            const uint8_t* suffix)
{
    uint8_t header[maxHeader];
    uint8_t* end = putNumber(putNumber(putNumber(header, count), prefix), suffixLength);
    out.insert(out.end(), header, end);
    out.insert(out.end(), suffix, suffix + suffixLength);
}

const uint8_t* bytesOf(const char* key) { return reinterpret_cast<const uint8_t*>(key); }

}  // namespace

// Must order keys exactly as findRecord does, by unsigned bytes and then by length, because
// findBlock chooses the block with this function and findRecord then searches inside it.
int DIRCompareKeys(const char* a, uint32_t aLength, const char* b, uint32_t bLength)
{
    int order = std::memcmp(a, b, aLength < bLength ? aLength : bLength);
    if (order != 0) return order;
    return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
}

DIRIndexBlock::DIRIndexBlock() : ZTObject(plainObject) {}

DIRIndexBlock::~DIRIndexBlock()
{
    ZTFreeMem(&keys);
    ZTFreeMem(&ids);
}

const ZTString* DIRIndexBlock::classID() const
{
    static constinit const ZTConstantString id{"DIRIndexBlock"};
    return &id;
}

// The new bytes must not lie in the key buffer, since it may be reallocated and is shifted before
// they are copied; callers encode into a vector first. With newLength 0 the pointer may be null.
void DIRIndexBlock::splice(uint32_t offset, uint32_t oldLength, const uint8_t* bytes, uint32_t newLength)
{
    uint32_t used = keysUsed - oldLength + newLength;
    if (used > keysAllocated) {
        keysAllocated = roundUp(used, keyStep);
        ZTRealloc(&keys, keysAllocated);
    }
    // The tail is measured with the old keysUsed, so that field may change only after the move.
    std::memmove(keys + offset + newLength, keys + offset + oldLength, keysUsed - offset - oldLength);
    if (newLength != 0) std::memcpy(keys + offset, bytes, newLength);
    keysUsed = used;
}

// A key can be rebuilt only from the block's start, as each entry gives just what differs from the
// one before. After "smith", an entry with prefix 3 and suffix "le" cuts the key to "smi" and
// makes it "smile".
void DIRIndexBlock::keyAt(uint32_t offset, ZBMutableData& key) const
{
    key.setLength(0);
    for (uint32_t at = 0; at <= offset && at < keysUsed;) {
        Entry entry = readEntry(keys, at);
        key.setLength(entry.prefix);
        key.appendBytes(entry.suffix, entry.suffixLength);
        at += entry.length;
    }
}

// Compares without rebuilding keys, by tracking how many bytes the sought key shares with the
// entry just passed. In "car", "cat", "dog", the search for "cash" passes "car" with matched = 2,
// then stops at "cat" because 't' is above 's', with extra = 0.
DIRIndexBlock::Place DIRIndexBlock::findRecord(const char* key, uint32_t length) const
{
    const uint8_t* sought = bytesOf(key);
    Place place;
    for (uint32_t offset = 0; offset < keysUsed;) {
        Entry entry = readEntry(keys, offset);
        // Each entry has at least one ID and is greater than its predecessor, so it must add
        // bytes. Only the first entry may be the empty key.
        if (entry.count == 0 || (entry.suffixLength == 0 && offset != 0)) throw "index block key fields = 0";
        place.offset = offset;
        if (entry.prefix < place.matched) return place;  // the entry sorts after the key
        // A prefix above matched needs no comparison: the entry repeats the byte in which its
        // predecessor was already below the sought key, so it is below it too and matched stays
        // the same.
        if (entry.prefix == place.matched) {
            for (uint32_t i = 0;; i++) {
                // The sought key is used up: either the entry ends here as well and is the key, or
                // the entry is longer and sorts after it.
                if (place.matched + i == length) {
                    if (i == entry.suffixLength) {
                        place.found = true;
                        place.count = entry.count;
                    } else {
                        place.extra = i;
                    }
                    return place;
                }
                if (i == entry.suffixLength || entry.suffix[i] < sought[place.matched + i]) {
                    place.matched += i;
                    break;
                }
                if (entry.suffix[i] > sought[place.matched + i]) {
                    place.extra = i;
                    return place;
                }
            }
        }
        // IDs lie in key order, so the counts of the passed entries add up to the first ID of the
        // next one.
        place.idStart += entry.count;
        offset += entry.length;
    }
    place.offset = keysUsed;
    place.extra = 0;
    return place;
}

bool DIRIndexBlock::insertRecord(const char* key, uint32_t length, uint32_t id, bool unique, bool& isLast)
{
    isLast = false;
    Place place = findRecord(key, length);
    if (place.found && unique) return false;
    uint32_t count = place.found ? place.count : 0;
    // The ID's sorted place among the key's IDs, checked before anything changes.
    uint32_t* first = ids + place.idStart;
    // For a new key the range is empty, and the result is the place where its first ID goes.
    uint32_t* at = std::lower_bound(first, first + count, id);
    if (at != first + count && *at == id) throw "insert RID failed: already exists";
    // Kept as an index because the ID array may be reallocated below, which would leave the
    // pointer stale.
    uint32_t index = uint32_t(at - ids);
    if (place.found) {
        Entry entry = readEntry(keys, place.offset);
        std::vector<uint8_t> bytes;
        // The entry can grow with its count: going from 3 to 4 IDs lengthens that number from one
        // byte to two.
        encode(bytes, count + 1, entry.prefix, entry.suffixLength, entry.suffix);
        splice(place.offset, entry.length, bytes.data(), uint32_t(bytes.size()));
    } else {
        std::vector<uint8_t> bytes;
        encode(bytes, 1, place.matched, length - place.matched, bytesOf(key) + place.matched);
        uint32_t entryLength = uint32_t(bytes.size());
        if (entryLength != numberLength(1) + numberLength(place.matched) + numberLength(length - place.matched) +
                               length - place.matched)
            throw "insert index block record error #2";
        uint32_t replaced = 0;
        if (place.extra > 0) {
            // The following key now shares more with the new one than with its old neighbour.
            Entry next = readEntry(keys, place.offset);
            // Putting "cab" before "car" gives extra = 2: "car" goes from prefix 0 with suffix
            // "car" to prefix 2 with suffix "r". With extra 0 the following entry's prefix is
            // still right and it is left alone.
            encode(bytes, next.count, next.prefix + place.extra, next.suffixLength - place.extra,
                   next.suffix + place.extra);
            if (bytes.size() - entryLength > next.length) throw "insert index block record error #1";
            replaced = next.length;
        }
        splice(place.offset, replaced, bytes.data(), uint32_t(bytes.size()));
        nKeys++;
        // Relies on keysUsed as splice has just updated it: the new entry is last when it ends
        // where the used bytes end.
        isLast = place.offset + entryLength == keysUsed;
    }
    if (nIDs == idsAllocated) {
        idsAllocated = roundUp(nIDs + 1, idStep);
        ZTRealloc(&ids, sizeof(uint32_t) * idsAllocated);
    }
    std::memmove(ids + index + 1, ids + index, sizeof(uint32_t) * (nIDs - index));
    ids[index] = id;
    nIDs++;
    return true;
}

void DIRIndexBlock::removeRecord(const char* key, uint32_t length, uint32_t id, bool& wasLast, ZBMutableData& newLast)
{
    wasLast = false;
    Place place = findRecord(key, length);
    if (!place.found) throw "cannot delete from index block: not found";
    uint32_t* first = ids + place.idStart;
    uint32_t* at = std::lower_bound(first, first + place.count, id);
    // Both lookups throw before anything has changed, so a missing key or ID leaves the block as
    // it was.
    if (at == first + place.count || *at != id) throw "remove RID failed: RID not found";
    std::memmove(at, at + 1, sizeof(uint32_t) * (nIDs - uint32_t(at - ids) - 1));
    nIDs--;
    // Halves the storage once less than half is used, but never below 64 elements: with 128
    // allocated, it happens on falling to 63 IDs.
    if (idsAllocated >= 2 * idStep && nIDs < idsAllocated / 2) {
        idsAllocated /= 2;
        ZTRealloc(&ids, sizeof(uint32_t) * idsAllocated);
    }
    Entry entry = readEntry(keys, place.offset);
    if (entry.count > 1) {
        std::vector<uint8_t> bytes;
        encode(bytes, entry.count - 1, entry.prefix, entry.suffixLength, entry.suffix);
        splice(place.offset, entry.length, bytes.data(), uint32_t(bytes.size()));
        return;
    }
    uint32_t end = place.offset + entry.length;
    if (end < keysUsed) {
        // If the next key shares no more than the removed one did with its predecessor, its prefix
        // holds for that predecessor too, and the entry can simply be cut out.
        Entry next = readEntry(keys, end);
        if (next.prefix > entry.prefix) {
            // It needs the bytes of the removed key that it shared.
            uint32_t needed = next.prefix - entry.prefix;
            if (needed > entry.suffixLength) throw "cannot delete from index block: merging error";
            std::vector<uint8_t> bytes;
            // With "car" and "cat", removing "car" gives needed = 2, so "ca" goes in front of "t"
            // and "cat" is stored whole with prefix 0. The bytes are copied out first because
            // splice overwrites their source.
            std::vector<uint8_t> suffix(entry.suffix, entry.suffix + needed);
            suffix.insert(suffix.end(), next.suffix, next.suffix + next.suffixLength);
            encode(bytes, next.count, entry.prefix, uint32_t(suffix.size()), suffix.data());
            splice(place.offset, entry.length + next.length, bytes.data(), uint32_t(bytes.size()));
        } else {
            splice(place.offset, entry.length, nullptr, 0);
        }
    } else {
        splice(place.offset, entry.length, nullptr, 0);
        wasLast = true;
    }
    nKeys--;
    if (wasLast && keysUsed > 0) {
        uint32_t last = 0;
        // Entries cannot be walked backwards, so the start of the new last one is found from the
        // front.
        for (uint32_t at2 = 0; at2 < keysUsed; at2 += readEntry(keys, at2).length) last = at2;
        keyAt(last, newLast);
    } else if (wasLast) {
        newLast.setLength(0);
    }
    // Fits the storage to the used bytes with at least one to spare: 3000 used bytes give 4096.
    // Below 2048 used bytes the allocation stays as it is.
    if (keysUsed >= keyStep) {
        keysAllocated = roundUp(keysUsed + 1, keyStep);
        ZTRealloc(&keys, keysAllocated);
    }
}

bool DIRIndexBlock::findRecords(const char* key, uint32_t length, const uint32_t*& found, uint32_t& count) const
{
    Place place = findRecord(key, length);
    found = place.found ? ids + place.idStart : nullptr;
    count = place.found ? place.count : 0;
    return place.found;
}

// Collects the run of following keys that begin with the prefix, rebuilding each in the caller's
// buffer. From "ca" over "car", "cat", "dog" it returns the IDs of "car" and "cat" together and
// leaves "cat" in the buffer, where the next call resumes.
bool DIRIndexBlock::findNextRecords(char* keyBuffer, uint32_t& keyLength, uint32_t bufferSize,
                                    uint32_t prefixLength, const uint32_t*& found, uint32_t& count) const
{
    found = nullptr;
    count = 0;
    Place place = findRecord(keyBuffer, keyLength);
    uint32_t offset = place.offset, firstID = place.idStart, total = 0;
    bool any = false;
    uint8_t* buffer = reinterpret_cast<uint8_t*>(keyBuffer);
    // The buffer's key was the last one visited, or is the prefix itself stored as a key; either
    // way the step begins behind it.
    if (place.found) {
        Entry entry = readEntry(keys, offset);
        offset += entry.length;
        firstID += entry.count;
    } else {
        if (offset >= keysUsed) return false;
        Entry entry = readEntry(keys, offset);
        uint32_t full = entry.prefix + entry.suffixLength;
        // When a walk starts, the buffer holds just the prefix. An entry sharing fewer bytes with
        // its predecessor than the prefix does departs inside the prefix, so no key here begins
        // with it.
        if (entry.prefix != place.matched || full < prefixLength || full > bufferSize) return false;
        // The first entry.prefix bytes already agree with the buffer, so only the rest of the
        // prefix is compared.
        if (entry.prefix < prefixLength &&
            std::memcmp(buffer + entry.prefix, entry.suffix, prefixLength - entry.prefix) != 0)
            return false;
        std::memcpy(buffer + entry.prefix, entry.suffix, entry.suffixLength);
        keyLength = full;
        total = entry.count;
        any = true;
        offset += entry.length;
    }
    while (offset < keysUsed) {
        Entry entry = readEntry(keys, offset);
        // The key before begins with the prefix, so this one does exactly when it shares at least
        // prefixLength bytes with it. If a key too long for the buffer stops the loop, the next
        // call stops there at once and returns false.
        if (entry.prefix < prefixLength || entry.prefix + entry.suffixLength > bufferSize) break;
        std::memcpy(buffer + entry.prefix, entry.suffix, entry.suffixLength);
        keyLength = entry.prefix + entry.suffixLength;
        total += entry.count;
        any = true;
        offset += entry.length;
    }
    if (total != 0) {
        // The visited keys are neighbours, so their IDs form one unbroken run; the result does not
        // tell which ID belongs to which key.
        found = ids + firstID;
        count = total;
    }
    return any;
}

// A key's IDs are sorted again: a merge does not keep the order of the IDs it renumbers, and
// the binary searches of later insertions and removals depend on it.
void DIRIndexBlock::renumberIDs(const uint32_t* table, uint32_t length)
{
    for (uint32_t i = 0; i < nIDs; i++) {
        // The table must cover every ID held here, and none may be marked as dropped: deleted
        // records have to leave the index before it is renumbered.
        if (ids[i] >= length) throw "DIRIndexBlock::renumberIDs: old RecordID is too large";
        uint32_t renumbered = table[ids[i]];
        if (renumbered == 0xFFFFFFFFu) throw "DIRIndexBlock::renumberIDs: old RecordID is a deleted one";
        ids[i] = renumbered;
    }
    uint32_t start = 0;
    for (uint32_t at = 0; at < keysUsed;) {
        Entry entry = readEntry(keys, at);
        // Each key's run is sorted by itself, as sorting across runs would hand IDs to other keys.
        // Counts of 2 and 3 give the runs 0 to 1 and 2 to 4.
        if (entry.count > 1) std::sort(ids + start, ids + start + entry.count);
        start += entry.count;
        at += entry.length;
    }
}

void DIRIndexBlock::addStatistics(uint32_t& keyCount, uint32_t& idCount, uint32_t& keyBytesAllocated,
                                  uint32_t& keyBytesUsed, uint32_t& idBytesAllocated, uint32_t& idBytesUsed) const
{
    // Adds to the caller's totals and does not reset them, so that DIRIndex::getStatistics can sum
    // over blocks.
    keyCount += nKeys;
    idCount += nIDs;
    keyBytesAllocated += keysAllocated;
    keyBytesUsed += keysUsed;
    idBytesAllocated += 4 * idsAllocated;
    idBytesUsed += 4 * nIDs;
}

ZTString* DIRIndexBlock::dump() const
{
    ZTMutableString* out = new ZTMutableString(plainObject);
    out->appendCString("{\n");
    ZBMutableData key;
    uint32_t walkedKeys = 0, walkedIDs = 0, at = 0;
    while (at < keysUsed) {
        Entry entry = readEntry(keys, at);
        key.setLength(entry.prefix);
        key.appendBytes(entry.suffix, entry.suffixLength);
        out->appendBytes(key.bytes(), key.length());
        out->appendCString(" = [");
        // The second condition keeps the loop inside the ID array when the entries' counts exceed
        // nIDs, so that a damaged block can still be printed.
        for (uint32_t i = 0; i < entry.count && walkedIDs + i < nIDs; i++) {
            if (i != 0) out->appendSymbol(',');
            out->appendNumber(int(ids[walkedIDs + i]));
        }
        out->appendCString("]\n");
        walkedKeys++;
        walkedIDs += entry.count;
        at += entry.length;
    }
    out->appendCString("}\n");
    // Each message goes in at the very front, so when several apply, the one checked last stands
    // first.
    if (at != keysUsed) out->insertCString("*** lKeys is wrong\n", 0);
    if (walkedIDs != nIDs) out->insertCString("*** nRIDs is wrong\n", 0);
    if (walkedKeys != nKeys) out->insertCString("*** nKeys is wrong\n", 0);
    return out;
}

// firstKey must lie between 1 and nKeys - 1, so that both blocks get a key. The other block must
// be empty, as its buffers and counts are set outright.
void DIRIndexBlock::splitBlock(uint32_t firstKey, DIRIndexBlock& other, ZBMutableData& lastKeptKey)
{
    if (nKeys < 2) throw "splitting an index block with less than 2 keys";
    uint32_t at = 0, idStart = 0;
    for (uint32_t i = 0; i < firstKey; i++) {
        Entry entry = readEntry(keys, at);
        lastKeptKey.setLength(entry.prefix);
        lastKeptKey.appendBytes(entry.suffix, entry.suffixLength);
        idStart += entry.count;
        at += entry.length;
    }
    // The first moved key loses its link to the kept ones: its whole key is written out.
    Entry first = readEntry(keys, at);
    std::vector<uint8_t> bytes;
    // Splitting "car", "cat" at 1 turns the entry with prefix 2 and suffix "t" into prefix 0 and
    // "cat". The entries behind it are copied unchanged, since their predecessors move along with
    // them.
    std::vector<uint8_t> full(lastKeptKey.bytesUnsigned(), lastKeptKey.bytesUnsigned() + first.prefix);
    full.insert(full.end(), first.suffix, first.suffix + first.suffixLength);
    encode(bytes, first.count, 0, uint32_t(full.size()), full.data());
    bytes.insert(bytes.end(), keys + at + first.length, keys + keysUsed);
    other.keysAllocated = roundUp(uint32_t(bytes.size()), keyStep);
    ZTRealloc(&other.keys, other.keysAllocated);
    std::memcpy(other.keys, bytes.data(), bytes.size());
    other.keysUsed = uint32_t(bytes.size());
    other.nKeys = nKeys - firstKey;
    other.nIDs = nIDs - idStart;
    other.idsAllocated = roundUp(other.nIDs, idStep);
    ZTRealloc(&other.ids, sizeof(uint32_t) * (other.idsAllocated != 0 ? other.idsAllocated : 1));
    std::memcpy(other.ids, ids + idStart, sizeof(uint32_t) * other.nIDs);
    // The kept entries and IDs are already in place, so lowering the counts is enough; the storage
    // keeps its size.
    keysUsed = at;
    nKeys = firstKey;
    nIDs = idStart;
}
