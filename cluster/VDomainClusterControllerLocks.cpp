// The controller's account lock table at work: lock and unlock requests of members and of the
// controller's own sessions, the rotation that sends frontends to backends, the requests of a
// registered member, and the clear commands that make members drop accounts before a change.

// system
#include <cstring>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZBOpened.h"

// accounts
#include "accounts/VAccount.h"

// admin
#include "admin/VProxyAdmin.h"

// this folder
#include "cluster/VClusterControllerRole.h"
#include "cluster/VDomainClusterControllerPrivate.h"


namespace {


// A name that may be an account of the table: what may become a path component.
[[nodiscard]] ZTError checkAccount(const char* account)
{
    // The bounded scan reads at most 255 bytes: a name of 254 bytes passes, one of 255 or more
    // gives 255 and is refused. ClusterLowerName copies at most 254 bytes, so a name that passes
    // here is never cut short into the key of another account.
    if (account == nullptr || strnlen(account, 255) > 254) return &VDomain::BadAccountNameError;
    return VDomainFile::checkPathName(account);
}

// The domain's name for a log line, read only when a line of that level is written.
struct LogName {
    explicit LogName(const VDomain& domain)
    {
        // Below level 1 the name stays an empty string, which the format calls still accept. If
        // the level is raised between this test and the log call, the line shows a blank domain.
        if (VCluster::logLevel.load(std::memory_order_relaxed) >= 1) domain.getNameCopy(&name);
    }
    char name[255] = {};
};

// The table with what ran out before now freed; the caller holds controllerLock.
VClusterLockTable& currentTable(unsigned int now)
{
    // Expiring may drop records, so callers look up their slot after this call and not before it.
    // A negative result means there is nothing to log.
    int cut = Role().lockTable.expire(now);
    if (cut >= 0) VDomainClusterController::clusterLog(4, "table cut: %d elems", cut);
    return Role().lockTable;
}

}  // namespace

// Walks the backends by position and takes the first one beyond rotationCounter. With backends A
// and B the counter goes 0, 1, 2 and the answers are A, B, then the controller's own address,
// which resets the counter to 0. With no backends each call answers the controller. When a backend
// leaves, the later ones move up one position, and a counter past the end of the queue leads to
// the controller and a fresh round.
unsigned int VClusterControllerRole::State::findLessLoadedBackend()
{
    int number = 1;
    for (VClusterMember* member = backendMembers.first(); member != nullptr;
         member = dQueue<VClusterMember>::nextInQueue(member), number++) {
        if (number > rotationCounter) {
            rotationCounter++;
            return member->getAddress();
        }
    }
    rotationCounter = 0;
    return ownAddress.load();
}

// Decides one lock request. On entry address is the requester; when the answer is
// AccountShouldProxy it has become the server to go to, and on other answers it is unchanged. A
// frontend gets no lock and no location, just a direction to a server. A null result means that
// the requester holds the lock and that location and extension are filled in.
ZTError VDomainClusterController::lockAccountUnderContentLock(const char* account,
                                                              unsigned int& address,
                                                              std::string& location,
                                                              std::string& extension,
                                                              bool frontend)
{
    location.clear();
    extension.clear();
    ZT_TRY(checkAccount(account));
    std::string name = ClusterLowerName(account);
    // The account index is read before controllerLock is taken, so an account that cannot be
    // located leaves no record in the table.
    if (!frontend) ZT_TRY(getAccountLocation(name.c_str(), location, extension));
    LogName domainName(*this);
    const char* d = domainName.name;
    const char* a = name.c_str();
    unsigned int requester = address;
    ZTError result = nullptr;
    {
        ZBLockHolder hold(Role().controllerLock);
        unsigned int now = Role().now();
        VClusterLockTable& table = currentTable(now);
        int slot = table.find(this, name);
        // Tested before the record, so even the present holder cannot take the account again while
        // it is being renamed or removed.
        if (Role().changing.count({this, name}) != 0) {
            result = &AccountInUseError;
        } else if (slot >= 0) {
            const VClusterLockTable::ClusterLockRecord& record = table.at(slot);
            // Another server's record wins whether it is locked or merely directed there. The
            // renewal below keeps a directed record alive while requests for it keep coming, so
            // they all go to the same server.
            if (record.holder != requester) {
                clusterLog(4, "%i cannot lock %s@%s[%d]: used by %i", requester, a, d, slot, record.holder);
                address = record.holder;
                // A server that left keeps its grace from its departure only.
                if (!record.isLocked() && !record.departed) table.setExpiry(slot, now + directedSeconds, false);
                result = &AccountShouldProxy;
            } else if (record.isLocked()) {
                clusterLog(1, "%i tries to re-lock %s@%s", requester, a, d);
                result = &RecursiveLockError;
            } else if (frontend) {
                clusterLog(1, "frontend %i was locking %s@%s", requester, a, d);
                result = &RecursiveLockError;
            } else {
                clusterLog(4, "%i re-locking %s@%s[%d]", requester, a, d, slot);
                // The usual second step of a direction: the server that a frontend was sent to now
                // asks for the account itself, and its short-lived record becomes a lock without
                // expiry. A server that reopens an account soon after unlocking it also comes
                // through here.
                table.setExpiry(slot, VClusterLockTable::lockedExpiry, false);
            }
        } else {
            bool extended = false;
            // The rotation advances just for an account that has no record, so repeated requests
            // for a directed account do not use up turns.
            unsigned int holder = frontend ? Role().findLessLoadedBackend() : requester;
            unsigned int expiry = frontend ? now + directedSeconds : VClusterLockTable::lockedExpiry;
            slot = table.add(this, name, holder, expiry, extended);
            if (extended) clusterLog(4, "table extended: %d elems", table.length());
            if (frontend) {
                clusterLog(4, "%s@%s[%d] %i directed to %i", a, d, slot, requester, holder);
                address = holder;
                // A frontend gets this answer even when the chosen holder is the controller
                // itself, as it opens no account of its own.
                result = &AccountShouldProxy;
            } else {
                clusterLog(4, "%i locked %s@%s[%d]", requester, a, d, slot);
            }
        }
    }
    // The location was read before the table was asked. It is dropped on refusal, so that a caller
    // never has a path without the lock that goes with it.
    if (result != nullptr) {
        location.clear();
        extension.clear();
    }
    return result;
}

// Does not free the record but turns the lock into a direction to the same server for
// directedSeconds. A request that follows shortly goes back to that server. A record of another
// holder, or none, is left as it is and reported.
ZTError VDomainClusterController::unlockAccount(const char* account, unsigned int address)
{
    ZT_TRY(checkAccount(account));
    std::string name = ClusterLowerName(account);
    LogName domainName(*this);
    ZBLockHolder hold(Role().controllerLock);
    unsigned int now = Role().now();
    VClusterLockTable& table = currentTable(now);
    int slot = table.find(this, name);
    if (slot >= 0 && table.at(slot).holder == address) {
        table.setExpiry(slot, now + directedSeconds, false);
        clusterLog(4, "%i unlocked %s@%s[%d]", address, name.c_str(), domainName.name, slot);
        return nullptr;
    }
    clusterLog(1, "%i tries to unlock non-locked %s@%s", address, name.c_str(), domainName.name);
    return &NonLockedUnlockError;
}

// The count comes from the lock table, which is shared by all servers, and not from the accounts
// open in this process.
int VDomainClusterController::nOpenAccounts()
{
    ZBLockHolder hold(Role().controllerLock);
    return Role().lockTable.lockedIn(this);
}

// The controller's own sessions lock under its own address. The open runs with the name
// reserved by the account cache, which a rename waits for while it holds the content lock: so
// this request does not take the content lock (the account index has a lock of its own).
VDomainAccount* VDomainClusterController::openPhysicalAccount(const char* name, ZTError& error,
                                                              unsigned int* memberAddress)
{
    // Starts as the requester and is overwritten with the holder when the account is in use
    // elsewhere. The caller's memberAddress is written in that case alone.
    unsigned int address = localAddress();
    std::string location, extension;
    error = lockAccountUnderContentLock(name, address, location, extension, false);
    if (error != nullptr) {
        if (error == &AccountShouldProxy && memberAddress != nullptr) *memberAddress = address;
        return nullptr;
    }
    VDomainAccount* account = VDomainLocal::openPhysicalAccount(name, error, memberAddress);
    // The lock has no expiry, so a failed open has to give it back, or the account would stay
    // locked with nothing open to close.
    if (account == nullptr) (void)unlockAccount(name, localAddress());
    return account;
}

// Makes each close go through closeAccountHeavy, where the lock is returned.
bool VDomainClusterController::needsHeavyClose(VDomainAccount*) { return true; }

void VDomainClusterController::closeAccountHeavy(VDomainAccount* account)
{
    // No record of ours is left locked whatever the table held, so the server goes on.
    if (ZTError error = unlockAccount(account->getName(), localAddress()))
        clusterLog(0, "Failed to unlock account %s in Cluster Controller. %X", account->getName(), error);
    VDomainLocal::closeAccountHeavy(account);
}

// --- The requests of a registered member.

ZTError VClusterControllerRole::lockForMember(const char* domain, const char* account,
                                              unsigned int& address, bool frontend,
                                              std::string& location, std::string& extension)
{
    ZTError error = nullptr;
    ZBOpened<VDomainClusterController> controlled(openControlledDomain(domain, error));
    if (!controlled) return error;
    // Taken before controllerLock, which the call below takes inside it; other code must keep this
    // order. It is declared after the opened domain, so it is let go before the domain is.
    ZBLockHolder content(controlled->domainContentLock());
    return controlled->lockAccountUnderContentLock(account, address, location, extension, frontend);
}

// Needs no content lock, because it touches the lock table and not the account index.
ZTError VClusterControllerRole::unlockForMember(const char* domain, const char* account,
                                                unsigned int peer)
{
    ZTError error = nullptr;
    ZBOpened<VDomainClusterController> controlled(openControlledDomain(domain, error));
    if (!controlled) return error;
    return controlled->unlockAccount(account, peer);
}

// Answers where the account's files are without making a record, so the member gains no claim on
// the account by asking.
ZTError VClusterControllerRole::pathForMember(const char* domain, const char* account,
                                              std::string& location, std::string& extension)
{
    ZTError error = nullptr;
    ZBOpened<VDomainClusterController> controlled(openControlledDomain(domain, error));
    if (!controlled) return error;
    ZT_TRY(checkAccount(account));
    ZBLockHolder content(controlled->domainContentLock());
    return controlled->getAccountLocation(ClusterLowerName(account).c_str(), location, extension);
}

// Null means that the name exists, as an account or as an alias.
ZTError VClusterControllerRole::existsForMember(const char* domain, const char* account)
{
    ZTError error = nullptr;
    ZBOpened<VDomainClusterController> controlled(openControlledDomain(domain, error));
    if (!controlled) return error;
    ZT_TRY(checkAccount(account));
    if (controlled->accountOrAliasExists(ClusterLowerName(account).c_str(), nullptr)) return nullptr;
    return &VAccount::AccountNotFoundError;
}

// --- Making members drop accounts.

ZTError VDomainClusterController::sendClearCacheCommand(unsigned int member, const char* account)
{
    // Must be called without controllerLock: a member answers the command by closing accounts, and
    // its unlock requests need that lock.
    char name[255];
    getNameCopy(&name);
    const char* command = account != nullptr ? "CLEARACCOUNTCACHE" : "CLEARCACHE";
    // A sender installed in the role's state takes the place of the admin connection and gets the
    // same command, domain and account. A null account means the whole domain.
    VClusterControllerRole::ClearCacheSender sender = Role().clearCacheSender.load();
    if (sender != nullptr) return sender(member, command, name, account);
    return VProxyAdmin::sendSetAccountData(member, command, name, account, nullptr);
}

// Looks for a member that holds a lock, tells it to let go, and looks again until none is found.
// For a domain with locks at members M and N, the first pass sends to M, the second to N, and the
// third finds nothing and returns null. A null account covers the whole domain. The controller's
// own locks are not touched.
ZTError VDomainClusterController::clearRemoteCache(const char* account)
{
    std::string name;
    if (account != nullptr) {
        ZT_TRY(checkAccount(account));
        name = ClusterLowerName(account);
    }
    int limit = account != nullptr ? clearLimitAccount : clearLimitDomain;
    for (int sent = 0;; sent++) {
        // Zero stands for no holder. The address is copied out, because the record may change or
        // go once the lock is released.
        unsigned int holder = 0;
        {
            ZBLockHolder hold(Role().controllerLock);
            VClusterLockTable& table = currentTable(Role().now());
            unsigned int own = localAddress();
            if (account != nullptr) {
                int slot = table.find(this, name);
                // Merely directed records do not count: their server has not locked the account,
                // so there is nothing to drop.
                if (slot >= 0 && table.at(slot).isLocked() && table.at(slot).holder != own)
                    holder = table.at(slot).holder;
            } else {
                for (int slot : table.slotsOf(this)) {
                    const VClusterLockTable::ClusterLockRecord& record = table.at(slot);
                    if (record.isLocked() && record.holder != own) {
                        holder = record.holder;
                        break;
                    }
                }
            }
        }
        if (holder == 0) return nullptr;
        // Tested after the table, so the last command sent still gets its check. With a limit of
        // 2, two commands go out and the third look decides.
        if (sent >= limit) return &AccountInUseOnMemberError;
        ZT_TRY(sendClearCacheCommand(holder, account != nullptr ? name.c_str() : nullptr));
    }
}

// Opens an account on the controller even if a member has it. It makes at most three opens: the
// first one, and one after each of two attempts to clear the holder. Errors other than
// AccountShouldProxy end it at once.
VDomainAccount* VDomainClusterController::openAccountTakingOver(const char* name, ZTError& error)
{
    VDomainAccount* account = openAccount(name, error, nullptr);
    for (int attempt = 0; account == nullptr && error == &AccountShouldProxy && attempt < 2; attempt++) {
        if ((error = clearRemoteCache(name)) != nullptr) return nullptr;
        {
            // Let go by its holder, the account is only directed there: directed here instead,
            // so the open below locks it (a lock taken there meanwhile stays and wins).
            std::string lower = ClusterLowerName(name);
            ZBLockHolder hold(Role().controllerLock);
            unsigned int now = Role().now();
            VClusterLockTable& table = currentTable(now);
            int slot = table.find(this, lower);
            if (slot >= 0 && !table.at(slot).isLocked() && table.at(slot).holder != localAddress()) {
                unsigned int holder = table.at(slot).holder;
                // The record is replaced and not just changed, as its holder has to become this
                // server. The new one is a direction and not a lock, so the open that follows can
                // take it.
                table.free(slot);
                bool extended = false;
                slot = table.add(this, lower, localAddress(), now + directedSeconds, extended);
                LogName domainName(*this);
                clusterLog(4, "%s@%s[%d] taken from %i", lower.c_str(), domainName.name, slot, holder);
            }
        }
        account = openAccount(name, error, nullptr);
    }
    return account;
}

ZTError VDomainClusterController::createList(const char* listName, const char* owner)
{
    ZTError error = nullptr;
    // A missing or unusable owner name is left to the base class, which gives its own error.
    if (owner == nullptr || checkAccount(owner) != nullptr) return VDomainLocal::createList(listName, owner);
    ZBOpened<VDomainAccount> account(openAccountTakingOver(owner, error));
    if (!account) return error;
    // The owner's account stays open here until the list exists, so no member can lock it in
    // between.
    return VDomainLocal::createList(listName, owner);
}

bool VDomainClusterController::memberHoldsAny()
{
    ZBLockHolder hold(Role().controllerLock);
    VClusterLockTable& table = currentTable(Role().now());
    for (int slot : table.slotsOf(this)) {
        const VClusterLockTable::ClusterLockRecord& record = table.at(slot);
        // Records directed to a member but not locked do not count.
        if (record.isLocked() && record.holder != localAddress()) return true;
    }
    return false;
}

ZTError VDomainClusterController::beginChange(const std::string& account)
{
    ZBLockHolder hold(Role().controllerLock);
    // The insert is both test and mark, so of two changes to one account the second is refused.
    // The domain is part of the key, and the same name in another domain is not affected.
    if (!Role().changing.insert({this, account}).second) return &AccountInUseError;
    return nullptr;
}

void VDomainClusterController::endChange(const std::string& account)
{
    ZBLockHolder hold(Role().controllerLock);
    Role().changing.erase({this, account});
}

// A rename or removal first makes members drop the account, and no server may lock it again
// until the change is done, so none opens files that are moving.
ZTError VDomainClusterController::renameAccount(const char* oldName, const char* newName)
{
    ZT_TRY(checkAccount(oldName));
    std::string name = ClusterLowerName(oldName);
    // Returning here leaves out endChange on purpose: the mark belongs to the change already
    // running, and erasing it would let servers lock the account too early.
    ZT_TRY(beginChange(name));
    ZTError error = clearRemoteCache(name.c_str());
    if (error == nullptr) error = VDomainLocal::renameAccount(oldName, newName);
    // Reached on success and on failure alike. A mark left behind would make
    // lockAccountUnderContentLock refuse the account from then on.
    endChange(name);
    return error;
}

ZTError VDomainClusterController::removeAccount(const char* account)
{
    ZT_TRY(checkAccount(account));
    std::string name = ClusterLowerName(account);
    // Follows the same order as renameAccount: mark, clear the members, change the files, unmark.
    ZT_TRY(beginChange(name));
    ZTError error = clearRemoteCache(name.c_str());
    if (error == nullptr) error = VDomainLocal::removeAccount(account);
    endChange(name);
    return error;
}

// Checks that each locked record belongs to the controller or to a registered backend. Frontends
// are not searched, since they are never given a lock. Unlocked records are passed over: they may
// outlive their server for a while, until they expire.
bool VClusterControllerRole::tableIsConsistent()
{
    ZBLockHolder hold(Role().controllerLock);
    VClusterLockTable& table = Role().lockTable;
    if (!table.consistent()) return false;
    for (int slot = 0; slot < table.length(); slot++) {
        const VClusterLockTable::ClusterLockRecord& record = table.at(slot);
        if (!record.used || !record.isLocked() || record.holder == localAddress()) continue;
        bool live = false;
        for (VClusterMember* member = Role().backendMembers.first(); member != nullptr && !live;
             member = dQueue<VClusterMember>::nextInQueue(member))
            live = member->getAddress() == record.holder;
        if (!live) return false;
    }
    return true;
}
