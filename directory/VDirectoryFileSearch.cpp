// VDirectoryFile: searching. One level is one walk over the index keys that begin with the
// parent's number; a subtree search walks each record's children in turn. Filter tests find
// their schema attribute once, kept in the node's unit slot (null: unknown, never true).

// system
#include <algorithm>
#include <cstring>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/TextProtocol.h"
#include "mailformats/Utils.h"

// this folder
#include "directory/VDirectoryDN.h"
#include "directory/VDirectoryFile.h"
#include "directory/VDirectorySearch.h"

namespace {

constexpr unsigned int searchLimit = 1000;
// Levels below the one under the base that a subtree search reaches.
constexpr int subtreeDepth = 10;

bool compareText(VDirectorySearch::opCode operation, const char* text, size_t length, const char* value,
                 uint32_t valueLength)
{
    switch (operation) {
    case VDirectorySearch::searchEqual: return length == valueLength && CmpStringsNoCase(text, value, valueLength);
    case VDirectorySearch::searchInitial: return length >= valueLength && CmpStringsNoCase(text, value, valueLength);
    case VDirectorySearch::searchFinal:
        return length >= valueLength && CmpStringsNoCase(text + length - valueLength, value, valueLength);
    case VDirectorySearch::searchAny: return MatchTextFilterText(text, unsigned(length), value, valueLength);
    default: return false;
    }
}

}  // namespace

class VDirectoryFile::Search {
public:
    Search(const VDirectoryFile& unit, VDirectorySearch* filter, Wanted wanted, unsigned int limit, bool subtree)
        : unit(unit), filter(filter), wanted(std::move(wanted)), limit(limit), subtree(subtree),
          result(ZBRef<ZTDictionary>::adopt(new ZTDictionary(plainObject)))
    {
        result->setCaseInsensitive();
        if (filter != nullptr) compile(filter);
        std::sort(tested.begin(), tested.end());
        // Values a record is read for: the wanted ones and the filter's.
        if (!this->wanted.all) {
            needed = this->wanted.ids;
            needed.insert(needed.end(), tested.begin(), tested.end());
            std::sort(needed.begin(), needed.end());
        }
    }

    // The children of the parent, each under its RDN and the suffix, and with depth left their
    // own children too. Stops at the first record that does not read, or one past the limit.
    ZTError scan(uint32_t parent, const std::string& suffix, int depth)
    {
        std::string prefix = VDirectoryRecordFormat::childrenPrefix(parent);
        char key[VDirectoryRecordFormat::keyLimit + 2];
        std::memcpy(key, prefix.data(), prefix.size());
        uint32_t prefixLength = uint32_t(prefix.size()), keyLength = prefixLength;
        const uint32_t* ids = nullptr;
        uint32_t count = 0;
        std::vector<uint32_t> slots;
        ZBMutableData line;
        while (unit.index->findNextRecords(key, keyLength, sizeof key, prefixLength, ids, count)) {
            slots.assign(ids, ids + count);
            for (uint32_t slot : slots) {
                ZT_TRY(unit.records->readRecord(slot, line));
                if (line.length() == 0 || line.bytes()[line.length() - 1] != '\n') return &RecordFormatError;
                const char* start = line.bytes();
                const char* end = start + line.length() - 1;
                // The filter's values first; the rest only for a record that matches.
                VDirectoryRecord record;
                bool matches = true;
                if (filter != nullptr) {
                    ZT_TRY(VDirectoryRecordFormat::parse(unit.schema, start, end, record, &tested));
                    matches = check(filter, record);
                }
                if (!matches && depth == 0) continue;
                if (matches)
                    ZT_TRY(
                        VDirectoryRecordFormat::parse(unit.schema, start, end, record, wanted.all ? nullptr : &needed));
                std::string dn = VDirectoryRecordFormat::rdnText(record);
                if (!suffix.empty()) dn += "," + suffix;
                if (matches) {
                    if (result->count() >= limit) {
                        cut = true;
                        return nullptr;
                    }
                    ZBRef<ZTDictionary> attributes = ZBRef<ZTDictionary>::adopt(unit.makeAttributes(record, wanted));
                    result->setObjectForKey(attributes.get(), dn.c_str());
                    unit.log(5, "'%s'(%d) retrieved", dn.c_str(), slot);
                }
                if (depth > 0) {
                    ZT_TRY(scan(record.number, dn, depth - 1));
                    if (cut) return nullptr;
                } else if (subtree && unit.hasChildren(record.number)) {
                    tooDeep = true;
                }
            }
        }
        return nullptr;
    }

    ZBRef<ZTDictionary>& found() { return result; }
    bool incomplete() const { return cut || tooDeep; }

private:
    void compile(VDirectorySearch* node)
    {
        switch (node->getOperation()) {
        case VDirectorySearch::searchAnd:
        case VDirectorySearch::searchOr:
        case VDirectorySearch::searchNot:
            for (VDirectorySearch* child = node->getChildren(); child != nullptr; child = child->getNext())
                compile(child);
            return;
        case VDirectorySearch::searchFalse:
        case VDirectorySearch::searchTrue: return;
        default: {
            const VDataAttribute* attribute = node->getPName() != nullptr
                                                  ? unit.schema.findAttributeByName(node->getPName(), node->getLName())
                                                  : nullptr;
            node->setUnitSlot(const_cast<VDataAttribute*>(attribute));
            if (attribute != nullptr) tested.push_back(attribute->getID());
        }
        }
    }

    bool check(const VDirectorySearch* node, const VDirectoryRecord& record) const
    {
        VDirectorySearch::opCode operation = node->getOperation();
        switch (operation) {
        case VDirectorySearch::searchFalse: return false;
        case VDirectorySearch::searchTrue: return true;
        case VDirectorySearch::searchAnd:
            for (const VDirectorySearch* child = node->getChildren(); child != nullptr; child = child->getNext())
                if (!check(child, record)) return false;
            return true;
        case VDirectorySearch::searchOr:
            for (const VDirectorySearch* child = node->getChildren(); child != nullptr; child = child->getNext())
                if (check(child, record)) return true;
            return false;
        case VDirectorySearch::searchNot: return node->getChildren() != nullptr && !check(node->getChildren(), record);
        default: break;
        }
        const VDataAttribute* attribute = static_cast<const VDataAttribute*>(node->getUnitSlot());
        if (attribute == nullptr) return false;
        if (attribute->getID() == 0) {
            if (operation == VDirectorySearch::searchPresent) return true;
            return operation == VDirectorySearch::searchEqual &&
                   record.dataClass->isKindOf(std::string(node->getPData(), node->getLData()).c_str());
        }
        ZTObject* value = record.valueOf(attribute);
        bool isRDN = record.rdnAttribute == attribute;
        if (operation == VDirectorySearch::searchPresent) return isRDN || value != nullptr;
        // Any of the attribute's string values may match.
        if (isRDN &&
            compareText(operation, record.rdnValue.data(), record.rdnValue.size(), node->getPData(), node->getLData()))
            return true;
        const ZTArray* array =
            value != nullptr && ZTArray::inClass(value) ? static_cast<const ZTArray*>(value) : nullptr;
        int count = array != nullptr ? array->count() : (value != nullptr ? 1 : 0);
        for (int i = 0; i < count; i++) {
            const ZTString* text = dynamic_cast<const ZTString*>(array != nullptr ? array->objectAtIndex(i) : value);
            if (text != nullptr &&
                compareText(operation, text->cString(), text->length(), node->getPData(), node->getLData()))
                return true;
        }
        return false;
    }

    const VDirectoryFile& unit;
    VDirectorySearch* filter;
    Wanted wanted;
    unsigned int limit;
    bool subtree;
    ZBRef<ZTDictionary> result;
    std::vector<uint16_t> tested, needed;
    bool cut = false;
    bool tooDeep = false;
};

ZTDictionary* VDirectoryFile::findRecords(const char* baseDN, ZTError& error, VDirectorySearch* filter,
                                          bool keysRelative, const ZBArray* attributes, bool subtree,
                                          unsigned int limit)
{
    error = nullptr;
    if (limit == 0 || limit > searchLimit) limit = searchLimit;
    ZBAutoreleasePool pool;
    ZBSLocker hold(lock);
    uint32_t base = 0;
    bool emptyBase = baseDN == nullptr || *baseDN == 0;
    if (!emptyBase) {
        DNKey key;
        uint32_t slot = 0;
        error = formDNKey(baseDN, key);
        if (error == nullptr) error = findSlot(key.key, slot);
        if (error == nullptr) error = readNumber(slot, base);
        if (error != nullptr) return nullptr;
    }
    Search search(*this, filter, translateAttributeNames(attributes), limit, subtree);
    error =
        search.scan(base, keysRelative || emptyBase ? std::string() : std::string(baseDN), subtree ? subtreeDepth : 0);
    if (error != nullptr) return nullptr;
    if (search.incomplete()) error = &RecordLimitExceededError;
    return search.found().pass();
}
