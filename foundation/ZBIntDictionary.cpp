// Dictionaries with signed 32-bit keys (record numbers): the same sorted parallel arrays and
// binary search as the text-keyed kind.

// system
#include <cstring>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// Keeps keys in ascending order in one array and their objects at the same indexes in another, so
// each insertion or removal must shift both alike. Lookups and changes by key go through findKey,
// whose negative result also tells where a missing key belongs. The dictionary holds one reference
// to each object: storing or copying retains it, removing releases it, and passObjectAtIndex hands
// it to the caller.
ZBIntDictionary::ZBIntDictionary(const ZBIntDictionary& other) : ZBGenericDictionary()
{
    setCapacity(other.entryCount);
    for (unsigned int i = 0; i < other.entryCount; i++) {
        keys[i] = other.keys[i];
        values[i] = other.values[i];
        values[i]->retain();
    }
    entryCount = other.entryCount;
}

ZBIntDictionary::~ZBIntDictionary()
{
    ZTFreeMem(&keys);
}

// Returns the index of the key, or the complement of its insertion point, which is negative even
// for position 0. With keys 2, 5, 9, a search for 7 ends at lo = 2 and returns ~2 = -3.
int ZBIntDictionary::findKey(int key) const
{
    unsigned int lo = 0;
    unsigned int hi = entryCount;
    while (lo < hi) {
        unsigned int mid = lo + (hi - lo) / 2;
        if (keys[mid] == key) return int(mid);
        if (keys[mid] < key) lo = mid + 1; else hi = mid;
    }
    return ~int(lo);
}

// The object is not retained for the caller, who must retain it to keep it beyond its removal or
// replacement here.
ZTObject* ZBIntDictionary::objectForKey(int key) const
{
    int index = findKey(key);
    return index >= 0 ? values[index] : nullptr;
}

ZTString* ZBIntDictionary::stringForKey(int key) const
{
    int index = findKey(key);
    return index >= 0 ? stringAtIndex(unsigned(index)) : nullptr;
}

const char* ZBIntDictionary::cStringForKey(int key) const
{
    ZTString* string = stringForKey(key);
    return string != nullptr ? string->cString() : nullptr;
}

ZTArray* ZBIntDictionary::arrayForKey(int key) const
{
    int index = findKey(key);
    return index >= 0 ? arrayAtIndex(unsigned(index)) : nullptr;
}

ZTDictionary* ZBIntDictionary::dictionaryForKey(int key) const
{
    int index = findKey(key);
    return index >= 0 ? dictionaryAtIndex(unsigned(index)) : nullptr;
}

ZTData* ZBIntDictionary::dataForKey(int key) const
{
    ZTObject* object = objectForKey(key);
    // The class is tested before the cast, so an object of another kind reads as null, like a
    // missing key.
    return (object != nullptr && ZTData::inClass(object)) ? static_cast<ZTData*>(object) : nullptr;
}

void ZBIntDictionary::setCapacity(unsigned int capacity)
{
    // Never shrinks. Both arrays grow to the same size, as the one entryCapacity stands for both.
    if (capacity <= entryCapacity) return;
    unsigned int grown = grownCapacity(capacity);
    ZTRealloc(&values, sizeof(ZTObject*) * std::size_t(grown));
    ZTRealloc(&keys, sizeof(int) * std::size_t(grown));
    entryCapacity = grown;
}

void ZBIntDictionary::setObjectForKey(ZTObject* object, int key)
{
    if (object == nullptr) {
        removeObjectForKey(key);
        return;
    }
    // A key above the last one is appended without a search, which makes filling in ascending
    // order cheap.
    int index = (entryCount > 0 && keys[entryCount - 1] < key) ? ~int(entryCount) : findKey(key);
    // Retained before the old object is released: storing the same object again could otherwise
    // destroy it.
    object->retain();
    if (index >= 0) {
        ZTObject* old = values[index];
        values[index] = object;
        old->release();
        return;
    }
    checkRoomForOneMore();
    unsigned int position = unsigned(~index);
    if (entryCount == entryCapacity) setCapacity(entryCount + 1);
    // Entries from the position on move up by one: with 3 entries and position 1, two move. The
    // ranges overlap, hence memmove.
    std::size_t tail = entryCount - position;
    std::memmove(keys + position + 1, keys + position, sizeof(int) * tail);
    std::memmove(values + position + 1, values + position, sizeof(ZTObject*) * tail);
    keys[position] = key;
    values[position] = object;
    entryCount++;
}

void ZBIntDictionary::setCStringForKey(const char* text, int key)
{
    ZBRef<ZTString> string = ZBRef<ZTString>::adopt(new ZTString(text, ZTObject::plainObject));
    // The dictionary takes its own reference; the local one ends with this method.
    setObjectForKey(string.get(), key);
}

void ZBIntDictionary::setIntDictionary(const ZBIntDictionary& other)
{
    if (&other == this) return;
    // For a key present in both, the other dictionary's object replaces the one here.
    for (unsigned int i = 0; i < other.entryCount; i++) setObjectForKey(other.values[i], other.keys[i]);
}

void ZBIntDictionary::removeObjectAtIndex(unsigned int index)
{
    // The entry is out of the arrays before its object is released, so a destructor run by that
    // finds them consistent.
    ZTObject::release(passObjectAtIndex(index));
}

void ZBIntDictionary::removeObjectForKey(int key)
{
    int index = findKey(key);
    if (index >= 0) removeObjectAtIndex(unsigned(index));
}

ZTObject* ZBIntDictionary::passObjectAtIndex(unsigned int index)
{
    // An index past the end gives null and changes nothing.
    if (index >= entryCount) return nullptr;
    ZTObject* object = values[index];
    std::size_t tail = entryCount - index - 1;
    std::memmove(keys + index, keys + index + 1, sizeof(int) * tail);
    std::memmove(values + index, values + index + 1, sizeof(ZTObject*) * tail);
    entryCount--;
    return object;
}

void ZBIntDictionary::removeAllKeys()
{
    releaseValues();
}
