// VDataAttribute and VDataClass: their owned copies and the class's attribute lists.

// system
#include <cstring>

// foundation
#include "foundation/ZTAlloc.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// this folder
#include "directory/VDataClass.h"

namespace {

// Builds the schema's attributes and classes from owned copies of their identifiers and names, and
// answers questions about a class by walking its parent chain. Each class stores just the
// attributes it adds itself, so inherited ones are found by visiting the ancestors. Attributes and
// parents are plain pointers and must outlive the classes that refer to them.
uint32_t* copyComponents(const uint32_t* components, uint32_t count)
{
    if (count == 0 || components == nullptr) return nullptr;
    uint32_t* copy = static_cast<uint32_t*>(ZTAlloc(sizeof(uint32_t) * count));
    std::memcpy(copy, components, sizeof(uint32_t) * count);
    return copy;
}

// Compares addresses, so another attribute object with the same ID or name does not match. A list
// still null has count 0 and is not touched.
bool listHolds(VDataAttribute* const* list, uint32_t count, const VDataAttribute* attribute)
{
    for (uint32_t i = 0; i < count; i++)
        if (list[i] == attribute) return true;
    return false;
}

// Grows the array by one slot, which may move it: a pointer got earlier from getRequired or
// getOptional must not be used afterwards.
void append(VDataAttribute**& list, uint32_t& count, VDataAttribute* attribute)
{
    ZTRealloc(&list, sizeof(VDataAttribute*) * (count + 1));
    list[count++] = attribute;
}

}  // namespace

// Inside the initializers, components means the parameter, so a null array gives count 0 whatever
// count was passed.
VDataAttribute::VDataAttribute(uint16_t id, const uint32_t* components, uint32_t count, const char* name)
    : id(id), components(copyComponents(components, count)), componentCount(components != nullptr ? count : 0),
      name(ZTCopyCString(name != nullptr ? name : ""))
{
}

VDataAttribute::~VDataAttribute()
{
    ZTFreeMem(&components);
    ZTFreeMem(&name);
}

VDataClass::VDataClass(uint16_t id, const uint32_t* components, uint32_t count, const char* name, VDataClass* parent)
    : id(id), components(copyComponents(components, count)), componentCount(components != nullptr ? count : 0),
      name(ZTCopyCString(name != nullptr ? name : "")), parent(parent)
{
}

VDataClass::~VDataClass()
{
    ZTFreeMem(&components);
    ZTFreeMem(&name);
    // Frees the arrays of pointers alone; the attributes in them stay alive.
    ZTFreeMem(&required);
    ZTFreeMem(&optional);
}

bool VDataClass::hasRequiredAttribute(const VDataAttribute* attribute) const
{
    // Starts with the class itself and ends at the top class, whose parent is null.
    for (const VDataClass* c = this; c != nullptr; c = c->parent)
        if (listHolds(c->required, c->requiredCount, attribute)) return true;
    return false;
}

bool VDataClass::hasOptionalAttribute(const VDataAttribute* attribute) const
{
    for (const VDataClass* c = this; c != nullptr; c = c->parent)
        if (listHolds(c->optional, c->optionalCount, attribute)) return true;
    return false;
}

bool VDataClass::isBelow(const VDataClass* other) const
{
    // Starts at the parent, so a class is not below itself: with C under B under A, C is below B
    // and A, but not below C.
    for (const VDataClass* c = parent; c != nullptr; c = c->parent)
        if (c == other) return true;
    return false;
}

bool VDataClass::isClass(const char* className) const
{
    // Unlike isBelow, this begins with the class itself, so its own name matches.
    for (const VDataClass* c = this; c != nullptr; c = c->parent)
        if (ZTEqualStringsNoCase(c->name, className)) return true;
    return false;
}

void VDataClass::appendRequired(VDataAttribute* attribute) { append(required, requiredCount, attribute); }
void VDataClass::appendOptional(VDataAttribute* attribute) { append(optional, optionalCount, attribute); }
