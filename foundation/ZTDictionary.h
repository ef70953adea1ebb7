// Sorted maps to retained objects: ZBDictionary (text keys, exact or ASCII-caseless, the map of
// every settings file and record), ZTDictionary (its reference-counted form, the dictionary of
// the text property list) and ZBIntDictionary (signed 32-bit keys). Keys sit in one contiguous
// sorted array beside the values and are found by binary search; indexes follow key order.
// Values are retained; keys are private copies or ZBSharedKeys.h's. No lock: the owner's lock
// guards a shared dictionary. No operation fails: absent keys give null, 0 or ~position.
#pragma once

// foundation
#include "foundation/ZTObject.h"

class ZTString;
class ZTArray;
class ZTDictionary;
class ZTData;
class ZBMutableData;

// Values by index, shared by both kinds. Counts stay below 2^31 so that every index and every
// ~position fits an int; adding past that throws ZTOutOfRange (ZTArray.h).
class ZBGenericDictionary {
public:
    ZBGenericDictionary() = default;
    ZBGenericDictionary(const ZBGenericDictionary&) = delete;
    ZBGenericDictionary& operator=(const ZBGenericDictionary&) = delete;
    // Releases every value, last first.
    ~ZBGenericDictionary();

    unsigned int count() const { return entryCount; }
    unsigned int capacity() const { return entryCapacity; }
    ZTObject* objectAtIndex(unsigned int index) const
    {
        return index < entryCount ? values[index] : nullptr;
    }
    ZTString* stringAtIndex(unsigned int index) const;
    ZTArray* arrayAtIndex(unsigned int index) const;
    ZTDictionary* dictionaryAtIndex(unsigned int index) const;
    const char* cStringAtIndex(unsigned int index) const;
    int numberAtIndex(unsigned int index) const;
    // New value retained before the old one is released; null or a bad index is ignored.
    void setObjectAtIndex(ZTObject* object, unsigned int index);

protected:
    // Releases the values last first; count 0.
    void releaseValues();
    // The capacity a request turns into: max(requested, current + 16).
    unsigned int grownCapacity(unsigned int requested) const;
    void checkRoomForOneMore() const;

    ZTObject** values = nullptr;
    unsigned int entryCount = 0;
    unsigned int entryCapacity = 0;
};

class ZBDictionary : public ZBGenericDictionary {
public:
    ZBDictionary() = default;
    // Same case mode, capacity = the other's count, copied keys, values retained.
    ZBDictionary(const ZBDictionary& other);
    ZBDictionary& operator=(const ZBDictionary&) = delete;
    ~ZBDictionary();

    // The entry's index, or ~p for the position p where the key would go.
    int findKey(const char* key) const;
    int findKey(const ZTString* key) const;
    int indexForKey(const char* key) const { return findKey(key); }
    int indexForKey(const ZTString* key) const { return findKey(key); }
    // Owned by the dictionary; null for an index not below the count.
    const char* keyAtIndex(unsigned int index) const
    {
        return index < entryCount ? keys[index] : nullptr;
    }

    ZTObject* objectForKey(const char* key) const;
    ZTObject* objectForKey(const ZTString* key) const;
    ZTString* stringForKey(const char* key) const;
    ZTString* stringForKey(const ZTString* key) const;
    ZTArray* arrayForKey(const char* key) const;
    ZTArray* arrayForKey(const ZTString* key) const;
    ZTDictionary* dictionaryForKey(const char* key) const;
    ZTDictionary* dictionaryForKey(const ZTString* key) const;
    const char* cStringForKey(const char* key) const;
    const char* cStringForKey(const ZTString* key) const;
    // A ZTData value (a ZTMutableData is not one).
    ZTData* dataForKey(const char* key) const;
    ZTData* dataForKey(const ZTString* key) const;
    // The value's intValue(), 0 when absent.
    int numberAtKey(const char* key) const;
    int numberAtKey(const ZTString* key) const;
    // A new array (capacity = count) of new string copies of the keys, in key order.
    ZTArray* allKeys(ZTObject::autoreleaseMode mode) const;

    // Stores and retains the value; null removes the key. An existing entry keeps its key as
    // first stored (in a caseless dictionary, the first spelling).
    void setObjectForKey(ZTObject* object, const char* key);
    void setObjectForKey(ZTObject* object, const ZTString* key);
    // Stores a new plain string copying the text (never null).
    void setCStringForKey(const char* text, const char* key);
    void setCStringForKey(const char* text, const ZTString* key);
    void setCStringWithLengthForKey(const char* text, unsigned int n, const char* key);
    // setObjectForKey for every entry of the other, in its order; null adds nothing.
    void setDictionary(const ZBDictionary* other);
    // Takes over both the value's reference and the key block (ZTAlloc'd, NUL-terminated);
    // appends without a search when the key sorts after every key held. Used by the readers.
    void setObjectForAdoptedKey(ZTObject* object, char* keyBlock);
    // A request above the capacity grows it to max(request, capacity + 16).
    void setCapacity(unsigned int capacity);
    // A reader that knows the count: room for exactly that many (a later insert grows it as
    // ever). Thousands of small records read from a file then hold no unused slots.
    void setExactCapacity(unsigned int capacity);

    void removeObjectAtIndex(unsigned int index);
    void removeObjectForKey(const char* key);
    void removeObjectForKey(const ZTString* key);
    // Removes the entry and hands its value to the caller; null when there is none.
    [[nodiscard]] ZTObject* passObjectAtIndex(unsigned int index);
    [[nodiscard]] ZTObject* passObjectForKey(const char* key);
    [[nodiscard]] ZTObject* passObjectForKey(const ZTString* key);
    // Frees every key and value and both arrays.
    void removeAllKeys();

    // The index of the key equal to the prefix, else of the next key when it begins with the
    // prefix's very bytes, else the negative findKey result.
    int indexForKeyStartingWith(const char* prefix) const;
    // The first index from `from` on whose key equals the name ignoring ASCII case, else -1:
    // settings apply keys without case, so a check of a key must meet each spelling given.
    int indexForKeyIgnoringCase(const char* name, unsigned int from = 0) const;
    // true: keys compare ignoring ASCII case; re-sorts, keeping the earlier of keys that become
    // equal and dropping the others.
    void setCaseSensitivity(bool caseless);
    void setCaseInsensitive() { setCaseSensitivity(true); }
    bool isCaseInsensitive() const { return caseless; }
    // Key order of this dictionary: negative, 0 or positive.
    int compareKeys(const char* a, const char* b) const;

    // Property-list writers: the one-level file form and the file holding it.
    void dumpOneLevel(ZBMutableData& out) const;
    [[nodiscard]] ZTError writeToFileOneLevel(const char* path, atomicWriteMode mode) const;

protected:
    void insertAt(unsigned int position, char* keyBlock, ZTObject* object);
    void reallocate(unsigned int capacity);

    char** keys = nullptr;
    bool caseless = false;
};

class ZTDictionary : public ZBDictionary, public ZTObject {
public:
    explicit ZTDictionary(autoreleaseMode mode);
    ZTDictionary(const ZBDictionary& other, autoreleaseMode mode);
    // A plain-mode copy.
    ZTDictionary(const ZTDictionary& other);
    // Frees the keys and releases the values first, then the object itself goes.
    ~ZTDictionary() override { removeAllKeys(); }

    const ZTString* classID() const override;
    // Same count and, index by index, equal keys (caseless only when both dictionaries are)
    // and values that this dictionary's value calls equal.
    bool isEqualTo(const ZTObject* other) const override;
    const ZTString* description() const override;
    void dumpAsText(ZBMutableData& out) const override;
    static bool inClass(const ZTObject* object);

    // Property-list readers (see ZTPropertyList.h): a new dictionary, or null with error set.
    static ZTDictionary* readFromCString(const char** cursor, ZTError& error, autoreleaseMode mode);
    static ZTDictionary* readFromText(const char*& cursor, const char* end, ZTError& error,
                                      autoreleaseMode mode);
    static ZTDictionary* readContentsOfFile(const char* path, ZTError& error, autoreleaseMode mode);
    // The same from a file's bytes already read (a NUL is appended to them).
    static ZTDictionary* readFromFileBytes(ZBMutableData& bytes, ZTError& error, autoreleaseMode mode);

    static const ZTConstantString ID;
};

class ZBIntDictionary : public ZBGenericDictionary {
public:
    ZBIntDictionary() = default;
    ZBIntDictionary(const ZBIntDictionary& other);
    ZBIntDictionary& operator=(const ZBIntDictionary&) = delete;
    ~ZBIntDictionary();

    // 0 for an index not below the count.
    int keyAtIndex(unsigned int index) const { return index < entryCount ? keys[index] : 0; }
    int findKey(int key) const;
    int indexForKey(int key) const { return findKey(key); }

    ZTObject* objectForKey(int key) const;
    ZTString* stringForKey(int key) const;
    const char* cStringForKey(int key) const;
    ZTArray* arrayForKey(int key) const;
    ZTDictionary* dictionaryForKey(int key) const;
    ZTData* dataForKey(int key) const;

    // Null removes the key.
    void setObjectForKey(ZTObject* object, int key);
    void setCStringForKey(const char* text, int key);
    void setIntDictionary(const ZBIntDictionary& other);
    void setCapacity(unsigned int capacity);

    void removeObjectAtIndex(unsigned int index);
    void removeObjectForKey(int key);
    [[nodiscard]] ZTObject* passObjectAtIndex(unsigned int index);
    // Releases every value, last first; the arrays stay allocated.
    void removeAllKeys();

private:
    int* keys = nullptr;
};
