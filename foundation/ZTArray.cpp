// The array containers. Storage grows by max(10, count / 2) and never shrinks before
// destruction; searches are linear and run from the end so the latest match wins.

// system
#include <algorithm>
#include <cstdint>
#include <cstring>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTNumber.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// Keeps ordered arrays of object pointers, each slot owning one reference. Additions pass through
// growForOneMore, which makes room before a slot is written. Removals take the element out of the
// array before they release it, so code run by that release sees a consistent array. The typed
// readers go through objectAtIndexOfClass and answer null when the class differs. ZTArray adds
// object identity, equality by content and filtering by path extension on top of the plain
// ZBArray.
const char* const ZTOutOfRange = "index is out of range";

// The address of this object is the identity of the class: checks compare pointers, never the
// text. Constant initialization makes it usable before any dynamic initializer runs.
constinit const ZTConstantString ZTArray::ID{"ZTArray"};

// A capacity of zero or less allocates nothing; the first addition then gets the storage.
ZBArray::ZBArray(int capacity)
{
    if (capacity > 0) {
        elements = static_cast<ZTObject**>(ZTAlloc(sizeof(ZTObject*) * std::size_t(capacity)));
        elementCapacity = capacity;
    }
}

// The copy is shallow: both arrays hold the same objects, so a change to an element shows in both.
// There are no spare slots, so the first addition to the copy reallocates.
ZBArray::ZBArray(const ZBArray& other) : ZBArray(other.elementCount)
{
    for (int i = 0; i < other.elementCount; i++) {
        other.elements[i]->retain();
        elements[i] = other.elements[i];
    }
    elementCount = other.elementCount;
}

ZBArray::~ZBArray()
{
    // The elements must go before the storage, since releasing them reads the slots. For a ZTArray
    // the derived destructor has already emptied the array, and only the storage is left to free.
    removeAllObjects();
    ZTFreeMem(&elements);
}

void ZBArray::growForOneMore()
{
    if (elementCount < elementCapacity) return;
    // The count is a signed 32-bit value: an array never wraps it.
    if (elementCount == INT32_MAX) throw ZTOutOfRange;
    // Starting empty, the capacity goes 10, 20, 30, 45. The sum is made in 64 bits because a count
    // near the limit plus its half passes the int range; after the clamp it still exceeds the
    // count, as the maximum was refused above.
    int64_t wanted = int64_t(elementCount) + std::max(10, elementCount / 2);
    int newCapacity = int(std::min<int64_t>(wanted, INT32_MAX));
    ZTRealloc(&elements, sizeof(ZTObject*) * std::size_t(newCapacity));
    elementCapacity = newCapacity;
}

ZTObject* ZBArray::objectAtIndexOfClass(int index, const ZTString* classID) const
{
    ZTObject* object = objectAtIndex(index);
    // An exact match of the ID address, which is what makes the callers' static casts valid. An
    // object that reports another ID gives null.
    return (object != nullptr && object->classID() == classID) ? object : nullptr;
}

ZTString* ZBArray::stringAtIndex(int index) const
{
    return static_cast<ZTString*>(objectAtIndexOfClass(index, &ZTString::ID));
}

ZTArray* ZBArray::arrayAtIndex(int index) const
{
    return static_cast<ZTArray*>(objectAtIndexOfClass(index, &ZTArray::ID));
}

ZTDictionary* ZBArray::dictionaryAtIndex(int index) const
{
    return static_cast<ZTDictionary*>(objectAtIndexOfClass(index, &ZTDictionary::ID));
}

const char* ZBArray::cStringAtIndex(int index) const
{
    ZTString* string = stringAtIndex(index);
    return string != nullptr ? string->cString() : nullptr;
}

// Works for any element class through the virtual intValue. A result of 0 does not tell a missing
// element from one whose value is 0.
int ZBArray::numberAtIndex(int index) const
{
    ZTObject* object = objectAtIndex(index);
    return object != nullptr ? object->intValue() : 0;
}

int ZBArray::indexForObject(const ZTObject* object) const
{
    if (object == nullptr) return -1;
    for (int i = elementCount - 1; i >= 0; i--)
        if (object->isEqualTo(elements[i])) return i;
    return -1;
}

int ZBArray::indexForCString(const char* text) const
{
    if (text == nullptr) return -1;
    for (int i = elementCount - 1; i >= 0; i--)
        if (ZTString::inClass(elements[i]) &&
            std::strcmp(static_cast<ZTString*>(elements[i])->cString(), text) == 0)
            return i;
    return -1;
}

int ZBArray::indexForText(const char* bytes, unsigned int n) const
{
    for (int i = elementCount - 1; i >= 0; i--)
        if (ZTString::inClass(elements[i]) &&
            static_cast<ZTString*>(elements[i])->isEqualToText(bytes, n))
            return i;
    return -1;
}

int ZBArray::indexForCStringNoCase(const char* text) const
{
    if (text == nullptr) return -1;
    for (int i = elementCount - 1; i >= 0; i--)
        if (ZTString::inClass(elements[i]) &&
            static_cast<ZTString*>(elements[i])->isEqualToCStringNoCase(text))
            return i;
    return -1;
}

void ZBArray::addObject(ZTObject* object)
{
    // Room is made before the retain, so a throw at the maximum count leaves the object's
    // reference count as it was.
    growForOneMore();
    object->retain();
    elements[elementCount++] = object;
}

// The caller's reference becomes the array's, so the caller must not release it afterwards.
void ZBArray::addObjectNoRetain(ZTObject* object)
{
    growForOneMore();
    elements[elementCount++] = object;
}

void ZBArray::insertObjectAtIndex(ZTObject* object, int index)
{
    if (index < 0 || index > elementCount) throw ZTOutOfRange;
    growForOneMore();
    // With 5 elements and index 2, three pointers move up one slot. At index == count nothing
    // moves and the call is an append.
    std::memmove(elements + index + 1, elements + index,
                 sizeof(ZTObject*) * std::size_t(elementCount - index));
    object->retain();
    elements[index] = object;
    elementCount++;
}

void ZBArray::addCString(const char* text)
{
    addObjectNoRetain(new ZTString(text, ZTObject::plainObject));
}

void ZBArray::addCString(const char* text, unsigned int n)
{
    // The string adopts the fresh copy, so the text is copied just once and the string frees it.
    addObjectNoRetain(new ZTString(ZTCopyCString(text, n), ZTObject::plainObject, adoptBytes));
}

void ZBArray::addNumber(int value)
{
    addObjectNoRetain(new ZTNumber(value, ZTObject::plainObject));
}

void ZBArray::addNumberString(int value)
{
    // Twelve bytes hold the longest int text, "-2147483648", with its terminator.
    char buffer[12];
    addCString(ZTNumToString(value, buffer));
}

void ZBArray::addArray(const ZBArray* other)
{
    if (other == nullptr) return;
    // Adding an array to itself copies the elements it held before.
    int n = other->elementCount;
    // The storage pointer is read again on each pass, since adding an array to itself may
    // reallocate it.
    for (int i = 0; i < n; i++) addObject(other->elements[i]);
}

void ZBArray::setObjectForIndex(ZTObject* object, int index)
{
    if (index == elementCount) {
        addObject(object);
        return;
    }
    if (index < 0 || index > elementCount) throw ZTOutOfRange;
    // Retaining first matters when the new object is the one already in the slot: releasing it
    // first could destroy it.
    object->retain();
    ZTObject* old = elements[index];
    elements[index] = object;
    old->release();
}

void ZBArray::setCStringForIndex(const char* text, int index)
{
    if (index < 0 || index > elementCount) throw ZTOutOfRange;
    // The holder owns the creation reference and drops it at scope end, also on a throw;
    // setObjectForIndex takes the array's own.
    ZBRef<ZTString> string = ZBRef<ZTString>::adopt(new ZTString(text, ZTObject::plainObject));
    setObjectForIndex(string.get(), index);
}

void ZBArray::removeObjectAtIndex(int index)
{
    ZTObject* object = passObjectAtIndex(index);
    object->release();
}

ZTObject* ZBArray::passObjectAtIndex(int index)
{
    if (index < 0 || index >= elementCount) throw ZTOutOfRange;
    ZTObject* object = elements[index];
    // Lowered first, so that the difference below is the number of elements behind the gap: with 5
    // elements and index 1, it is 4 - 1 = 3.
    elementCount--;
    std::memmove(elements + index, elements + index + 1,
                 sizeof(ZTObject*) * std::size_t(elementCount - index));
    return object;
}

ZTObject* ZBArray::passLastObject()
{
    if (elementCount == 0) return nullptr;
    return elements[--elementCount];
}

void ZBArray::removeObject(const ZTObject* object)
{
    if (object == nullptr) return;
    // Going down, a removal shifts only elements that were already examined, so none is skipped.
    for (int i = elementCount - 1; i >= 0; i--) {
        if (i >= elementCount) continue;  // a release may have shrunk the array meanwhile
        if (object->isEqualTo(elements[i])) removeObjectAtIndex(i);
    }
}

void ZBArray::removeCString(const char* text)
{
    int index = indexForCString(text);
    if (index >= 0) removeObjectAtIndex(index);
}

void ZBArray::removeCStringNoCase(const char* text)
{
    int index = indexForCStringNoCase(text);
    if (index >= 0) removeObjectAtIndex(index);
}

void ZBArray::removeFirstObjects(int n)
{
    if (n <= 0) return;
    int k = std::min(n, elementCount);
    // First elements go in index order.
    ZTObject* small[16];
    // Up to 16 pointers are set aside on the stack; only larger removals need a heap block.
    ZTObject** taken = k <= 16 ? small
                               : static_cast<ZTObject**>(ZTAlloc(sizeof(ZTObject*) * std::size_t(k)));
    std::memcpy(taken, elements, sizeof(ZTObject*) * std::size_t(k));
    std::memmove(elements, elements + k, sizeof(ZTObject*) * std::size_t(elementCount - k));
    // The array is complete again before the first release, because a release can run code that
    // uses this array.
    elementCount -= k;
    for (int i = 0; i < k; i++) taken[i]->release();
    if (taken != small) ZTFreeMem(&taken);
}

void ZBArray::removeLastObjects(int n)
{
    if (n <= 0) return;
    int k = std::min(n, elementCount);
    // The count is tested on each pass as well, since a release may itself remove elements.
    for (int i = 0; i < k && elementCount > 0; i++) elements[--elementCount]->release();
}

void ZBArray::removeAllObjects()
{
    while (elementCount > 0) elements[--elementCount]->release();
}

void ZBArray::sortStrings()
{
    // strcmp compares the bytes as unsigned values.
    std::sort(elements, elements + elementCount, [](const ZTObject* a, const ZTObject* b) {
        return std::strcmp(static_cast<const ZTString*>(a)->cString(),
                           static_cast<const ZTString*>(b)->cString()) < 0;
    });
}

// A merge sort stays inside the array even when the caller's comparison is inconsistent.
void ZBArray::sort(int (*compare)(const ZTObject* const*, const ZTObject* const*))
{
    // Equal elements keep their order. The comparison gets the addresses of local pointer copies,
    // which are valid only during the call.
    std::stable_sort(elements, elements + elementCount,
              [compare](const ZTObject* a, const ZTObject* b) { return compare(&a, &b) < 0; });
}

void ZBArray::invertOrder()
{
    std::reverse(elements, elements + elementCount);
}

ZTArray* ZBArray::convertArray(ZTObject* (*convert)(ZTObject*)) const
{
    ZTArray* result = new ZTArray(elementCount, ZTObject::plainObject);
    // The pool ends at return, after addObject has retained each result; the array itself is plain
    // and outlives it. Null results are skipped, so indexes may differ from the receiver's.
    ZBAutoreleasePool pool;
    for (int i = 0; i < elementCount; i++) {
        ZTObject* converted = convert(elements[i]);
        if (converted != nullptr) result->addObject(converted);
    }
    return result;
}

ZTArray::ZTArray(int capacity, autoreleaseMode mode) : ZBArray(capacity), ZTObject(mode) {}

ZTArray::ZTArray(const ZTArray& other, autoreleaseMode mode) : ZBArray(other), ZTObject(mode) {}

const ZTString* ZTArray::classID() const
{
    return &ID;
}

bool ZTArray::inClass(const ZTObject* object)
{
    return object->classID() == &ID;
}

// The class is checked before the cast, and the counts before any element. Nested arrays are
// compared by content, through their own isEqualTo.
bool ZTArray::isEqualTo(const ZTObject* other) const
{
    if (other == nullptr || !inClass(other)) return false;
    const ZTArray* array = static_cast<const ZTArray*>(other);
    if (array->count() != elementCount) return false;
    for (int i = 0; i < elementCount; i++)
        if (!elements[i]->isEqualTo(array->elements[i])) return false;
    return true;
}

ZTArray* ZTArray::arrayWithPathsMatchingExtensions(const ZTArray* extensions) const
{
    ZTArray* result = new ZTArray(count(), plainObject);
    for (int i = 0; i < count(); ++i) {
        ZTObject* element = objectAtIndex(i);
        if (element == nullptr || !ZTString::inClass(element)) continue;
        const char* extension = static_cast<const ZTString*>(element)->pathExtension();
        // Null extensions match nothing, so the result is an empty array, not null.
        for (int k = 0; extensions != nullptr && k < extensions->count(); ++k) {
            ZTObject* wanted = extensions->objectAtIndex(k);
            if (wanted != nullptr && ZTString::inClass(wanted) &&
                std::strcmp(static_cast<const ZTString*>(wanted)->cString(), extension) == 0) {
                result->addObject(element);
                // Stops at the first match, so an element is added once even when the extension is
                // listed twice.
                break;
            }
        }
    }
    return result;
}
