// VDomainClusterController: a shared domain on the server started with "--ClusterController":
// a file-stored local domain in the shared-domains folder whose accounts are opened through one
// account lock table for all shared domains, so each account is open on one server at a time.
// The controller role (its domains, the table, the registered members, the watchers and their
// change records) is VClusterControllerRole; the role's names callers use here forward to it.
// Locks: a domain's "domain content" first; then "Cluster Controller" (table, domains, members,
// rotation) or "Cluster Updates" (watchers and their records), never both at once; no lock is
// held while a clear command goes to a member. The registry retains the domains.
// Errors: the constants below, VDomain::AccountShouldProxy (the holder's address handed back),
// VDomain::BadAccountNameError, the account index's not-found error, VDomainLocal's.
#pragma once

// system
#include <atomic>
#include <string>

// domains
#include "domains/VDomainLocal.h"

// this folder
#include "cluster/VCluster.h"
#include "cluster/VClusterControllerRole.h"

class VClusterMember;
class ZTArray;
class ZTString;

class VDomainClusterController : public VDomainLocal {
public:
    static const ZTConstantString ID;                         // "VDomainClusterController"
    static const ZTConstantString RecursiveLockError;         // "recursive Cluster locking"
    static const ZTConstantString NonLockedUnlockError;       // "non-locked Cluster unlocking"
    static const ZTConstantString AccountInUseOnMemberError;  // "account is in use on some cluster memeber"
    static const ZTConstantString NotControlledDomainError;   // "Not a controlled Domain"
    static const ZTConstantString DuplicateMemberError;       // "duplicate cluster member connection"
    static constexpr const ZTConstantString& ClusterInactiveError = VDomain::ClusterInactiveError;

    // Seconds a record stays directed to its holder after an unlock or a frontend's request.
    static constexpr unsigned int directedSeconds = 20;
    // Clear commands before a rename or removal gives up on a member's lock.
    static constexpr int clearLimitAccount = 2;
    static constexpr int clearLimitDomain = 20;

    // --- The role's names callers use (VClusterControllerRole has the contracts).
    static unsigned int localAddress() { return VClusterControllerRole::localAddress(); }
    static int memberSessionTimeout() { return VClusterControllerRole::memberSessionTimeout(); }
    static ZBRef<ZTArray> listSharedDomains() { return VClusterControllerRole::listSharedDomains(); }
    [[nodiscard]] static ZTError lockForMember(const char* domain, const char* account,
                                               unsigned int& address, bool frontend,
                                               std::string& location, std::string& extension)
    {
        return VClusterControllerRole::lockForMember(domain, account, address, frontend, location, extension);
    }
    [[nodiscard]] static ZTError unlockForMember(const char* domain, const char* account, unsigned int peer)
    {
        return VClusterControllerRole::unlockForMember(domain, account, peer);
    }
    [[nodiscard]] static ZTError pathForMember(const char* domain, const char* account,
                                               std::string& location, std::string& extension)
    {
        return VClusterControllerRole::pathForMember(domain, account, location, extension);
    }
    [[nodiscard]] static ZTError existsForMember(const char* domain, const char* account)
    {
        return VClusterControllerRole::existsForMember(domain, account);
    }
    static VClusterMember* registerClientMember(unsigned int address, bool frontend, ZTError& error)
    {
        return VClusterControllerRole::registerClientMember(address, frontend, error);
    }
    static void deregisterClientMemberAndRelease(VClusterMember* member, bool graceful)
    {
        VClusterControllerRole::deregisterClientMemberAndRelease(member, graceful);
    }
    static ZTString* registerClientWatcher() { return VClusterControllerRole::registerClientWatcher(); }
    static void deregisterClientWatcher(ZTString*& handle) { VClusterControllerRole::deregisterClientWatcher(handle); }
    static ZTArray* getWatcherData(const ZTString* handle, bool* lost = nullptr)
    {
        return VClusterControllerRole::getWatcherData(handle, lost);
    }

    // Its cluster log lines: source "CONTROLLER".
    static constexpr VClusterLog clusterLog{"CONTROLLER"};

    // --- One controlled domain. The constructor installs it (the creator's open ends with
    // close()) and adds it to the controlled domains.
    explicit VDomainClusterController(const char* name);
    ~VDomainClusterController() override;
    const ZTString* classID() const override;

    // A lock request of a member or of the controller; the caller holds the content lock.
    // address: the requester in, the holder out.
    [[nodiscard]] ZTError lockAccountUnderContentLock(const char* account, unsigned int& address,
                                                      std::string& location,
                                                      std::string& extension, bool frontend);
    [[nodiscard]] ZTError unlockAccount(const char* account, unsigned int address);
    // Asks the members that keep the account (null: any account of the domain) locked to drop
    // it; AccountInUseOnMemberError when one still keeps it after the limit of commands.
    [[nodiscard]] ZTError clearRemoteCache(const char* account);
    // "CLEARACCOUNTCACHE" for the account, "CLEARCACHE" for the domain (account null).
    [[nodiscard]] ZTError sendClearCacheCommand(unsigned int member, const char* account);
    // Opens an account for the controller's own lasting work (the owner account of a list,
    // whose lists live here): a member that keeps it is asked to drop it, as for a rename, and
    // once it has, the account is taken here rather than left directed to that member.
    // AccountInUseOnMemberError while a session there still uses it.
    VDomainAccount* openAccountTakingOver(const char* name, ZTError& error);

    // --- Domain slots.
    int nOpenAccounts() override;
    void uninstallAndRelease() override;
    VDomainAccount* openPhysicalAccount(const char* name, ZTError& error,
                                        unsigned int* memberAddress) override;
    bool needsHeavyClose(VDomainAccount* account) override;
    void closeAccountHeavy(VDomainAccount* account) override;
    [[nodiscard]] ZTError renameDomainData(const char* newName) override;
    [[nodiscard]] ZTError removeDomainData() override;
    [[nodiscard]] ZTError deleteAllAccounts() override;
    void cleanDomainCache() override;
    [[nodiscard]] ZTError renameAccount(const char* oldName, const char* newName) override;
    [[nodiscard]] ZTError removeAccount(const char* name) override;
    [[nodiscard]] ZTError setSettings(VSettings* settings) override;
    [[nodiscard]] ZTError setAccountDefaults(VSettings* defaults) override;
    [[nodiscard]] ZTError putWebInterfaceFileOnDisk(const char* name, const ZTString* folder,
                                                    const void* bytes, std::size_t length,
                                                    webInterface which) override;
    [[nodiscard]] ZTError deleteWebInterfaceFileFromDisk(const char* name, const ZTString* folder,
                                                         webInterface which) override;
    void flushWebUserCache() override;
    [[nodiscard]] ZTError setDefaultWebUserSettings(VSettings* settings) override;
    [[nodiscard]] ZTError setGroups(ZTDictionary* groups) override;
    [[nodiscard]] ZTError setForwarders(ZTDictionary* forwarders) override;
    [[nodiscard]] ZTError setAlerts(ZTDictionary* alerts) override;
    // A list's owner account is taken here first, wherever it was open.
    [[nodiscard]] ZTError createList(const char* listName, const char* owner) override;

private:
    friend class VClusterControllerRole;

    // The members were told of the domain; false for a new one whose settings were refused,
    // so that taking it back tells them nothing either.
    std::atomic<bool> announced{true};

    // The result of the local change; when it succeeded, its record for the watchers.
    [[nodiscard]] ZTError recorded(ZTError local, const char* command, ZTDictionary* data);
    // A member other than the controller keeps an account of this domain locked.
    bool memberHoldsAny();
    // Frees what an account change in progress (rename, removal) keeps refused.
    void endChange(const std::string& account);
    [[nodiscard]] ZTError beginChange(const std::string& account);
};
