// The member role's state shared by the VDomainClusterSlave sources: the controller's address,
// the service connection under "Cluster Slave" and the time of the next update poll. The
// locker connection is private to VDomainClusterSlaveLocker.cpp.
#pragma once

// system
#include <atomic>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZBRef.h"

// admin
#include "admin/VProxyAdmin.h"

// this folder
#include "cluster/VDomainClusterSlave.h"

struct VDomainClusterSlave::Private {
    static std::atomic<unsigned int> controllerAddress;
    static ZBLock& serviceLock();
    // Set at start-up, released at shutdown; used under serviceLock.
    static ZBRef<VProxyAdmin> serviceStream;
    // In ZTMonotonicSeconds, as the keep-alive's last request is: a step of the wall clock
    // neither holds the keep-alive and the update poll back for the length of the step nor
    // sends them at once.
    static std::atomic<unsigned int> nextUpdateCheck;
    // The names of the shared domain objects made here, for the poll's refresh of their lists.
    static void noteDomain(const std::string& name, bool present);
    static std::vector<std::string> domainNames();
    // 30 s, a quarter of the receiver's read time-out (shortened with it by the test seam).
    static unsigned int updatePeriod();

    // One command on the service connection, under its lock; ControllerConnectionError when
    // the connection is not open.
    static ZTObject* get(const char* command, const char* domain, const char* account,
                         const ZTString* expectedClass, ZTError& error, const ZBData* data = nullptr);
    [[nodiscard]] static ZTError set(const char* command, const char* domain, const char* account,
                                     const char* word1, const char* word2, ZTObject* object);
    // Under serviceLock, after a command: a service connection out of step brings the poll
    // forward, which then fails and stops the member.
    static void noteOutOfStep();
};
