// VDomainClusterController: the controller role's start and stop and its shared domains
// (VClusterControllerRole), and the domain-wide changes that become change records for the
// watching members.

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

// domains
#include "domains/VDomainLayer.h"
#include "domains/VDomainSettings.h"

// admin
#include "admin/VAdminCommander.h"

// this folder
#include "cluster/VClusterControllerRole.h"
#include "cluster/VDomainClusterControllerPrivate.h"

// Starts and stops the controller role, creates shared domains, and turns domain-wide changes into
// records for the watchers. Starting opens a domain object for each usable entry of the shared
// folder, and each constructor enters its object in the list that listing, stopping and releasing
// later work on. The domain overrides run the VDomainLocal version first and call setUpdateData
// only after it succeeded, so a refused change leaves no record. The role's state is shared:
// controllerLock guards the domains, members and lock table, updatesLock the watchers, and the
// code takes them one after the other, each in its own short block.
constinit const ZTConstantString VDomainClusterController::ID{"VDomainClusterController"};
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

const VDomainLocal::ClusterRole VClusterControllerRole::role{VClusterControllerRole::init,
                                                              VClusterControllerRole::retire};

std::atomic<int> VClusterControllerRole::sessionTimeout{standardSessionTimeout};
std::atomic<unsigned int> VClusterControllerRole::departedGrace{standardDepartedSeconds};


// Reads at most 254 bytes, so a 300-byte name comes back as its first 254 bytes in lower case. The
// name must not be null.
std::string ClusterLowerName(const char* name)
{
    std::string lower(name, strnlen(name, 254));
    for (char& c : lower) c = ZTToLower(c);
    return lower;
}

namespace {

ZBRef<ZTString> text(const char* value)
{
    return ZBRef<ZTString>::adopt(new ZTString(value, ZTObject::plainObject));
}

// Entries of the shared folder that may be loaded as domains; the reason is logged otherwise.
bool loadableEntry(const char* folder, const char* entry)
{
    // Dot names and entries that are not folders are passed over without a log line; the other
    // refusals are logged.
    if (entry == nullptr || entry[0] == '.') return false;
    if (HasCapitalLetters(entry)) {
        ServerLog(0, "domain name '%s' has upper-case letters", entry);
        return false;
    }
    bool directory = false;
    std::string path = std::string(folder) + "/" + entry;
    if (!ZTFileManager::fileExistsAtPath(path.c_str(), &directory) || !directory) return false;
    ZTError error = VDomainFile::checkPathName(entry);
    // Runs only when the path check passed, so the first error found is the one logged.
    if (error == nullptr) error = VDomain::checkUniqueName(entry);
    if (error != nullptr) ServerLog(0, "shared domain '%s' is not loaded. %X", entry, error);
    return error == nullptr;
}

}  // namespace

VClusterControllerRole::State& VClusterControllerRole::state()
{
    // Built on the first call; the language makes other threads that arrive meanwhile wait until
    // it is complete.
    static State role;
    return role;
}

unsigned int VClusterControllerRole::State::now()
{
    // The pointer is loaded once into a local, so a setClock(nullptr) between the test and the
    // call cannot lead to a call through null.
    unsigned int (*own)() = clock.load();
    return own != nullptr ? own() : ZTGMTNonExactTime();
}

// The running and watching flags are set before any domain is opened, and both locks are let go
// first because each domain's constructor takes controllerLock itself.
void VClusterControllerRole::init()
{
    {
        ZBLockHolder hold(Role().controllerLock);
        Role().running = true;
        Role().rotationCounter = 0;
    }
    {
        ZBLockHolder hold(Role().updatesLock);
        Role().watching = true;
        Role().watcherCounter = 0;
    }
    Role().ownAddress = VIPLists::firstLocalIP();
    const char* folder = VDomainClusterController::sharedDomainsDirectoryName->cString();
    (void)CheckAndCreateDirectory(folder);
    // The directory listing is autoreleased into this pool, so the entry pointers stay valid until
    // the function returns.
    ZBAutoreleasePool pool;
    ZTArray* entries = ZTFileManager::readContentsOfDirectory(folder, ZTObject::autoreleasedObject);
    // A null listing gives no iterations: the role then starts with no shared domains.
    for (int i = 0; entries != nullptr && i < entries->count(); i++) {
        const char* entry = entries->cStringAtIndex(i);
        // The prefix is 10 characters long, so ".removing-abc" matches. The test must come before
        // loadableEntry, which drops every name that begins with a dot and would leave the folder
        // lying there.
        if (entry != nullptr && std::strncmp(entry, ".removing-", 10) == 0) {
            // What a removal a kill cut short left of a shared domain's folder.
            std::string aside = std::string(folder) + "/" + entry;
            // A failed removal is only logged; the start goes on with the next entry.
            if (ZTError error = ZTFileManager::removeDirectoryAtPathIfExists(aside.c_str(), true))
                ServerLog(0, "failed to remove the folder %s. %X", entry, error);
            continue;
        }
        if (!loadableEntry(folder, entry)) continue;
        auto* domain = new VDomainClusterController(entry);
        domain->finishInterruptedRenames();
        // Ends the open that came with the constructor. The pointer is not used after this.
        domain->close();
    }
    // Installed only after the folder has been read, so the existing shared domains are in place
    // before the domain layer is given a way to add new ones.
    VDomainLayer::setSharedDomainCreator(createSharedDomain);
    ServerLog(2, "CLUSTER CONTROLLER initiated");
}

// Undoes init from the outside in: the creator hook is withdrawn first, then running is cleared,
// so a creation that reaches its running check later gets ClusterInactiveError. What is still
// registered is logged and dropped.
void VClusterControllerRole::retire()
{
    VDomainLayer::setSharedDomainCreator(nullptr);
    bool domainsLeft = false;
    {
        ZBLockHolder hold(Role().controllerLock);
        Role().running = false;
        if (Role().frontendMembers.first() != nullptr)
            VDomainClusterController::clusterLog(0, "some frontend members have not disconnected");
        if (Role().backendMembers.first() != nullptr)
            VDomainClusterController::clusterLog(0, "some backend members have not disconnected");
        // Dequeuing only unlinks the members. The queues hold no references, so the sessions that
        // retain the members still have to release them.
        for (dQueue<VClusterMember>* queue : {&Role().frontendMembers, &Role().backendMembers})
            while (VClusterMember* member = queue->first()) queue->dequeue(member);
        for (int slot = Role().lockTable.length() - 1; slot >= 0; slot--) {
            const VClusterLockTable::ClusterLockRecord& record = Role().lockTable.at(slot);
            // Unused slots and records that are not locked are skipped: only an account still held
            // when the role stops is worth a log line.
            if (record.used && record.isLocked())
                VDomainClusterController::clusterLog(0, "locked by %i on close: %s", record.holder, record.account.c_str());
        }
        Role().lockTable.clear();
        Role().changing.clear();
        domainsLeft = !Role().controlledDomains.empty();
        // The list holds plain pointers, so clearing it closes no domain. A domain released later
        // finds nothing of its own here and goes on to the base class.
        Role().controlledDomains.clear();
    }
    if (domainsLeft) ZTLog("+++ Not all shared domains released");
    bool watchersLeft = false;
    {
        ZBLockHolder hold(Role().updatesLock);
        Role().watching = false;
        watchersLeft = !Role().watcherTable.empty();
        Role().watcherTable.clear();
    }
    if (watchersLeft) ZTLog("+++ Not all cluster watchers released");
    ServerLog(2, "CLUSTER CONTROLLER closed");
}

unsigned int VClusterControllerRole::localAddress() { return Role().ownAddress.load(); }

// Zero or a negative value restores the standard one: (0, 30) gives the standard session timeout
// and a grace of 30 seconds.
void VClusterControllerRole::setMemberTimes(int sessionSeconds, int graceSeconds)
{
    sessionTimeout = sessionSeconds > 0 ? sessionSeconds : standardSessionTimeout;
    departedGrace = graceSeconds > 0 ? unsigned(graceSeconds) : standardDepartedSeconds;
}

// References are collected under controllerLock, which keeps the domains alive while their names
// are read after it is released. With no domains the result is an empty array, not null.
ZBRef<ZTArray> VClusterControllerRole::listSharedDomains()
{
    std::vector<ZBRef<VDomainClusterController>> domains;
    {
        ZBLockHolder hold(Role().controllerLock);
        for (VDomainClusterController* domain : Role().controlledDomains)
            domains.emplace_back(domain);
    }
    // The names are read outside the lock: they are under the registry's own lock.
    ZBRef<ZTArray> names = ZBRef<ZTArray>::adopt(new ZTArray(int(domains.size()) + 1, ZTObject::plainObject));
    for (const ZBRef<VDomainClusterController>& domain : domains) {
        char name[255];
        domain->getNameCopy(&name);
        names->addCString(name);
    }
    return names;
}

VDomainClusterController* VClusterControllerRole::openControlledDomain(const char* name,
                                                                       ZTError& error)
{
    error = nullptr;
    // A name of 254 bytes passes. strnlen stops at 255, so a longer one is refused without being
    // read to its end.
    if (name == nullptr || strnlen(name, 255) > 254) {
        error = &VDomainClusterController::BadDomainNameError;
        return nullptr;
    }
    // The holder closes the domain on every early return; only release() at the end passes the
    // open on to the caller, who must then close it.
    ZBOpened<VDomain> domain(VDomainClusterController::openDomain(name, error));
    if (!domain) return nullptr;
    // Compares the address of the class ID, so only an object of exactly this class passes. The
    // static_cast below relies on that.
    if (domain->classID() != &VDomainClusterController::ID) {
        error = &VDomainClusterController::NotControlledDomainError;
        return nullptr;
    }
    return static_cast<VDomainClusterController*>(domain.release());
}

// Checks come first, then the folder, then the domain object, then the record for the watchers. An
// error before the object is built returns at once; a refusal by the object itself also takes the
// folder back.
ZTError VClusterControllerRole::createSharedDomain(const char* name, VSettings* settings)
{
    ZT_TRY(VDomainClusterController::checkPathName(name));
    {
        // Held for the test alone, since the domain's constructor further down takes the same
        // lock.
        ZBLockHolder hold(Role().controllerLock);
        if (!Role().running) return &VDomainClusterController::ClusterInactiveError;
    }
    // Refused as a local domain refuses them, before anything is made.
    ZT_TRY(VDomainSettings::checkNewDomainSettings(name, settings));
    std::string folder = std::string(VDomainClusterController::sharedDomainsDirectoryName->cString()) + "/" + name;
    ZT_TRY(VDomainClusterController::createDomainData(folder.c_str(), settings));
    ZTError refused = nullptr;
    {
        // This block closes the new domain before removeDomain is called below. On a refusal
        // announced is cleared first, so that the removal, which passes through removeDomainData,
        // writes no removeDomain record for a domain the watchers were never told about.
        ZBOpened<VDomainClusterController> domain(new VDomainClusterController(name));
        refused = domain->refusedSettings();
        if (refused == nullptr) domain->log(2, "shared domain created");
        else domain->announced = false;
    }
    // Settings the new domain refuses fail the creation whole, and the members never hear of it.
    if (refused != nullptr) {
        // A failed removal is logged, but the caller still gets the reason the settings were
        // refused.
        if (ZTError removed = VDomain::removeDomain(name, true))
            ServerLog(1, "failed to remove the refused new domain %s. %X", name, removed);
        return refused;
    }
    setUpdateData(VCLICode::createDomain, name, nullptr);
    return nullptr;
}

// The list takes a plain pointer and no reference, so uninstallAndRelease has to take it out again
// before the object can go.
VDomainClusterController::VDomainClusterController(const char* name) : VDomainLocal(name, true)
{
    ZBLockHolder hold(Role().controllerLock);
    Role().controlledDomains.push_back(this);
}

VDomainClusterController::~VDomainClusterController() = default;

const ZTString* VDomainClusterController::classID() const { return &ID; }

// The object leaves the list and the lock table before the base class releases it. In the other
// order listSharedDomains could take a reference to an object already being destroyed.
void VDomainClusterController::uninstallAndRelease()
{
    {
        ZBLockHolder hold(Role().controllerLock);
        auto& list = Role().controlledDomains;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it != this) continue;
            // Erasing invalidates the iterator, so the loop must end here; the constructor adds
            // each object just once.
            list.erase(it);
            break;
        }
        // Records of this object would otherwise match a later domain at the same address.
        for (int slot : Role().lockTable.slotsOf(this)) {
            const VClusterLockTable::ClusterLockRecord& record = Role().lockTable.at(slot);
            if (record.isLocked())
                clusterLog(0, "locked by %i on close: %s", record.holder, record.account.c_str());
        }
        Role().lockTable.dropDomain(this);
    }
    VDomainLocal::uninstallAndRelease();
}

// --- Domain-wide changes: the local change first, its record only when it succeeded.

ZTError VDomainClusterController::renameDomainData(const char* newName)
{
    // Tested before anything changes, so a domain with an account locked by another member keeps
    // its name.
    if (memberHoldsAny()) return &AccountInUseOnMemberError;
    char before[255];
    // The old name must be copied before the local rename. Renaming a.example to b.example writes
    // a record under a.example, the name the watchers know, with b.example as its data.
    getNameCopy(&before);
    ZT_TRY(VDomainLocal::renameDomainData(newName));
    VClusterControllerRole::setUpdateData(VCLICode::renameDomain, before, text(newName).get());
    return nullptr;
}

ZTError VDomainClusterController::removeDomainData()
{
    if (memberHoldsAny()) return &AccountInUseOnMemberError;
    char name[255];
    // Copied while the domain still has its data, for the record written after they are gone.
    getNameCopy(&name);
    ZT_TRY(VDomainLocal::removeDomainData());
    if (announced) VClusterControllerRole::setUpdateData(VCLICode::removeDomain, name, nullptr);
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
    // No data gives an empty reference, and the record then carries a null object.
    if (data == nullptr) return {};
    // Settings are tested for first because VSettings is itself a dictionary: the plain copy below
    // would accept it too, but lose its class.
    if (VSettings* settings = dynamic_cast<VSettings*>(data))
        return ZBRef<ZTObject>::adopt(new VSettings(*settings));
    return ZBRef<ZTObject>::adopt(new ZTDictionary(*data, ZTObject::plainObject));
}

}  // namespace

// The local change has already run when this is entered, since it is evaluated as the first
// argument. Its error returns unchanged and nothing is recorded. The data are copied after the
// change, so the record holds the caller's object as the local call left it.
ZTError VDomainClusterController::recorded(ZTError local, const char* command, ZTDictionary* data)
{
    ZT_TRY(local);
    char name[255];
    getNameCopy(&name);
    VClusterControllerRole::setUpdateData(command, name, recordData(data).get());
    return nullptr;
}

ZTError VDomainClusterController::setSettings(VSettings* settings)
{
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
    // A failed write returns here, so the members keep their caches when the file was not stored.
    ZT_TRY(VDomainLocal::putWebInterfaceFileOnDisk(file, folder, bytes, length, which));
    if (which == webUserInterface) {
        char name[255];
        getNameCopy(&name);
        VClusterControllerRole::setUpdateData(VCLICode::clearWebCache, name, nullptr);
    }
    return nullptr;
}

ZTError VDomainClusterController::deleteWebInterfaceFileFromDisk(const char* file, const ZTString* folder,
                                                                 webInterface which)
{
    ZT_TRY(VDomainLocal::deleteWebInterfaceFileFromDisk(file, folder, which));
    if (which == webUserInterface) {
        char name[255];
        getNameCopy(&name);
        VClusterControllerRole::setUpdateData(VCLICode::clearWebCache, name, nullptr);
    }
    return nullptr;
}

// The local flush reports no error, so the record is written on every call.
void VDomainClusterController::flushWebUserCache()
{
    VDomainLocal::flushWebUserCache();
    char name[255];
    getNameCopy(&name);
    VClusterControllerRole::setUpdateData(VCLICode::clearWebCache, name, nullptr);
}

// --- Test seams.

void VClusterControllerRole::setClock(unsigned int (*clock)()) { Role().clock = clock; }
void VClusterControllerRole::setClearCacheSender(ClearCacheSender sender)
{
    Role().clearCacheSender = sender;
}
void VClusterControllerRole::setWatcherLimit(int limit) { Role().watcherLimit = limit; }
