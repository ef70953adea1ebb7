// VDirectorySchema: the built-in tables, the schema file's reader and writer, the definitions
// with their checks, and the look-ups.

// system
#include <algorithm>
#include <cstring>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/RFC822Headers.h"

// this folder
#include "directory/VDirectory.h"
#include "directory/VDirectorySchema.h"

// Builds, checks and looks up the directory's attribute and class definitions, and turns the added
// ones into text lines and back. Both kinds live in vectors sorted by ID, with maps from
// lower-case names to the same objects. The constructor feeds the built-in tables through
// defineAttribute, defineClass and addClassAttribute, the same calls in which the line readers and
// the create and extend calls end, so one set of checks covers them. formText leaves out what is
// built in and orders its lines so that readText accepts them. A null ZTError means success, and
// the code takes no lock of its own.
constinit const ZTConstantString SchemaFileFormatError{"schema file format error"};
constinit const ZTConstantString SchemaDuplicateAttributeIDError{"schema error: duplicate attribute ID"};
constinit const ZTConstantString SchemaDuplicateAttributeNameError{"schema error: duplicate attribute name"};
constinit const ZTConstantString SchemaDuplicateObjectIDError{"schema error: duplicate attribute object ID"};
constinit const ZTConstantString SchemaDuplicateClassIDError{"schema file error: duplicate class ID"};
constinit const ZTConstantString SchemaDuplicateClassNameError{"schema file error: duplicate class name"};
constinit const ZTConstantString SchemaBadClassIDError{"schema error: bad class ID"};
constinit const ZTConstantString SchemaBadParentClassIDError{"schema error: bad parent class ID"};
constinit const ZTConstantString SchemaBadClassNameError{"schema error: bad class name"};
constinit const ZTConstantString SchemaBadClassAttributeIDError{"schema error: bad class attribute ID"};
constinit const ZTConstantString SchemaParentClassMissingError{"schema error: parent class is not defined"};
constinit const ZTConstantString SchemaClassAttributeMissingError{
    "schema error: specified class attribute is not defined"};
constinit const ZTConstantString SchemaAttributeIncludedError{
    "schema error: specified attribute is already included into the class"};
constinit const ZTConstantString SchemaBadObjectIDError{"schema file error: bad object ID"};
constinit const ZTConstantString SchemaBadAttributeIDError{"schema file error: bad attribute ID"};
constinit const ZTConstantString SchemaBadAttributeNameError{"schema file error: bad attribute name"};

// Each line starts with '#', so readText accepts this text and defines nothing from it.
const char* const VDirectorySchema::initialText = "#\n# The Custom Directory schema\n#\n";

namespace {

// The built-in attributes; their object identifiers follow from the ID (builtInObjectID).
struct BuiltInAttribute {
    uint16_t id;
    const char* name;
};

// objectClass has to stay first, because defineAttribute takes ID 0 only while there are no
// attributes. An ID in this table also marks the attribute as built in, so formText does not write
// it, and a new row makes the same ID in an existing schema file a duplicate.
constexpr BuiltInAttribute builtInAttributes[] = {
    {0, "objectClass"}, {1, "aliasedObjectName"}, {3, "cn"}, {4, "sn"}, {6, "c"}, {7, "l"}, {8, "st"},
    {9, "street"}, {10, "o"}, {11, "ou"}, {13, "description"}, {16, "postalAddress"},
    {17, "postalCode"}, {18, "postOfficeBox"}, {20, "telephoneNumber"}, {21, "telexNumber"},
    {23, "facsimileTelephoneNumber"}, {26, "registeredAddress"}, {31, "member"}, {32, "owner"},
    {33, "roleOccupant"}, {34, "seeAlso"}, {35, "userPassword"}, {36, "userCertificate"},
    {41, "name"}, {42, "givenName"}, {43, "initials"}, {44, "generationQualifier"},
    {46, "dnQualifier"}, {49, "distinguishedName"}, {50, "uniqueMember"}, {101, "uid"},
    {103, "mail"}, {125, "dc"}, {1001, "maxAccountSize"}, {1002, "externalINBOX"},
    {1003, "hostServer"}, {1004, "maxWebSize"}, {1005, "maxWebFiles"}, {1006, "accessModes"},
    {1007, "rulesAllowed"}, {1008, "RPOPAllowed"}, {1009, "PWDAllowed"}, {1010, "mailToAll"},
    {1011, "addMailTrailer"}, {1012, "addWebBanner"}, {1013, "passwordEncryption"},
    {1014, "defaultMailboxType"}, {1015, "useAppPassword"}, {1016, "useSysPassword"},
    {1017, "useExtPassword"}, {1018, "requireAPOP"}, {1019, "recoverPassword"},
    {1020, "storageLocation"}, {1021, "rules"}, {1022, "oldHostServer"},
    {1040, "initialMailboxes"}, {1041, "initialSubscription"}, {1042, "initialMailboxAliases"},
    {1050, "autoSignup"}, {1051, "RPOPLimit"}, {1052, "accountsLimit"}, {1053, "storageLimit"},
    {1054, "listsLimit"}, {1055, "trailerText"}, {1056, "webBanner"}, {1057, "mailRerouteAddress"},
    {1058, "foldering"}, {1059, "mailToAllAction"}, {1060, "mailToUnknown"},
    {1061, "centralDirectory"}, {1062, "accountsLogLevel"}, {1063, "mailboxesLogLevel"},
    {1064, "domainAccessModes"}, {1065, "IPMode"}, {1066, "IPAddresses"}, {1067, "webUserCache"},
    {1068, "externalLocation"}, {1069, "externalLockType"}, {1070, "osUserName"},
    {1071, "privateSecureKey"}, {1072, "secureCertificate"}, {1073, "certificateType"},
    {1100, "setting"}, {1101, "alertTimeStamp"}, {1102, "alertText"},
    {1103, "serverAccessRights"}, {1110, "webUserSettings"},
};

// Attribute lists of the class table end with this mark.
constexpr uint16_t endOfList = 0xFFFF;

// The arrays need room for the endOfList mark, which leaves three required and 23 optional
// attributes at most. Elements without a value are zero, which is the ID of objectClass, so a
// forgotten mark would not end the list.
struct BuiltInClass {
    uint16_t id;
    const char* name;
    const char* objectID;
    uint16_t parent;
    uint16_t required[4];
    uint16_t optional[24];
};

// A parent's row must come before its children's, since defineClass looks the parent up among the
// classes defined so far: 4 before 200, and 200 before 201 and 203.
constexpr BuiltInClass builtInClasses[] = {
    {0, "top", "2.5.6.0", 0, {0, endOfList}, {endOfList}},
    {1, "alias", "2.5.6.1", 0, {1, endOfList}, {endOfList}},
    {2, "country", "2.5.6.2", 0, {6, endOfList}, {endOfList}},
    {4, "organization", "2.5.6.4", 0, {10, endOfList}, {9, 18, 20, 23, 35, 125, endOfList}},
    {5, "organizationalUnit", "2.5.6.5", 0, {11, endOfList}, {9, 18, 20, 23, 35, 125, endOfList}},
    {6, "person", "2.5.6.6", 0, {3, 4, endOfList}, {13, 20, 23, 35, endOfList}},
    {7, "organizationalPerson", "2.5.6.7", 6, {endOfList}, {endOfList}},
    {8, "inetOrgPerson", "2.16.840.1.113730.3.2.2", 7, {endOfList}, {101, 103, endOfList}},
    {200, "PelandoriumDomain", "2.5.1000.0", 4, {endOfList}, {endOfList}},
    {201, "PelandoriumAccount", "2.5.1000.1", 200, {endOfList},
     {1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 1015,
      1016, 1017, 1018, 1019, 1020, endOfList}},
    {202, "PelandoriumAccountTemplate", "2.5.1000.2", 201, {endOfList}, {1040, 1041, 1042, endOfList}},
    {203, "PelandoriumDirectoryDomain", "2.5.1000.3", 200, {endOfList},
     {1006, 1050, 1051, 1052, 1053, 1054, 1055, 1056, 1057, 1058, 1059, 1060, 1061, 1062, 1063,
      1064, 1065, 1066, 1067, 1068, 1069, 1070, endOfList}},
    {220, "PelandoriumAlert", "2.5.1000.20", 0, {1101, 1102, endOfList}, {endOfList}},
    {221, "PelandoriumAccess", "2.5.1000.21", 0, {1103, endOfList}, {endOfList}},
    {222, "PelandoriumWebUser", "2.5.1000.22", 0, {1110, endOfList}, {endOfList}},
};

uint32_t listLength(const uint16_t* list)
{
    uint32_t n = 0;
    while (list[n] != endOfList) n++;
    return n;
}

const BuiltInClass* builtInClass(uint16_t id)
{
    for (const BuiltInClass& entry : builtInClasses)
        if (entry.id == id) return &entry;
    return nullptr;
}

// IDs below 100 are X.500 attribute types, 101 to 125 the pilot attributes, the server's own
// from 1001 on a private arc of 2.5.4.
uint32_t builtInObjectID(uint16_t id, uint32_t* numbers)
{
    if (id < 100) {
        uint32_t oid[] = {2, 5, 4, id};
        std::copy(oid, oid + 4, numbers);
        return 4;
    }
    if (id <= 125) {
        uint32_t oid[] = {0, 9, 2342, 19200300, 100, 1, uint32_t(id - 100)};
        std::copy(oid, oid + 7, numbers);
        return 7;
    }
    uint32_t oid[] = {2, 5, 4, uint32_t(id) + 9000};
    std::copy(oid, oid + 4, numbers);
    return 4;
}

// Makes the key of both name maps. A definition and a look-up must fold a name the same way, or
// "Mail" would not be found as "mail".
std::string lowerName(const char* name, size_t length)
{
    std::string key(name, length);
    for (char& c : key) c = ZTToLower(c);
    return key;
}

// A decimal number of at most max at the cursor; the cursor moves past its digits.
bool readNumber(const char*& cursor, const char* end, uint32_t max, uint32_t& value)
{
    if (cursor >= end || !ZTIsDigit(*cursor)) return false;
    uint64_t number = 0;
    while (cursor < end && ZTIsDigit(*cursor)) {
        number = number * 10 + uint64_t(*cursor++ - '0');
        // Testing after each digit keeps the 64-bit number from overflowing however long the
        // digits run. With max 65535, "65536" reaches 6553, then 65536, and is refused. The cursor
        // has moved by then, so a caller cannot try the same text again from it.
        if (number > max) return false;
    }
    value = uint32_t(number);
    return true;
}

// An ID, then ":" with more text after it.
bool readIDField(const char*& cursor, const char* end, uint16_t& id)
{
    uint32_t value = 0;
    if (!readNumber(cursor, end, 0xFFFF, value)) return false;
    if (cursor + 1 >= end || *cursor != ':') return false;
    cursor++;
    id = uint16_t(value);
    return true;
}

// A name up to the next ":", which the cursor passes.
bool readNameField(const char*& cursor, const char* end, const char*& name, size_t& length)
{
    const char* colon = static_cast<const char*>(std::memchr(cursor, ':', size_t(end - cursor)));
    if (colon == nullptr || colon == cursor || !SchemaIsGoodName(cursor, size_t(colon - cursor))) return false;
    // The name stays in the line's text without a terminating null, so its length goes with it.
    name = cursor;
    length = size_t(colon - cursor);
    cursor = colon + 1;
    return true;
}

// An optional object identifier and its ":".
ZTError readObjectIDField(const char*& cursor, const char* end, uint32_t* numbers, uint32_t& count)
{
    count = 0;
    // With a ':' at once there is no identifier and count stays 0. Text that starts with neither a
    // digit nor ':' parses as no identifier and leaves the cursor where it is, and the test below
    // refuses it.
    if (cursor < end && *cursor != ':') ZT_TRY(SchemaParseObjectID(cursor, end, numbers, count));
    if (cursor >= end || *cursor != ':') return &SchemaBadObjectIDError;
    cursor++;
    return nullptr;
}

// The fields an attribute and a class line begin with: kind, ID, name and identifier, each
// followed by ":".
void appendDefinition(ZBMutableData& out, char kind, uint16_t id, const char* name, const uint32_t* numbers,
                      uint32_t count)
{
    // An attribute 1111 named color with identifier 1.2.3 gives "A1111:color:1.2.3:"; without an
    // identifier it gives "A1111:color::".
    out.appendSymbol(kind);
    out.appendUnsigned(id);
    out.appendSymbol(':');
    out.appendCString(name);
    out.appendSymbol(':');
    SchemaAppendObjectID(out, numbers, count);
    out.appendSymbol(':');
}

// Writes the list from the position in from onwards: IDs 3, 4, 20 with from 2 give "(20)", and
// from equal to count gives "()". The brackets are needed even then, as the reader expects both
// lists.
void appendIDList(ZBMutableData& out, VDataAttribute* const* list, uint32_t from, uint32_t count)
{
    out.appendSymbol('(');
    for (uint32_t i = from; i < count; i++) {
        if (i > from) out.appendSymbol(',');
        out.appendUnsigned(list[i]->getID());
    }
    out.appendSymbol(')');
}

}  // namespace

ZTError SchemaParseObjectID(const char*& cursor, const char* end, uint32_t* numbers, uint32_t& count)
{
    count = 0;
    // No digit at the start is a success with count 0, not an error, so a caller that needs an
    // identifier has to look at count.
    if (cursor >= end || !ZTIsDigit(*cursor)) return nullptr;
    for (;;) {
        // The limit is tested before the number is stored, which keeps the write within an array
        // of SchemaObjectIDLimit elements.
        if (count == SchemaObjectIDLimit) return &SchemaBadObjectIDError;
        // Runs again after each dot, so "2.5." is refused for want of a digit.
        if (!readNumber(cursor, end, 0xFFFFFFFFu, numbers[count])) return &SchemaBadObjectIDError;
        count++;
        if (cursor >= end || *cursor != '.') return nullptr;
        cursor++;
    }
}

void SchemaAppendObjectID(ZBMutableData& out, const uint32_t* numbers, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        if (i > 0) out.appendSymbol('.');
        out.appendUnsigned(numbers[i]);
    }
}

// RFC 822 field names contain no space, control character or colon, so an accepted name cannot
// break the colon-separated lines of the file.
bool SchemaIsGoodName(const char* name, size_t length) { return IsRFCFieldName(name, length); }

// Building the built-in schema ------------------------------------------------------------------

VDirectorySchema::VDirectorySchema()
{
    uint32_t numbers[SchemaObjectIDLimit];
    for (const BuiltInAttribute& entry : builtInAttributes) {
        uint32_t count = builtInObjectID(entry.id, numbers);
        if (defineAttribute(entry.id, entry.name, std::strlen(entry.name), numbers, count) != nullptr)
            throw "VDirectorySchema: a built-in attribute is refused";
    }
    for (const BuiltInClass& entry : builtInClasses) {
        const char* cursor = entry.objectID;
        uint32_t count = 0;
        ZTError error = SchemaParseObjectID(cursor, cursor + std::strlen(cursor), numbers, count);
        if (error == nullptr)
            error = defineClass(entry.id, entry.name, std::strlen(entry.name), numbers, count, entry.parent);
        // Null when defineClass failed; the loops below test error before they use it.
        VDataClass* dataClass = findClass(entry.id);
        // The table's attributes are added in table order before others can be, and appendClass
        // relies on that: whatever stands in a list past the table's length counts as an addition.
        for (const uint16_t* id = entry.required; error == nullptr && *id != endOfList; id++)
            error = addClassAttribute(dataClass, findAttribute(*id), true);
        for (const uint16_t* id = entry.optional; error == nullptr && *id != endOfList; id++)
            error = addClassAttribute(dataClass, findAttribute(*id), false);
        // Throwing ends the constructor, so a schema with only part of its tables never comes into
        // being.
        if (error != nullptr) throw "VDirectorySchema: a built-in class is refused";
    }
}

VDirectorySchema::~VDirectorySchema() = default;

bool VDirectorySchema::isBuiltIn(const VDataAttribute* attribute) const
{
    for (const BuiltInAttribute& entry : builtInAttributes)
        if (entry.id == attribute->getID()) return true;
    return false;
}

bool VDirectorySchema::isBuiltIn(const VDataClass* dataClass) const
{
    return builtInClass(dataClass->getID()) != nullptr;
}

// Definitions ------------------------------------------------------------------------------------

ZTError VDirectorySchema::defineAttribute(uint16_t id, const char* name, size_t nameLength,
                                          const uint32_t* objectID, uint32_t count)
{
    // ID 0 passes only for the first definition, which the constructor makes. The checks all come
    // before the first change, so a refused attribute leaves the schema as it was.
    if (id == 0 && !attributes.empty()) return &SchemaBadAttributeIDError;
    int index = findAttributeIndex(id);
    if (index >= 0) return &SchemaDuplicateAttributeIDError;
    if (findAttributeByName(name, nameLength) != nullptr) return &SchemaDuplicateAttributeNameError;
    if (!SchemaIsGoodName(name, nameLength)) return &SchemaBadAttributeNameError;
    for (const auto& attribute : attributes) {
        uint32_t otherCount = 0;
        const uint32_t* other = attribute->getObjectID(otherCount);
        if (count > 0 && otherCount == count && std::equal(objectID, objectID + count, other))
            return &SchemaDuplicateObjectIDError;
    }
    std::string copy(name, nameLength);
    auto attribute = std::make_unique<VDataAttribute>(id, objectID, count, copy.c_str());
    // The map holds a plain pointer to an object the vector owns. Inserting into the vector moves
    // the unique_ptrs but not the objects, so these pointers and those held by classes stay valid.
    // The get() has to come before the move below.
    attributeNames.emplace(lowerName(name, nameLength), attribute.get());
    // A missing ID comes back as the complement of its place: with IDs 0, 1, 3 and a new 2, index
    // is ~2 = -3, and ~index is 2, in front of 3. This keeps the order the binary search needs.
    attributes.insert(attributes.begin() + ~index, std::move(attribute));
    if (id > lastAttributeID) lastAttributeID = id;
    return nullptr;
}

// Defines the class without attributes of its own; these follow through addClassAttribute. As the
// parent must be defined already, a chain of parents always ends and cannot form a loop.
ZTError VDirectorySchema::defineClass(uint16_t id, const char* name, size_t nameLength,
                                      const uint32_t* objectID, uint32_t count, uint16_t parentID)
{
    if (id == 0 && !classes.empty()) return &SchemaBadClassIDError;
    int index = findClassIndex(id);
    if (index >= 0) return &SchemaDuplicateClassIDError;
    std::string key = lowerName(name, nameLength);
    if (classNames.count(key) != 0) return &SchemaDuplicateClassNameError;
    if (!SchemaIsGoodName(name, nameLength)) return &SchemaBadClassNameError;
    VDataClass* parent = nullptr;
    // Only the first class may go without a parent, and only if it gives parent ID 0. For later
    // classes 0 means the class with ID 0.
    if (!classes.empty() || parentID != 0) {
        parent = findClass(parentID);
        if (parent == nullptr) return &SchemaParentClassMissingError;
    }
    std::string copy(name, nameLength);
    auto dataClass = std::make_unique<VDataClass>(id, objectID, count, copy.c_str(), parent);
    classNames.emplace(key, dataClass.get());
    classes.insert(classes.begin() + ~index, std::move(dataClass));
    if (id > lastClassID) lastClassID = id;
    return nullptr;
}

// A class of the file is written before the classes below it, so a class below it that lists
// the attribute itself would inherit it too when the file is read again, and the file would
// not read: that counts as included. (Additions to built-in classes are written last, the
// deepest first, so for them the order can always be kept.)
ZTError VDirectorySchema::addClassAttribute(VDataClass* dataClass, VDataAttribute* attribute, bool required)
{
    // A null attribute is allowed here, so the constructor can hand in the result of findAttribute
    // untested; dataClass must not be null.
    if (attribute == nullptr) return &SchemaClassAttributeMissingError;
    if (dataClass->hasRequiredAttribute(attribute) || dataClass->hasOptionalAttribute(attribute))
        return &SchemaAttributeIncludedError;
    for (const auto& other : classes) {
        if (isBuiltIn(dataClass)) break;
        if (other.get() == dataClass || !other->isBelow(dataClass)) continue;
        if (other->hasRequiredAttribute(attribute) || other->hasOptionalAttribute(attribute))
            return &SchemaAttributeIncludedError;
    }
    if (required) dataClass->appendRequired(attribute);
    else dataClass->appendOptional(attribute);
    return nullptr;
}

// New IDs follow the highest one used, and gaps are not filled: after 1110 comes 1111, even if
// 1074 is free.
ZTError VDirectorySchema::createAttribute(const char* name, const uint32_t* objectID, uint32_t count)
{
    if (name == nullptr) return &SchemaBadAttributeNameError;
    // One more would wrap the 16-bit ID to 0.
    if (lastAttributeID == 0xFFFF) return &SchemaBadAttributeIDError;
    return defineAttribute(uint16_t(lastAttributeID + 1), name, std::strlen(name), objectID, count);
}

ZTError VDirectorySchema::createClass(const char* name, const uint32_t* objectID, uint32_t count,
                                      const char* parentName)
{
    if (name == nullptr) return &SchemaBadClassNameError;
    VDataClass* parent = findClassByName(parentName);
    if (parent == nullptr) return &SchemaParentClassMissingError;
    if (lastClassID == 0xFFFF) return &SchemaBadClassIDError;
    return defineClass(uint16_t(lastClassID + 1), name, std::strlen(name), objectID, count, parent->getID());
}

ZTError VDirectorySchema::extendClass(const char* className, const char* attributeName, bool required)
{
    VDataClass* dataClass = findClassByName(className);
    if (dataClass == nullptr) return &SchemaBadClassNameError;
    VDataAttribute* attribute = findAttributeByName(attributeName);
    // Tested here so that an unknown name is reported as UnknownAttributeError rather than with
    // the error addClassAttribute has for a null attribute.
    if (attribute == nullptr) return &VDirectory::UnknownAttributeError;
    return addClassAttribute(dataClass, attribute, required);
}

// Look-ups ---------------------------------------------------------------------------------------

int VDirectorySchema::findAttributeIndex(uint16_t id) const
{
    auto at = std::lower_bound(attributes.begin(), attributes.end(), id,
                               [](const auto& attribute, uint16_t value) { return attribute->getID() < value; });
    int position = int(at - attributes.begin());
    return at != attributes.end() && (*at)->getID() == id ? position : ~position;
}

int VDirectorySchema::findClassIndex(uint16_t id) const
{
    auto at = std::lower_bound(classes.begin(), classes.end(), id,
                               [](const auto& dataClass, uint16_t value) { return dataClass->getID() < value; });
    int position = int(at - classes.begin());
    return at != classes.end() && (*at)->getID() == id ? position : ~position;
}

VDataAttribute* VDirectorySchema::findAttribute(uint16_t id) const
{
    int index = findAttributeIndex(id);
    return index >= 0 ? attributes[size_t(index)].get() : nullptr;
}

VDataClass* VDirectorySchema::findClass(uint16_t id) const
{
    int index = findClassIndex(id);
    return index >= 0 ? classes[size_t(index)].get() : nullptr;
}

VDataAttribute* VDirectorySchema::findAttributeByName(const char* name, size_t length) const
{
    auto found = attributeNames.find(lowerName(name, length));
    return found != attributeNames.end() ? found->second : nullptr;
}

VDataAttribute* VDirectorySchema::findAttributeByName(const char* name) const
{
    return name != nullptr ? findAttributeByName(name, std::strlen(name)) : nullptr;
}

VDataClass* VDirectorySchema::findClassByName(const char* name) const
{
    if (name == nullptr) return nullptr;
    auto found = classNames.find(lowerName(name, std::strlen(name)));
    return found != classNames.end() ? found->second : nullptr;
}

// The schema file --------------------------------------------------------------------------------

ZTError VDirectorySchema::readFile(const ZTString* path, uint32_t& lineNumber)
{
    lineNumber = 0;
    ZBMutableData text;
    ZT_TRY(ZTFileManager::readContentsOfFile(text, *path));
    return readText(text.bytes(), text.length(), lineNumber);
}

// Lines count from 1, and on an error lineNumber stays at the line that failed. Definitions from
// the lines before it remain in the schema; nothing is rolled back.
ZTError VDirectorySchema::readText(const char* text, size_t length, uint32_t& lineNumber)
{
    lineNumber = 0;
    const char* end = text + length;
    for (const char* line = text; line < end;) {
        const char* feed = static_cast<const char*>(std::memchr(line, '\n', size_t(end - line)));
        // The last line may lack its newline, while a newline at the very end does not start
        // another, empty line.
        const char* lineEnd = feed != nullptr ? feed : end;
        lineNumber++;
        ZT_TRY(readLine(line, lineEnd));
        line = lineEnd + 1;
    }
    lineNumber = 0;
    return nullptr;
}

ZTError VDirectorySchema::readLine(const char* line, const char* end)
{
    if (line == end) return &SchemaFileFormatError;
    switch (*line) {
    case '#':
    case '%':
    case ';': return nullptr;
    case 'A': return readAttribute(line + 1, end);
    case 'C': return readClass(line + 1, end);
    case 'E': return readClassExtension(line + 1, end);
    default: return &SchemaFileFormatError;
    }
}

ZTError VDirectorySchema::readAttribute(const char* cursor, const char* end)
{
    uint16_t id = 0;
    if (!readIDField(cursor, end, id)) return &SchemaBadAttributeIDError;
    const char* name = nullptr;
    size_t nameLength = 0;
    if (!readNameField(cursor, end, name, nameLength)) return &SchemaBadAttributeNameError;
    uint32_t numbers[SchemaObjectIDLimit];
    uint32_t count = 0;
    ZT_TRY(readObjectIDField(cursor, end, numbers, count));
    return defineAttribute(id, name, nameLength, numbers, count);
}

// A full line is "C223:staff::6:(103)(41,42)": class 223 named staff, no object identifier, below
// person, with mail required and name and givenName optional. The parent and the attributes must
// have been defined earlier, so the order of lines matters.
ZTError VDirectorySchema::readClass(const char* cursor, const char* end)
{
    uint16_t id = 0, parent = 0;
    if (!readIDField(cursor, end, id)) return &SchemaBadClassIDError;
    const char* name = nullptr;
    size_t nameLength = 0;
    if (!readNameField(cursor, end, name, nameLength)) return &SchemaBadClassNameError;
    uint32_t numbers[SchemaObjectIDLimit];
    uint32_t count = 0;
    ZT_TRY(readObjectIDField(cursor, end, numbers, count));
    if (!readIDField(cursor, end, parent)) return &SchemaBadParentClassIDError;
    // The class has to exist before its lists are read, because readClassAttributes finds it by ID
    // and adds to it. If a list is then refused, the class stays defined with the attributes added
    // so far.
    ZT_TRY(defineClass(id, name, nameLength, numbers, count, parent));
    return readClassAttributes(id, cursor, end);
}

// As an example, "E6:()(103)" adds mail to the optional attributes of person. A class that came
// from the file can be extended this way too, not only a built-in one.
ZTError VDirectorySchema::readClassExtension(const char* cursor, const char* end)
{
    uint16_t id = 0;
    if (!readIDField(cursor, end, id)) return &SchemaBadClassIDError;
    return readClassAttributes(id, cursor, end);
}

ZTError VDirectorySchema::readClassAttributes(uint16_t classID, const char* cursor, const char* end)
{
    VDataClass* dataClass = findClass(classID);
    if (dataClass == nullptr) return &SchemaBadClassIDError;
    // Two bracketed lists must follow, the required one first, then the optional one; an empty
    // list is written "()".
    for (bool required : {true, false}) {
        if (cursor >= end || *cursor != '(') return &SchemaBadClassAttributeIDError;
        cursor++;
        if (cursor < end && *cursor == ')') {
            cursor++;
            continue;
        }
        for (;;) {
            uint32_t id = 0;
            // objectClass, ID 0, belongs to top already and is not accepted in a list. A number
            // must also follow each comma, so "(1001,)" is refused.
            if (!readNumber(cursor, end, 0xFFFF, id) || id == 0) return &SchemaBadClassAttributeIDError;
            VDataAttribute* attribute = findAttribute(uint16_t(id));
            if (attribute == nullptr) return &SchemaClassAttributeMissingError;
            ZT_TRY(addClassAttribute(dataClass, attribute, required));
            if (cursor < end && *cursor == ',') {
                cursor++;
                continue;
            }
            if (cursor >= end || *cursor != ')') return &SchemaBadClassAttributeIDError;
            cursor++;
            break;
        }
    }
    return nullptr;
}

// Writes at most one line for the class itself, either the full definition or only what was added
// to a built-in one. dataClass must belong to this schema, since its index is used unchecked.
void VDirectorySchema::appendClass(ZBMutableData& out, const VDataClass* dataClass, std::vector<bool>& written) const
{
    size_t index = size_t(findClassIndex(dataClass->getID()));
    // A class can be reached twice. If the file defined 300 and then 250 below it, the loop in
    // formText comes to 250 first, which writes 300 ahead of itself, and 300 is skipped when its
    // own turn comes.
    if (written[index]) return;
    written[index] = true;
    uint32_t required = 0, optional = 0;
    VDataAttribute* const* requiredList = dataClass->getRequired(required);
    VDataAttribute* const* optionalList = dataClass->getOptional(optional);
    const BuiltInClass* builtIn = builtInClass(dataClass->getID());
    if (builtIn == nullptr) {
        // A parent defined with a higher ID goes first, so the file reads back.
        if (dataClass->getParent() != nullptr && !isBuiltIn(dataClass->getParent()))
            appendClass(out, dataClass->getParent(), written);
        uint32_t count = 0;
        const uint32_t* numbers = dataClass->getObjectID(count);
        appendDefinition(out, 'C', dataClass->getID(), dataClass->getName(), numbers, count);
        out.appendUnsigned(dataClass->getParent() != nullptr ? dataClass->getParent()->getID() : 0);
        out.appendSymbol(':');
        appendIDList(out, requiredList, 0, required);
        appendIDList(out, optionalList, 0, optional);
        out.appendSymbol('\n');
        return;
    }
    // In the table, person has two required and four optional attributes. With mail added its
    // optional list has five, so the line is "E6:()(103)"; with nothing added no line is written.
    uint32_t builtInRequired = listLength(builtIn->required), builtInOptional = listLength(builtIn->optional);
    if (required <= builtInRequired && optional <= builtInOptional) return;
    out.appendSymbol('E');
    out.appendUnsigned(dataClass->getID());
    out.appendSymbol(':');
    appendIDList(out, requiredList, std::min(builtInRequired, required), required);
    appendIDList(out, optionalList, std::min(builtInOptional, optional), optional);
    out.appendSymbol('\n');
}

void VDirectorySchema::formText(ZBMutableData& out) const
{
    // Attributes go first because the class lines name them by ID, and the reader refuses an ID it
    // does not know.
    for (const auto& attribute : attributes) {
        if (isBuiltIn(attribute.get())) continue;
        uint32_t count = 0;
        const uint32_t* numbers = attribute->getObjectID(count);
        appendDefinition(out, 'A', attribute->getID(), attribute->getName(), numbers, count);
        out.appendSymbol('\n');
    }
    // Classes of the file, then what was added to built-in classes, the deepest first: a class
    // never inherits, while the file is read, what it lists itself.
    std::vector<bool> written(classes.size(), false);
    std::vector<const VDataClass*> extended;
    for (const auto& dataClass : classes) {
        if (isBuiltIn(dataClass.get())) extended.push_back(dataClass.get());
        else appendClass(out, dataClass.get(), written);
    }
    // Counts the class itself, so top has depth 1, person 2 and inetOrgPerson 4.
    auto depth = [](const VDataClass* c) {
        int n = 0;
        for (; c != nullptr; c = c->getParent()) n++;
        return n;
    };
    // If person and inetOrgPerson were both given the same attribute, reading the line for person
    // first would make inetOrgPerson inherit it, and its own line would then be refused as already
    // included. Equal depths keep the order of IDs, so the output does not vary between runs.
    std::stable_sort(extended.begin(), extended.end(),
                     [&](const VDataClass* a, const VDataClass* b) { return depth(a) > depth(b); });
    for (const VDataClass* dataClass : extended) appendClass(out, dataClass, written);
}

// The text is complete in memory before the file is touched. It holds only A, C and E lines, so
// comment lines of a file read earlier are not carried over.
ZTError VDirectorySchema::storeSchema(const ZTString* path) const
{
    ZBMutableData text(4096);
    formText(text);
    return ZTFileManager::rewrite(*path, text.bytes(), text.length(), writeAtomically);
}
