// VDataAttribute and VDataClass: their owned copies and the class's attribute lists.

// system
#include <cstring>

// foundation
#include "foundation/ZTAlloc.h"
#include "foundation/ZTString.h"

// this folder
#include "directory/VDataClass.h"

namespace {

uint32_t* copyComponents(const uint32_t* components, uint32_t count)
{
    if (count == 0 || components == nullptr) return nullptr;
    uint32_t* copy = static_cast<uint32_t*>(ZTAlloc(sizeof(uint32_t) * count));
    std::memcpy(copy, components, sizeof(uint32_t) * count);
    return copy;
}

void append(VDataAttribute**& list, uint32_t& count, VDataAttribute* attribute)
{
    ZTRealloc(&list, sizeof(VDataAttribute*) * (count + 1));
    list[count++] = attribute;
}

}  // namespace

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
    ZTFreeMem(&required);
    ZTFreeMem(&optional);
}

void VDataClass::appendRequired(VDataAttribute* attribute) { append(required, requiredCount, attribute); }
void VDataClass::appendOptional(VDataAttribute* attribute) { append(optional, optionalCount, attribute); }
