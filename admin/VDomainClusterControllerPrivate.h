// The cluster controller's state, shared by the VDomainClusterController*.cpp files: under
// "Cluster Controller" the controlled domains, the lock table, the member queues, the rotation
// and the account names whose rename or removal is running; under "Cluster Updates" the
// watchers with their pending records. The two locks are never held together.
#pragma once

// system
#include <atomic>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"

// this folder
#include "admin/VClusterLockTable.h"
#include "admin/VClusterMember.h"
#include "admin/VDomainClusterController.h"

struct VDomainClusterController::Private {
    static ZBLock controllerLock;
    static bool running;
    // Not retained: a domain leaves the list in uninstallAndRelease, before its last release.
    static std::vector<VDomainClusterController*> controlledDomains;
    static VClusterLockTable lockTable;
    static dQueue<VClusterMember> backendMembers;
    static dQueue<VClusterMember> frontendMembers;
    static int rotationCounter;
    // (domain, lower-case account) of renames and removals in progress: no server may lock them.
    static std::set<std::pair<const void*, std::string>> changing;

    static ZBLock updatesLock;
    struct Watcher {
        ZBRef<ZTArray> pending;
    };
    // Present while the role runs.
    static bool watching;
    static std::unordered_map<std::string, Watcher> watcherTable;
    static int watcherCounter;

    static std::atomic<unsigned int> ownAddress;
    static std::atomic<unsigned int (*)()> clock;
    static std::atomic<ClearCacheSender> clearCacheSender;
    static std::atomic<int> watcherLimit;

    static unsigned int now();
    // The backend a frontend is sent to: the backends in their order of registration, then
    // the controller, and again; the caller holds controllerLock.
    static unsigned int findLessLoadedBackend();
};

// Copies at most 254 bytes of the name, lower-cased.
std::string ClusterLowerName(const char* name);
