// The controller's registered members (their departure turns their locks into a grace period)
// and its watchers, each with the change records queued for it since its last poll.

// system
#include <cstdio>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTString.h"

// this folder
#include "cluster/VClusterControllerRole.h"
#include "cluster/VDomainClusterControllerPrivate.h"

constinit const ZTConstantString VClusterMember::ID{"VClusterMember"};


VClusterMember::VClusterMember(unsigned int address, bool frontend)
    : ZTObject(plainObject), address(address), frontend(frontend)
{
}

VClusterMember::~VClusterMember() = default;

const ZTString* VClusterMember::classID() const { return &ID; }

namespace {

// The caller holds controllerLock, and the pointer is good while it does. Registration refuses
// duplicates, so there is at most one match.
VClusterMember* memberAt(const dQueue<VClusterMember>& queue, unsigned int address)
{
    for (VClusterMember* member = queue.first(); member != nullptr;
         member = dQueue<VClusterMember>::nextInQueue(member))
        if (member->getAddress() == address) return member;
    return nullptr;
}

// Goes in front of the word member in log lines; a backend gets an empty string, giving for
// instance "member 5 started".
const char* prefix(const VClusterMember* member)
{
    return member->isFrontendmember() ? "(frontend) " : "";
}

}  // namespace

// Admits a server under an address that no other member has. The pointer returned is the caller's
// handle, to be given back through deregisterClientMemberAndRelease. On failure the result is null
// and error says why.
VClusterMember* VClusterControllerRole::registerClientMember(unsigned int address,
                                                             bool frontend, ZTError& error)
{
    error = nullptr;
    ZBLockHolder hold(Role().controllerLock);
    if (!Role().running) {
        error = &VDomainClusterController::ClusterInactiveError;
        return nullptr;
    }
    // Lock records know their holder by address alone, so a member with the controller's address
    // could not be told from the controller's own sessions.
    if (address == localAddress()) {
        error = &VDomainClusterController::DuplicateMemberError;
        return nullptr;
    }
    // One address is a backend or a frontend, never both.
    if (memberAt(Role().backendMembers, address) != nullptr) {
        VDomainClusterController::clusterLog(1, "backend member %i is already active (dead connection?)", address);
        error = &VDomainClusterController::DuplicateMemberError;
        return nullptr;
    }
    if (memberAt(Role().frontendMembers, address) != nullptr) {
        VDomainClusterController::clusterLog(1, "frontend member %i is already active (dead connection?)", address);
        error = &VDomainClusterController::DuplicateMemberError;
        return nullptr;
    }
    VClusterMember* member = new VClusterMember(address, frontend);
    (frontend ? Role().frontendMembers : Role().backendMembers).enqueue(member);
    VDomainClusterController::clusterLog(2, "%smember %i started", prefix(member), address);
    return member;
}

void VClusterControllerRole::deregisterClientMemberAndRelease(VClusterMember* member,
                                                               bool graceful)
{
    if (member == nullptr) return;
    // Everything below needs the member object or its address, so the release comes last, after
    // the lock is let go.
    unsigned int address = member->getAddress();
    if (!graceful) VDomainClusterController::clusterLog(2, "member %i died", address);
    {
        ZBLockHolder hold(Role().controllerLock);
        VClusterLockTable& table = Role().lockTable;
        unsigned int now = Role().now();
        (void)table.expire(now);
        for (int slot = 0; slot < table.length(); slot++) {
            const VClusterLockTable::ClusterLockRecord& record = table.at(slot);
            if (!record.used || record.holder != address) continue;
            // An account merely directed to the departed server was not locked there. Its record
            // is freed at once, and the next request can be directed to a live server.
            if (!record.isLocked()) {
                table.free(slot);
                continue;
            }
            // A record's domain lives until its records are dropped, under this lock.
            char domain[255];
            static_cast<const VDomainClusterController*>(record.domain)->getNameCopy(&domain);
            VDomainClusterController::clusterLog(graceful ? 0 : 2, "client %i left %s@%s locked", address,
                       record.account.c_str(), domain);
            // A locked account is kept from other servers for departedSeconds, as the files may
            // still be in use. Requests from others do not prolong this time. If a server with the
            // same address asks again within it, it gets its lock back.
            table.setExpiry(slot, now + departedSeconds(), true);
        }
        // Only a registered member is in a queue; one dropped by retire is not.
        dQueue<VClusterMember>& queue =
                member->isFrontendmember() ? Role().frontendMembers : Role().backendMembers;
        // Compares the object and not just the address: the queue may hold a newer member
        // registered under the same address, which must stay.
        if (memberAt(queue, address) == member) queue.dequeue(member);
        VDomainClusterController::clusterLog(2, "%smember %i disconnected", prefix(member), address);
    }
    member->release();
}

// --- Watchers.

ZTString* VClusterControllerRole::registerClientWatcher()
{
    // Sixteen bytes are enough for any 32-bit int: at most 11 characters and the closing zero.
    char identifier[16];
    {
        ZBLockHolder hold(Role().updatesLock);
        if (!Role().watching) return nullptr;
        std::snprintf(identifier, sizeof identifier, "%d", ++Role().watcherCounter);
        // The queue exists from the start and is replaced, not removed, on each poll, so the code
        // that reads its count needs no null check.
        Role().watcherTable[identifier].pending =
                ZBRef<ZTArray>::adopt(new ZTArray(4, ZTObject::plainObject));
    }
    VDomainClusterController::clusterLog(2, "watcher %s registered", identifier);
    // The string is the caller's, and deregisterClientWatcher releases it and clears the caller's
    // pointer.
    return new ZTString(identifier, ZTObject::plainObject);
}

void VClusterControllerRole::deregisterClientWatcher(ZTString*& handle)
{
    if (handle == nullptr) return;
    bool known = false;
    // Takes over the queue, so its records are released at the end of the method and not under
    // updatesLock.
    ZBRef<ZTArray> dropped;
    {
        ZBLockHolder hold(Role().updatesLock);
        auto found = Role().watcherTable.find(handle->cString());
        known = found != Role().watcherTable.end();
        if (known) {
            dropped = std::move(found->second.pending);
            Role().watcherTable.erase(found);
        }
    }
    if (known) VDomainClusterController::clusterLog(2, "watcher %s deregistered", handle->cString());
    else VDomainClusterController::clusterLog(0, "watcher %s is lost", handle->cString());
    handle->release();
    handle = nullptr;
}

// There are three answers: an array of records, owned by the caller; null with lost false, when
// nothing has changed since the last poll; and null with lost true, when the watcher is unknown,
// for instance because it was dropped for not polling. A lost watcher has missed changes and has
// to register again. A null handle counts as nothing new.
ZTArray* VClusterControllerRole::getWatcherData(const ZTString* handle, bool* lost)
{
    if (lost != nullptr) *lost = false;
    if (handle == nullptr) return nullptr;
    ZBRef<ZTArray> records;
    {
        ZBLockHolder hold(Role().updatesLock);
        auto found = Role().watcherTable.find(handle->cString());
        if (found != Role().watcherTable.end()) {
            ZBRef<ZTArray>& pending = found->second.pending;
            if (pending->count() == 0) return nullptr;
            // The full queue is handed out and an empty one put in its place under one lock, so a
            // record queued at this moment appears in exactly one poll.
            records = std::move(pending);
            pending = ZBRef<ZTArray>::adopt(new ZTArray(4, ZTObject::plainObject));
            return records.pass();
        }
    }
    if (lost != nullptr) *lost = true;
    VDomainClusterController::clusterLog(0, "watcher %s is lost", handle->cString());
    return nullptr;
}

void VClusterControllerRole::setUpdateData(const char* command, const char* domain,
                                           ZTObject* data)
{
    // Built once outside the lock and shared by every watcher's queue.
    ZBRef<ZTArray> record = ZBRef<ZTArray>::adopt(new ZTArray(3, ZTObject::plainObject));
    // A record is the command, then the domain and the data if they are given. With no domain the
    // data moves up to second place.
    record->addCString(command);
    if (domain != nullptr) record->addCString(domain);
    if (data != nullptr) record->addObject(data);
    int limit = Role().watcherLimit.load();
    if (limit <= 0) limit = defaultWatcherLimit;
    std::vector<std::string> dropped;
    {
        ZBLockHolder hold(Role().updatesLock);
        // While the role is stopped no watchers are served and the change is not kept.
        if (!Role().watching) return;
        for (auto it = Role().watcherTable.begin(); it != Role().watcherTable.end();) {
            // A watcher that stopped polling is dropped rather than growing without end.
            if (it->second.pending->count() >= limit) {
                dropped.push_back(it->first);
                it = Role().watcherTable.erase(it);
                continue;
            }
            // The limit is tested before adding: with a limit of 3 a watcher may have three
            // records waiting, and the fourth change drops it with all of them.
            it->second.pending->addObject(record.get());
            ++it;
        }
    }
    // Logged after updatesLock is released, which is why the identifiers were collected.
    for (const std::string& identifier : dropped)
        VDomainClusterController::clusterLog(0, "watcher %s dropped: %d records were not fetched", identifier.c_str(), limit);
}
