// VDirectorySchema: the attributes and object classes a file storage unit's records may use: the
// built-in schema (whose IDs are stored in records) and the custom definitions of the unit's
// schema file, one line each ("A", "C" and "E" lines). It only grows. A plain object owned by
// its unit, whose lock guards it (shared to look up, exclusive to change). Errors: the Schema...
// constants below, VDirectory::UnknownAttributeError, and the file layer's.
#pragma once

// system
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// foundation
#include "foundation/ZTError.h"

// this folder
#include "directory/VDataClass.h"

class ZBMutableData;
class ZTString;

extern const ZTConstantString SchemaFileFormatError;             // "schema file format error"
extern const ZTConstantString SchemaDuplicateAttributeIDError;   // "schema error: duplicate attribute ID"
extern const ZTConstantString SchemaDuplicateAttributeNameError; // "schema error: duplicate attribute name"
extern const ZTConstantString SchemaDuplicateObjectIDError;      // "schema error: duplicate attribute object ID"
extern const ZTConstantString SchemaDuplicateClassIDError;       // "schema file error: duplicate class ID"
extern const ZTConstantString SchemaDuplicateClassNameError;     // "schema file error: duplicate class name"
extern const ZTConstantString SchemaBadClassIDError;             // "schema error: bad class ID"
extern const ZTConstantString SchemaBadParentClassIDError;       // "schema error: bad parent class ID"
extern const ZTConstantString SchemaBadClassNameError;           // "schema error: bad class name"
extern const ZTConstantString SchemaBadClassAttributeIDError;    // "schema error: bad class attribute ID"
extern const ZTConstantString SchemaParentClassMissingError;     // "schema error: parent class is not defined"
extern const ZTConstantString SchemaClassAttributeMissingError;  // "schema error: specified class attribute is not defined"
extern const ZTConstantString SchemaAttributeIncludedError;      // "schema error: specified attribute is already included into the class"
extern const ZTConstantString SchemaBadObjectIDError;            // "schema file error: bad object ID"
extern const ZTConstantString SchemaBadAttributeIDError;         // "schema file error: bad attribute ID"
extern const ZTConstantString SchemaBadAttributeNameError;       // "schema file error: bad attribute name"

// The most numbers an object identifier holds.
constexpr uint32_t SchemaObjectIDLimit = 20;

// Reads an object identifier ("2.5.4.3") from [cursor, end): decimal numbers joined by ".",
// stopping at any other byte (cursor left there); an empty text is the empty identifier.
// SchemaBadObjectIDError for a 21st number, a number past 32 bits, or a "." not followed by a
// digit.
[[nodiscard]] ZTError SchemaParseObjectID(const char*& cursor, const char* end, uint32_t* numbers,
                                          uint32_t& count);
void SchemaAppendObjectID(ZBMutableData& out, const uint32_t* numbers, uint32_t count);
// A name an attribute or class may have: bytes 0x21 to 0x7E, no ":" (the file's separator).
bool SchemaIsGoodName(const char* name, size_t length);

class VDirectorySchema {
public:
    // The text a new unit's schema file holds.
    static const char* const initialText;  // "#\n# The Custom Directory schema\n#\n"
    static constexpr uint16_t firstCustomAttributeID = 10000;
    static constexpr uint16_t firstCustomClassID = 1000;

    // The built-in schema.
    VDirectorySchema();
    ~VDirectorySchema();
    VDirectorySchema(const VDirectorySchema&) = delete;
    VDirectorySchema& operator=(const VDirectorySchema&) = delete;

    // Adds the definitions of a schema file's text; lineNumber (1-based) names the line of the
    // first error, which stops the reading (what was defined before it stays).
    [[nodiscard]] ZTError readText(const char* text, size_t length, uint32_t& lineNumber);
    [[nodiscard]] ZTError readFile(const ZTString* path, uint32_t& lineNumber);
    // The file text: every attribute not built in ("A"), every class not built in ("C", a parent
    // before its children), then what was added to built-in classes ("E", the deepest first).
    void formText(ZBMutableData& out) const;
    // Rewrites the file atomically with formText.
    [[nodiscard]] ZTError storeSchema(const ZTString* path) const;

    // One definition, checked against what exists (no storing).
    [[nodiscard]] ZTError defineAttribute(uint16_t id, const char* name, size_t nameLength,
                                          const uint32_t* objectID, uint32_t count);
    [[nodiscard]] ZTError defineClass(uint16_t id, const char* name, size_t nameLength,
                                      const uint32_t* objectID, uint32_t count, uint16_t parentID);
    // The attribute joins the class's own required or optional list.
    [[nodiscard]] ZTError addClassAttribute(VDataClass* dataClass, VDataAttribute* attribute, bool required);

    // The administrator's changes: the next free ID, the parent and the class by name.
    [[nodiscard]] ZTError createAttribute(const char* name, const uint32_t* objectID, uint32_t count);
    [[nodiscard]] ZTError createClass(const char* name, const uint32_t* objectID, uint32_t count,
                                      const char* parentName);
    [[nodiscard]] ZTError extendClass(const char* className, const char* attributeName, bool required);

    // Look-ups; names ignore ASCII case. The ...Index forms give the sorted position, or its
    // bitwise complement where the ID would go.
    int findAttributeIndex(uint16_t id) const;
    int findClassIndex(uint16_t id) const;
    VDataAttribute* findAttribute(uint16_t id) const;
    VDataClass* findClass(uint16_t id) const;
    VDataAttribute* findAttributeByName(const char* name) const;
    VDataAttribute* findAttributeByName(const char* name, size_t length) const;
    VDataClass* findClassByName(const char* name) const;

    // In ID order.
    uint32_t attributeCount() const { return uint32_t(attributes.size()); }
    uint32_t classCount() const { return uint32_t(classes.size()); }
    VDataAttribute* attributeAt(uint32_t index) const { return attributes[index].get(); }
    VDataClass* classAt(uint32_t index) const { return classes[index].get(); }
    uint16_t getLastAttributeID() const { return lastAttributeID; }
    uint16_t getLastClassID() const { return lastClassID; }
    // Whether the definition is one of the compiled-in ones.
    bool isBuiltIn(const VDataAttribute* attribute) const;
    bool isBuiltIn(const VDataClass* dataClass) const;

private:
    [[nodiscard]] ZTError readLine(const char* line, const char* end);
    [[nodiscard]] ZTError readAttribute(const char* cursor, const char* end);
    [[nodiscard]] ZTError readClass(const char* cursor, const char* end);
    [[nodiscard]] ZTError readClassExtension(const char* cursor, const char* end);
    [[nodiscard]] ZTError readClassAttributes(uint16_t classID, const char* cursor, const char* end);
    void appendClass(ZBMutableData& out, const VDataClass* dataClass, std::vector<bool>& written) const;

    std::vector<std::unique_ptr<VDataAttribute>> attributes;
    std::vector<std::unique_ptr<VDataClass>> classes;
    // Lower-case name -> definition.
    std::unordered_map<std::string, VDataAttribute*> attributeNames;
    std::unordered_map<std::string, VDataClass*> classNames;
    uint16_t lastAttributeID = firstCustomAttributeID;
    uint16_t lastClassID = firstCustomClassID;
};
