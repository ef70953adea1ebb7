// VDataSetDict: entry operations on the in-memory dictionary, sub data sets, and the scanner.

// system
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTStringConv.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/Utils.h"

// this folder
#include "directory/VDataSearch.h"
#include "directory/VDataSetDict.h"

// Keeps a data set as a dictionary of entry dictionaries, and a sub data set as a further
// dictionary inside its entry. Changes go straight into that tree and are marked with setModified;
// the caller provides the update bracket, except in openSubSet, which takes the access it needs
// itself. Open sub sets are registered by entry name under usageLock, and an entry whose sub set
// is open cannot be deleted or renamed. The scanner walks the sorted keys, narrowed to a range
// when the condition names an entry or a prefix, and tests the whole condition on the candidates.
constinit const ZTConstantString VDataSetDict::ID{"VDataSetDict"};
constinit const ZTConstantString NonDictionaryEntryError{"Non-dictionary entry"};

namespace {

// The leading # keeps the sub set out of getAttributesByPattern, so its content does not show up
// among the entry's attributes.
const char subsetKey[] = "#subset";

// Returns one reference, which the caller adopts. The entry is stamped at once, so it has a
// modtime even before its first attribute.
ZTDictionary* newEntry()
{
    ZTDictionary* entry = new ZTDictionary(ZTObject::plainObject);
    char stamp[VDataSet::timeStampSize];
    VDataSet::generateTimeStamp(stamp, sizeof stamp);
    entry->setCStringForKey(stamp, VDataSet::keyModTime);
    return entry;
}

}  // namespace

VDataSetDict::VDataSetDict(ZBRef<ZTDictionary> data) : data(std::move(data)) {}

VDataSetDict::~VDataSetDict()
{
    // An open sub set holds a usage of this set, so the registry is expected to be empty by now.
    if (subSets.count() != 0) ZTLog("Not all Dict Subsets released");
}

const ZTString* VDataSetDict::classID() const { return &ID; }

// A new sub set is registered while openSubSet holds access to the set. For a caller with
// exclusive access a false answer therefore stays true until its change is done.
bool VDataSetDict::hasOpenSubSet(const char* name)
{
    ZBLockHolder holder(*usageLock);
    return subSets.findKey(name) >= 0;
}

// The result is borrowed from the dictionary: it carries no reference and holds good while the
// caller keeps its access to the set.
ZTDictionary* VDataSetDict::getDataEntry(const char* name, const char* unchangedSince,
                                         ZTError& error)
{
    error = nullptr;
    ZTObject* value = data->objectForKey(name);
    if (value == nullptr) {
        error = &EntryNotFoundError;
        return nullptr;
    }
    if (!ZTDictionary::inClass(value)) {
        error = &NonDictionaryEntryError;
        return nullptr;
    }
    ZTDictionary* entry = static_cast<ZTDictionary*>(value);
    const char* modTime = entry->cStringForKey(keyModTime);
    // An equal stamp passes. A 14-digit stamp sorts below the 20-digit stamps of its own second,
    // so a store made within that second counts as later. An entry without a modtime passes
    // whatever the stamp.
    if (unchangedSince != nullptr && modTime != nullptr && std::strcmp(modTime, unchangedSince) > 0) {
        error = &EntryHasBeenModifiedError;
        return nullptr;
    }
    return entry;
}

ZTError VDataSetDict::createDataEntry(const char* name)
{
    // Without this test setObjectForKey would replace the existing entry. A value that is not a
    // dictionary also counts as a duplicate.
    if (data->findKey(name) >= 0) return &DuplicateEntryNameError;
    ZBRef<ZTDictionary> entry = ZBRef<ZTDictionary>::adopt(newEntry());
    data->setObjectForKey(entry.get(), name);
    setModified();
    return nullptr;
}

ZTError VDataSetDict::deleteDataEntry(const char* name, const char* unchangedSince)
{
    ZTError error = nullptr;
    if (getDataEntry(name, unchangedSince, error) == nullptr) return error;
    // An open sub set would go on changing a dictionary that is no longer stored.
    if (hasOpenSubSet(name)) return &DataSetInUseError;
    data->removeObjectForKey(name);
    setModified();
    return nullptr;
}

ZTError VDataSetDict::renameDataEntry(const char* oldName, const char* newName,
                                      const char* unchangedSince)
{
    ZTError error = nullptr;
    ZTDictionary* entry = getDataEntry(oldName, unchangedSince, error);
    if (entry == nullptr) return error;
    // Renaming an entry to its present name ends here too, since the name is found.
    if (data->findKey(newName) >= 0) return &DuplicateEntryNameError;
    // The sub set is registered under the old name.
    if (hasOpenSubSet(oldName)) return &DataSetInUseError;
    ZBRef<ZTDictionary> held(entry);
    // The same entry object goes under the new key, so its attributes, sub set and modtime come
    // along unchanged. updateCheckedEntry relies on the unchanged modtime when it tests the stamp
    // again.
    data->setObjectForKey(entry, newName);
    data->removeObjectForKey(oldName);
    setModified();
    return nullptr;
}

ZTError VDataSetDict::updateDataEntry(const char* name, const ZBDictionary* attributes,
                                      const char* unchangedSince)
{
    ZTError error = nullptr;
    ZTDictionary* entry = getDataEntry(name, unchangedSince, error);
    if (entry == nullptr) return error;
    // Storing or removing "#subset" would cut an open sub set off from the stored data. The test
    // comes before the loop, so a refusal leaves the entry untouched.
    if (attributes != nullptr && attributes->objectForKey(subsetKey) != nullptr &&
        hasOpenSubSet(name))
        return &DataSetInUseError;
    for (unsigned int i = 0; attributes != nullptr && i < attributes->count(); i++) {
        const char* key = attributes->keyAtIndex(i);
        // The entry's name is its key in data and is never kept as an attribute; modtime is
        // written below from the clock.
        if (ZTEqualStringsNoCase(key, keyEntry.cString()) || std::strcmp(key, keyModTime) == 0)
            continue;
        ZTObject* value = attributes->objectAtIndex(i);
        if (value == &NILMetaData) {
            entry->removeObjectForKey(key);
            continue;
        }
        // Strings and containers are copied, so later changes to the caller's objects do not reach
        // the stored entry.
        ZBRef<ZTObject> copy = ZBRef<ZTObject>::adopt(copyValue(value));
        entry->setObjectForKey(copy.get(), key);
    }
    char stamp[timeStampSize];
    // The stamp is renewed even when attributes is null or empty, so such a call still marks the
    // entry as changed.
    generateTimeStamp(stamp, sizeof stamp);
    entry->setCStringForKey(stamp, keyModTime);
    setModified();
    return nullptr;
}

// The scanner may keep a pointer into the search tree, so the caller must keep the tree until the
// scanner is deleted.
VDataSetScanner* VDataSetDict::startScan(const VDataSearch* search, ZTError& error)
{
    error = nullptr;
    return new VDataSetDictScanner(this, search);
}

// Accepts the tests on the entry name that select one run of neighbouring sorted keys: equality
// with a value, or a prefix with a depth limit. Greater and less tests are left to the full scan.
bool VDataSetDict::canBeUsedForIndexing(const VDataSearch* node)
{
    if (node == nullptr || node->fieldName == nullptr ||
        !ZTEqualStringsNoCase(node->fieldName->cString(), keyEntry.cString()))
        return false;
    return (node->code == VDataSearch::opEqual && node->operand != nullptr) ||
           node->code == VDataSearch::opStartsWithDepth;
}

VDataSet* VDataSetDict::openSubSet(const char* name, ZTError& error, bool create)
{
    error = nullptr;
    {
        // A sub set that is already open is shared without touching this set's lock. usageLock is
        // released again before that lock is requested, because it must not be held while waiting
        // for it.
        ZBLockHolder holder(*usageLock);
        VDataSetDictSub* open = static_cast<VDataSetDictSub*>(subSets.objectForKey(name));
        if (open != nullptr) {
            open->incUsage();
            return open;
        }
    }
    // Without create the entry is only read: under shared access, unless this thread is in the
    // middle of an update of the set (the lock is not re-entrant).
    bool shared = !create && !updatingHere();
    if (create) beginUpdate();
    else if (shared) Slock();
    // From here on an exit must go through leave, or the set stays locked. With create it also
    // stores the changes and reports the storing error.
    auto leave = [&]() -> ZTError {
        if (create) return endUpdate();
        if (shared) Sunlock();
        return nullptr;
    };
    ZTDictionary* entry = getDataEntry(name, nullptr, error);
    if (entry == nullptr && error == &EntryNotFoundError && create) {
        ZBRef<ZTDictionary> fresh = ZBRef<ZTDictionary>::adopt(new ZTDictionary(plainObject));
        ZBRef<ZTDictionary> subset = ZBRef<ZTDictionary>::adopt(new ZTDictionary(plainObject));
        // The new entry gets its empty sub set at once, so both are stored together.
        fresh->setObjectForKey(subset.get(), subsetKey);
        data->setObjectForKey(fresh.get(), name);
        setModified();
        // Storing now reports a failure before a sub set is handed out. endUpdate has already
        // given up access, so the return below does not call leave.
        error = endUpdate();
        if (error != nullptr) return nullptr;
        beginUpdate();
        // Another thread may have removed the entry between the two brackets, so it is looked up
        // again and the earlier pointer is not reused.
        entry = getDataEntry(name, nullptr, error);
    }
    if (entry == nullptr) {
        // The caller asked for a data set, so a missing entry is reported as a missing data set.
        if (error == &EntryNotFoundError) error = &DataSetNotFoundError;
        (void)leave();
        return nullptr;
    }
    ZTObject* subsetValue = entry->objectForKey(subsetKey);
    if (subsetValue == nullptr) {
        // An entry may exist without a sub set. Opening then fails unless create is true, in which
        // case an empty one is added and stored by leave.
        if (!create) {
            error = &DataSetNotFoundError;
            (void)leave();
            return nullptr;
        }
        ZBRef<ZTDictionary> subset = ZBRef<ZTDictionary>::adopt(new ZTDictionary(plainObject));
        entry->setObjectForKey(subset.get(), subsetKey);
        setModified();
    } else if (!ZTDictionary::inClass(subsetValue)) {
        error = &NonDictionaryEntryError;
        (void)leave();
        return nullptr;
    }
    ZTDictionary* subset = entry->dictionaryForKey(subsetKey);
    // Holds the caller's usage until release hands it over, so that the error return below does
    // not pass out a set whose changes were not stored.
    ZBOpened<VDataSetDictSub> sub;
    {
        ZBLockHolder holder(*usageLock);
        // Looked up a second time, as another thread may have opened the sub set since the first
        // look; two objects for one dictionary would not know of each other.
        sub.reset(static_cast<VDataSetDictSub*>(subSets.objectForKey(name)));
        if (sub) {
            sub->incUsage();
        } else {
            sub.reset(new VDataSetDictSub(this, subset, name));
            subSets.setObjectForKey(sub.get(), name);
            // Keeps this set open as long as the sub set is. It is taken once per sub set object,
            // not per user; the new object's own count of 1 is the caller's usage.
            incUsage();
        }
    }
    error = leave();
    if (error != nullptr) return nullptr;
    return sub.release();
}

// Scanner ------------------------------------------------------------------------------------

VDataSetDictScanner::VDataSetDictScanner(VDataSetDict* set, const VDataSearch* search)
    : set(set), search(search)
{
    if (search != nullptr && search->code == VDataSearch::opAnd) {
        // Under an AND the first usable child is enough to narrow the scan, since the remaining
        // children are tested on the candidates. With entry = "a" AND x > "b" the walk goes to key
        // "a" and x is tested there. A usable test below another kind of node is not looked for,
        // so all keys are visited.
        for (const VDataSearch* child = search->firstChild(); child != nullptr; child = child->next)
            if (VDataSetDict::canBeUsedForIndexing(child)) {
                indexNode = child;
                break;
            }
    } else if (VDataSetDict::canBeUsedForIndexing(search)) {
        indexNode = search;
    }
}

int VDataSetDictScanner::firstCandidate() const
{
    // Keys are sorted bytewise: start at the first key not below the value or prefix.
    std::string start(static_cast<const char*>(indexNode->operand), indexNode->operandLength);
    // For a missing key findKey gives the complement of its insert position: with keys "a" and
    // "c", looking for "b" gives ~1, that is -2, and the walk starts at 1.
    int found = set->entries()->findKey(start.c_str());
    return found >= 0 ? found : ~found;
}

// A negative result means the name lies before the range, 0 inside it, and a positive one behind
// it, which ends the scan. pass marks a name inside the range that is too deep and must be
// skipped.
int VDataSetDictScanner::compareWithIndex(const char* name, bool& pass) const
{
    const char* value = static_cast<const char*>(indexNode->operand);
    unsigned int length = indexNode->operandLength;
    pass = false;
    if (indexNode->code == VDataSearch::opEqual) return CompareStringAndText(name, value, length);
    for (unsigned int i = 0; i < length; i++) {
        if (name[i] == 0) return -1;
        // Compared as unsigned bytes to agree with the key order; with signed bytes a name
        // beginning above 127 could end the scan too early.
        if (name[i] != value[i]) return int((unsigned char)name[i]) - int((unsigned char)value[i]);
    }
    // Without a depth limit the bare prefix is enough, so prefix "a" also takes "ab".
    if (indexNode->slashLimit < 0) return 0;
    unsigned char after = (unsigned char)name[length];
    // With a limit the prefix must be a whole path part. For prefix "a", the name "a.b" sorts
    // before "a/b" and is skipped, while "ab" sorts behind it and ends the scan; '.' is the byte
    // just below '/'.
    if (after != 0 && after != '/') return after > '.' ? 1 : -1;
    const char* rest = name + length;
    // With limit 1, "a/b" has one slash after the prefix and is kept, "a/b/c" has two and is
    // skipped. The scan goes on, since a later "a/d" fits again.
    pass = VDataSearch::countSlashes(rest, unsigned(std::strlen(rest))) >
           unsigned(indexNode->slashLimit);
    return 0;
}

ZTError VDataSetDictScanner::findNextEntry()
{
    current = nullptr;
    if (ended) return &EndOfSetResultCode;
    ZTDictionary* data = set->entries();
    // One less than the first candidate, because the loop steps forward before it looks.
    if (position < 0 && indexNode != nullptr) position = firstCandidate() - 1;
    for (;;) {
        position++;
        if (position >= int(data->count())) {
            ended = true;
            return &EndOfSetResultCode;
        }
        if (indexNode != nullptr) {
            bool pass = false;
            int order = compareWithIndex(data->keyAtIndex(unsigned(position)), pass);
            if (order > 0) {
                ended = true;
                return &EndOfSetResultCode;
            }
            // Names before the range can still turn up after its first key, as "a.b" does after
            // "a", so they are skipped and do not end the scan.
            if (order < 0 || pass) continue;
        }
        ZTDictionary* entry = data->dictionaryAtIndex(unsigned(position));
        if (entry == nullptr) continue;
        // Set before the test because checkSearch reads the attributes through getAttribute, which
        // needs a current entry.
        current = entry;
        if (checkSearch(search)) return nullptr;
        current = nullptr;
    }
}

ZTObject* VDataSetDictScanner::getAttribute(const char* name)
{
    if (current == nullptr) return nullptr;
    if (ZTEqualStringsNoCase(name, VDataSet::keyEntry.cString()))
        return new ZTString(getEntryName(), ZTObject::plainObject);
    ZTObject* value = current->objectForKey(name);
    // The stored object itself is returned with one more reference, not a copy, so the caller must
    // not change it.
    if (value != nullptr) value->retain();
    return value;
}

ZTDictionary* VDataSetDictScanner::getAttributesByPattern(const char* prefix)
{
    if (current == nullptr) return nullptr;
    ZTDictionary* result = new ZTDictionary(ZTObject::plainObject);
    std::size_t length = std::strlen(prefix);
    for (unsigned int i = 0; i < current->count(); i++) {
        const char* key = current->keyAtIndex(i);
        // The prefix is compared with case, and "" takes all names that do not begin with '#'. The
        // entry's name is not among the results, as it is no stored attribute.
        if (key[0] == '#' || std::strncmp(key, prefix, length) != 0) continue;
        result->setObjectForKey(current->objectAtIndex(i), key);
    }
    return result;
}

// The pointer belongs to the dictionary's key and is found by position, so it holds good just as
// long as no entry is added or removed.
const char* VDataSetDictScanner::getEntryName() const
{
    return current != nullptr ? set->entries()->keyAtIndex(unsigned(position)) : nullptr;
}
