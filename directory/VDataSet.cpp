// VDataSet: the operations every kind shares (stores into one entry, entry readers, time
// stamps) and the evaluation of condition trees on data-set entries.

// system
#include <atomic>
#include <cstdio>
#include <cstring>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/MailDates.h"
#include "mailformats/TextProtocol.h"
#include "mailformats/Utils.h"

// this folder
#include "directory/VDataSearch.h"
#include "directory/VDataSet.h"

// Turns ACAP-style stores and single-entry reads into the virtual entry operations of a data set,
// so a stored kind supplies just the primitives. A store is first checked without looking at the
// set, then becomes a delete, or an optional rename followed by an update, with creation of a
// missing entry on request and an undo when a later step fails. The caller brackets a store with
// beginUpdate and endUpdate, while the readers take shared access themselves and run a scan for
// one name. Scanners evaluate condition trees through their own getAttribute, and time stamps come
// from one counter shared by the whole process.
constinit const ZTConstantString NILMetaData{"NIL"};
constinit const ZTConstantString DEFAULTMetaData{"DEFAULT"};
constinit const ZTConstantString ValueMetaData{"value"};
constinit const ZTConstantString ACLMetaData{"acl"};

constinit const ZTConstantString VDataSet::ID{"VDataSet"};
constinit const ZTConstantString VDataSet::keyEntry{"entry"};
const char VDataSet::keyModTime[] = "modtime";
const char VDataSet::keyDatasetACL[] = "dataset.acl";

// Errors are told apart by address, as in error == &EntryNotFoundError, so a result must point at
// these objects; an equal text elsewhere would not be recognised.
constinit const ZTConstantString VDataSet::DataSetNotFoundError{"dataset is not found"};
constinit const ZTConstantString VDataSet::EntryNotFoundError{"entry is not found"};
constinit const ZTConstantString VDataSet::EntryHasBeenModifiedError{"entry has been modified"};
constinit const ZTConstantString VDataSet::DuplicateEntryNameError{"duplicate entry name"};
constinit const ZTConstantString VDataSet::DataSetInUseError{"DataSet is in use"};
constinit const ZTConstantString VDataSet::EmptyEntryChangeError{
    "the '' entry cannot be removed or renamed"};
constinit const ZTConstantString VDataSet::BadEntryNameError{"bad entry name"};
constinit const ZTConstantString VDataSet::BadACLDataError{"bad ACL data"};
constinit const ZTConstantString VDataSetScanner::EndOfSetResultCode{"End of DataSet"};

ZTLock* VDataSet::usageLock = nullptr;

namespace {

// Control bytes are refused by HasBadSymbols itself.
const char badEntryNameSymbols[] = "\\/(){}\"#~";

}  // namespace

// The usage count starts at 1, the creator's own usage: a set just made is handed on without
// incUsage and still needs its close.
VDataSet::VDataSet() : ZTObject(plainObject) {}

VDataSet::~VDataSet()
{
    if (usage() != 0) ZTLog("releasing dataset with usageCount != 0");
}

const ZTString* VDataSet::classID() const { return &ID; }

// Applied to new names: checkEntryStore tests a rename and updateCheckedEntry a creation, while
// the dictionary kind's createDataEntry and renameDataEntry do not repeat the test. A name such as
// "a/b" is refused.
bool VDataSet::isBadEntryName(const char* name)
{
    return HasBadSymbols(name, badEntryNameSymbols);
}

ZTObject* VDataSet::copyValue(const ZTObject* value)
{
    if (value == nullptr) return nullptr;
    // NIL and DEFAULT are recognised by address, so a constant must come back as itself; a copy
    // would turn into ordinary text.
    if (value->isConstant()) return const_cast<ZTObject*>(value);
    if (ZTString::inClass(value))
        return new ZTString(static_cast<const ZTString*>(value)->cString(), plainObject);
    if (ZTArray::inClass(value)) {
        const ZTArray* source = static_cast<const ZTArray*>(value);
        // The array takes over the reference copyValue returns, so nothing is released here.
        ZTArray* copy = new ZTArray(source->count(), plainObject);
        for (int i = 0; i < source->count(); i++)
            copy->addObjectNoRetain(copyValue(source->objectAtIndex(i)));
        return copy;
    }
    if (ZTDictionary::inClass(value)) {
        const ZTDictionary* source = static_cast<const ZTDictionary*>(value);
        ZTDictionary* copy = new ZTDictionary(plainObject);
        // Set before the first key goes in, so that the copy finds its keys by the same rule as
        // the source.
        if (source->isCaseInsensitive()) copy->setCaseInsensitive();
        copy->setCapacity(source->count());
        for (unsigned int i = 0; i < source->count(); i++) {
            // Unlike the array above, the dictionary takes a reference of its own, and the one
            // from copyValue is dropped at the end of each turn.
            ZBRef<ZTObject> item = ZBRef<ZTObject>::adopt(copyValue(source->objectAtIndex(i)));
            copy->setObjectForKey(item.get(), source->keyAtIndex(i));
        }
        return copy;
    }
    // The retain gives the caller a reference to release here too, just as for a real copy.
    value->retain();
    return const_cast<ZTObject*>(value);
}

// Reads nothing but its arguments, so it needs no lock and can run before beginUpdate. A null
// attributes dictionary passes.
ZTError VDataSet::checkEntryStore(const char* name, const ZBDictionary* attributes)
{
    const ZTObject* newName = attributes != nullptr ? attributes->objectForKey(&keyEntry) : nullptr;
    if (newName != nullptr) {
        // The '' entry may have its attributes changed, but a store that carries "entry" for it is
        // refused, whether it would rename or delete.
        if (name[0] == 0) return &EmptyEntryChangeError;
        // NIL as the name means deletion. The other attributes are then never stored, so they need
        // no check.
        if (newName == &NILMetaData) return nullptr;
        if (newName == &DEFAULTMetaData || !ZTString::inClass(newName)) return &BadEntryNameError;
        // From here on name is the one the entry will have, and the access list test below goes by
        // that name.
        name = static_cast<const ZTString*>(newName)->cString();
        if (isBadEntryName(name)) return &BadEntryNameError;
    }
    if (name[0] == 0) {
        ZTObject* acl = attributes != nullptr ? attributes->objectForKey(keyDatasetACL) : nullptr;
        // NIL removes the access list and is allowed. Otherwise the value must be an array holding
        // nothing but strings; an empty array passes.
        if (acl != nullptr && acl != &NILMetaData) {
            if (!ZTArray::inClass(acl)) return &BadACLDataError;
            const ZTArray* list = static_cast<const ZTArray*>(acl);
            for (int i = 0; i < list->count(); i++)
                if (list->stringAtIndex(i) == nullptr) return &BadACLDataError;
        }
    }
    return nullptr;
}

ZTError VDataSet::updateEntry(const char* name, const ZBDictionary* attributes, bool create,
                              const char* unchangedSince)
{
    // The check comes before the first change, so a refused store has nothing to undo.
    ZT_TRY(checkEntryStore(name, attributes));
    return updateCheckedEntry(name, attributes, create, unchangedSince);
}

ZTError VDataSet::updateCheckedEntry(const char* name, const ZBDictionary* attributes, bool create,
                                     const char* unchangedSince)
{
    // Works on a copy because "modtime" and "entry" are taken out below, and the caller's
    // dictionary must stay as it was.
    ZBDictionary copy;
    if (attributes != nullptr) {
        // With the same case rule the removals below find the keys that checkEntryStore found,
        // however they are spelled.
        if (attributes->isCaseInsensitive()) copy.setCaseInsensitive();
        copy.setDictionary(attributes);
    }
    // A client cannot set the modification time; the entry operations stamp it themselves.
    copy.removeObjectForKey(keyModTime);
    // Holds its own reference because name later points into this string, after "entry" has been
    // removed from the copy.
    ZBRef<ZTObject> newName(copy.objectForKey(&keyEntry));
    // The renamed entry's old name, to undo the rename when the rest of the store fails.
    const char* renamedFrom = nullptr;
    if (newName) {
        // Deletion ends the store: the remaining attributes and the create flag have no effect.
        if (newName.get() == &NILMetaData) return deleteDataEntry(name, unchangedSince);
        const char* text = static_cast<const ZTString*>(newName.get())->cString();
        // The rename goes first since the update addresses the entry by its new name. If the old
        // entry is missing, this error is returned and nothing is created.
        ZT_TRY(renameDataEntry(name, text, unchangedSince));
        renamedFrom = name;
        name = text;
        copy.removeObjectForKey(&keyEntry);
    }
    // The stamp is tested a second time after a rename, which works because VDataSetDict's rename
    // leaves modtime as it was.
    ZTError error = updateDataEntry(name, &copy, unchangedSince);
    if (error == &EntryNotFoundError && create && renamedFrom == nullptr) {
        // The name is tested when an entry is about to be made, so an existing entry with such a
        // name can still be updated.
        if (isBadEntryName(name)) return &BadEntryNameError;
        ZT_TRY(createDataEntry(name));
        error = updateDataEntry(name, &copy, unchangedSince);
        // A store reported as failed leaves nothing behind.
        if (error != nullptr) (void)deleteDataEntry(name, nullptr);
        return error;
    }
    // The undo passes no time stamp, so it cannot be refused as modified. Its own result is
    // dropped and the caller gets the first error.
    if (error != nullptr && renamedFrom != nullptr) (void)renameDataEntry(name, renamedFrom, nullptr);
    return error;
}

// Runs read on the named entry under shared access, so the calling thread must not already be
// updating the set. A missing entry gives the scan's EndOfSetResultCode, not EntryNotFoundError.
// read(nullptr) stands in decltype alone and is never executed; it just yields the result type.
template <typename Read>
auto VDataSet::readEntry(const char* name, ZTError& error, Read read) -> decltype(read(nullptr))
{
    // The scanner may point into this tree, so the tree is deleted after the scanner.
    VDataSearch* search = VDataSearch::searchForField(&keyEntry, name);
    decltype(read(nullptr)) result = nullptr;
    Slock();
    VDataSetScanner* scanner = startScan(search, error);
    if (scanner != nullptr) {
        error = scanner->findNextEntry();
        if (error == nullptr) result = read(scanner);
        // The scanner must go before shared access is given up, since it refers to data in the
        // set. What read returned survives through its own reference.
        delete scanner;
    }
    Sunlock();
    delete search;
    return result;
}

// A null result with a null error means that the entry exists but lacks the attribute. modTime is
// written when the entry is found and left untouched otherwise.
ZTObject* VDataSet::getEntryAttribute(const char* name, const char* attributeName,
                                      ZTError& error, unsigned int* modTime)
{
    return readEntry(name, error, [&](VDataSetScanner* scanner) -> ZTObject* {
        if (scanner == nullptr) return nullptr;
        if (modTime != nullptr) *modTime = scanner->getModTime();
        return scanner->getAttribute(attributeName);
    });
}

ZTDictionary* VDataSet::getEntryAttributes(const char* name, const ZBArray* attributeNames,
                                           ZTError& error)
{
    return readEntry(name, error, [&](VDataSetScanner* scanner) -> ZTDictionary* {
        if (scanner == nullptr) return nullptr;
        ZTDictionary* result = new ZTDictionary(plainObject);
        // Attributes the entry lacks are left out of the result, and list items that are not
        // strings are skipped. A null list gives an empty dictionary, which still tells the caller
        // that the entry exists.
        for (int i = 0; attributeNames != nullptr && i < attributeNames->count(); i++) {
            const char* attribute = attributeNames->cStringAtIndex(i);
            if (attribute == nullptr) continue;
            ZBRef<ZTObject> value = ZBRef<ZTObject>::adopt(scanner->getAttribute(attribute));
            if (value) result->setObjectForKey(value.get(), attribute);
        }
        return result;
    });
}

ZTDictionary* VDataSet::getEntryAttributesByPattern(const char* name, const char* prefix,
                                                    ZTError& error)
{
    return readEntry(name, error, [&](VDataSetScanner* scanner) -> ZTDictionary* {
        if (scanner == nullptr) return nullptr;
        return scanner->getAttributesByPattern(prefix != nullptr ? prefix : "");
    });
}

void VDataSet::generateTimeStamp(char* buffer, unsigned int size)
{
    // With size 0 there is no room even for the NUL, and size - 1 below would wrap round to a huge
    // number.
    if (size == 0) return;
    // Clients keep in step by modtime and UNCHANGEDSINCE: two stores in one second must not
    // share a stamp, so each takes a sequence number of its second as sub-second digits, and
    // a stamp never sorts before one given out earlier, whatever the clock does.
    static std::atomic<unsigned long long> last{0};
    const unsigned long long now = (unsigned long long)ZTGMTNonExactTime() * subSecondSteps;
    unsigned long long taken = last.load(std::memory_order_relaxed);
    unsigned long long next;
    do {
        // At second 100 the first stamp is 100000000 and the next 100000001, giving the digits
        // 000000 and 000001. If the clock falls back to 99, the next is 100000002. When another
        // thread gets in between, the failed exchange reloads taken and the value is worked out
        // anew, so no two callers share one.
        next = now > taken ? now : taken + 1;
    } while (!last.compare_exchange_weak(taken, next, std::memory_order_relaxed));
    // The date writer writes whole or not at all; a short buffer takes the stamp's beginning.
    char stamp[32];
    char* end = PutACAPDateInBuffer(unsigned(next / subSecondSteps), stamp, stamp + sizeof stamp - 1);
    // A failed date write gives length 0 and so an empty string, without sub-second digits
    // standing alone.
    std::size_t length = end != nullptr ? (std::size_t)(end - stamp) : 0;
    if (length != 0)
        length += (std::size_t)std::snprintf(stamp + length, sizeof stamp - length, "%06llu",
                                             next % subSecondSteps);
    // Size 21 holds all 14 + 6 digits and the NUL; size 15 gives the 14-digit form.
    if (length > size - 1) length = size - 1;
    memcpy(buffer, stamp, length);
    buffer[length] = 0;
}

// Scanners ---------------------------------------------------------------------------------

VDataSetScanner::~VDataSetScanner() = default;

unsigned int VDataSetScanner::getModTime()
{
    ZBRef<ZTObject> value = ZBRef<ZTObject>::adopt(getAttribute(VDataSet::keyModTime));
    // A value that is not a string counts as no time.
    if (!value || !ZTString::inClass(value.get())) return 0;
    const char* text = static_cast<const ZTString*>(value.get())->cString();
    while (*text == ' ' || *text == '\t') text++;
    return ReadACAPDateFromBuffer(text);
}

bool VDataSetScanner::compareAttribute(const VDataSearch* node)
{
    const char* name = node->fieldName != nullptr ? node->fieldName->cString() : "";
    ZBRef<ZTObject> attribute = ZBRef<ZTObject>::adopt(getAttribute(name));
    // The operand may be null, which asks whether the attribute is there at all.
    const char* value = static_cast<const char*>(node->operand);
    // An equality test without a value matches the entries that lack the attribute.
    if (!attribute) return node->code == VDataSearch::opEqual && value == nullptr;
    if (value == nullptr) return false;
    auto satisfies = [&](const char* text) {
        // order is the attribute's text against the operand: "b" tested against "a" is positive
        // and satisfies opGreater and opGreaterOrEqual. This is text order, so "10" comes before
        // "9".
        int order = node->caseMap ? ZTCompareStringsNoCase(text, value)
                                  : CompareStringAndText(text, value, node->operandLength);
        switch (node->code) {
        case VDataSearch::opEqual: return order == 0;
        case VDataSearch::opGreater: return order > 0;
        case VDataSearch::opLess: return order < 0;
        case VDataSearch::opGreaterOrEqual: return order >= 0;
        // Stands for opEqualOrLess, because checkSearch lets just the five comparison codes
        // through.
        default: return order <= 0;
        }
    };
    if (ZTString::inClass(attribute.get()))
        return satisfies(static_cast<const ZTString*>(attribute.get())->cString());
    // A multi-value satisfies the test when one of its values does.
    if (!ZTArray::inClass(attribute.get())) return false;
    const ZTArray* values = static_cast<const ZTArray*>(attribute.get());
    // The values are tested one by one, so {"a", "c"} is both less and greater than "b". An empty
    // array satisfies nothing.
    for (int i = 0; i < values->count(); i++) {
        const ZTString* text = values->stringAtIndex(i);
        if (text != nullptr && satisfies(text->cString())) return true;
    }
    return false;
}

// The tree walk is left to VDataSearch::holds, which calls back here for a test on the current
// entry. The scanner must therefore already be positioned.
bool VDataSetScanner::checkSearch(const VDataSearch* search)
{
    return VDataSearch::holds(search, [this](const VDataSearch* node) {
        switch (node->code) {
        case VDataSearch::opEqual:
        case VDataSearch::opGreater:
        case VDataSearch::opLess:
        case VDataSearch::opGreaterOrEqual:
        case VDataSearch::opEqualOrLess: return compareAttribute(node);
        default:
            // Text-filter tests are data-base conditions; an unknown code never matches.
            return false;
        }
    });
}
