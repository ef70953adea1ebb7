// The record line's reader and writer, the RDN and its key.

// system
#include <algorithm>
#include <cstring>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTNumber.h"
#include "foundation/ZTPropertyList.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// this folder
#include "directory/VDirectory.h"
#include "directory/VDirectoryDN.h"
#include "directory/VDirectoryRecord.h"
#include "directory/VDirectorySchema.h"

constinit const ZTConstantString RecordFormatError{"directory record format error"};
constinit const ZTConstantString RecordClassUnknownError{"directory record objectClass is unknown"};
constinit const ZTConstantString RecordDuplicateDNError{"directory record has a duplicate DN"};
constinit const ZTConstantString RecordDamagedError{"record with the specified DN is damaged"};

namespace {

// Values nested deeper than this are refused, well inside what the property-list reader takes.
constexpr int valueDepthLimit = 32;

bool readDecimal(const char*& cursor, const char* end, uint32_t& value)
{
    if (cursor >= end || !ZTIsDigit(*cursor)) return false;
    uint64_t number = 0;
    while (cursor < end && ZTIsDigit(*cursor)) {
        number = number * 10 + uint64_t(*cursor++ - '0');
        if (number > 0xFFFFFFFFu) return false;
    }
    value = uint32_t(number);
    return true;
}

// An attribute ID and "=" at the cursor.
bool readPairID(const char*& cursor, const char* end, uint32_t& id)
{
    if (!readDecimal(cursor, end, id) || id > 0xFFFF || cursor >= end || *cursor != '=') return false;
    cursor++;
    return true;
}

// Whether the value writes a text that reads back as what it stands for.
bool isStorable(const ZTObject* value, int depth)
{
    if (value == nullptr || depth > valueDepthLimit) return false;
    if (dynamic_cast<const ZTString*>(value) != nullptr || dynamic_cast<const ZTNumber*>(value) != nullptr ||
        dynamic_cast<const ZTDate*>(value) != nullptr)
        return true;
    if (const ZTArray* array = dynamic_cast<const ZTArray*>(value)) {
        for (int i = 0; i < array->count(); i++)
            if (!isStorable(array->objectAtIndex(i), depth + 1)) return false;
        return true;
    }
    if (const ZTDictionary* dictionary = dynamic_cast<const ZTDictionary*>(value)) {
        for (unsigned int i = 0; i < dictionary->count(); i++)
            if (!isStorable(dictionary->objectAtIndex(i), depth + 1)) return false;
        return true;
    }
    return false;
}

bool equalsRDNValue(const ZTObject* value, const std::string& rdnValue)
{
    const ZTString* text = dynamic_cast<const ZTString*>(value);
    return text != nullptr && ZTEqualStringsNoCase(text->cString(), rdnValue.c_str());
}

void appendValues(ZTArray& out, ZTObject* value)
{
    const ZTArray* array = ZTArray::inClass(value) ? static_cast<const ZTArray*>(value) : nullptr;
    int count = array != nullptr ? array->count() : 1;
    for (int i = 0; i < count; i++) {
        ZTObject* item = array != nullptr ? array->objectAtIndex(i) : value;
        bool present = false;
        for (int j = 0; j < out.count() && !present; j++) present = out.objectAtIndex(j)->isEqualTo(item);
        if (!present) out.addObject(item);
    }
}

}  // namespace

ZBRef<ZTObject> DirectoryMergeValues(ZTObject* existing, ZTObject* added)
{
    ZBRef<ZTArray> all = ZBRef<ZTArray>::adopt(new ZTArray(2, ZTObject::plainObject));
    appendValues(*all, existing);
    appendValues(*all, added);
    if (all->count() == 1) return ZBRef<ZTObject>(all->objectAtIndex(0));
    return all;
}

ZTObject* VDirectoryRecord::valueOf(const VDataAttribute* attribute) const
{
    for (const auto& [owner, value] : values)
        if (owner == attribute) return value.get();
    return nullptr;
}

// Reading ---------------------------------------------------------------------------------------

ZTError VDirectoryRecordFormat::readHeader(const char*& cursor, const char* end, uint32_t& number, uint32_t& classID,
                                           uint32_t& parent)
{
    for (uint32_t* field : {&number, &classID, &parent}) {
        if (!readDecimal(cursor, end, *field) || cursor >= end || *cursor != ':') return &RecordFormatError;
        cursor++;
    }
    return nullptr;
}

ZTError VDirectoryRecordFormat::parse(const VDirectorySchema& schema, const char* line, const char* end,
                                      VDirectoryRecord& record, const std::vector<uint16_t>* only)
{
    record = VDirectoryRecord();
    const char* cursor = line;
    uint32_t classID = 0;
    ZT_TRY(readHeader(cursor, end, record.number, classID, record.parent));
    record.dataClass = classID <= 0xFFFF ? schema.findClass(uint16_t(classID)) : nullptr;
    if (record.dataClass == nullptr) return &RecordFormatError;
    // The top record alone, number 0 under 0, has no RDN pair.
    bool top = cursor == end || *cursor == '\t';
    if (top != (record.number == 0) || (top && record.parent != 0)) return &RecordFormatError;
    if (!top) {
        uint32_t id = 0;
        if (!readPairID(cursor, end, id)) return &RecordFormatError;
        record.rdnAttribute = schema.findAttribute(uint16_t(id));
        ZTError error = nullptr;
        ZBRef<ZTString> value =
            ZBRef<ZTString>::adopt(ZTString::readFromText(cursor, end, error, ZTObject::plainObject));
        if (!value || record.rdnAttribute == nullptr || id == 0) return &RecordFormatError;
        // The RDN value is kept in lower case, as its key is.
        record.rdnValue = value->cString();
        for (char& c : record.rdnValue) c = ZTToLower(c);
    }
    while (cursor < end) {
        if (*cursor != '\t') return &RecordDamagedError;
        cursor++;
        uint32_t id = 0;
        if (!readPairID(cursor, end, id)) return &RecordDamagedError;
        if (only != nullptr && !std::binary_search(only->begin(), only->end(), uint16_t(id))) {
            const char* tab = static_cast<const char*>(std::memchr(cursor, '\t', size_t(end - cursor)));
            if (tab == cursor) return &RecordDamagedError;
            cursor = tab != nullptr ? tab : end;
            continue;
        }
        ZTError error = nullptr;
        ZBRef<ZTObject> value =
            ZBRef<ZTObject>::adopt(ZTPropertyList::readFromText(cursor, end, error, ZTObject::plainObject));
        if (!value) return error;
        const VDataAttribute* attribute = id != 0 ? schema.findAttribute(uint16_t(id)) : nullptr;
        if (attribute == nullptr) continue;
        bool merged = false;
        for (auto& [owner, held] : record.values) {
            if (owner != attribute) continue;
            held = DirectoryMergeValues(held.get(), value.get());
            merged = true;
            break;
        }
        if (!merged) record.values.emplace_back(attribute, value);
    }
    return nullptr;
}

// RDNs and keys ---------------------------------------------------------------------------------

ZTError VDirectoryRecordFormat::readRDN(const VDirectorySchema& schema, const char* rdn, size_t length,
                                        const VDataAttribute*& attribute, std::string& value)
{
    const char* equals = static_cast<const char*>(std::memchr(rdn, '=', length));
    if (equals == nullptr || size_t(equals - rdn) >= rdnNameLimit) return &VDirectory::UnknownAttributeError;
    attribute = schema.findAttributeByName(rdn, size_t(equals - rdn));
    if (attribute == nullptr || attribute->getID() == 0) return &VDirectory::UnknownAttributeError;
    value = DNDecodeValue(equals + 1, length - size_t(equals + 1 - rdn));
    // Stored values are texts, which end at a NUL: such a value could not be read back.
    if (value.find('\0') != std::string::npos) return &VDirectory::UnknownAttributeError;
    for (char& c : value) c = ZTToLower(c);
    return nullptr;
}

void VDirectoryRecordFormat::appendRDNPair(std::string& out, uint16_t attributeID, const std::string& value)
{
    out += std::to_string(attributeID);
    out += '=';
    ZBMutableData quoted(uint32_t(value.size() + 2));
    quoted.appendDumpedInQuotes(value.data(), value.size());
    out.append(quoted.bytes(), quoted.length());
}

bool VDirectoryRecordFormat::formRDNKey(std::string& key, uint32_t parent, uint16_t attributeID,
                                        const std::string& value)
{
    key = formRDNEmptyKey(parent);
    appendRDNPair(key, attributeID, value);
    return key.size() <= keyLimit;
}

std::string VDirectoryRecordFormat::formRDNEmptyKey(uint32_t number) { return std::to_string(number) + ":"; }

std::string VDirectoryRecordFormat::rdnText(const VDirectoryRecord& record)
{
    std::string text;
    if (record.rdnAttribute == nullptr) return text;
    for (const char* p = record.rdnAttribute->getName(); *p != 0; p++) text += ZTToLower(*p);
    text += '=';
    DNAppendValue(text, record.rdnValue.data(), record.rdnValue.size());
    return text;
}

// Writing ---------------------------------------------------------------------------------------

ZTError VDirectoryRecordFormat::formLine(const VDirectorySchema& schema, ZBMutableData& out, uint32_t number,
                                         uint16_t classID, uint32_t parent, const VDataAttribute* rdnAttribute,
                                         const std::string& rdnValue, const ZBDictionary* attributes)
{
    out.setLength(0);
    out.appendUnsigned(number);
    out.appendSymbol(':');
    out.appendUnsigned(classID);
    out.appendSymbol(':');
    out.appendUnsigned(parent);
    out.appendSymbol(':');
    if (rdnAttribute != nullptr) {
        std::string pair;
        appendRDNPair(pair, rdnAttribute->getID(), rdnValue);
        out.appendBytes(pair.data(), pair.size());
    }
    for (unsigned int i = 0; attributes != nullptr && i < attributes->count(); i++) {
        const VDataAttribute* attribute = schema.findAttributeByName(attributes->keyAtIndex(i));
        if (attribute == nullptr) return &VDirectory::UnknownAttributeError;
        if (attribute->getID() == 0) continue;
        ZTObject* value = attributes->objectAtIndex(i);
        if (!isStorable(value, 0)) return &VDirectory::SchemaCheckError;
        ZBRef<ZTObject> kept(value);
        if (attribute == rdnAttribute) {
            // The RDN pair holds the RDN value; only the attribute's other values follow.
            ZBRef<ZTArray> others = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
            const ZTArray* array = ZTArray::inClass(value) ? static_cast<const ZTArray*>(value) : nullptr;
            for (int j = 0; j < (array != nullptr ? array->count() : 1); j++) {
                ZTObject* item = array != nullptr ? array->objectAtIndex(j) : value;
                if (!equalsRDNValue(item, rdnValue)) others->addObject(item);
            }
            if (others->count() == 0) continue;
            if (others->count() == 1)
                kept = ZBRef<ZTObject>(others->objectAtIndex(0));
            else
                kept = ZBRef<ZTObject>(others.get());
        }
        out.appendSymbol('\t');
        out.appendUnsigned(attribute->getID());
        out.appendSymbol('=');
        kept->dumpAsText(out);
    }
    out.appendSymbol('\n');
    return nullptr;
}
