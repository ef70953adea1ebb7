// Unit management: adding, removing and moving stores. Each change makes new tables, writes the
// storage file atomically, and only then installs the new tables under the units lock, so the
// file and the tables in memory never disagree and routing never waits for the disk.

// system
#include <string>
#include <utility>

// foundation
#include "foundation/ZTDictionary.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// kernel
#include "kernel/VSettings.h"

// this folder
#include "directory/VDirectory.h"
#include "directory/VDirectoryService.h"

namespace {

// A unit's files are named by its name, so it may not take the names of the service's own
// files in the directory folder.
bool isStoreName(const char* name)
{
    if (name == nullptr || *name == 0 || *name == '.' || *name == '~') return false;
    for (const char* reserved : {"Storage", "AccessRights"})
        if (ZTEqualStringsNoCase(name, reserved)) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; p++)
        if (*p < 0x21 || *p == '\\' || *p == '/') return false;
    return true;
}

// The storage-table index of the first entry naming the unit, ignoring case; -1 when none.
int storeIndex(const VSettings& table, const char* name)
{
    for (unsigned int i = 0; i < table.count(); i++) {
        const ZTString* unit = table.stringAtIndex(i);
        if (unit != nullptr && unit->isEqualToCStringNoCase(name)) return int(i);
    }
    return -1;
}

// Installs both tables (each given with one reference) and hands back the old ones, which go
// when the caller's holders do, outside the lock.
void installTables(ZBRef<VSettings>& storage, ZBRef<ZTDictionary>& mounts)
{
    VSettings* oldStorage = storage.pass();
    ZTDictionary* oldMounts = mounts.pass();
    {
        ZBLockHolder holder(*VDirectoryService::unitsLock);
        std::swap(VDirectoryService::storageTable, oldStorage);
        std::swap(VDirectoryService::mountTable, oldMounts);
    }
    storage = ZBRef<VSettings>::adopt(oldStorage);
    mounts = ZBRef<ZTDictionary>::adopt(oldMounts);
}

}  // namespace

ZTError VDirectory::addStore(const char* name, const char* baseDN, bool remote)
{
    if (VDirectoryService::unitsLock == nullptr) return &StorageNotDefinedError;
    if (!isStoreName(name)) return &IncorrectStoreNameError;
    VNormalDN base(baseDN);
    ZBLockHolder stores(*VDirectoryService::storesLock);
    ZBRef<VSettings> storage = ZBRef<VSettings>::adopt(readStorageTable());
    if (storeIndex(*storage, name) >= 0) return &StoreNameExistsError;
    if (storage->findKey(base.cString()) >= 0) return &BaseDNExistsError;

    ZBAutoreleasePool pool;
    const VDirectoryUnitKind* kind = remote ? VDirectoryService::remoteKind : VDirectoryService::localKind;
    if (kind == nullptr) return &UnitKindMissingError;
    ZTString* path = unitPath(name);
    ZT_TRY(kind->createAtPath(path));
    ZTError error = nullptr;
    ZBRef<VDirectory> unit = ZBRef<VDirectory>::adopt(openDirectory(name, path, error));
    if (!unit) return error;

    storage->setCStringForKey(name, base.cString());
    error = storage->storeInFile(VDirectoryService::storagePath);
    if (error != nullptr) {
        // Nothing refers to the new unit: its storage goes with it.
        unit->deleteIt();
        return error;
    }
    ZBRef<ZTDictionary> mounts = ZBRef<ZTDictionary>::adopt(readAllUnits());
    VDirectoryService::setMountPoint(*unit, base.cString());
    mounts->setObjectForKey(unit.get(), base.cString());
    installTables(storage, mounts);
    return nullptr;
}

ZTError VDirectory::deleteStore(const char* name)
{
    if (VDirectoryService::unitsLock == nullptr) return &StorageNotDefinedError;
    ZBLockHolder stores(*VDirectoryService::storesLock);
    ZBRef<VSettings> storage = ZBRef<VSettings>::adopt(readStorageTable());
    int index = storeIndex(*storage, name);
    if (index < 0) return &StorageNotDefinedError;
    ZBRef<ZTDictionary> mounts = ZBRef<ZTDictionary>::adopt(readAllUnits());
    std::string base = storage->keyAtIndex(unsigned(index));
    ZBRef<VDirectory> unit(static_cast<VDirectory*>(mounts->objectForKey(base.c_str())));
    storage->removeObjectAtIndex(unsigned(index));
    ZT_TRY(storage->storeInFile(VDirectoryService::storagePath));
    mounts->removeObjectForKey(base.c_str());
    if (unit) unit->deleteIt();
    installTables(storage, mounts);
    // The old mount table goes here; operations still running in the unit hold their own
    // reference, and the last of them removes the storage.
    return nullptr;
}

ZTError VDirectory::relocateStore(const char* oldBaseDN, const char* newBaseDN)
{
    if (VDirectoryService::unitsLock == nullptr) return &StorageNotDefinedError;
    VNormalDN from(oldBaseDN), to(newBaseDN);
    ZBLockHolder stores(*VDirectoryService::storesLock);
    ZBRef<VSettings> storage = ZBRef<VSettings>::adopt(readStorageTable());
    if (storage->findKey(to.cString()) >= 0) return &BaseDNExistsError;
    ZBRef<ZTDictionary> mounts = ZBRef<ZTDictionary>::adopt(readAllUnits());
    int index = storage->findKey(from.cString());
    ZBRef<VDirectory> unit(static_cast<VDirectory*>(mounts->objectForKey(from.cString())));
    if (index < 0 || !unit) return &StorageNotDefinedError;
    ZBRef<ZTObject> entry(storage->objectAtIndex(unsigned(index)));
    storage->removeObjectAtIndex(unsigned(index));
    storage->setObjectForKey(entry.get(), to.cString());
    ZT_TRY(storage->storeInFile(VDirectoryService::storagePath));
    mounts->removeObjectForKey(from.cString());
    mounts->setObjectForKey(unit.get(), to.cString());
    {
        ZBLockHolder holder(*VDirectoryService::unitsLock);
        VDirectoryService::setMountPoint(*unit, to.cString());
    }
    installTables(storage, mounts);
    return nullptr;
}
