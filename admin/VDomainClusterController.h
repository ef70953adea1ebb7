// VDomainClusterController: a shared domain on the server started with "--ClusterController":
// a file-stored local domain in the shared-domains folder whose accounts are opened through one
// account lock table for all shared domains, so each account is open on one server at a time;
// through its statics, the controller role: its domains, the table, the registered members, the
// watchers and the change records queued for each of them.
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
#include "admin/VCluster.h"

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
    // The read time-out of a registered member's session (300 s) and the grace for the locks
    // of a member that left (60 s); a member notices a lost controller well within their sum.
    static int memberSessionTimeout() { return sessionTimeout.load(std::memory_order_relaxed); }
    static unsigned int departedSeconds() { return departedGrace.load(std::memory_order_relaxed); }
    // Test seam: both shorter, set at start-up (0 or less: the standard value).
    static void setMemberTimes(int sessionSeconds, int graceSeconds);
    // Clear commands before a rename or removal gives up on a member's lock.
    static constexpr int clearLimitAccount = 2;
    static constexpr int clearLimitDomain = 20;

    // The role's start and stop, run by the local domains' start-up and shutdown.
    static const VDomainLocal::ClusterRole role;
    static void init();
    static void retire();

    // The controller's own address: the first of its interfaces, else 127.0.0.1.
    static unsigned int localAddress();

    // Names of every controlled domain (a new array; empty when the role does not run).
    static ZBRef<ZTArray> listSharedDomains();
    // The named domain opened (the caller closes it) when it is a controlled one; else null
    // with NotControlledDomainError or the registry's error.
    static VDomainClusterController* openControlledDomain(const char* name, ZTError& error);
    // name: lower-cased and checked as a new domain name by VDomain::createSharedDomain.
    [[nodiscard]] static ZTError createSharedDomain(const char* name, VSettings* settings);

    // --- The requests of a registered member at address peer, made by its PWD session once
    // the peer has logged in as a cluster member (an address alone proves nothing).
    // LOCK: on success the account's location in the domain folder and its storage type (empty
    // for a frontend); AccountShouldProxy with the holder in address.
    [[nodiscard]] static ZTError lockForMember(const char* domain, const char* account,
                                               unsigned int& address, bool frontend,
                                               std::string& location, std::string& extension);
    [[nodiscard]] static ZTError unlockForMember(const char* domain, const char* account,
                                                 unsigned int peer);
    [[nodiscard]] static ZTError pathForMember(const char* domain, const char* account,
                                               std::string& location, std::string& extension);
    [[nodiscard]] static ZTError existsForMember(const char* domain, const char* account);

    // --- Members. The new member is the caller's (its session's) until it deregisters it.
    static VClusterMember* registerClientMember(unsigned int address, bool frontend,
                                                ZTError& error);
    // Graceful: the member said QUIT; else its connection ended without it.
    static void deregisterClientMemberAndRelease(VClusterMember* member, bool graceful);

    // --- Watchers and change records. A handle is a new string the caller gives back to
    // deregisterClientWatcher; null when the role does not run.
    static ZTString* registerClientWatcher();
    static void deregisterClientWatcher(ZTString*& handle);
    // The records queued since the last poll, oldest first (a new reference), or null when
    // none; lost is set when the handle is unknown (ended, or dropped for not polling: its
    // member must register again and read the shared domains afresh).
    static ZTArray* getWatcherData(const ZTString* handle, bool* lost = nullptr);
    // Queues (command, domain, data) for every watcher; domain and data may be null.
    static void setUpdateData(const char* command, const char* domain, ZTObject* data);
    // Records a watcher may have pending; one more drops it.
    static constexpr int defaultWatcherLimit = 10000;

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

    // --- Test seams: the clock of every expiry (null: the cached GMT clock), the sender of
    // clear commands (null: the administration channel), the watcher limit (0: the default),
    // and a check of the table's own consistency and that only live servers keep locks.
    static void setClock(unsigned int (*clock)());
    using ClearCacheSender = ZTError (*)(unsigned int member, const char* command,
                                         const char* domain, const char* account);
    static void setClearCacheSender(ClearCacheSender sender);
    static void setWatcherLimit(int limit);
    static bool tableIsConsistent();

    // The role's state (VDomainClusterControllerPrivate.h).
    struct Private;

private:
    static constexpr int standardSessionTimeout = 300;
    static constexpr unsigned int standardDepartedSeconds = 60;
    static std::atomic<int> sessionTimeout;
    static std::atomic<unsigned int> departedGrace;

    // The result of the local change; when it succeeded, its record for the watchers.
    [[nodiscard]] ZTError recorded(ZTError local, const char* command, ZTDictionary* data);
    // A member other than the controller keeps an account of this domain locked.
    bool memberHoldsAny();
    // Frees what an account change in progress (rename, removal) keeps refused.
    void endChange(const std::string& account);
    [[nodiscard]] ZTError beginChange(const std::string& account);
};
