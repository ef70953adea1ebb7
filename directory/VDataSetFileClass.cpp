// VDataSetFileClass: the registry of stored data-set kinds, the list of open sets, and opening,
// creating, removing and renaming stored sets by path.

// system
#include <unordered_map>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/Server.h"

// this folder
#include "directory/VDataSet.h"

// Turns a set's path into one shared open VDataSet. openSet looks in the open list first, then
// asks the registered kinds which of them has a file for the path and lets that kind load it. New
// sets go to the kind registered first, while removing and renaming are refused for a set that is
// open. The open list is guarded by VDataSet::usageLock, which openSet, removeSet and renameSet
// hold from the lookup to the end of the file work. initAll has to run before sets are opened, and
// retireAll after the last one is closed.
constinit const ZTConstantString VDataSetFileClass::ID{"VDataSetFileClass"};

namespace {

// The registered kinds in registration order (the array holds their only reference).
ZBArray* registeredKinds = nullptr;
// Open stored sets by path, guarded by VDataSet::usageLock. A map rather than a list: every
// open of a set looks its path up.
std::unordered_map<std::string, VDataSet*>* openSets = nullptr;

std::string openListKey(const ZTString* path)
{
    // Where the base directory ignores case, "Main/Users" and "main/users" are one file and must
    // give one key, or the set would be loaded twice. Bytes outside A to Z stay as they are.
    std::string key(path->cString());
    if (!BaseDirectoryIsCaseSensitive)
        for (char& c : key)
            if (c >= 'A' && c <= 'Z') c = char(c + 0x20);
    return key;
}

}  // namespace

void VDataSetFileClass::initAll()
{
    if (openSets == nullptr) openSets = new std::unordered_map<std::string, VDataSet*>();
    if (VDataSet::usageLock == nullptr) VDataSet::usageLock = new ZTLock("DataSets usage lock");
    if (registeredKinds == nullptr) registeredKinds = new ZBArray(2);
    // Comes after the array is made: a kind's constructor enters itself in registeredKinds and
    // skips that while the pointer is null.
    initDict();
}

void VDataSetFileClass::retireAll()
{
    // Frees the kinds along with the array. With the pointer null, a search by path finds no kind
    // and createSet returns DataSetNotFoundError.
    delete registeredKinds;
    registeredKinds = nullptr;
    if (openSets != nullptr && !openSets->empty()) {
        // Sets still in use keep the lock they close under.
        ZTLog("dataset File queue is not empty");
        return;
    }
    delete openSets;
    openSets = nullptr;
    ZTObject::release(VDataSet::usageLock);
    VDataSet::usageLock = nullptr;
}

VDataSetFileClass::VDataSetFileClass(const ZTString* extension)
    : ZTObject(plainObject), extension(extension)
{
    // The reference that came with new passes to the array, so the code creating a kind can drop
    // its pointer, as initDict does.
    if (registeredKinds != nullptr) registeredKinds->addObjectNoRetain(this);
}

const ZTString* VDataSetFileClass::classID() const { return &ID; }

// The path "a/b" with the extension "dst" gives "a/b.dst".
ZTString* VDataSetFileClass::filePathFor(const ZTString* path) const
{
    return path->stringByAppendingCStringWithSeparator(extension->cString(), '.');
}

// When two kinds have a file for the same path, the one registered earlier wins. A folder of that
// name does not count.
VDataSetFileClass* VDataSetFileClass::findDataSetFileClass(const ZTString* path)
{
    ZBAutoreleasePool pool;
    for (int i = 0; registeredKinds != nullptr && i < registeredKinds->count(); i++) {
        VDataSetFileClass* kind = static_cast<VDataSetFileClass*>(registeredKinds->objectAtIndex(i));
        bool isFolder = false;
        if (ZTFileManager::fileExistsAtPath(kind->filePathFor(path)->cString(), &isFolder) &&
            !isFolder)
            return kind;
    }
    return nullptr;
}

VDataSet* VDataSetFileClass::openSet(const ZTString* path, ZTError& error)
{
    error = nullptr;
    // Held until the kind has loaded the set: two threads opening one path would otherwise both
    // miss it in the list and load it twice. The new set links itself into the list without
    // locking, so it relies on this lock too.
    ZBLockHolder holder(*VDataSet::usageLock);
    VDataSet* set = VDataSetFileLink::findSet(path);
    if (set != nullptr) {
        set->incUsage();
        return set;
    }
    VDataSetFileClass* kind = findDataSetFileClass(path);
    if (kind == nullptr) {
        error = &VDataSet::DataSetNotFoundError;
        return nullptr;
    }
    return kind->openFileSet(path, error);
}

ZTError VDataSetFileClass::createSet(const ZTString* path)
{
    if (registeredKinds == nullptr || registeredKinds->count() == 0)
        return &VDataSet::DataSetNotFoundError;
    return static_cast<VDataSetFileClass*>(registeredKinds->objectAtIndex(0))->createFileSet(path);
}

ZTError VDataSetFileClass::removeSet(const ZTString* path, bool missingIsOk)
{
    // Keeps openSet out between the test for an open set and the removal of its file.
    ZBLockHolder holder(*VDataSet::usageLock);
    if (VDataSetFileLink::findSet(path) != nullptr) return &VDataSet::DataSetInUseError;
    VDataSetFileClass* kind = findDataSetFileClass(path);
    if (kind == nullptr) return missingIsOk ? nullptr : &VDataSet::DataSetNotFoundError;
    return kind->removeFileSet(path);
}

ZTError VDataSetFileClass::renameSet(const ZTString* oldPath, const ZTString* newPath,
                                     bool missingIsOk)
{
    ZBLockHolder holder(*VDataSet::usageLock);
    // An open set at the new path would later write its entries over the moved file.
    if (VDataSetFileLink::findSet(oldPath) != nullptr || VDataSetFileLink::findSet(newPath) != nullptr)
        return &VDataSet::DataSetInUseError;
    VDataSetFileClass* kind = findDataSetFileClass(oldPath);
    if (kind == nullptr) return missingIsOk ? nullptr : &VDataSet::DataSetNotFoundError;
    return kind->renameFileSet(oldPath, newPath);
}

ZTError VDataSetFileClass::renameFileSet(const ZTString* oldPath, const ZTString* newPath)
{
    return ZTFileManager::moveFileWithExtension(oldPath->cString(), newPath->cString(),
                                                extension->cString());
}

// Open list ----------------------------------------------------------------------------------

VDataSetFileLink::VDataSetFileLink(VDataSet* set, const ZTString* path)
    : set(set), path(path), key(openListKey(path))
{
    if (openSets != nullptr) openSets->emplace(key, set);
}

VDataSetFileLink::~VDataSetFileLink()
{
    if (openSets != nullptr) {
        auto found = openSets->find(key);
        // emplace leaves an older entry with the same key in place, so the link may not own the
        // entry it finds. Comparing the set keeps it from taking out another set's entry.
        if (found != openSets->end() && found->second == set) openSets->erase(found);
    }
}

// Call it with usageLock held. The pointer comes without a usage of its own, so a caller keeping
// it must call incUsage before the lock is let go, as openSet does.
VDataSet* VDataSetFileLink::findSet(const ZTString* path)
{
    if (openSets == nullptr) return nullptr;
    auto found = openSets->find(openListKey(path));
    return found != openSets->end() ? found->second : nullptr;
}

int VDataSetFileLink::openCount() { return openSets != nullptr ? int(openSets->size()) : 0; }
