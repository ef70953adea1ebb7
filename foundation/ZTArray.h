// Ordered containers of object references: ZBArray (plain, for members and locals), ZTArray (its
// reference-counted form, the array of the text property list).
// The array retains what it holds (an object added twice is held twice). No lock: the owner's
// lock guards a shared array. A bad index given to the operations that check it throws the plain
// text ZTOutOfRange; every other read answers null, 0 or -1.
#pragma once

// foundation
#include "foundation/ZTObject.h"

class ZTString;
class ZTArray;
class ZTDictionary;
class ZBMutableData;
class ZTMutableString;

// "index is out of range", thrown as a plain character string.
extern const char* const ZTOutOfRange;

class ZBArray {
public:
    explicit ZBArray(int capacity = 0);
    // Storage for exactly the other's count; the same elements, each retained.
    ZBArray(const ZBArray& other);
    ZBArray& operator=(const ZBArray&) = delete;
    // Releases every element, last first.
    ~ZBArray();

    int count() const { return elementCount; }
    int capacity() const { return elementCapacity; }

    // Reading: a negative index or one not below the count gives null (or 0).
    ZTObject* objectAtIndex(int index) const
    {
        return (index >= 0 && index < elementCount) ? elements[index] : nullptr;
    }
    ZTObject* operator[](int index) const { return objectAtIndex(index); }
    // The element when its class ID is the very given object.
    ZTObject* objectAtIndexOfClass(int index, const ZTString* classID) const;
    ZTString* stringAtIndex(int index) const;
    ZTArray* arrayAtIndex(int index) const;
    ZTDictionary* dictionaryAtIndex(int index) const;
    const char* cStringAtIndex(int index) const;
    // The element's intValue(), 0 when there is none.
    int numberAtIndex(int index) const;

    // Searches run from the last element down, so the latest match wins; -1 when none.
    // Equality is the given object's isEqualTo, called with each element.
    int indexForObject(const ZTObject* object) const;
    int indexForCString(const char* text) const;
    int indexForText(const char* bytes, unsigned int n) const;
    int indexForCStringNoCase(const char* text) const;
    bool containsObject(const ZTObject* object) const { return indexForObject(object) >= 0; }
    bool containsCString(const char* text) const { return indexForCString(text) >= 0; }
    bool containsCStringNoCase(const char* text) const { return indexForCStringNoCase(text) >= 0; }

    // Adding retains, unless the name says NoRetain (the array takes the caller's reference).
    void addObject(ZTObject* object);
    void addObjectNoRetain(ZTObject* object);
    // Index 0 .. count; any other throws ZTOutOfRange with nothing changed.
    void insertObjectAtIndex(ZTObject* object, int index);
    void addCString(const char* text);
    void addCString(const char* text, unsigned int n);
    void addNumber(int value);
    void addNumberString(int value);
    // Every element of the other, in order; null adds nothing.
    void addArray(const ZBArray* other);
    // count appends, below count replaces (new retained before old released), else throws.
    void setObjectForIndex(ZTObject* object, int index);
    void setCStringForIndex(const char* text, int index);

    // Removing releases, unless the name begins with pass (the caller takes the reference).
    // An index outside 0 .. count - 1 throws ZTOutOfRange.
    void removeObjectAtIndex(int index);
    [[nodiscard]] ZTObject* passObjectAtIndex(int index);
    // Null when empty.
    [[nodiscard]] ZTObject* passLastObject();
    // Every element the given object calls equal.
    void removeObject(const ZTObject* object);
    // Only the highest-index match.
    void removeCString(const char* text);
    void removeCStringNoCase(const char* text);
    void removeFirstObjects(int n);
    void removeLastObjects(int n);
    // Releases everything, last first; the storage stays.
    void removeAllObjects();

    // Byte-wise ascending by text; every element must be a string. Unstable.
    void sortStrings();
    void sort(int (*compare)(const ZTObject* const*, const ZTObject* const*));
    void invertOrder();
    // A new plain ZTArray (the caller owns it) of the non-null results, made inside a private
    // pool, so that autoreleased results live on through the new array only.
    [[nodiscard]] ZTArray* convertArray(ZTObject* (*convert)(ZTObject*)) const;

    // Property-list writers: the one-level file form, the file holding it, the pretty form
    // (an autoreleased string).
    void dumpOneLevel(ZBMutableData& out) const;
    [[nodiscard]] ZTError writeToFileOneLevel(const char* path, atomicWriteMode mode) const;
    ZTMutableString* presentation() const;

protected:
    ZTObject** elements = nullptr;
    int elementCount = 0;
    int elementCapacity = 0;

private:
    void growForOneMore();
};

class ZTArray : public ZBArray, public ZTObject {
public:
    ZTArray(int capacity, autoreleaseMode mode);
    ZTArray(const ZTArray& other, autoreleaseMode mode);
    // Releases the elements first, then the object itself goes.
    ~ZTArray() override { removeAllObjects(); }

    const ZTString* classID() const override;
    // Same count and each element calls the other's element at the same index equal.
    bool isEqualTo(const ZTObject* other) const override;
    const ZTString* description() const override;
    void dumpAsText(ZBMutableData& out) const override;
    static bool inClass(const ZTObject* object);

    // Property-list readers (see ZTPropertyList.h): a new array, or null with error set.
    static ZTArray* readFromCString(const char** cursor, ZTError& error, autoreleaseMode mode);
    static ZTArray* readFromText(const char*& cursor, const char* end, ZTError& error,
                                 autoreleaseMode mode);
    static ZTArray* readContentsOfFile(const char* path, ZTError& error, autoreleaseMode mode);

    // A new plain array of the receiver's strings whose path extension equals (exactly) one of
    // the given extensions, in the receiver's order.
    ZTArray* arrayWithPathsMatchingExtensions(const ZTArray* extensions) const;

    static const ZTConstantString ID;
};

