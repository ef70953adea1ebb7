// VDomainClusterController: the controller role's start and stop, its shared domains, and the
// domain-wide changes that become change records for the watching members.

// system
#include <cstring>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBOpened.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/TextProtocol.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VIPLists.h"
#include "kernel/VSettings.h"

// this folder
#include "admin/VAdminCommander.h"
#include "admin/VDomainClusterControllerPrivate.h"

// Runs the controller role and turns successful changes to shared domains into records for the
// watching members. Start-up marks the role as running, loads the folder's domains and only then
// accepts requests for new ones; shutdown withdraws that first and then empties the shared tables.
// Most overrides let the local domain do the work and queue a record only if it succeeded. The
// domain list, lock table and member queues are used under one lock and the watchers under
// another, and the two are taken in turn, never nested.
constinit const ZTConstantString VDomainClusterController::ID{"VDomainClusterController"};
// An error is the address of such a constant and nullptr means success, so the constants must
// exist for the whole run. constinit has them ready before any run-time initialiser.
constinit const ZTConstantString VDomainClusterController::RecursiveLockError{
        "recursive Cluster locking"};
constinit const ZTConstantString VDomainClusterController::NonLockedUnlockError{
        "non-locked Cluster unlocking"};
constinit const ZTConstantString VDomainClusterController::AccountInUseOnMemberError{
        "account is in use on some cluster memeber"};
constinit const ZTConstantString VDomainClusterController::NotControlledDomainError{
        "Not a controlled Domain"};
constinit const ZTConstantString VDomainClusterController::DuplicateMemberError{
        "duplicate cluster member connection"};

// The pair of functions through which the local domain layer starts and stops this role.
const VDomainLocal::ClusterRole VDomainClusterController::role{VDomainClusterController::init,
                                                                VDomainClusterController::retire};

ZBLock VDomainClusterController::Private::controllerLock{"Cluster Controller"};
bool VDomainClusterController::Private::running = false;
// Plain pointers that keep nothing alive: the constructor adds an object and uninstallAndRelease
// must take it out before the object goes.
std::vector<VDomainClusterController*> VDomainClusterController::Private::controlledDomains;
VClusterLockTable VDomainClusterController::Private::lockTable;
dQueue<VClusterMember> VDomainClusterController::Private::backendMembers;
dQueue<VClusterMember> VDomainClusterController::Private::frontendMembers;
int VDomainClusterController::Private::rotationCounter = 0;
std::set<std::pair<const void*, std::string>> VDomainClusterController::Private::changing;
ZBLock VDomainClusterController::Private::updatesLock{"Cluster Updates"};
// Kept apart from running because it is guarded by updatesLock, so watcher code need not take the
// controller lock to test it.
bool VDomainClusterController::Private::watching = false;
std::unordered_map<std::string, VDomainClusterController::Private::Watcher>
        VDomainClusterController::Private::watcherTable;
int VDomainClusterController::Private::watcherCounter = 0;
std::atomic<unsigned int> VDomainClusterController::Private::ownAddress{0x7F000001};
std::atomic<unsigned int (*)()> VDomainClusterController::Private::clock{nullptr};
std::atomic<VDomainClusterController::ClearCacheSender>
        VDomainClusterController::Private::clearCacheSender{nullptr};
std::atomic<int> VDomainClusterController::Private::watcherLimit{0};
std::atomic<int> VDomainClusterController::sessionTimeout{standardSessionTimeout};
std::atomic<unsigned int> VDomainClusterController::departedGrace{standardDepartedSeconds};

using Private = VDomainClusterController::Private;

std::string ClusterLowerName(const char* name)
{
    // Reads at most 254 bytes, so a name of 300 characters comes out as its first 254, in lower
    // case.
    std::string lower(name, strnlen(name, 254));
    for (char& c : lower) c = ZTToLower(c);
    return lower;
}

namespace {

ZBRef<ZTString> text(const char* value)
{
    // adopt takes over the reference that new created, so the string goes when the last holder
    // lets go.
    return ZBRef<ZTString>::adopt(new ZTString(value, ZTObject::plainObject));
}

// Entries of the shared folder that may be loaded as domains; the reason is logged otherwise.
bool loadableEntry(const char* folder, const char* entry)
{
    // Names with a leading dot are skipped without a log line; this also covers the directory's
    // own "." and ".." entries.
    if (entry == nullptr || entry[0] == '.') return false;
    // Shared domain names are kept in lower case, so a folder with capitals is reported and left
    // out rather than loaded under a second spelling.
    if (HasCapitalLetters(entry)) {
        ServerLog(0, "domain name '%s' has upper-case letters", entry);
        return false;
    }
    bool directory = false;
    std::string path = std::string(folder) + "/" + entry;
    if (!ZTFileManager::fileExistsAtPath(path.c_str(), &directory) || !directory) return false;
    ZTError error = VDomainFile::checkPathName(entry);
    // Uniqueness is only asked about a name whose form has passed; the first error found is the
    // one logged.
    if (error == nullptr) error = VDomain::checkUniqueName(entry);
    if (error != nullptr) ServerLog(0, "shared domain '%s' is not loaded. %X", entry, error);
    return error == nullptr;
}

}  // namespace

unsigned int VDomainClusterController::Private::now()
{
    // Loaded once, so the test and the call use the same pointer even if setClock changes it in
    // between.
    unsigned int (*own)() = clock.load();
    return own != nullptr ? own() : ZTGMTNonExactTime();
}

void VDomainClusterController::init()
{
    {
        // The two flags are set in separate blocks so that the locks are never held together.
        ZBLockHolder hold(Private::controllerLock);
        Private::running = true;
        Private::rotationCounter = 0;
    }
    {
        ZBLockHolder hold(Private::updatesLock);
        Private::watching = true;
        Private::watcherCounter = 0;
    }
    Private::ownAddress = VIPLists::firstLocalIP();
    const char* folder = sharedDomainsDirectoryName->cString();
    (void)CheckAndCreateDirectory(folder);
    ZBAutoreleasePool pool;
    // The array is autoreleased and lives until the pool above ends with this function. A null
    // result means that no domains are loaded.
    ZTArray* entries = ZTFileManager::readContentsOfDirectory(folder, ZTObject::autoreleasedObject);
    for (int i = 0; entries != nullptr && i < entries->count(); i++) {
        const char* entry = entries->cStringAtIndex(i);
        // The constructor installs the domain and adds it to the controlled list. close() ends
        // only the open that came with creation, so the domain remains available afterwards.
        if (loadableEntry(folder, entry)) (new VDomainClusterController(entry))->close();
    }
    // Installed last, so no request through this hook can create a domain while the folder is
    // still being read.
    setSharedDomainCreator(createSharedDomain);
    ServerLog(2, "CLUSTER CONTROLLER initiated");
}

void VDomainClusterController::retire()
{
    // Withdrawn before anything is emptied, so that no new domain arrives through the hook during
    // shutdown.
    setSharedDomainCreator(nullptr);
    // Noted under the lock and logged after it is released.
    bool domainsLeft = false;
    {
        ZBLockHolder hold(Private::controllerLock);
        Private::running = false;
        if (Private::frontendMembers.first() != nullptr)
            clusterLog(0, "some frontend members have not disconnected");
        if (Private::backendMembers.first() != nullptr)
            clusterLog(0, "some backend members have not disconnected");
        // Only unlinks the members. The objects belong to their sessions, which still have to
        // release them.
        for (dQueue<VClusterMember>* queue : {&Private::frontendMembers, &Private::backendMembers})
            while (VClusterMember* member = queue->first()) queue->dequeue(member);
        for (int slot = Private::lockTable.length() - 1; slot >= 0; slot--) {
            const VClusterLockTable::ClusterLockRecord& record = Private::lockTable.at(slot);
            // Reports only records still locked; used records without a lock disappear silently
            // with the clear below.
            if (record.used && record.isLocked())
                clusterLog(0, "locked by %i on close: %s", record.holder, record.account.c_str());
        }
        Private::lockTable.clear();
        Private::changing.clear();
        domainsLeft = !Private::controlledDomains.empty();
        // Forgets the pointers without releasing the domains; a later uninstallAndRelease finds
        // nothing to erase and carries on.
        Private::controlledDomains.clear();
    }
    if (domainsLeft) ZTLog("+++ Not all shared domains released");
    bool watchersLeft = false;
    {
        ZBLockHolder hold(Private::updatesLock);
        // Cleared under the same lock as the table, so a thread that takes the lock afterwards
        // sees both the stopped flag and the empty table.
        Private::watching = false;
        watchersLeft = !Private::watcherTable.empty();
        Private::watcherTable.clear();
    }
    if (watchersLeft) ZTLog("+++ Not all cluster watchers released");
    ServerLog(2, "CLUSTER CONTROLLER closed");
}

unsigned int VDomainClusterController::localAddress() { return Private::ownAddress.load(); }

void VDomainClusterController::setMemberTimes(int sessionSeconds, int graceSeconds)
{
    // Each value falls back on its own: (0, 5) gives the standard session time and a grace of 5
    // seconds. Testing the signed value first keeps a negative number from turning into a huge
    // unsigned one.
    sessionTimeout = sessionSeconds > 0 ? sessionSeconds : standardSessionTimeout;
    departedGrace = graceSeconds > 0 ? unsigned(graceSeconds) : standardDepartedSeconds;
}

ZBRef<ZTArray> VDomainClusterController::listSharedDomains()
{
    // These references keep the domains alive between leaving the lock and reading their names.
    std::vector<ZBRef<VDomainClusterController>> domains;
    {
        ZBLockHolder hold(Private::controllerLock);
        for (VDomainClusterController* domain : Private::controlledDomains)
            domains.emplace_back(domain);
    }
    // The names are read outside the lock: they are under the registry's own lock.
    ZBRef<ZTArray> names = ZBRef<ZTArray>::adopt(new ZTArray(int(domains.size()) + 1, ZTObject::plainObject));
    for (const ZBRef<VDomainClusterController>& domain : domains) {
        // Room for 254 characters and the terminator, the same bound that openControlledDomain
        // puts on a name.
        char name[255];
        domain->getNameCopy(&name);
        names->addCString(name);
    }
    return names;
}

VDomainClusterController* VDomainClusterController::openControlledDomain(const char* name,
                                                                         ZTError& error)
{
    error = nullptr;
    // Looks at no more than 255 bytes: a name of 254 characters passes, a longer or null one is
    // refused before the registry is asked.
    if (name == nullptr || strnlen(name, 255) > 254) {
        error = &BadDomainNameError;
        return nullptr;
    }
    // The holder closes the domain on each early return, including the one for a domain of another
    // class.
    ZBOpened<VDomain> domain(openDomain(name, error));
    if (!domain) return nullptr;
    // The class is recognised by the address of its ID. This test is what makes the static_cast
    // below valid.
    if (domain->classID() != &ID) {
        error = &NotControlledDomainError;
        return nullptr;
    }
    // release() passes the open on to the caller, who must close the domain.
    return static_cast<VDomainClusterController*>(domain.release());
}

ZTError VDomainClusterController::createSharedDomain(const char* name, VSettings* settings)
{
    ZT_TRY(checkPathName(name));
    {
        // Tested before anything is written to disk; the lock is then dropped so that the file
        // work does not hold up members.
        ZBLockHolder hold(Private::controllerLock);
        if (!Private::running) return &ClusterInactiveError;
    }
    std::string folder = std::string(sharedDomainsDirectoryName->cString()) + "/" + name;
    ZT_TRY(createDomainData(folder.c_str(), settings));
    {
        // Installs the domain and closes the creator's open at the end of the block, before the
        // record is queued.
        ZBOpened<VDomainClusterController> domain(new VDomainClusterController(name));
        domain->log(2, "shared domain created");
    }
    // Queued last, so a member that acts on the record at once finds the domain already installed.
    setUpdateData(VCLICode::createDomain, name, nullptr);
    return nullptr;
}

VDomainClusterController::VDomainClusterController(const char* name) : VDomainLocal(name, true)
{
    // Taken only after the base constructor has finished, so the list never shows a domain whose
    // local part is still being built.
    ZBLockHolder hold(Private::controllerLock);
    Private::controlledDomains.push_back(this);
}

VDomainClusterController::~VDomainClusterController() = default;

const ZTString* VDomainClusterController::classID() const { return &ID; }

void VDomainClusterController::uninstallAndRelease()
{
    {
        ZBLockHolder hold(Private::controllerLock);
        auto& list = Private::controlledDomains;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it != this) continue;
            // erase makes the iterator invalid, so the loop must stop here. One pass is enough
            // because the constructor adds each object once.
            list.erase(it);
            break;
        }
        // Records of this object would otherwise match a later domain at the same address.
        for (int slot : Private::lockTable.slotsOf(this)) {
            const VClusterLockTable::ClusterLockRecord& record = Private::lockTable.at(slot);
            if (record.isLocked())
                clusterLog(0, "locked by %i on close: %s", record.holder, record.account.c_str());
        }
        // Comes after the loop above, which still needs the records for its log lines.
        Private::lockTable.dropDomain(this);
    }
    // Called after the lock is released and as the last step; nothing of this object is used
    // afterwards.
    VDomainLocal::uninstallAndRelease();
}

// --- Domain-wide changes: the local change first, its record only when it succeeded.

ZTError VDomainClusterController::renameDomainData(const char* newName)
{
    // Asked before the data is touched, so a refusal leaves the domain exactly as it was.
    if (memberHoldsAny()) return &AccountInUseOnMemberError;
    char before[255];
    // The old name must be copied now, since watchers know the domain by it. Renaming a.com to
    // b.com queues a record for a.com with b.com as its data.
    getNameCopy(&before);
    ZT_TRY(VDomainLocal::renameDomainData(newName));
    setUpdateData(VCLICode::renameDomain, before, text(newName).get());
    return nullptr;
}

ZTError VDomainClusterController::removeDomainData()
{
    if (memberHoldsAny()) return &AccountInUseOnMemberError;
    char name[255];
    // Copied before the removal, because the record needs the name after the data has gone.
    getNameCopy(&name);
    ZT_TRY(VDomainLocal::removeDomainData());
    setUpdateData(VCLICode::removeDomain, name, nullptr);
    return nullptr;
}

// Refused whole while a member keeps an account, rather than stopping half-way.
ZTError VDomainClusterController::deleteAllAccounts()
{
    if (memberHoldsAny()) return &AccountInUseOnMemberError;
    return VDomainLocal::deleteAllAccounts();
}

void VDomainClusterController::cleanDomainCache()
{
    VDomainLocal::cleanDomainCache();
    // A member that keeps an account is found again by the rename or removal that follows.
    (void)clearRemoteCache(nullptr);
}

namespace {

// What a record carries: a copy, so that no later change of the caller's object reaches it.
ZBRef<ZTObject> recordData(ZTDictionary* data)
{
    if (data == nullptr) return {};
    // Settings are a kind of dictionary, so they are tried first; the plain copy below would lose
    // their own class.
    if (VSettings* settings = dynamic_cast<VSettings*>(data))
        return ZBRef<ZTObject>::adopt(new VSettings(*settings));
    return ZBRef<ZTObject>::adopt(new ZTDictionary(*data, ZTObject::plainObject));
}

}  // namespace

ZTError VDomainClusterController::recorded(ZTError local, const char* command, ZTDictionary* data)
{
    // The local change has already run by now, as the argument of the call. A failure is handed
    // back unchanged and queues nothing.
    ZT_TRY(local);
    char name[255];
    getNameCopy(&name);
    // The copy is made after the local change, so it carries what the caller's object holds at
    // this point. Null data gives a record with a name only.
    setUpdateData(command, name, recordData(data).get());
    return nullptr;
}

ZTError VDomainClusterController::setSettings(VSettings* settings)
{
    // The pattern for the setters below: the local setter is evaluated first, its result decides
    // about the record, and the same object supplies the data.
    return recorded(VDomainLocal::setSettings(settings), VCLICode::setDomain, settings);
}

ZTError VDomainClusterController::setAccountDefaults(VSettings* defaults)
{
    return recorded(VDomainLocal::setAccountDefaults(defaults), VCLICode::setAccountDefaults, defaults);
}

ZTError VDomainClusterController::setDefaultWebUserSettings(VSettings* settings)
{
    return recorded(VDomainLocal::setDefaultWebUserSettings(settings), VCLICode::setWebUserDefaults,
                    settings);
}

ZTError VDomainClusterController::setAlerts(ZTDictionary* alerts)
{
    return recorded(VDomainLocal::setAlerts(alerts), VCLICode::setDomainAlerts, alerts);
}

ZTError VDomainClusterController::setGroups(ZTDictionary* groups)
{
    return recorded(VDomainLocal::setGroups(groups), VCLICode::setDomainGroups, groups);
}

ZTError VDomainClusterController::setForwarders(ZTDictionary* forwarders)
{
    return recorded(VDomainLocal::setForwarders(forwarders), VCLICode::setDomainForwarders,
                    forwarders);
}

// Members keep their own WebUser caches of the shared domain: a changed WebUser file clears
// them; WebAdmin files are read afresh.
ZTError VDomainClusterController::putWebInterfaceFileOnDisk(const char* file, const ZTString* folder,
                                                            const void* bytes, std::size_t length,
                                                            webInterface which)
{
    ZT_TRY(VDomainLocal::putWebInterfaceFileOnDisk(file, folder, bytes, length, which));
    if (which == webUserInterface) {
        char name[255];
        getNameCopy(&name);
        // The record names the domain but not the file, so it stands for the domain's whole
        // WebUser cache.
        setUpdateData(VCLICode::clearWebCache, name, nullptr);
    }
    return nullptr;
}

ZTError VDomainClusterController::deleteWebInterfaceFileFromDisk(const char* file, const ZTString* folder,
                                                                 webInterface which)
{
    // A failed deletion returns here, so members keep their caches when the file was not removed.
    ZT_TRY(VDomainLocal::deleteWebInterfaceFileFromDisk(file, folder, which));
    if (which == webUserInterface) {
        char name[255];
        getNameCopy(&name);
        setUpdateData(VCLICode::clearWebCache, name, nullptr);
    }
    return nullptr;
}

void VDomainClusterController::flushWebUserCache()
{
    VDomainLocal::flushWebUserCache();
    char name[255];
    getNameCopy(&name);
    // The local flush reports no result, so this record is queued unconditionally.
    setUpdateData(VCLICode::clearWebCache, name, nullptr);
}

// --- Test seams.

void VDomainClusterController::setClock(unsigned int (*clock)()) { Private::clock = clock; }
// The three setters here store into atomics without taking a lock, so a new value is seen by the
// next load.
void VDomainClusterController::setClearCacheSender(ClearCacheSender sender)
{
    Private::clearCacheSender = sender;
}
void VDomainClusterController::setWatcherLimit(int limit) { Private::watcherLimit = limit; }
