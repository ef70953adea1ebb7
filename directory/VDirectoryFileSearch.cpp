// VDirectoryFile: searching. One level is one walk over the index keys that begin with the
// parent's number, or one key look-up for an RDN equality that no other record can meet; a
// subtree search takes the base record itself, then walks each record's children in turn (from
// the top, such an equality is looked up under each parent instead). Filter tests find their
// schema attribute once, kept in the node's unit slot (null: unknown, never true).

// system
#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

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

// The test node's operation (an approximate match taken as an equality) on one value.
bool compareText(const VDirectorySearch* node, VDirectorySearch::opCode operation, const char* text, size_t length)
{
    const char* value = node->getPData();
    uint32_t valueLength = node->getLData();
    switch (operation) {
    case VDirectorySearch::searchAnd: return node->substringsMatch(text, length);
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
        if (filter != nullptr) compileSearch(filter);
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
    ZTError scanAndFindRecords(uint32_t parent, const std::string& suffix, int depth)
    {
        std::string prefix = VDirectoryRecordFormat::formRDNEmptyKey(parent);
        char key[VDirectoryRecordFormat::keyLimit + 2];
        std::memcpy(key, prefix.data(), prefix.size());
        uint32_t prefixLength = uint32_t(prefix.size()), keyLength = prefixLength;
        const uint32_t* ids = nullptr;
        uint32_t count = 0;
        std::vector<uint32_t> slots;
        while (unit.index->findNextRecords(key, keyLength, sizeof key, prefixLength, ids, count)) {
            slots.assign(ids, ids + count);
            for (uint32_t slot : slots) {
                ZT_TRY(visit(slot, suffix, depth));
                if (cut) return nullptr;
            }
        }
        return nullptr;
    }

    // A one-level search whose filter requires attribute = value (the whole filter, or a term
    // of a top-level AND) of an attribute that no record holds besides its RDN: only the child
    // keyed by that RDN can match, so it alone is read and tested. False: the children must be
    // scanned.
    bool lookUp(uint32_t parent, const std::string& suffix, ZTError& error)
    {
        const VDirectorySearch* term = keyTerm();
        if (term == nullptr) return false;
        const auto* attribute = static_cast<const VDataAttribute*>(term->getUnitSlot());
        std::string value(term->getPData(), term->getLData());
        for (char& c : value) c = ZTToLower(c);
        std::string key;
        const uint32_t* ids = nullptr;
        uint32_t count = 0;
        error = nullptr;
        // A key past the limit names no record.
        if (!VDirectoryRecordFormat::formRDNKey(key, parent, attribute->getID(), value) ||
            !unit.index->findRecords(key.data(), uint32_t(key.size()), ids, count))
            return true;
        std::vector<uint32_t> slots(ids, ids + count);
        for (uint32_t slot : slots)
            if ((error = visit(slot, suffix, 0)) != nullptr || cut) break;
        return true;
    }

    // A subtree search from the unit's top whose filter requires an RDN equality that no record
    // holds as a value: only the children keyed by that RDN can match, one key under each record
    // that has children (the top among them). Their DNs and levels come from walking up through
    // the records' numbers, so that the other records go unread. The answer is
    // the walk's: the same records under the same DNs, and the walk's error when a parent stands
    // at its deepest level; a search that would be cut at its limit is left to the walk, which
    // decides which records it keeps. False (nothing found kept): the walk must run.
    bool lookUpFromTop(ZTError& error)
    {
        error = nullptr;
        const VDirectorySearch* term = keyTerm(true);
        if (term == nullptr) return false;
        const auto* attribute = static_cast<const VDataAttribute*>(term->getUnitSlot());
        std::string value(term->getPData(), term->getLData());
        for (char& c : value) c = ZTToLower(c);
        indexed = true;
        std::vector<uint32_t> withChildren(1, 0);
        for (const auto& [number, slot] : unit.slotOfNumber)
            if (unit.hasChildren(number)) withChildren.push_back(number);
        for (uint32_t parent : withChildren) {
            const Parent* place = nullptr;
            if ((error = locate(parent, place)) != nullptr) break;
            if (place == nullptr) continue;
            if (place->level > subtreeDepth) {
                tooDeep = true;
                continue;
            }
            std::string key;
            const uint32_t* ids = nullptr;
            uint32_t count = 0;
            if (!VDirectoryRecordFormat::formRDNKey(key, parent, attribute->getID(), value) ||
                !unit.index->findRecords(key.data(), uint32_t(key.size()), ids, count))
                continue;
            std::vector<uint32_t> slots(ids, ids + count);
            for (uint32_t slot : slots)
                if ((error = visit(slot, place->dn, 0)) != nullptr || cut) break;
            if (error != nullptr || cut) break;
        }
        indexed = false;
        if (error != nullptr) return true;
        if (!cut) return true;
        result = ZBRef<ZTDictionary>::adopt(new ZTDictionary(plainObject));
        result->setCaseInsensitive();
        cut = tooDeep = false;
        return false;
    }

    // A subtree search's base record, under its given key, then its subtree below.
    ZTError scanSubtree(uint32_t slot, const std::string& key)
    {
        return visit(slot, std::string(), subtreeDepth + 1, &key);
    }

    ZBRef<ZTDictionary>& found() { return result; }
    bool incomplete() const { return cut || tooDeep; }

private:
    // One record: tested, taken when it matches, and with depth left its children scanned.
    // Keyed by its RDN and the suffix, or by key when given.
    ZTError visit(uint32_t slot, const std::string& suffix, int depth, const std::string* key = nullptr)
    {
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
        if (!matches && depth == 0) {
            // The deepest level a subtree search reaches: what lies below it went unsearched.
            if (subtree && !indexed && unit.hasChildren(record.number)) tooDeep = true;
            return nullptr;
        }
        if (matches)
            ZT_TRY(VDirectoryRecordFormat::parse(unit.schema, start, end, record, wanted.all ? nullptr : &needed));
        std::string dn = key != nullptr ? *key : VDirectoryRecordFormat::rdnText(record);
        if (key == nullptr && !suffix.empty()) dn += "," + suffix;
        if (matches) {
            if (result->count() >= limit) {
                cut = true;
                return nullptr;
            }
            ZBRef<ZTDictionary> attributes = ZBRef<ZTDictionary>::adopt(unit.makeAttributes(record, wanted));
            result->setObjectForKey(attributes.get(), dn.c_str());
            unit.log(5, "'%s'(%d) retrieved", dn.c_str(), slot);
        }
        if (depth > 0) return scanAndFindRecords(record.number, dn, depth - 1);
        if (subtree && !indexed && unit.hasChildren(record.number)) tooDeep = true;
        return nullptr;
    }

    // The equality term a key look-up can serve, or null.
    const VDirectorySearch* keyTerm(bool below = false) const
    {
        if (filter == nullptr || subtree != below) return nullptr;
        auto usable = [this](const VDirectorySearch* node) {
            if (node->getOperation() != VDirectorySearch::searchEqual) return false;
            const auto* attribute = static_cast<const VDataAttribute*>(node->getUnitSlot());
            return attribute != nullptr && attribute->getID() != 0 && !unit.heldAsValue[attribute->getID()];
        };
        if (usable(filter)) return filter;
        if (filter->getOperation() == VDirectorySearch::searchAnd)
            for (const VDirectorySearch* child = filter->getChildren(); child != nullptr; child = child->getNext())
                if (usable(child)) return child;
        return nullptr;
    }

    void compileSearch(VDirectorySearch* node)
    {
        switch (node->getOperation()) {
        case VDirectorySearch::searchAnd:
        case VDirectorySearch::searchOr:
        case VDirectorySearch::searchNot:
            for (VDirectorySearch* child = node->getChildren(); child != nullptr; child = child->getNext())
                compileSearch(child);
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

    using Truth = VDirectorySearch::Truth;

    static Truth truthOf(bool value) { return value ? Truth::yes : Truth::no; }

    bool check(const VDirectorySearch* node, const VDirectoryRecord& record) const
    {
        return truth(node, record) == Truth::yes;
    }

    Truth truth(const VDirectorySearch* node, const VDirectoryRecord& record) const
    {
        VDirectorySearch::opCode operation = node->getOperation();
        switch (operation) {
        case VDirectorySearch::searchFalse: return Truth::no;
        case VDirectorySearch::searchTrue: return Truth::yes;
        case VDirectorySearch::searchAnd:
        case VDirectorySearch::searchOr:
            if (node->isSubstrings()) break;
            return node->combineChildren([&](const VDirectorySearch* child) { return truth(child, record); });
        case VDirectorySearch::searchNot:
            return node->getChildren() != nullptr ? VDirectorySearch::negate(truth(node->getChildren(), record))
                                                  : Truth::no;
        default: break;
        }
        // A substrings AND: its parts, which name one attribute, are one test of each value.
        const VDirectorySearch* named = node->isSubstrings() ? node->getChildren() : node;
        const VDataAttribute* attribute = static_cast<const VDataAttribute*>(named->getUnitSlot());
        bool ordering = operation == VDirectorySearch::searchGreaterOrEqual || operation == VDirectorySearch::searchLessOrEqual;
        // An attribute the schema does not know is absent from every record, and any test of its
        // values undefined, also under a NOT (RFC 4511 4.5.1.7).
        if (attribute == nullptr) return operation == VDirectorySearch::searchPresent ? Truth::no : Truth::undefined;
        // No approximate rule of its own: an approximate match is an equality (RFC 4511).
        if (operation == VDirectorySearch::searchApprox) operation = VDirectorySearch::searchEqual;
        if (attribute->getID() == 0) {
            if (ordering) return Truth::undefined;
            if (operation == VDirectorySearch::searchPresent) return Truth::yes;
            return truthOf(operation == VDirectorySearch::searchEqual &&
                           record.dataClass->isClass(std::string(node->getPData(), node->getLData()).c_str()));
        }
        VDirectorySearch::Ordering order = VDirectorySearch::Ordering::none;
        if (ordering) {
            const char* name = attribute->getName();
            order = VDirectorySearch::orderingOf(name, uint32_t(std::strlen(name)));
            if (order == VDirectorySearch::Ordering::none) return Truth::undefined;
        }
        ZTObject* value = record.valueOf(attribute);
        bool isRDN = record.rdnAttribute == attribute;
        if (operation == VDirectorySearch::searchPresent) return truthOf(isRDN || value != nullptr);
        // Any of the attribute's string values may match.
        Truth result = Truth::no;
        auto test = [&](const char* text, size_t length) {
            Truth one = ordering ? VDirectorySearch::orderingTruth(operation, order, text, length, node->getPData(),
                                                                   node->getLData())
                                 : truthOf(compareText(node, operation, text, length));
            if (one != Truth::no) result = one;
            return one == Truth::yes;
        };
        if (isRDN && test(record.rdnValue.data(), record.rdnValue.size())) return Truth::yes;
        const ZTArray* array =
            value != nullptr && ZTArray::inClass(value) ? static_cast<const ZTArray*>(value) : nullptr;
        int count = array != nullptr ? array->count() : (value != nullptr ? 1 : 0);
        for (int i = 0; i < count; i++) {
            const ZTString* text = dynamic_cast<const ZTString*>(array != nullptr ? array->objectAtIndex(i) : value);
            if (text != nullptr && test(text->cString(), text->length())) return Truth::yes;
        }
        return result;
    }

    // A parent's level below the top (its children's is one more) and its DN.
    struct Parent {
        int level = 0;
        std::string dn;
    };

    // The parent's place, walking up through the records' numbers; null: the top cannot be
    // reached from it (a damaged chain), as the walk never reaches it either.
    ZTError locate(uint32_t number, const Parent*& place)
    {
        place = nullptr;
        std::vector<std::pair<uint32_t, VDirectoryRecord>> chain;
        const Parent* known = nullptr;
        while (known == nullptr) {
            if (number == 0) {
                known = &top;
                break;
            }
            auto seen = parents.find(number);
            if (seen != parents.end()) {
                known = seen->second ? &*seen->second : nullptr;
                if (known == nullptr) break;
                continue;
            }
            // Unreachable until the top is met: a record that is its own ancestor stays so.
            parents.emplace(number, std::nullopt);
            auto slot = unit.slotOfNumber.find(number);
            if (slot == unit.slotOfNumber.end()) break;
            VDirectoryRecord record;
            ZT_TRY(unit.readSlot(slot->second, record, &noValues));
            uint32_t up = record.parent;
            chain.emplace_back(number, std::move(record));
            number = up;
        }
        for (size_t i = chain.size(); i-- > 0;) {
            std::optional<Parent> entry;
            if (known != nullptr) {
                Parent next;
                next.level = known->level + 1;
                next.dn = VDirectoryRecordFormat::rdnText(chain[i].second);
                if (!known->dn.empty()) next.dn += "," + known->dn;
                entry = std::move(next);
            }
            auto& stored = parents[chain[i].first] = std::move(entry);
            known = stored ? &*stored : nullptr;
        }
        place = known;
        return nullptr;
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
    // Candidates found through the index: their level is not the walk's depth.
    bool indexed = false;
    Parent top;
    std::unordered_map<uint32_t, std::optional<Parent>> parents;
    const std::vector<uint16_t> noValues;
    ZBMutableData line;
};

ZTDictionary* VDirectoryFile::findRecords(const char* baseDN, ZTError& error, VDirectorySearch* filter,
                                          bool keysRelative, const ZBArray* attributes, bool subtree,
                                          unsigned int limit)
{
    error = nullptr;
    if (limit == 0 || limit > searchLimit) limit = searchLimit;
    ZBAutoreleasePool pool;
    ZBSLocker hold(lock);
    uint32_t base = 0, slot = 0;
    bool emptyBase = baseDN == nullptr || *baseDN == 0;
    if (!emptyBase) {
        DNKey key;
        error = formDNKey(baseDN, key);
        if (error == nullptr) error = findSlot(key.key, slot);
        if (error == nullptr) error = readNumber(slot, base);
        if (error != nullptr) return nullptr;
    }
    Search search(*this, filter, translateAttributeNames(attributes), limit, subtree);
    std::string suffix = keysRelative || emptyBase ? std::string() : std::string(baseDN);
    // A whole subtree holds its base record (the unit's top has none).
    if (subtree && !emptyBase) error = search.scanSubtree(slot, suffix);
    else if (!(subtree ? search.lookUpFromTop(error) : search.lookUp(base, suffix, error)))
        error = search.scanAndFindRecords(base, suffix, subtree ? subtreeDepth : 0);
    if (error != nullptr) return nullptr;
    if (search.incomplete()) error = &RecordLimitExceededError;
    return search.found().pass();
}

// The same look-up a search's filter tests make (compileSearch).
bool VDirectoryFile::knowsAttribute(std::string_view name) const
{
    ZBSLocker hold(lock);
    return schema.findAttributeByName(name.data(), name.size()) != nullptr;
}
