// The controller role's state (VClusterControllerRole), shared by the
// VDomainClusterController*.cpp files: under "Cluster Controller" the controlled domains, the
// lock table, the member queues, the rotation and the account names whose rename or removal is
// running; under "Cluster Updates" the watchers with their pending records. The two locks are
// never held together.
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
#include "cluster/VClusterLockTable.h"
#include "cluster/VClusterMember.h"
#include "cluster/VDomainClusterController.h"

struct VClusterControllerRole::State {
    ZBLock controllerLock{"Cluster Controller"};
    bool running = false;
    // Not retained: a domain leaves the list in uninstallAndRelease, before its last release.
    std::vector<VDomainClusterController*> controlledDomains;
    VClusterLockTable lockTable;
    dQueue<VClusterMember> backendMembers;
    dQueue<VClusterMember> frontendMembers;
    int rotationCounter = 0;
    // (domain, lower-case account) of renames and removals in progress: no server may lock them.
    std::set<std::pair<const void*, std::string>> changing;

    ZBLock updatesLock{"Cluster Updates"};
    struct Watcher {
        ZBRef<ZTArray> pending;
    };
    // Present while the role runs.
    bool watching = false;
    std::unordered_map<std::string, Watcher> watcherTable;
    int watcherCounter = 0;

    std::atomic<unsigned int> ownAddress{0x7F000001};
    std::atomic<unsigned int (*)()> clock{nullptr};
    std::atomic<ClearCacheSender> clearCacheSender{nullptr};
    std::atomic<int> watcherLimit{0};

    unsigned int now();
    // The backend a frontend is sent to: the backends in their order of registration, then
    // the controller, and again; the caller holds controllerLock.
    unsigned int findLessLoadedBackend();
};

// The one controller role.
inline VClusterControllerRole::State& Role() { return VClusterControllerRole::state(); }

// Copies at most 254 bytes of the name, lower-cased.
std::string ClusterLowerName(const char* name);
