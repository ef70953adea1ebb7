// Dictionaries with text keys. Keys and values live in two parallel arrays kept in key order;
// lookups are binary searches, inserts move the tails. Appending a key that sorts last skips
// the search, so building from sorted input (every file we write) costs no moves.

// system
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <strings.h>
#include <vector>

// foundation
#include "foundation/ZBSharedKeys.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// Implements the text-keyed map and its reference-counted form. Lookups, replacements and removals
// turn a key into an index through findKey, and a negative result carries the place where an
// insertion must go. The order of the arrays is valid only under the current case mode, so a
// change of mode sorts them again. Getters lend a value without retaining it, the pass methods
// hand its reference to the caller, and the setters differ in whether they retain the value or
// take over the caller's reference.
constinit const ZTConstantString ZTDictionary::ID{"ZTDictionary"};

// --- values by index ---

ZBGenericDictionary::~ZBGenericDictionary()
{
    // The derived destructor has already freed the keys but left entryCount alone, because this
    // step still needs it to find the values.
    releaseValues();
    ZTFreeMem(&values);
}

void ZBGenericDictionary::releaseValues()
{
    while (entryCount > 0) values[--entryCount]->release();
}

// Growth by at least 16 slots spares a reallocation on each insert: a full dictionary of 20 asked
// for 21 gets 36. The sum is made in 64 bits so that it cannot wrap before the limit is applied.
unsigned int ZBGenericDictionary::grownCapacity(unsigned int requested) const
{
    uint64_t stepped = uint64_t(entryCapacity) + 16;
    uint64_t wanted = std::max<uint64_t>(requested, stepped);
    return unsigned(std::min<uint64_t>(wanted, INT32_MAX));
}

// The last insert allowed starts at 2^31 - 2 entries and leaves 2^31 - 1. An append position of
// 2^31 - 1 then has the complement -2^31, the lowest int.
void ZBGenericDictionary::checkRoomForOneMore() const
{
    // Indexes and ~positions are ints: the count stays below 2^31.
    if (entryCount >= unsigned(INT32_MAX)) throw ZTOutOfRange;
}

// The class is checked before the downcast, so a value of another class gives null just as a bad
// index does.
ZTString* ZBGenericDictionary::stringAtIndex(unsigned int index) const
{
    ZTObject* object = objectAtIndex(index);
    return (object != nullptr && ZTString::inClass(object)) ? static_cast<ZTString*>(object) : nullptr;
}

ZTArray* ZBGenericDictionary::arrayAtIndex(unsigned int index) const
{
    ZTObject* object = objectAtIndex(index);
    return (object != nullptr && ZTArray::inClass(object)) ? static_cast<ZTArray*>(object) : nullptr;
}

ZTDictionary* ZBGenericDictionary::dictionaryAtIndex(unsigned int index) const
{
    ZTObject* object = objectAtIndex(index);
    return (object != nullptr && ZTDictionary::inClass(object)) ? static_cast<ZTDictionary*>(object)
                                                                : nullptr;
}

const char* ZBGenericDictionary::cStringAtIndex(unsigned int index) const
{
    ZTString* string = stringAtIndex(index);
    return string != nullptr ? string->cString() : nullptr;
}

// A result of 0 may mean a bad index or a value whose intValue is 0; callers that must tell them
// apart use objectAtIndex.
int ZBGenericDictionary::numberAtIndex(unsigned int index) const
{
    ZTObject* object = objectAtIndex(index);
    return object != nullptr ? object->intValue() : 0;
}

void ZBGenericDictionary::setObjectAtIndex(ZTObject* object, unsigned int index)
{
    if (object == nullptr || index >= entryCount) return;
    // Retaining first keeps the object alive when it is the very one being replaced and the
    // dictionary holds its last reference.
    object->retain();
    ZTObject* old = values[index];
    values[index] = object;
    // Released after the slot holds the new value, so code run by the old value's destruction does
    // not find a dead pointer there.
    old->release();
}

// --- text keys ---

ZBDictionary::ZBDictionary(const ZBDictionary& other) : ZBGenericDictionary()
{
    caseless = other.caseless;
    if (other.entryCount == 0) return;
    // Room for exactly the entries copied; the first new key added later makes the arrays grow.
    reallocate(other.entryCount);
    for (unsigned int i = 0; i < other.entryCount; i++) {
        keys[i] = ZBCopyKeyBlock(other.keys[i]);
        // The copy is shallow: both dictionaries hold the same value objects, so a change inside a
        // nested value shows through both.
        values[i] = other.values[i];
        values[i]->retain();
    }
    entryCount = other.entryCount;
}

ZBDictionary::~ZBDictionary()
{
    for (unsigned int i = 0; i < entryCount; i++) ZBFreeKeyBlock(&keys[i]);
    ZTFreeMem(&keys);
}

// The exact order is strcmp's byte order, in which B (66) comes before a (97); the caseless order
// puts a first. Arrays sorted under one mode therefore cannot be searched under the other.
int ZBDictionary::compareKeys(const char* a, const char* b) const
{
    return caseless ? ZTCompareStringsNoCase(a, b) : std::strcmp(a, b);
}

int ZBDictionary::findKey(const char* key) const
{
    // -1 is also ~0, the answer for an absent key that belongs at the front. Code that inserts
    // must therefore reject a null key itself.
    if (key == nullptr) return -1;
    unsigned int lo = 0;
    unsigned int hi = entryCount;
    if (caseless) {
        while (lo < hi) {
            unsigned int mid = lo + (hi - lo) / 2;
            int c = ZTCompareStringsNoCase(keys[mid], key);
            if (c == 0) return int(mid);
            if (c < 0) lo = mid + 1; else hi = mid;
        }
    } else {
        // Keys below lo sort before the key and those from hi on sort after it. With a, c, e and
        // the key d, mid 1 moves lo to 2, mid 2 moves hi to 2, and the result is ~2, or -3.
        while (lo < hi) {
            unsigned int mid = lo + (hi - lo) / 2;
            int c = std::strcmp(keys[mid], key);
            if (c == 0) return int(mid);
            if (c < 0) lo = mid + 1; else hi = mid;
        }
    }
    return ~int(lo);
}

int ZBDictionary::findKey(const ZTString* key) const
{
    return findKey(key != nullptr ? key->cString() : nullptr);
}

// The pointer is borrowed: a caller that keeps it beyond the entry's replacement or removal has to
// retain it.
ZTObject* ZBDictionary::objectForKey(const char* key) const
{
    int index = findKey(key);
    return index >= 0 ? values[index] : nullptr;
}

ZTObject* ZBDictionary::objectForKey(const ZTString* key) const
{
    return objectForKey(key != nullptr ? key->cString() : nullptr);
}

ZTString* ZBDictionary::stringForKey(const char* key) const
{
    int index = findKey(key);
    return index >= 0 ? stringAtIndex(unsigned(index)) : nullptr;
}

ZTString* ZBDictionary::stringForKey(const ZTString* key) const
{
    return stringForKey(key != nullptr ? key->cString() : nullptr);
}

ZTArray* ZBDictionary::arrayForKey(const char* key) const
{
    int index = findKey(key);
    return index >= 0 ? arrayAtIndex(unsigned(index)) : nullptr;
}

ZTArray* ZBDictionary::arrayForKey(const ZTString* key) const
{
    return arrayForKey(key != nullptr ? key->cString() : nullptr);
}

ZTDictionary* ZBDictionary::dictionaryForKey(const char* key) const
{
    int index = findKey(key);
    return index >= 0 ? dictionaryAtIndex(unsigned(index)) : nullptr;
}

ZTDictionary* ZBDictionary::dictionaryForKey(const ZTString* key) const
{
    return dictionaryForKey(key != nullptr ? key->cString() : nullptr);
}

const char* ZBDictionary::cStringForKey(const char* key) const
{
    ZTString* string = stringForKey(key);
    return string != nullptr ? string->cString() : nullptr;
}

const char* ZBDictionary::cStringForKey(const ZTString* key) const
{
    return cStringForKey(key != nullptr ? key->cString() : nullptr);
}

ZTData* ZBDictionary::dataForKey(const char* key) const
{
    ZTObject* object = objectForKey(key);
    return (object != nullptr && ZTData::inClass(object)) ? static_cast<ZTData*>(object) : nullptr;
}

ZTData* ZBDictionary::dataForKey(const ZTString* key) const
{
    return dataForKey(key != nullptr ? key->cString() : nullptr);
}

int ZBDictionary::numberAtKey(const char* key) const
{
    ZTObject* object = objectForKey(key);
    return object != nullptr ? object->intValue() : 0;
}

int ZBDictionary::numberAtKey(const ZTString* key) const
{
    return numberAtKey(key != nullptr ? key->cString() : nullptr);
}

ZTArray* ZBDictionary::allKeys(ZTObject::autoreleaseMode mode) const
{
    ZTArray* result = new ZTArray(int(entryCount), mode);
    for (unsigned int i = 0; i < entryCount; i++)
        result->addObjectNoRetain(new ZTString(keys[i], ZTObject::plainObject));
    return result;
}

// Both arrays get the same size, since a single entryCapacity describes them. The casts make the
// byte counts std::size_t products, not 32-bit ones.
void ZBDictionary::reallocate(unsigned int capacity)
{
    ZTRealloc(&values, sizeof(ZTObject*) * std::size_t(capacity));
    ZTRealloc(&keys, sizeof(char*) * std::size_t(capacity));
    entryCapacity = capacity;
}

// Never shrinks, and a request that already fits leaves the arrays where they are.
void ZBDictionary::setCapacity(unsigned int capacity)
{
    if (capacity <= entryCapacity) return;
    reallocate(grownCapacity(capacity));
}

void ZBDictionary::setExactCapacity(unsigned int capacity)
{
    if (capacity > entryCapacity) reallocate(capacity);
}

// Takes over the key block and one reference to the object without retaining it. The position must
// be the one findKey gave, at most entryCount, or the order is lost.
void ZBDictionary::insertAt(unsigned int position, char* keyBlock, ZTObject* object)
{
    checkRoomForOneMore();
    if (entryCount == entryCapacity) setCapacity(entryCount + 1);
    std::size_t tail = entryCount - position;
    // The ranges overlap, hence memmove. With 3 entries and position 1, the 2 tail entries move
    // from 1 and 2 to 2 and 3.
    std::memmove(keys + position + 1, keys + position, sizeof(char*) * tail);
    std::memmove(values + position + 1, values + position, sizeof(ZTObject*) * tail);
    keys[position] = keyBlock;
    values[position] = object;
    entryCount++;
}

void ZBDictionary::setObjectForKey(ZTObject* object, const char* key)
{
    if (key == nullptr) return;
    if (object == nullptr) {
        removeObjectForKey(key);
        return;
    }
    int index;
    // A key after the last one belongs at entryCount, and the complement is the form findKey would
    // have returned, so both paths meet below.
    if (entryCount > 0 && compareKeys(keys[entryCount - 1], key) < 0)
        index = ~int(entryCount);
    else
        index = findKey(key);
    // The dictionary's own reference, taken before the old value is let go, because the two may be
    // the same object.
    object->retain();
    if (index >= 0) {
        ZTObject* old = values[index];
        values[index] = object;
        old->release();
        return;
    }
    insertAt(unsigned(~index), ZBNewKeyBlock(key), object);
}

void ZBDictionary::setObjectForKey(ZTObject* object, const ZTString* key)
{
    setObjectForKey(object, key != nullptr ? key->cString() : nullptr);
}

void ZBDictionary::setObjectForAdoptedKey(ZTObject* object, char* keyBlock)
{
    if (object == nullptr || keyBlock == nullptr) {
        ZTFreeMem(&keyBlock);
        return;
    }
    // Only the returned block may be used from here on, and it is freed with ZBFreeKeyBlock, not
    // with ZTFreeMem as above.
    keyBlock = ZBShareKeyBlock(keyBlock);
    if (entryCount == 0 || compareKeys(keys[entryCount - 1], keyBlock) < 0) {
        insertAt(entryCount, keyBlock, object);
        return;
    }
    int index = findKey(keyBlock);
    if (index >= 0) {
        // The entry keeps the key it already has, so the adopted block is surplus. The value is
        // not retained, as the caller's reference moves into the slot.
        ZBFreeKeyBlock(&keyBlock);
        ZTObject* old = values[index];
        values[index] = object;
        old->release();
        return;
    }
    insertAt(unsigned(~index), keyBlock, object);
}

void ZBDictionary::setCStringForKey(const char* text, const char* key)
{
    // Tested before the string is built, so a null key costs no allocation.
    if (key == nullptr) return;
    ZBRef<ZTString> string = ZBRef<ZTString>::adopt(new ZTString(text, ZTObject::plainObject));
    setObjectForKey(string.get(), key);
}

void ZBDictionary::setCStringForKey(const char* text, const ZTString* key)
{
    setCStringForKey(text, key != nullptr ? key->cString() : nullptr);
}

void ZBDictionary::setCStringWithLengthForKey(const char* text, unsigned int n, const char* key)
{
    if (key == nullptr) return;
    // The copied characters are adopted by the string, so the text is copied only once.
    ZBRef<ZTString> string = ZBRef<ZTString>::adopt(
        new ZTString(ZTCopyCString(text, n), ZTObject::plainObject, adoptBytes));
    setObjectForKey(string.get(), key);
}

// Values for keys already present are replaced. Merging an exact dictionary with A and a into an
// empty caseless one leaves one entry, spelled A, with the value of a.
void ZBDictionary::setDictionary(const ZBDictionary* other)
{
    if (other == nullptr || other == this) return;
    for (unsigned int i = 0; i < other->entryCount; i++)
        setObjectForKey(other->values[i], other->keys[i]);
}

void ZBDictionary::removeObjectAtIndex(unsigned int index)
{
    ZTObject* object = passObjectAtIndex(index);
    // The entry is already out of both arrays when the value is released, so its destruction sees
    // a consistent dictionary.
    ZTObject::release(object);
}

void ZBDictionary::removeObjectForKey(const char* key)
{
    int index = findKey(key);
    if (index >= 0) removeObjectAtIndex(unsigned(index));
}

void ZBDictionary::removeObjectForKey(const ZTString* key)
{
    removeObjectForKey(key != nullptr ? key->cString() : nullptr);
}

// The dictionary's reference passes to the caller, so nothing is released here. Later entries move
// down by one index, which matters to loops that remove while counting up; the capacity stays.
ZTObject* ZBDictionary::passObjectAtIndex(unsigned int index)
{
    if (index >= entryCount) return nullptr;
    ZBFreeKeyBlock(&keys[index]);
    ZTObject* object = values[index];
    std::size_t tail = entryCount - index - 1;
    std::memmove(keys + index, keys + index + 1, sizeof(char*) * tail);
    std::memmove(values + index, values + index + 1, sizeof(ZTObject*) * tail);
    entryCount--;
    return object;
}

ZTObject* ZBDictionary::passObjectForKey(const char* key)
{
    int index = findKey(key);
    return index >= 0 ? passObjectAtIndex(unsigned(index)) : nullptr;
}

ZTObject* ZBDictionary::passObjectForKey(const ZTString* key)
{
    return passObjectForKey(key != nullptr ? key->cString() : nullptr);
}

void ZBDictionary::removeAllKeys()
{
    // Keys go first because releaseValues counts entryCount down to 0.
    for (unsigned int i = 0; i < entryCount; i++) ZBFreeKeyBlock(&keys[i]);
    releaseValues();
    ZTFreeMem(&values);
    ZTFreeMem(&keys);
    // With no arrays left, a capacity of 0 makes the next insert allocate again.
    entryCapacity = 0;
}

// A linear scan, because in exact order spellings of one name need not be neighbours: A, B, a. To
// visit every match, call again with the last result plus 1.
int ZBDictionary::indexForKeyIgnoringCase(const char* name, unsigned int from) const
{
    for (unsigned int i = from; i < count(); i++)
        if (strcasecmp(keys[i], name) == 0) return int(i);
    return -1;
}

int ZBDictionary::indexForKeyStartingWith(const char* prefix) const
{
    int index = findKey(prefix);
    if (index >= 0 || prefix == nullptr) return index;
    // Keys beginning with the prefix sort directly after it in exact order, so one look at the
    // insertion position is enough. With alpha, beta1, beta2 and the prefix beta, findKey gives ~1
    // and key 1 matches.
    unsigned int position = unsigned(~index);
    if (position < entryCount && std::strncmp(keys[position], prefix, std::strlen(prefix)) == 0)
        return int(position);
    return index;
}

// The result equals an insertion sort that drops every entry meeting an equal key: a stable
// sort under the new order, keeping the first (oldest) entry of each run of equal keys. The
// dropped entries go in their old order.
void ZBDictionary::setCaseSensitivity(bool newCaseless)
{
    if (caseless == newCaseless) return;
    // Set before sorting, since compareKeys reads it and must already apply the new order.
    caseless = newCaseless;
    if (entryCount < 2) return;
    std::vector<unsigned int> order(entryCount);
    std::iota(order.begin(), order.end(), 0u);
    // Indexes are sorted, not entries, so the arrays stay intact and each key can still be paired
    // with its value. Stability puts the older of two equal keys first.
    std::stable_sort(order.begin(), order.end(), [this](unsigned int a, unsigned int b) {
        return compareKeys(keys[a], keys[b]) < 0;
    });
    std::vector<char*> sortedKeys;
    std::vector<ZTObject*> sortedValues;
    std::vector<bool> dropped(entryCount, false);
    sortedKeys.reserve(entryCount);
    sortedValues.reserve(entryCount);
    for (unsigned int i : order) {
        // Equal keys are neighbours after the sort, so comparing with the last one kept is enough.
        // Going caseless, A, B, a is visited as A, a, B: index 2 is dropped and A, B remain.
        if (!sortedKeys.empty() && compareKeys(sortedKeys.back(), keys[i]) == 0) {
            dropped[i] = true;
            continue;
        }
        sortedKeys.push_back(keys[i]);
        sortedValues.push_back(values[i]);
    }
    std::vector<ZTObject*> releasing;
    for (unsigned int i = 0; i < entryCount; i++) {
        if (!dropped[i]) continue;
        ZBFreeKeyBlock(&keys[i]);
        releasing.push_back(values[i]);
    }
    entryCount = unsigned(sortedKeys.size());
    std::copy(sortedKeys.begin(), sortedKeys.end(), keys);
    std::copy(sortedValues.begin(), sortedValues.end(), values);
    // Left until the arrays and the count are in their new state, because a release can run a
    // destructor.
    for (ZTObject* object : releasing) object->release();
}

// --- the reference-counted form ---

ZTDictionary::ZTDictionary(autoreleaseMode mode) : ZBDictionary(), ZTObject(mode) {}

// The result has the reference mode asked for here, while its case mode comes from the source.
ZTDictionary::ZTDictionary(const ZBDictionary& other, autoreleaseMode mode)
    : ZBDictionary(other), ZTObject(mode)
{
}

ZTDictionary::ZTDictionary(const ZTDictionary& other)
    : ZBDictionary(other), ZTObject(plainObject)
{
}

const ZTString* ZTDictionary::classID() const
{
    return &ID;
}

bool ZTDictionary::inClass(const ZTObject* object)
{
    return object->classID() == &ID;
}

bool ZTDictionary::isEqualTo(const ZTObject* other) const
{
    if (other == nullptr || !inClass(other)) return false;
    // Valid only after the class check above.
    const ZTDictionary* dictionary = static_cast<const ZTDictionary*>(other);
    if (dictionary->entryCount != entryCount) return false;
    bool bothCaseless = caseless && dictionary->caseless;
    for (unsigned int i = 0; i < entryCount; i++) {
        const char* a = keys[i];
        const char* b = dictionary->keys[i];
        if ((bothCaseless ? ZTCompareStringsNoCase(a, b) : std::strcmp(a, b)) != 0) return false;
        // Nested dictionaries compare recursively through this virtual call.
        if (!values[i]->isEqualTo(dictionary->values[i])) return false;
    }
    return true;
}
