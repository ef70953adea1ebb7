// The directory's access rights: the list in its compiled form, the checks, and its file.

// system
#include <cstring>
#include <utility>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/Utils.h"
#include "mailformats/WildcardMatch.h"

// kernel
#include "kernel/VSettings.h"

// this folder
#include "directory/VDirectory.h"
#include "directory/VDirectoryService.h"

namespace {

// Keeps the directory's access list as ordered elements and decides whether a requester may use a
// right or see an attribute of a record. The compiled form holds normalized patterns and an
// enumerated subject for each element, and the elements are tried in list order. Checks enter
// through VDirectory, take a counted reference to the current list under unitsLock and then work
// without that lock. A change runs under storesLock: the list is copied, written to its file and
// only then swapped in. Where no element decides, the answer is a refusal.
enum elementItem { nameItem = 0, targetItem = 1, subjectItem = 2, decisionItem = 3, entryItem = 4 };

const char denyDecision[] = "Deny";

bool matchesPattern(const VNormalDN& dn, const std::string& pattern)
{
    return CheckAgainstSample(dn.cString(), pattern.c_str(), false, true);
}

// The text after the first separating comma, or null when the DN has one RDN.
const char* parentPart(const VNormalDN& dn)
{
    int comma = DNFirstSeparator(dn.cString(), dn.length());
    return comma < 0 ? nullptr : dn.cString() + comma + 1;
}

ZTArray* stringList(std::initializer_list<const char*> items)
{
    ZTArray* list = new ZTArray(int(items.size()), ZTObject::plainObject);
    for (const char* item : items) list->addCString(item);
    return list;
}

// Builds the eight-item layout the checks index into: four strings, then the lists for entry
// rights, readable and searchable attributes, and one more list left empty. With fewer or more
// than four strings in head, the lists would move to other positions.
ZTArray* element(std::initializer_list<const char*> head, std::initializer_list<const char*> readable,
                 std::initializer_list<const char*> searchable)
{
    ZTArray* item = new ZTArray(8, ZTObject::plainObject);
    for (const char* text : head) item->addCString(text);
    // This empty list sits at entryItem, so the default elements never decide an entry-level
    // check.
    item->addObjectNoRetain(stringList({}));
    item->addObjectNoRetain(stringList(readable));
    item->addObjectNoRetain(stringList(searchable));
    item->addObjectNoRetain(stringList({}));
    return item;
}

}  // namespace

// The order carries the meaning, because the first element that mentions an attribute decides.
// Reading userPassword stops at HidePasswords and is refused; reading mail finds no mention there,
// goes on to the "*" of ReadAll and is allowed. With the two swapped, the "*" would allow
// passwords too.
ZTArray* VDirectoryRightsDefaultList()
{
    ZTArray* list = new ZTArray(2, ZTObject::plainObject);
    list->addObjectNoRetain(element({"HidePasswords", "*", "*", denyDecision}, {"userPassword", "Password"},
                                    {"userPassword", "Password"}));
    list->addObjectNoRetain(element({"ReadAll", "*", "*", "Allow"}, {"*"}, {"*"}));
    return list;
}

// A decision text other than exactly "Deny", letter case included, counts as a grant, while a
// missing decision counts as a refusal.
bool IsGranted(const ZTArray* element)
{
    if (element == nullptr || element->count() <= decisionItem) return false;
    const ZTString* decision = element->stringAtIndex(decisionItem);
    return decision != nullptr && std::strcmp(decision->cString(), denyDecision) != 0;
}

bool HasEntryLevel(const ZTArray* element, const char* right)
{
    if (element == nullptr || right == nullptr) return false;
    const ZTArray* rights = element->arrayAtIndex(entryItem);
    return rights != nullptr && rights->containsCString(right);
}

// The compiled list --------------------------------------------------------------------------

VDirectoryRights::VDirectoryRights(ZTArray* list) : ZTObject(plainObject), list(list)
{
    for (int i = 0; list != nullptr && i < list->count(); i++) {
        const ZTArray* item = list->arrayAtIndex(i);
        if (item == nullptr) continue;
        const ZTString* target = item->stringAtIndex(targetItem);
        const ZTString* subject = item->stringAtIndex(subjectItem);
        if (target == nullptr || subject == nullptr) continue;  // never applies
        // The compiled element borrows item and its arrays from the list, so the list has to live
        // as long as this object and must not change under it. The subject starts as a pattern and
        // stays one unless a word below matches: "Self" becomes Subject::self, "*" remains a
        // pattern.
        Element compiled{item, VNormalDN(target->cString()).cString(), Subject::pattern, {},
                         IsGranted(item), {}};
        static const struct {
            const char* word;
            Subject subject;
        } words[] = {{"anyone", Subject::anyone}, {"parent", Subject::parent}, {"self", Subject::self},
                     {"child", Subject::child},   {"brother", Subject::brother}};
        for (const auto& word : words)
            if (subject->isEqualToCStringNoCase(word.word)) compiled.subject = word.subject;
        if (compiled.subject == Subject::pattern)
            compiled.subjectPattern = VNormalDN(subject->cString()).cString();
        for (int list = 0; list < 3; list++) compiled.lists[list] = item->arrayAtIndex(VDirectory::readableList + list);
        elements.push_back(std::move(compiled));
    }
}

VDirectoryRights::~VDirectoryRights() = default;

// The target pattern is tested first, then the subject, which places the requester relative to dn:
// with parent the requester stands above the record, with child below it.
bool VDirectoryRights::applies(const Element& element, const VNormalDN& requester,
                               const VNormalDN& dn) const
{
    if (!matchesPattern(dn, element.target)) return false;
    switch (element.subject) {
    case Subject::anyone: return true;
    case Subject::parent:
        return DNIsAncestor(requester.cString(), requester.length(), dn.cString(), dn.length());
    case Subject::self:
        return requester.length() == dn.length() &&
               CmpStringsNoCase(requester.cString(), dn.cString(), dn.length());
    case Subject::child:
        return DNIsAncestor(dn.cString(), dn.length(), requester.cString(), requester.length());
    case Subject::brother: {
        const char* mine = parentPart(dn);
        const char* theirs = parentPart(requester);
        // Two DNs of one RDN each have no parent part and count as brothers; if only one of them
        // has a parent part, they do not. A DN is also its own brother, since both parent parts
        // are then equal.
        if (mine == nullptr || theirs == nullptr) return mine == theirs;
        return ZTEqualStringsNoCase(mine, theirs);
    }
    case Subject::pattern: return matchesPattern(requester, element.subjectPattern);
    }
    return false;
}

bool VDirectoryRights::allowsEntry(const VNormalDN& requester, const VNormalDN& dn,
                                   const char* right) const
{
    // The first element that lists the right and applies decides, even if a later one says
    // otherwise.
    for (const Element& element : elements)
        if (HasEntryLevel(element.item, right) && applies(element, requester, dn)) return element.granted;
    return false;
}

// Works names down to nothing: a granting element strikes out the names it mentions, and the
// request succeeds once none is left. A refusing element that mentions a name still left ends the
// whole request. For {mail, cn}, an element allowing mail leaves {cn}, and a later one allowing
// "*" grants the rest. The caller's array comes back changed, after a refusal too.
bool VDirectoryRights::allowsAttributes(const VNormalDN& requester, const VNormalDN& dn,
                                        VDirectory::rightsList index, ZBArray& names) const
{
    if (names.count() == 0) return true;
    for (const Element& element : elements) {
        // The subtraction turns the list's position in the element into 0 to 2, so index must be
        // readableList or one of the two positions after it.
        const ZTArray* mentioned = element.lists[index - VDirectory::readableList];
        if (mentioned == nullptr || !applies(element, requester, dn)) continue;
        for (int i = 0; i < mentioned->count(); i++) {
            const char* entry = mentioned->cStringAtIndex(i);
            if (entry == nullptr) continue;
            if (*entry == '*') return element.granted;
            int found = names.indexForCStringNoCase(entry);
            if (found < 0) continue;
            if (!element.granted) return false;
            names.removeObjectAtIndex(found);
            if (names.count() == 0) return true;
        }
    }
    return false;
}

// granted is written only when true is returned, so a caller's initial false stands if no element
// mentions the name.
bool VDirectoryRights::decidesRead(const Element& element, const char* name, bool& granted)
{
    const ZTArray* readable = element.lists[0];
    for (int i = 0; readable != nullptr && i < readable->count(); i++) {
        const char* entry = readable->cStringAtIndex(i);
        if (entry != nullptr && (*entry == '*' || ZTEqualStringsNoCase(entry, name))) {
            granted = element.granted;
            return true;
        }
    }
    return false;
}

bool VDirectoryRights::allowsRead(const VNormalDN& requester, const VNormalDN& dn,
                                  const char* name) const
{
    bool granted = false;
    for (const Element& element : elements)
        if (element.lists[0] != nullptr && applies(element, requester, dn) &&
            decidesRead(element, name, granted))
            return granted;
    return false;
}

// The elements that apply are found once per record, not once per attribute.
ZTDictionary* VDirectoryRights::readable(const VNormalDN& requester, const VNormalDN& dn,
                                         const ZBDictionary* attributes) const
{
    ZTDictionary* result = new ZTDictionary(plainObject);
    result->setCaseInsensitive();
    if (attributes == nullptr) return result;
    std::vector<const Element*> applying;
    for (const Element& element : elements)
        if (element.lists[0] != nullptr && applies(element, requester, dn)) applying.push_back(&element);
    for (unsigned int i = 0; i < attributes->count(); i++) {
        const char* name = attributes->keyAtIndex(i);
        bool granted = false;
        // Stops at the first mention, so an earlier refusal is not overruled by a later "*".
        for (const Element* element : applying)
            if (decidesRead(*element, name, granted)) break;
        if (granted) result->setObjectForKey(attributes->objectAtIndex(i), name);
    }
    return result;
}

// The service's entry points -------------------------------------------------------------------

ZBRef<VDirectoryRights> VDirectoryService::currentRights()
{
    // Without a lock or an installed list the answer is an empty list, not null, so callers can
    // use the result directly.
    if (unitsLock != nullptr) {
        ZBLockHolder holder(*unitsLock);
        // The reference is taken while the lock is held; otherwise installRights could release the
        // list between the reading of the pointer and the retain.
        if (rights != nullptr) return ZBRef<VDirectoryRights>(rights);
    }
    return ZBRef<VDirectoryRights>::adopt(new VDirectoryRights(nullptr));
}

void VDirectoryService::installRights(VDirectoryRights* newRights)
{
    ZBRef<VDirectoryRights> taken(newRights);
    ZBRef<VDirectoryRights> old;
    {
        ZBLockHolder holder(*unitsLock);
        // The old list moves into a variable outside the locked block, so its release happens
        // after the lock is let go.
        old = ZBRef<VDirectoryRights>::adopt(std::exchange(rights, taken.pass()));
    }
    // A check still running keeps its own reference to the old list.
}

bool VDirectory::checkAccessRight(const char* requester, const char* dn, const char* right)
{
    // A null requester is not subject to the list; the other entry points below treat it the same
    // way.
    if (requester == nullptr) return true;
    return VDirectoryService::currentRights()->allowsEntry(VNormalDN(requester), VNormalDN(dn), right);
}

bool VDirectory::checkAttributes(const char* requester, const char* dn, rightsList list, ZBArray& names)
{
    if (requester == nullptr) return true;
    return VDirectoryService::currentRights()->allowsAttributes(VNormalDN(requester), VNormalDN(dn),
                                                                list, names);
}

bool VDirectory::checkReadAttribute(const char* requester, const char* dn, const char* name)
{
    if (requester == nullptr) return true;
    return VDirectoryService::currentRights()->allowsRead(VNormalDN(requester), VNormalDN(dn), name);
}

ZTDictionary* VDirectory::leaveReadableAttributes(const char* requester, const char* dn,
                                                  const ZBDictionary* attributes)
{
    if (requester == nullptr) {
        ZTDictionary* all = new ZTDictionary(plainObject);
        all->setCaseInsensitive();
        all->setDictionary(attributes);
        return all;
    }
    return VDirectoryService::currentRights()->readable(VNormalDN(requester), VNormalDN(dn), attributes);
}

ZTError VDirectory::setAccessRights(ZTArray* list)
{
    if (VDirectoryService::unitsLock == nullptr || list == nullptr) return &StorageNotDefinedError;
    // One writer at a time, so the file and the list in memory stay the same list.
    ZBLockHolder stores(*VDirectoryService::storesLock);
    // The list in force is a copy read from the very text the file receives: what the next
    // start reads, and safe from later changes to the caller's arrays.
    ZBAutoreleasePool pool;
    const ZTString* text = list->description();
    const char* cursor = text->cString();
    ZTError error = nullptr;
    ZBRef<ZTArray> copy = ZBRef<ZTArray>::adopt(ZTArray::readFromCString(&cursor, error, plainObject));
    if (!copy) return error;
    ZT_TRY(VSettings::refuseUnread(VDirectoryService::rightsPath->cString()));
    ZT_TRY(ZTFileManager::rewrite(*VDirectoryService::rightsPath, text->cString(), text->length(),
                                  writeAtomically));
    // The swap comes last, so an error in parsing or writing leaves the list in force as it was.
    // installRights takes its own reference before the temporary one ends with this statement.
    VDirectoryService::installRights(ZBRef<VDirectoryRights>::adopt(new VDirectoryRights(copy.get())).get());
    return nullptr;
}

ZBRef<ZTArray> VDirectory::readAccessRights()
{
    return ZBRef<ZTArray>(VDirectoryService::currentRights()->getList());
}
