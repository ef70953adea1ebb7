// The file storage unit's record line and index keys. A line is "number:class:parent:", the RDN
// pair (attribute ID, "=", the lower-cased value in double quotes), then a TAB and "ID=value"
// for each other attribute (values in the text property list's form), and a line feed; the
// unit's top record (number 0) has no RDN pair. Strings are quoted with the property list's
// escapes, so no value can end a line or forge a pair. A key is "parent:" and the RDN pair.
// Pure functions over a schema the caller guards. Errors: the Record... constants below,
// VDirectory::UnknownAttributeError and SchemaCheckError, the property-list reader's.
#pragma once

// system
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTError.h"
#include "foundation/ZTObject.h"

class VDataAttribute;
class VDataClass;
class VDirectorySchema;
class ZBDictionary;
class ZBMutableData;

extern const ZTConstantString RecordFormatError;        // "directory record format error"
extern const ZTConstantString RecordClassUnknownError;  // "directory record objectClass is unknown"
extern const ZTConstantString RecordDuplicateDNError;   // "directory record has a duplicate DN"
extern const ZTConstantString RecordDamagedError;       // "record with the specified DN is damaged"

// One record read from its line.
struct VDirectoryRecord {
    uint32_t number = 0;
    const VDataClass* dataClass = nullptr;
    uint32_t parent = 0;
    // The RDN's attribute and value (lower case); no attribute for the top record.
    const VDataAttribute* rdnAttribute = nullptr;
    std::string rdnValue;
    // The other pairs in line order, one entry per attribute: repeated pairs (as a rename that
    // keeps the old RDN writes) are merged into one array. Unknown IDs are left out.
    std::vector<std::pair<const VDataAttribute*, ZBRef<ZTObject>>> values;

    ZTObject* valueOf(const VDataAttribute* attribute) const;
};

class VDirectoryRecordFormat {
public:
    // The longest key, and the key of the top record (no number is empty, so it is nobody's
    // child and sorts apart from every "number:" prefix).
    static constexpr uint32_t keyLimit = 254;
    static constexpr char topKey = ':';
    static constexpr uint32_t rdnNameLimit = 100;

    // "number:class:parent:" at the start of the text; the cursor is left after the third ":".
    // RecordFormatError otherwise.
    [[nodiscard]] static ZTError readHeader(const char*& cursor, const char* end, uint32_t& number, uint32_t& classID,
                                            uint32_t& parent);
    // The record of a line: [line, end) without its line feed. RecordFormatError for a bad
    // header, an unknown class or a bad RDN pair, RecordDamagedError for a bad pair, or the
    // property-list reader's error for a bad value. With only (sorted attribute IDs), the values
    // of other pairs are passed over unread: a value never holds a raw TAB.
    [[nodiscard]] static ZTError parse(const VDirectorySchema& schema, const char* line, const char* end,
                                       VDirectoryRecord& record, const std::vector<uint16_t>* only = nullptr);

    // One RDN of a normal DN ("name=value", escapes as in the normal form): its attribute and
    // its value, decoded and in lower case. VDirectory::UnknownAttributeError when there is no
    // "=", the name is 100 bytes or longer or unknown, or names objectClass, or the value holds
    // a NUL.
    [[nodiscard]] static ZTError readRDN(const VDirectorySchema& schema, const char* rdn, size_t length,
                                         const VDataAttribute*& attribute, std::string& value);
    // The RDN pair's bytes: ID, "=", the value quoted.
    static void appendRDNPair(std::string& out, uint16_t attributeID, const std::string& value);
    // parent ":" and the RDN pair; false when it would pass keyLimit.
    static bool formRDNKey(std::string& key, uint32_t parent, uint16_t attributeID, const std::string& value);
    // The prefix of every child key of the record.
    static std::string formRDNEmptyKey(uint32_t number);
    // The record's RDN as a normal DN component: the attribute name in lower case, "=", the
    // value escaped.
    static std::string rdnText(const VDirectoryRecord& record);

    // A whole line: header, RDN pair (none without rdnAttribute), then a pair for every entry
    // of the attributes (any may be null) except objectClass, and the line feed. Values of the
    // RDN's attribute that equal the RDN value (ignoring case) are not repeated. Values must be
    // strings, numbers, dates, or arrays and dictionaries of them: VDirectory::SchemaCheckError
    // otherwise; VDirectory::UnknownAttributeError for a name the schema lacks.
    [[nodiscard]] static ZTError formLine(const VDirectorySchema& schema, ZBMutableData& out, uint32_t number,
                                          uint16_t classID, uint32_t parent, const VDataAttribute* rdnAttribute,
                                          const std::string& rdnValue, const ZBDictionary* attributes);
};

// Two values of an attribute as one: the values of both (an array stands for its elements),
// each once, in order; a single value stays itself.
ZBRef<ZTObject> DirectoryMergeValues(ZTObject* existing, ZTObject* added);
