// VDirectoryFile: DNs resolved to keys and record numbers, and the record operations. A change
// holds the exclusive lock while it writes the record file and the index, then waits for the
// disk without it.

// system
#include <algorithm>
#include <cstring>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// this folder
#include "directory/VDirectoryDN.h"
#include "directory/VDirectoryFile.h"

namespace {

using RDNList = std::vector<std::pair<const char*, size_t>>;

// The RDNs of a normal DN, first to last.
RDNList splitDN(const char* dn)
{
    // The pairs point into dn and are not copies, so dn must outlive the list. "cn=a,ou=b" gives
    // ("cn=a", 4) and ("ou=b", 4). An empty DN would give one empty RDN, which is why formDNKey
    // handles it before calling this.
    RDNList rdns;
    size_t length = std::strlen(dn);
    while (true) {
        int comma = DNFirstSeparator(dn, unsigned(length));
        if (comma < 0) break;
        rdns.emplace_back(dn, size_t(comma));
        dn += comma + 1;
        length -= size_t(comma) + 1;
    }
    rdns.emplace_back(dn, length);
    return rdns;
}

// The value of the name in a dictionary whose keys may have any case.
ZTObject* valueNoCase(const ZBDictionary* values, const char* name)
{
    // A null dictionary gives null, the same as a missing name. If two keys differ only in case,
    // the first one counts.
    for (unsigned int i = 0; values != nullptr && i < values->count(); i++)
        if (ZTEqualStringsNoCase(values->keyAtIndex(i), name)) return values->objectAtIndex(i);
    return nullptr;
}

// Whether every class the value names is the record's class or one of its ancestors; with
// own, the record's class must be among them.
bool namesOwnClasses(const VDirectorySchema& schema, const VDataClass* recordClass, const ZTObject* value, bool own)
{
    // For a record of class "person" below "top", the value "top" passes without own and fails
    // with it, because named is set only by the record's own class. An item that is not a string,
    // or names no known class, fails in both cases.
    bool named = false;
    auto check = [&](const ZTObject* item) {
        const ZTString* text = dynamic_cast<const ZTString*>(item);
        const VDataClass* listed = text != nullptr ? schema.findClassByName(text->cString()) : nullptr;
        if (listed == nullptr) return false;
        named = named || listed == recordClass;
        for (const VDataClass* up = recordClass; up != nullptr; up = up->getParent())
            if (up == listed) return true;
        return false;
    };
    if (const ZTArray* values = dynamic_cast<const ZTArray*>(value)) {
        for (int i = 0; i < values->count(); i++)
            if (!check(values->objectAtIndex(i))) return false;
    } else if (!check(value)) {
        return false;
    }
    // An empty array gets here with named still false, so it passes only when own is not asked
    // for.
    return named || !own;
}

// A record keeps the class it was added with: a change may name "objectclass" only with the
// classes the record has, so that none is answered as done and then left undone.
ZTError checkClassChange(const VDirectorySchema& schema, const VDataClass* recordClass, const ZBDictionary* addValues,
                         const ZBDictionary* replaceValues, const ZBArray* removeNames)
{
    const ZTObject* replaced = valueNoCase(replaceValues, VDirectory::tObjectClass.cString());
    // A replacement gives the full new list and so must include the record's own class; an
    // addition may name just an ancestor, as the record has that already.
    if (replaced != nullptr && !namesOwnClasses(schema, recordClass, replaced, true)) return &RecordClassChangeError;
    const ZTObject* added = valueNoCase(addValues, VDirectory::tObjectClass.cString());
    if (added != nullptr && !namesOwnClasses(schema, recordClass, added, false)) return &RecordClassChangeError;
    // Removing the name is accepted only together with a replacement, which has passed the test
    // above and puts the same class back.
    if (replaced == nullptr && removeNames != nullptr && removeNames->containsCStringNoCase(VDirectory::tObjectClass.cString()))
        return &RecordClassChangeError;
    return nullptr;
}

}  // namespace

// Look-ups ---------------------------------------------------------------------------------------

bool VDirectoryFile::Wanted::has(uint16_t id) const { return all || std::binary_search(ids.begin(), ids.end(), id); }

ZTError VDirectoryFile::findSlot(const std::string& key, uint32_t& slot) const
{
    const uint32_t* ids = nullptr;
    uint32_t count = 0;
    // Keys are unique, so a key with any other number of slots than one is treated as not found.
    if (!index->findRecords(key.data(), uint32_t(key.size()), ids, count) || count != 1) return &RecordDNNotFoundError;
    slot = ids[0];
    return nullptr;
}

ZTError VDirectoryFile::readSlot(uint32_t slot, VDirectoryRecord& record, const std::vector<uint16_t>* only) const
{
    ZBMutableData line;
    ZT_TRY(records->readRecord(slot, line));
    // A stored line ends with a newline, which is checked here and then left out of what parse
    // gets.
    if (line.length() == 0 || line.bytes()[line.length() - 1] != '\n') return &RecordFormatError;
    return VDirectoryRecordFormat::parse(schema, line.bytes(), line.bytes() + line.length() - 1, record, only);
}

ZTError VDirectoryFile::readNumber(uint32_t slot, uint32_t& number) const
{
    ZBMutableData line;
    ZT_TRY(records->readRecord(slot, line));
    // Reads only the header, so walking up a DN or deleting a record does not parse the record's
    // values.
    const char* cursor = line.bytes();
    uint32_t classID = 0, parent = 0;
    return VDirectoryRecordFormat::readHeader(cursor, cursor + line.length(), number, classID, parent);
}

ZTError VDirectoryFile::findParentDN(const RDNList& rdns, size_t first, uint32_t& number,
                                     std::vector<uint32_t>* chain) const
{
    // The walk starts with 0, the top record's number, and does not look the top record up.
    uint32_t parent = 0;
    // Goes from the last RDN, the one nearest the top, down to index first. For "cn=a,ou=b,o=c"
    // with first 1 it looks up "o=c" under 0 and gets, say, 5, then "ou=b" under 5 and gets 9:
    // number becomes 9 and chain holds 5, 9. The index is tested before it is decremented, so an
    // unsigned i also works when first is 0.
    for (size_t i = rdns.size(); i-- > first;) {
        const VDataAttribute* attribute = nullptr;
        std::string value, key;
        ZT_TRY(VDirectoryRecordFormat::readRDN(schema, rdns[i].first, rdns[i].second, attribute, value));
        if (!VDirectoryRecordFormat::formRDNKey(key, parent, attribute->getID(), value)) return &UnknownAttributeError;
        uint32_t slot = 0;
        ZT_TRY(findSlot(key, slot));
        ZT_TRY(readNumber(slot, parent));
        if (chain != nullptr) chain->push_back(parent);
    }
    number = parent;
    return nullptr;
}

ZTError VDirectoryFile::formDNKey(const char* dn, DNKey& key, std::vector<uint32_t>* chain) const
{
    // Clears what an earlier use left, so parent is 0 and attribute null unless set below; a null
    // attribute is what isTop goes by.
    key = DNKey();
    if (dn == nullptr || *dn == 0) {
        key.key.assign(1, VDirectoryRecordFormat::topKey);
        return nullptr;
    }
    RDNList rdns = splitDN(dn);
    // Only the RDNs above the first are looked up, so all ancestors must exist but the record
    // itself need not. That lets additions and renames form the key of a record that is not there
    // yet. With a single RDN the parent stays 0.
    if (rdns.size() > 1) ZT_TRY(findParentDN(rdns, 1, key.parent, chain));
    ZT_TRY(VDirectoryRecordFormat::readRDN(schema, rdns[0].first, rdns[0].second, key.attribute, key.value));
    if (!VDirectoryRecordFormat::formRDNKey(key.key, key.parent, key.attribute->getID(), key.value))
        return &UnknownAttributeError;
    return nullptr;
}

bool VDirectoryFile::hasChildren(uint32_t number) const
{
    // Child keys begin with the number of their parent, so the index alone answers, from the bare
    // prefix onwards, and no record is read. Number 0 asks for the records directly below the top.
    std::string prefix = VDirectoryRecordFormat::formRDNEmptyKey(number);
    char buffer[VDirectoryRecordFormat::keyLimit + 2];
    std::memcpy(buffer, prefix.data(), prefix.size());
    uint32_t length = uint32_t(prefix.size());
    const uint32_t* ids = nullptr;
    uint32_t count = 0;
    return index->findNextRecords(buffer, length, sizeof buffer, length, ids, count) && count > 0;
}

VDirectoryFile::Wanted VDirectoryFile::translateAttributeNames(const ZBArray* names) const
{
    Wanted wanted;
    // No list, an empty list and tAllUserAttrs anywhere in the list each ask for everything.
    if (names == nullptr || names->count() == 0) return wanted;
    for (int i = 0; i < names->count(); i++) {
        const char* name = names->cStringAtIndex(i);
        if (name != nullptr && std::strcmp(name, tAllUserAttrs) == 0) return wanted;
    }
    wanted.all = false;
    for (int i = 0; i < names->count(); i++) {
        const VDataAttribute* attribute = schema.findAttributeByName(names->cStringAtIndex(i));
        // Unknown names are left out. A list with nothing but unknown names therefore asks for no
        // attribute, not for all of them.
        if (attribute != nullptr) wanted.ids.push_back(attribute->getID());
    }
    // Wanted::has uses a binary search, which needs the IDs in order.
    std::sort(wanted.ids.begin(), wanted.ids.end());
    return wanted;
}

ZTDictionary* VDirectoryFile::makeAttributes(const VDirectoryRecord& record, const Wanted& wanted) const
{
    ZTDictionary* result = new ZTDictionary(plainObject);
    result->setCaseInsensitive();
    if (record.rdnAttribute != nullptr && wanted.has(record.rdnAttribute->getID())) {
        ZBRef<ZTString> value = ZBRef<ZTString>::adopt(new ZTString(record.rdnValue.c_str(), plainObject));
        // The RDN value is kept apart from record.values, but its attribute may have further
        // values there. Both are joined so that the caller sees one attribute.
        ZTObject* others = record.valueOf(record.rdnAttribute);
        ZBRef<ZTObject> all = others != nullptr ? DirectoryMergeValues(value.get(), others)
                                                : ZBRef<ZTObject>(value.get());
        result->setObjectForKey(all.get(), record.rdnAttribute->getName());
    }
    // The RDN's attribute is passed over, as setting it again would replace the joined value with
    // the further values alone.
    for (const auto& [attribute, value] : record.values)
        if (attribute != record.rdnAttribute && wanted.has(attribute->getID()))
            result->setObjectForKey(value.get(), attribute->getName());
    // ID 0 is the object class. It is built from the schema's class chain and not taken from the
    // stored values.
    if (wanted.has(0)) {
        int depth = 0;
        for (const VDataClass* c = record.dataClass; c != nullptr; c = c->getParent()) depth++;
        ZBRef<ZTArray> classes = ZBRef<ZTArray>::adopt(new ZTArray(depth, plainObject));
        // The walk goes from the record's class upwards and inserts at the front, so "person"
        // below "top" comes out as "top", "person".
        for (const VDataClass* c = record.dataClass; c != nullptr; c = c->getParent())
            classes->insertObjectAtIndex(ZTString::stringWithCString(c->getName()), 0);
        result->setObjectForKey(classes.get(), tObjectClass);
    }
    return result;
}

ZTDictionary* VDirectoryFile::otherValues(const VDirectoryRecord& record) const
{
    ZTDictionary* result = new ZTDictionary(plainObject);
    result->setCaseInsensitive();
    // The RDN value is missing from the result on purpose: formLine takes it as a separate
    // argument. Further values of the same attribute are included.
    for (const auto& [attribute, value] : record.values) result->setObjectForKey(value.get(), attribute->getName());
    return result;
}

ZTError VDirectoryFile::finishChange(ZBXLocker& hold)
{
    // The point is taken while the lock is still held, so that it belongs to this change and not
    // to a later one. The wait comes after the unlock, so readers and other changes need not stand
    // still for the disk.
    uint64_t point = records->changePoint();
    hold.unlock();
    return records->waitForUpdates(point);
}

// Reading ----------------------------------------------------------------------------------------

ZTDictionary* VDirectoryFile::readRecordByDN(const char* dn, ZTError& error, const ZBArray* attributes)
{
    ZBAutoreleasePool pool;
    ZBSLocker hold(lock);
    DNKey key;
    uint32_t slot = 0;
    VDirectoryRecord record;
    error = formDNKey(dn, key);
    if (error == nullptr) error = findSlot(key.key, slot);
    if (error == nullptr) error = readSlot(slot, record);
    if (error != nullptr) return nullptr;
    log(5, "'%s'(%d) retrieved", dn, slot);
    // The result is built before the shared lock is given up, because record points to classes and
    // attributes of the schema.
    return makeAttributes(record, translateAttributeNames(attributes));
}

// Changes ---------------------------------------------------------------------------------------

ZTError VDirectoryFile::addRecordForDN(const char* dn, const ZBDictionary* attributes)
{
    ZBAutoreleasePool pool;
    const ZTObject* classValue = valueNoCase(attributes, tObjectClass);
    const ZTString* className = dynamic_cast<const ZTString*>(classValue);
    const ZTArray* classNames = dynamic_cast<const ZTArray*>(classValue);
    // Looks only at the caller's values, so it is done before the lock is taken. The class may be
    // a string or an array with at least one item.
    if (className == nullptr && (classNames == nullptr || classNames->count() == 0)) return &RecordNoObjectClassError;
    ZBXLocker hold(lock);
    const VDataClass* dataClass = className != nullptr ? schema.findClassByName(className->cString()) : nullptr;
    // LDAP clients list a record's whole class chain ("top", "person", ...): the record's class
    // is the one deepest in it, every other listed class one of its ancestors.
    for (int i = 0; classNames != nullptr && i < classNames->count(); i++) {
        const char* name = classNames->cStringAtIndex(i);
        const VDataClass* listed = name != nullptr ? schema.findClassByName(name) : nullptr;
        if (listed == nullptr) return &RecordClassUnknownError;
        // The first listed class is taken as it is; a later one replaces it only if it descends
        // from it. Both "top", "person" and "person", "top" therefore end with "person".
        bool deeper = dataClass == nullptr;
        for (const VDataClass* up = listed->getParent(); up != nullptr && !deeper; up = up->getParent())
            deeper = up == dataClass;
        if (deeper) dataClass = listed;
    }
    // A second pass is needed because the first one skips classes outside the chain. With "top",
    // "person" and a class "device" that is not related to "person", the first pass keeps "person"
    // and this one refuses "device".
    for (int i = 0; classNames != nullptr && i < classNames->count(); i++) {
        const VDataClass* listed = schema.findClassByName(classNames->cStringAtIndex(i));
        bool ancestor = false;
        for (const VDataClass* up = dataClass; up != nullptr && !ancestor; up = up->getParent()) ancestor = up == listed;
        if (!ancestor) return &SchemaCheckError;
    }
    if (dataClass == nullptr) return &RecordClassUnknownError;
    DNKey key;
    // Fails when an ancestor named in the DN does not exist, so a record cannot be added below a
    // missing one.
    ZT_TRY(formDNKey(dn, key));
    uint32_t number = 0;
    if (!key.isTop()) {
        // Tested before the increment, which would otherwise wrap round to 0, the number of the
        // top record.
        if (lastRecordNumber == 0xFFFFFFFFu) return &DIRDataFile::RecordIDLimitError;
        // The number is used up even if a later step fails. Gaps do no harm, as scanFunc asks only
        // that an update brings no number higher than those seen.
        number = ++lastRecordNumber;
    }
    ZBMutableData line;
    ZT_TRY(VDirectoryRecordFormat::formLine(schema, line, number, dataClass->getID(), key.parent, key.attribute,
                                            key.value, attributes));
    // Marked before the write. If the write then fails, a mark too many remains, which can only
    // cost a search its direct look-up; a missing mark could make it pass over records.
    noteValues(line.bytes(), line.bytes() + line.length());
    // The slot is asked for in advance so that the index can take the key first. A duplicate DN is
    // then found before anything is written.
    uint32_t slot = records->nextID();
    if (!index->insertRecord(key.key.data(), uint32_t(key.key.size()), slot, true)) return &RecordDuplicateDNError;
    uint32_t written = 0;
    ZTError error = records->insertRecord(line, written);
    // The index already maps the key to slot. If the line had gone elsewhere, the DN would lead to
    // the wrong record.
    if (error == nullptr && written != slot) throw "VDirectoryFile: the record file gave an unexpected slot";
    if (error != nullptr) {
        log(1, "failed to add '%s'. %X", dn, error);
        // Takes back the key inserted above, so a failed addition leaves the DN free for another
        // attempt.
        index->removeRecord(key.key.data(), uint32_t(key.key.size()), slot);
        return error;
    }
    if (number != 0) slotOfNumber[number] = slot;
    log(4, "'%s'(%d) added", dn, slot);
    return finishChange(hold);
}

ZTError VDirectoryFile::updateRecordForDN(const char* dn, const ZBDictionary* addValues,
                                          const ZBDictionary* replaceValues, const ZBArray* removeNames)
{
    ZBAutoreleasePool pool;
    ZBXLocker hold(lock);
    DNKey key;
    uint32_t slot = 0;
    VDirectoryRecord record;
    ZT_TRY(formDNKey(dn, key));
    ZT_TRY(findSlot(key.key, slot));
    ZT_TRY(readSlot(slot, record));
    ZT_TRY(checkClassChange(schema, record.dataClass, addValues, replaceValues, removeNames));
    // The changes are made on a separate dictionary, so an error further down returns with the
    // stored record as it was.
    ZBRef<ZTDictionary> values = ZBRef<ZTDictionary>::adopt(otherValues(record));
    for (int i = removeNames != nullptr ? removeNames->count() : 0; i-- > 0;) {
        const VDataAttribute* attribute = schema.findAttributeByName(removeNames->cStringAtIndex(i));
        // Unknown names are ignored here, while an unknown name among the replacements or
        // additions fails the whole update. Removing the RDN's attribute drops only its further
        // values, since the RDN value is not in this dictionary.
        if (attribute != nullptr) values->removeObjectForKey(attribute->getName());
    }
    // The order matters: an attribute holding "a", with the replacement "b" and the addition "c",
    // ends with "b" and "c". Only the pass over addValues looks at what is already there.
    for (const ZBDictionary* changes : {replaceValues, addValues}) {
        for (unsigned int i = 0; changes != nullptr && i < changes->count(); i++) {
            const VDataAttribute* attribute = schema.findAttributeByName(changes->keyAtIndex(i));
            if (attribute == nullptr) return &UnknownAttributeError;
            // The object class has passed checkClassChange and is not stored as a value, so there
            // is nothing to set.
            if (attribute->getID() == 0) continue;
            ZTObject* value = changes->objectAtIndex(i);
            ZTObject* existing = changes == addValues ? values->objectForKey(attribute->getName()) : nullptr;
            ZBRef<ZTObject> kept = existing != nullptr ? DirectoryMergeValues(existing, value)
                                                       : ZBRef<ZTObject>(value);
            values->setObjectForKey(kept.get(), attribute->getName());
        }
    }
    ZBMutableData line;
    // Number, class, parent and RDN are passed on unchanged, so the record's key and slot stay the
    // same and neither the index nor slotOfNumber needs a change.
    ZT_TRY(VDirectoryRecordFormat::formLine(schema, line, record.number, record.dataClass->getID(), record.parent,
                                            record.rdnAttribute, record.rdnValue, values.get()));
    noteValues(line.bytes(), line.bytes() + line.length());
    ZTError error = records->updateRecord(slot, line);
    if (error != nullptr) {
        log(1, "failed to modify '%s'. %X", dn, error);
        return error;
    }
    log(4, "'%s'(%d) modified", dn, slot);
    return finishChange(hold);
}

// One update of the record's slot: the line gets its new parent and RDN, the index its new key;
// the record keeps its number, so its children move with it.
ZTError VDirectoryFile::renameRecordForDN(const char* dn, const char* newDN, bool deleteOldRDN)
{
    ZBAutoreleasePool pool;
    ZBXLocker hold(lock);
    DNKey from, to;
    std::vector<uint32_t> ancestors;
    ZT_TRY(formDNKey(dn, from));
    // Collects the numbers of the records above the new place for the test below.
    ZT_TRY(formDNKey(newDN, to, &ancestors));
    if (from.isTop() || to.isTop()) return &UnknownAttributeError;
    uint32_t slot = 0;
    VDirectoryRecord record;
    ZT_TRY(findSlot(from.key, slot));
    ZT_TRY(readSlot(slot, record));
    // If the record is number 5 and the new DN lies below its child 9, ancestors holds 5 and 9.
    // Such a move would cut the record and everything below it off from the top.
    if (std::find(ancestors.begin(), ancestors.end(), record.number) != ancestors.end())
        return &RecordMoveBelowItselfError;
    // The same parent, attribute and value: nothing is written. It also keeps the insert below
    // from meeting the record's own key.
    if (to.key == from.key) return nullptr;
    ZBRef<ZTDictionary> values = ZBRef<ZTDictionary>::adopt(otherValues(record));
    // otherValues has already left the old RDN value out, so dropping it takes no work; keeping it
    // means adding it as an ordinary value.
    if (!deleteOldRDN) {
        const char* name = record.rdnAttribute->getName();
        ZBRef<ZTString> old = ZBRef<ZTString>::adopt(new ZTString(record.rdnValue.c_str(), plainObject));
        ZTObject* existing = values->objectForKey(name);
        ZBRef<ZTObject> kept = existing != nullptr ? DirectoryMergeValues(old.get(), existing)
                                                   : ZBRef<ZTObject>(old.get());
        values->setObjectForKey(kept.get(), name);
    }
    ZBMutableData line;
    ZT_TRY(VDirectoryRecordFormat::formLine(schema, line, record.number, record.dataClass->getID(), to.parent,
                                            to.attribute, to.value, values.get()));
    noteValues(line.bytes(), line.bytes() + line.length());
    // The new key goes in while the old one is still there, so a taken name is found before the
    // write and a failed write has only the new key to remove. The exclusive lock hides the time
    // when both lead to the slot.
    if (!index->insertRecord(to.key.data(), uint32_t(to.key.size()), slot, true)) return &RecordDuplicateDNError;
    ZTError error = records->updateRecord(slot, line);
    if (error != nullptr) {
        log(1, "failed to rename '%s' into '%s'. %X", dn, newDN, error);
        index->removeRecord(to.key.data(), uint32_t(to.key.size()), slot);
        return error;
    }
    // The old key goes only after the line has been accepted. Slot and number are the same as
    // before, so slotOfNumber stays right.
    index->removeRecord(from.key.data(), uint32_t(from.key.size()), slot);
    log(4, "'%s' renamed into '%s'", dn, newDN);
    return finishChange(hold);
}

ZTError VDirectoryFile::deleteRecordByDN(const char* dn)
{
    ZBAutoreleasePool pool;
    ZBXLocker hold(lock);
    DNKey key;
    uint32_t slot = 0, number = 0;
    ZT_TRY(formDNKey(dn, key));
    ZT_TRY(findSlot(key.key, slot));
    ZT_TRY(readNumber(slot, number));
    // Children are found through their parent's number. With the parent gone, no DN would lead to
    // them any more.
    if (hasChildren(number)) return &RecordHasChildrenError;
    // The record file comes first: if it refuses, the index still leads to the record.
    ZT_TRY(records->deleteRecord(slot));
    index->removeRecord(key.key.data(), uint32_t(key.key.size()), slot);
    auto kept = slotOfNumber.find(number);
    // The top record has no entry here, so find may come back empty.
    if (kept != slotOfNumber.end() && kept->second == slot) slotOfNumber.erase(kept);
    return finishChange(hold);
}
