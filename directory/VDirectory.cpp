// VDirectory: the unit base, the service's start and stop, DN routing and the record operations
// with their rights checks.

// system
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VSettings.h"

// this folder
#include "directory/VAttributeNameSet.h"
#include "directory/VCentralDirectory.h"
#include "directory/VDirectory.h"
#include "directory/VDirectorySearch.h"
#include "directory/VDirectoryService.h"

// Serves record operations on full DNs: the DN is normalised, the requester's rights are checked
// against it, and route picks the mounted unit that holds it and the part of the DN that unit
// works with. A null requester stands for the server and skips the rights checks. init fills the
// mount table from the stored storage table and loads the access rights; until then, and after
// retire, unitsLock is null and routing fails. Routing holds unitsLock just for the lookup, so the
// units do their work outside it.
constinit const ZTConstantString VDirectory::ID{"VDirectoryID"};
constinit const ZTConstantString VDirectory::DirectoryFolder{"Directory"};
constinit const ZTConstantString VDirectory::tObjectClass{"objectclass"};
constinit const ZTConstantString VDirectory::tAllUserAttrs{"*"};
constinit const ZTConstantString VDirectory::tAnyone{"anyone"};
constinit const ZTConstantString VDirectory::tTopClassName{"top"};
constinit const ZTConstantString VDirectory::tMailAttribute{"mail"};
constinit const ZTConstantString VDirectory::tUIDAttribute{"uid"};
constinit const ZTConstantString VDirectory::tPasswordAttribute{"userPassword"};

constinit const ZTConstantString VDirectory::RecordDNNotFoundError{
    "directory record with the specified DN is not found"};
constinit const ZTConstantString VDirectory::RecordLimitExceededError{"search record limit exceeded"};
constinit const ZTConstantString VDirectory::UnknownAttributeError{"unknown directory attribute name"};
constinit const ZTConstantString VDirectory::SchemaCheckError{"directory schema check error"};
constinit const ZTConstantString VDirectory::AccessDeniedError{"insufficient access rights"};
constinit const ZTConstantString VDirectory::ProtocolError{"protocol error"};
constinit const ZTConstantString DirectoryNotFoundError{"directory file is not found"};
constinit const ZTConstantString StorageNotDefinedError{"directory subtree storage is not defined"};
constinit const ZTConstantString CrossUnitMoveError{
    "cannot move directory subtree between different different storage units"};
constinit const ZTConstantString BaseDNExistsError{"Directory Store for this base DN already exists"};
constinit const ZTConstantString StoreNameExistsError{"Directory Store with this name already exists"};
constinit const ZTConstantString IncorrectStoreNameError{"Incorrect Directory Store name"};
constinit const ZTConstantString ChildrenRemovalError{"cannot remove all directory record children"};
constinit const ZTConstantString UnitKindMissingError{"directory storage kind is not available"};

ZTLock* VDirectoryService::unitsLock = nullptr;
ZTLock* VDirectoryService::storesLock = nullptr;
ZTDictionary* VDirectoryService::mountTable = nullptr;
VSettings* VDirectoryService::storageTable = nullptr;
ZTString* VDirectoryService::storagePath = nullptr;
ZTString* VDirectoryService::rightsPath = nullptr;
VDirectoryRights* VDirectoryService::rights = nullptr;
const VDirectoryUnitKind* VDirectoryService::localKind = nullptr;
const VDirectoryUnitKind* VDirectoryService::remoteKind = nullptr;

namespace {

const char storageFileName[] = "Storage";
const char rightsFileName[] = "AccessRights";
const char rootUnitName[] = "Main";
// deleteRecordChildrenByDN: one search's batch, and the most records one call removes.
constexpr unsigned int childrenBatch = 1000;
constexpr unsigned int childrenLimit = 1000000;

void serviceLog(int level, const char* format, const auto&... values)
{
    // Messages are dropped while no system log is installed.
    VLog* log = SystemLog.load(std::memory_order_acquire);
    if (log != nullptr) log->log("DIRECTORY", nullptr, level, format, ZTLogArgPack(values...));
}

ZTString* directoryFilePath(const char* name)
{
    return VDirectory::DirectoryFolder.stringByAppendingPathComponentAndExtension(name, &SettingsExtension);
}

// While this is null no requester passes as privileged, which leaves server-controlled attributes
// to the server itself.
std::atomic<VDirectory::PrivilegedRequesterTest> privilegedRequester{nullptr};

// False when a requester other than the server names a server-controlled attribute without the
// privilege to write it, whatever the access-right list says: so "self" rights never let a user
// raise their own limits or rights, or move their storage.
bool mayWriteNames(const char* requester, const ZBArray& names, bool adding)
{
    if (requester == nullptr) return true;
    bool controlled = false;
    for (int i = 0; i < names.count() && !controlled; i++) {
        const char* name = names.cStringAtIndex(i);
        // A new record may name its object class without the privilege; in an update that name is
        // tested like the others. Entries that are not strings come back null and are passed over.
        if (name == nullptr || (adding && ZTEqualStringsNoCase(name, VDirectory::tObjectClass.cString()))) continue;
        controlled = VCentralDirectory::isServerControlledAttribute(name);
    }
    if (!controlled) return true;
    VDirectory::PrivilegedRequesterTest test = privilegedRequester.load();
    return test != nullptr && test(requester);
}

// The attribute names of the three update arguments, each once ignoring case.
void collectNames(ZBArray& names, VAttributeNameSet& seen, const ZBDictionary* values)
{
    // A null dictionary adds nothing. The caller passes the same seen for all its arguments, so
    // "Mail" among the added values and "mail" among the replaced ones give one name.
    for (unsigned int i = 0; values != nullptr && i < values->count(); i++)
        if (seen.insert(values->keyAtIndex(i))) names.addCString(values->keyAtIndex(i));
}

// The full DN of a record the unit returned under key: the key joined to base by a comma (the
// key alone when base is empty, base alone for the empty key).
std::string joinDN(const char* key, const std::string& base)
{
    if (base.empty()) return key;
    if (*key == 0) return base;
    return std::string(key) + "," + base;
}

}  // namespace

// Unit -----------------------------------------------------------------------------------------

VDirectory::VDirectory(const char* name) : ZTObject(plainObject), name(ZTCopyCString(name)) {}

VDirectory::~VDirectory()
{
    ZTFreeMem(&name);
}

const ZTString* VDirectory::classID() const { return &ID; }

// The reference is taken under the lock, so the caller's string stays valid when the mount point
// is replaced later. Null comes back when the service is not running or the unit was never
// mounted.
ZBRef<ZTString> VDirectory::copyMountPoint() const
{
    if (VDirectoryService::unitsLock == nullptr) return nullptr;
    ZBLockHolder holder(*VDirectoryService::unitsLock);
    return mountPoint;
}

void VDirectory::logArgs(int level, const char* format, ZTLogArgs args) const
{
    VLog* log = SystemLog.load(std::memory_order_acquire);
    if (log != nullptr) log->log("DIRECTORY", name, level, format, args);
}

// Puts a new string in place instead of changing the old one, so holders of an earlier
// copyMountPoint result keep their text. It takes no lock itself; init calls it while the unit is
// not yet in the mount table.
void VDirectoryService::setMountPoint(VDirectory& unit, const char* mountPoint)
{
    unit.mountPoint = ZBRef<ZTString>::adopt(new ZTString(mountPoint, ZTObject::plainObject));
}

// Start and stop ---------------------------------------------------------------------------------

void VDirectory::setUnitKinds(const VDirectoryUnitKind* local, const VDirectoryUnitKind* remote)
{
    // The pointers are kept, not the structures, so both kinds must outlive the service. Set them
    // before init, which calls their start functions and opens the units through them.
    VDirectoryService::localKind = local;
    VDirectoryService::remoteKind = remote;
}

ZTString* VDirectory::unitPath(const char* name)
{
    return DirectoryFolder.stringByAppendingPathComponent(name);
}

// The local kind is asked first and wins when both recognise the path. Once a kind has recognised
// it, that kind's error is final and the other is not tried.
VDirectory* VDirectory::openDirectory(const char* name, const ZTString* path, ZTError& error)
{
    error = nullptr;
    for (const VDirectoryUnitKind* kind : {VDirectoryService::localKind, VDirectoryService::remoteKind})
        if (kind != nullptr && kind->existsAtPath(path)) return kind->openAtPath(name, path, error);
    error = &DirectoryNotFoundError;
    return nullptr;
}

bool VDirectory::directoryExistsAtPath(const ZTString* path)
{
    for (const VDirectoryUnitKind* kind : {VDirectoryService::localKind, VDirectoryService::remoteKind})
        if (kind != nullptr && kind->existsAtPath(path)) return true;
    return false;
}

void VDirectory::init()
{
    // unitsLock doubles as the mark of a running service, so a second init without a retire in
    // between does nothing.
    if (VDirectoryService::unitsLock != nullptr) return;
    ZBAutoreleasePool pool;
    if (!ZTFileManager::fileExistsAtPath(DirectoryFolder))
        (void)ZTFileManager::createDirectoryAtPath(DirectoryFolder);
    VDirectoryService::unitsLock = new ZTLock("VDirectory");
    VDirectoryService::storesLock = new ZTLock("VDirectory stores");
    for (const VDirectoryUnitKind* kind : {VDirectoryService::localKind, VDirectoryService::remoteKind})
        if (kind != nullptr && kind->initKind != nullptr) kind->initKind();
    VDirectoryService::storagePath = directoryFilePath(storageFileName);
    // The string belongs to this call's pool; the retain keeps it until retire releases it. The
    // same goes for rightsPath.
    VDirectoryService::storagePath->retain();
    VDirectoryService::rightsPath = directoryFilePath(rightsFileName);
    VDirectoryService::rightsPath->retain();

    // A new base gets its root store; without a local kind nothing could hold it, and writing
    // the table would leave a store that is never made.
    if (!ZTFileManager::fileExistsAtPath(*VDirectoryService::storagePath) &&
        VDirectoryService::localKind != nullptr) {
        ZBRef<VSettings> table = ZBRef<VSettings>::adopt(new VSettings(plainObject));
        // Keys are base DNs and values are unit names. The empty base makes "Main" the unit that
        // route falls back to when no other mount point matches.
        table->setCStringForKey(rootUnitName, "");
        // The kind's start may have brought an older root unit into place.
        ZTString* rootPath = unitPath(rootUnitName);
        ZTError error = VDirectoryService::localKind->existsAtPath(rootPath)
                            ? nullptr
                            : VDirectoryService::localKind->createAtPath(rootPath);
        if (error != nullptr)
            serviceLog(0, "failed to create the %s directory store. %X", rootUnitName, error);
        error = table->storeInFile(VDirectoryService::storagePath);
        if (error != nullptr) serviceLog(0, "failed to store the directory storage table. %X", error);
    }

    ZBRef<VSettings> stored =
        ZBRef<VSettings>::adopt(VSettings::settingsWithFile(VDirectoryService::storagePath, plainObject));
    VDirectoryService::storageTable = new VSettings(plainObject);
    VDirectoryService::mountTable = new ZTDictionary(plainObject);
    // route looks up DN text here, so a DN written in another case still has to reach its unit.
    VDirectoryService::mountTable->setCaseInsensitive();
    for (unsigned int i = 0; i < stored->count(); i++) {
        VNormalDN base(stored->keyAtIndex(i));
        // Entered before the unit is opened, so a store that fails to mount stays in the storage
        // table though it is missing from the mount table.
        VDirectoryService::storageTable->setObjectForKey(stored->objectAtIndex(i), base.cString());
        const char* unitName = stored->cStringAtIndex(i);
        if (unitName == nullptr) continue;
        ZTError error = nullptr;
        ZBRef<VDirectory> unit = ZBRef<VDirectory>::adopt(openDirectory(unitName, unitPath(unitName), error));
        // Two stored keys may differ in spelling and normalise to the same base. The first one
        // mounted stays; the later unit is released again and logged with BaseDNExistsError.
        if (unit && VDirectoryService::mountTable->findKey(base.cString()) >= 0) {
            unit = nullptr;
            error = &BaseDNExistsError;
        }
        if (!unit) {
            serviceLog(0, "failed to mount the %s directory store. %X", unitName, error);
            continue;
        }
        VDirectoryService::setMountPoint(*unit, base.cString());
        VDirectoryService::mountTable->setObjectForKey(unit.get(), base.cString());
    }

    ZTError error = nullptr;
    if (!ZTFileManager::fileExistsAtPath(*VDirectoryService::rightsPath)) {
        ZBRef<ZTArray> defaults = ZBRef<ZTArray>::adopt(VDirectoryRightsDefaultList());
        // The defaults are written out and then read back below, so a first start takes the same
        // path as later ones. If the write fails, error stays set, the read is skipped and the
        // list ends up empty.
        error = defaults->writeToFile(*VDirectoryService::rightsPath, writeAtomically);
    }
    // Kept from the next change of the rights, which writes the list anew.
    ZBRef<ZTArray> list;
    std::string kept;
    if (error == nullptr)
        list = ZBRef<ZTArray>::adopt(VSettings::readListFile(VDirectoryService::rightsPath->cString(), error, kept));
    if (!list) {
        serviceLog(0, "failed to read the Directory Access Rights. %X", error);
        if (!kept.empty()) serviceLog(0, "%s, using no access rights", kept.c_str());
        // An empty list still gives a rights object, so the service starts and the record
        // operations have something to ask.
        list = ZBRef<ZTArray>::adopt(new ZTArray(0, plainObject));
    }
    VDirectoryService::installRights(ZBRef<VDirectoryRights>::adopt(new VDirectoryRights(list.get())).get());
}

void VDirectory::retire()
{
    if (VDirectoryService::unitsLock == nullptr) return;
    ZTObject::release(VDirectoryService::storageTable);
    VDirectoryService::storageTable = nullptr;
    // The table lets go of its units before the kinds they came from are retired. The kinds go in
    // the reverse order of init, and unitsLock goes last because its null value tells the other
    // methods that the service is stopped.
    ZTObject::release(VDirectoryService::mountTable);
    VDirectoryService::mountTable = nullptr;
    ZTObject::release(VDirectoryService::storagePath);
    VDirectoryService::storagePath = nullptr;
    ZTObject::release(VDirectoryService::rightsPath);
    VDirectoryService::rightsPath = nullptr;
    ZTObject::release(VDirectoryService::rights);
    VDirectoryService::rights = nullptr;
    for (const VDirectoryUnitKind* kind : {VDirectoryService::remoteKind, VDirectoryService::localKind})
        if (kind != nullptr && kind->retireKind != nullptr) kind->retireKind();
    VDirectoryService::storesLock->release();
    VDirectoryService::storesLock = nullptr;
    VDirectoryService::unitsLock->release();
    VDirectoryService::unitsLock = nullptr;
}

// Routing ----------------------------------------------------------------------------------------

bool VDirectoryService::route(const VNormalDN& dn, Route& route)
{
    if (dn.isTooLong() || unitsLock == nullptr) return false;
    const char* text = dn.cString();
    ZBLockHolder holder(*unitsLock);
    ZTObject* unit = nullptr;
    const char* remaining = text;
    // Takes one component at a time off the front, so the longest mounted suffix wins. With units
    // at "o=b" and "ou=x,o=b", the DN "uid=a,ou=x,o=b" is looked up whole, then as "ou=x,o=b", and
    // stops there without trying "o=b".
    while (*remaining != 0) {
        unit = mountTable->objectForKey(remaining);
        if (unit != nullptr) break;
        int comma = DNFirstSeparator(remaining, unsigned(std::strlen(remaining)));
        if (comma < 0) {
            remaining += std::strlen(remaining);
            break;
        }
        remaining += comma + 1;
    }
    // No suffix is mounted, or the DN is empty: the unit at the empty base takes it. Moving
    // remaining to the end leaves the mount point empty and makes the whole DN relative.
    if (unit == nullptr) {
        unit = mountTable->objectForKey("");
        remaining = text + dn.length();
    }
    if (unit == nullptr) return false;
    route.unit.set(static_cast<VDirectory*>(unit));
    route.mountPoint = remaining;
    // What was taken off the front, without the comma before the mount point.
    size_t taken = size_t(remaining - text);
    // For "uid=a,ou=x,o=b" with the mount point "ou=x,o=b", taken is 6 and the relative part is
    // the 5 characters "uid=a". A DN equal to its mount point gives taken 0 and an empty relative
    // part. With the root unit nothing remains, no comma was passed over and the full length is
    // kept.
    route.relative.assign(text, taken > 0 && *remaining != 0 ? taken - 1 : taken);
    return true;
}

ZTDictionary* VDirectory::readAllUnits()
{
    if (VDirectoryService::unitsLock == nullptr) return new ZTDictionary(plainObject);
    ZBLockHolder holder(*VDirectoryService::unitsLock);
    // The caller owns this copy and can walk it without the lock while the table itself changes.
    // readStorageTable works the same way.
    return new ZTDictionary(*VDirectoryService::mountTable);
}

VSettings* VDirectory::readStorageTable()
{
    if (VDirectoryService::unitsLock == nullptr) return new VSettings(plainObject);
    ZBLockHolder holder(*VDirectoryService::unitsLock);
    return new VSettings(*VDirectoryService::storageTable);
}

// Record operations --------------------------------------------------------------------------

ZTError VDirectory::deleteDirectoryRecordByDN(const char* dn, const char* requester)
{
    VNormalDN target(dn);
    // Rights are tested on the full DN before routing, so a refused requester gets
    // AccessDeniedError whether or not a unit holds the DN.
    if (requester != nullptr &&
        !VDirectoryService::currentRights()->allowsEntry(VNormalDN(requester), target, "delete"))
        return &AccessDeniedError;
    VDirectoryService::Route route;
    if (!VDirectoryService::route(target, route)) return &StorageNotDefinedError;
    return route.unit->deleteRecordByDN(route.relative.c_str());
}

ZTError VDirectory::addDirectoryRecordForDN(const char* dn, const ZBDictionary* attributes,
                                            const char* requester)
{
    VNormalDN target(dn);
    if (requester != nullptr) {
        ZBArray names;
        VAttributeNameSet seen;
        collectNames(names, seen, attributes);
        // A separate test from the "create" right below: being allowed to create the record does
        // not by itself allow a requester to fill in server-controlled attributes.
        if (!mayWriteNames(requester, names, true)) return &AccessDeniedError;
        if (!VDirectoryService::currentRights()->allowsEntry(VNormalDN(requester), target, "create"))
            return &AccessDeniedError;
    }
    VDirectoryService::Route route;
    if (!VDirectoryService::route(target, route)) return &StorageNotDefinedError;
    return route.unit->addRecordForDN(route.relative.c_str(), attributes);
}

ZTError VDirectory::updateDirectoryRecordForDN(const char* dn, const ZBDictionary* addValues,
                                               const ZBDictionary* replaceValues,
                                               const ZBArray* removeNames, const char* requester)
{
    VNormalDN target(dn);
    if (requester != nullptr) {
        // Names from all three arguments go into one list, so removing an attribute needs the same
        // rights as adding or replacing it.
        ZBArray names;
        VAttributeNameSet seen;
        collectNames(names, seen, addValues);
        collectNames(names, seen, replaceValues);
        for (int i = 0; removeNames != nullptr && i < removeNames->count(); i++) {
            const char* name = removeNames->cStringAtIndex(i);
            if (name != nullptr && seen.insert(name)) names.addCString(name);
        }
        if (!mayWriteNames(requester, names, false)) return &AccessDeniedError;
        if (!VDirectoryService::currentRights()->allowsAttributes(VNormalDN(requester), target,
                                                                  modifiableList, names))
            return &AccessDeniedError;
    }
    VDirectoryService::Route route;
    if (!VDirectoryService::route(target, route)) return &StorageNotDefinedError;
    return route.unit->updateRecordForDN(route.relative.c_str(), addValues, replaceValues, removeNames);
}

ZTError VDirectory::renameDirectoryRecordForDN(const char* dn, const char* newDN,
                                               const char* requester, bool deleteOldRDN)
{
    VNormalDN from(dn), to(newDN);
    if (requester != nullptr) {
        // Both tests use one rights object, so a change of the rights between them cannot mix the
        // old list with the new. A rename counts as deleting the old DN and creating the new one,
        // and needs both rights.
        ZBRef<VDirectoryRights> rights = VDirectoryService::currentRights();
        VNormalDN who(requester);
        if (!rights->allowsEntry(who, from, "delete") || !rights->allowsEntry(who, to, "create"))
            return &AccessDeniedError;
    }
    VDirectoryService::Route oldRoute, newRoute;
    if (!VDirectoryService::route(from, oldRoute) || !VDirectoryService::route(to, newRoute))
        return &StorageNotDefinedError;
    // A unit renames within its own records and gets both DNs relative to its mount point, so the
    // two routes must end at the same unit.
    if (oldRoute.unit != newRoute.unit) return &CrossUnitMoveError;
    return oldRoute.unit->renameRecordForDN(oldRoute.relative.c_str(), newRoute.relative.c_str(),
                                            deleteOldRDN);
}

ZTDictionary* VDirectory::readDirectoryRecordByDN(const char* dn, ZTError& error,
                                                  const ZBArray* attributes, const char* requester)
{
    error = nullptr;
    VNormalDN target(dn);
    VDirectoryService::Route route;
    if (!VDirectoryService::route(target, route)) {
        error = &StorageNotDefinedError;
        return nullptr;
    }
    ZBRef<ZTDictionary> record =
        ZBRef<ZTDictionary>::adopt(route.unit->readRecordByDN(route.relative.c_str(), error, attributes));
    // The server gets the record as the unit read it. For other requesters readable builds the
    // result from it, and the record itself is released on return.
    if (!record || requester == nullptr) return record.pass();
    return VDirectoryService::currentRights()->readable(VNormalDN(requester), target, record.get());
}

bool VDirectory::knowsDirectoryAttribute(const char* dn, std::string_view name)
{
    // False as well when no unit holds the DN. No rights are checked here.
    VDirectoryService::Route route;
    return VDirectoryService::route(VNormalDN(dn), route) && route.unit->knowsAttribute(name);
}

ZTDictionary* VDirectory::findDirectoryRecords(const char* baseDN, ZTError& error,
                                               VDirectorySearch* filter, bool keysRelative,
                                               const ZBArray* attributes, bool subtree,
                                               unsigned int limit, const char* requester)
{
    error = nullptr;
    VNormalDN base(baseDN);
    VNormalDN who(requester);
    ZBRef<VDirectoryRights> rights;
    ZBArray searched;
    if (requester != nullptr) {
        rights = VDirectoryService::currentRights();
        // Collected for the rights test on the found records. Without it, a requester could learn
        // the values of an attribute closed to searching by watching which records match.
        if (filter != nullptr) filter->addSearchAttributeNames(searched);
    }
    VDirectoryService::Route route;
    if (!VDirectoryService::route(base, route)) {
        error = &StorageNotDefinedError;
        return nullptr;
    }
    // The unit applies limit before the rights are looked at, so a requester may get fewer records
    // than limit although more of them match.
    ZTDictionary* found = route.unit->findRecords(route.relative.c_str(), error, filter, keysRelative,
                                                  attributes, subtree, limit);
    // For the server the keys are final when relative ones were asked for, or when the unit is
    // mounted at the empty base and its keys are full DNs already.
    if (found == nullptr || (requester == nullptr && (keysRelative || route.mountPoint.empty())))
        return found;
    ZBRef<ZTDictionary> units = ZBRef<ZTDictionary>::adopt(found);
    ZTDictionary* result = new ZTDictionary(plainObject);
    result->setCaseInsensitive();
    result->setCapacity(units->count());
    // The unit's keys are relative to the search base with keysRelative, and to its mount point
    // without. With the mount point "o=b" and the base "ou=x,o=b", the key "uid=a" joins the base,
    // or "uid=a,ou=x" joins the mount point; both give "uid=a,ou=x,o=b", the DN the rights are
    // tested on.
    const std::string& suffix = keysRelative ? std::string(base.cString()) : route.mountPoint;
    for (unsigned int i = 0; i < units->count(); i++) {
        const char* key = units->keyAtIndex(i);
        ZTObject* value = units->objectAtIndex(i);
        VNormalDN full(joinDN(key, suffix).c_str());
        const char* newKey = keysRelative ? key : full.cString();
        if (requester == nullptr || !ZTDictionary::inClass(value)) {
            result->setObjectForKey(value, newKey);
            continue;
        }
        // The filter's attributes are checked at every record: one the requester may not search
        // with them is left out, and the search goes on.
        if (searched.count() > 0) {
            // Each record gets its own copy, so the list in searched stays whole for the next one.
            ZBArray names(searched);
            if (!rights->allowsAttributes(who, full, searchableList, names)) continue;
        }
        ZBRef<ZTDictionary> kept = ZBRef<ZTDictionary>::adopt(
            rights->readable(who, full, static_cast<ZTDictionary*>(value)));
        result->setObjectForKey(kept.get(), newKey);
    }
    return result;
}

// Removes what lies below dn and leaves the record at dn itself. Depth 0 takes the direct
// children; depth 1 takes their children too, and so on. The first error ends the walk, and
// records deleted before it stay deleted.
ZTError VDirectory::deleteRecordChildrenByDN(const char* dn, int depth, const char* requester)
{
    unsigned int removed = 0;
    ZBRef<ZTArray> attributes = ZBRef<ZTArray>::adopt(new ZTArray(1, plainObject));
    // The walk needs just the keys of the found records, so a single attribute is asked for to
    // keep the results small.
    attributes->addCString(tObjectClass);
    // Depth-first with an explicit count shared by every level.
    struct Walker {
        const ZBArray* attributes;
        const char* requester;
        unsigned int& removed;
        [[nodiscard]] ZTError run(const char* dn, int depth)
        {
            // Searches again from the start in each round: the last batch is deleted by then, so
            // the same search brings the next one. With full batches, 2500 children take rounds of
            // 1000, 1000 and 500, and a fourth search that finds none ends the loop.
            for (;;) {
                // One pool per round frees a batch's temporary objects before the next search,
                // instead of piling them up over a long removal.
                ZBAutoreleasePool pool;
                ZTError error = nullptr;
                ZBRef<ZTDictionary> children = ZBRef<ZTDictionary>::adopt(VDirectory::findDirectoryRecords(
                    dn, error, nullptr, false, attributes, false, childrenBatch, requester));
                if (!children) return error;
                if (children->count() == 0) return nullptr;
                for (unsigned int i = 0; i < children->count(); i++) {
                    const char* child = children->keyAtIndex(i);
                    // Goes below the child first, while the child still exists to be searched
                    // under.
                    if (depth > 0) ZT_TRY(run(child, depth - 1));
                    ZT_TRY(VDirectory::deleteDirectoryRecordByDN(child, requester));
                    removed++;
                }
                // Tested after a batch, not after each record, with the count taken over all
                // levels. Many records are therefore already gone when ChildrenRemovalError comes
                // back.
                if (removed > childrenLimit) return &ChildrenRemovalError;
            }
        }
    } walker{attributes.get(), requester, removed};
    return walker.run(dn, depth);
}

void VDirectory::setPrivilegedRequesterTest(PrivilegedRequesterTest test) { privilegedRequester.store(test); }

bool VDirectory::isPrivilegedRequester(const char* requester)
{
    // Loaded once, so the null test and the call see the same function even if another thread
    // replaces it in between. A null requester gives false here, while mayWriteNames lets it pass.
    PrivilegedRequesterTest test = privilegedRequester.load();
    return requester != nullptr && test != nullptr && test(requester);
}

// The value may be a single string or an array of them, and both are compared ignoring case. A
// null argument or a value of another class gives false.
bool VDirectory::checkObjectClass(const ZTObject* value, const char* className)
{
    if (value == nullptr || className == nullptr) return false;
    if (ZTString::inClass(value)) return static_cast<const ZTString*>(value)->isEqualToCStringNoCase(className);
    if (ZTArray::inClass(value)) return static_cast<const ZTArray*>(value)->containsCStringNoCase(className);
    return false;
}
