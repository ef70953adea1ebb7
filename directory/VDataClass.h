// The two small types of a directory schema: an attribute (VDataAttribute) and an object class
// (VDataClass), each a 16-bit ID, an object identifier (up to 20 unsigned 32-bit numbers, owned
// copies) and a name (an owned copy); a class also has a parent class and the required and
// optional attributes it adds itself, referred to, not owned. Plain objects, not counted and not
// locked: the schema that makes them owns and guards them. No error objects.
#pragma once

// system
#include <cstdint>

class VDataAttribute {
public:
    VDataAttribute(uint16_t id, const uint32_t* components, uint32_t count, const char* name);
    ~VDataAttribute();
    VDataAttribute(const VDataAttribute&) = delete;
    VDataAttribute& operator=(const VDataAttribute&) = delete;

    uint16_t getID() const { return id; }
    const char* getName() const { return name; }
    const uint32_t* getObjectID(uint32_t& count) const
    {
        count = componentCount;
        return components;
    }

private:
    uint16_t id;
    uint32_t* components;
    uint32_t componentCount;
    char* name;
};

class VDataClass {
public:
    // parent: null for a top class.
    VDataClass(uint16_t id, const uint32_t* components, uint32_t count, const char* name, VDataClass* parent);
    ~VDataClass();
    VDataClass(const VDataClass&) = delete;
    VDataClass& operator=(const VDataClass&) = delete;

    uint16_t getID() const { return id; }
    const char* getName() const { return name; }
    const uint32_t* getObjectID(uint32_t& count) const
    {
        count = componentCount;
        return components;
    }
    VDataClass* getParent() const { return parent; }
    // The class's own lists, without what it inherits.
    VDataAttribute* const* getRequired(uint32_t& count) const
    {
        count = requiredCount;
        return required;
    }
    VDataAttribute* const* getOptional(uint32_t& count) const
    {
        count = optionalCount;
        return optional;
    }
    // Whether the class or one of its ancestors lists the attribute.
    bool hasRequiredAttribute(const VDataAttribute* attribute) const;
    bool hasOptionalAttribute(const VDataAttribute* attribute) const;
    // Whether the other class is one of the class's ancestors.
    bool isBelow(const VDataClass* other) const;
    // Whether the class or one of its ancestors has the name (ASCII case ignored).
    bool isClass(const char* className) const;
    // Appends to the own lists; the schema checks what may be added.
    void appendRequired(VDataAttribute* attribute);
    void appendOptional(VDataAttribute* attribute);

private:
    uint16_t id;
    uint32_t* components;
    uint32_t componentCount;
    char* name;
    VDataClass* parent;
    uint32_t requiredCount = 0;
    VDataAttribute** required = nullptr;
    uint32_t optionalCount = 0;
    VDataAttribute** optional = nullptr;
};
