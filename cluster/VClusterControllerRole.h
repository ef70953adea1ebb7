// VClusterControllerRole: the controller role of a server started with "--ClusterController":
// its controlled domains, the one account lock table for all of them, the registered members
// and the rotation that sends frontends to backends, the watchers and the change records
// queued for each of them. One object (its state, VDomainClusterControllerPrivate.h), started
// by init and stopped by retire, which the local domains' start-up and shutdown run;
// VDomainClusterController keeps one controlled domain.
// Locks: a domain's "domain content" first; then "Cluster Controller" (table, domains, members,
// rotation) or "Cluster Updates" (watchers and their records), never both at once; no lock is
// held while a clear command goes to a member.
// Errors: VDomainClusterController's constants, VDomain::AccountShouldProxy (the holder's
// address handed back), VDomain::BadAccountNameError, the account index's not-found error.
#pragma once

// system
#include <atomic>
#include <string>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTError.h"

// domains
#include "domains/VDomainLocal.h"

class VClusterMember;
class VDomainClusterController;
class VSettings;
class ZTArray;
class ZTObject;
class ZTString;

class VClusterControllerRole {
public:
    // The role's start and stop, run by the local domains' start-up and shutdown.
    static const VDomainLocal::ClusterRole role;
    static void init();
    static void retire();

    // The controller's own address: the first of its interfaces, else 127.0.0.1.
    static unsigned int localAddress();
    // The read time-out of a registered member's session (300 s) and the grace for the locks
    // of a member that left (60 s); a member notices a lost controller well within their sum.
    static int memberSessionTimeout() { return sessionTimeout.load(std::memory_order_relaxed); }
    static unsigned int departedSeconds() { return departedGrace.load(std::memory_order_relaxed); }
    // Test seam: both shorter, set at start-up (0 or less: the standard value).
    static void setMemberTimes(int sessionSeconds, int graceSeconds);

    // Names of every controlled domain (empty when the role does not run).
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

    // --- Test seams: the clock of every expiry (null: the cached GMT clock), the sender of
    // clear commands (null: the administration channel), the watcher limit (0: the default),
    // and a check of the table's own consistency and that only live servers keep locks.
    static void setClock(unsigned int (*clock)());
    using ClearCacheSender = ZTError (*)(unsigned int member, const char* command,
                                         const char* domain, const char* account);
    static void setClearCacheSender(ClearCacheSender sender);
    static void setWatcherLimit(int limit);
    static bool tableIsConsistent();

    // The role's state, shared by the VDomainClusterController*.cpp files only.
    struct State;
    static State& state();

private:
    static constexpr int standardSessionTimeout = 300;
    static constexpr unsigned int standardDepartedSeconds = 60;
    static std::atomic<int> sessionTimeout;
    static std::atomic<unsigned int> departedGrace;
};
