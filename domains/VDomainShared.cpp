// The cluster's ways into the domain layer: the making of a shared domain and the start and stop
// of the shared-domain service of this server's role. The cluster installs both at start-up.

// system
#include <atomic>
#include <cstring>

// this folder
#include "domains/VDomainLocal.h"
#include "domains/VDomainPrivate.h"

constinit const ZTConstantString VDomain::ClusterInactiveError{"Dynamic Cluster is not active"};

namespace {

std::atomic<const VDomainLocal::ClusterRole*> controllerRole{nullptr};
std::atomic<const VDomainLocal::ClusterRole*> memberRole{nullptr};

void run(const std::atomic<const VDomainLocal::ClusterRole*>& role, bool start)
{
    const VDomainLocal::ClusterRole* hooks = role.load();
    if (hooks == nullptr) return;
    void (*step)() = start ? hooks->init : hooks->retire;
    if (step != nullptr) step();
}

}  // namespace

bool VDomain::canCreateSharedDomains() { return Layer().sharedDomainCreator.load() != nullptr; }

ZTError VDomain::createSharedDomain(const char* name, VSettings* settings)
{
    if (name == nullptr) return &BadDomainNameError;
    char lower[255];
    CopyLowerCase(&lower, name);
    ZT_TRY(checkUniqueName(lower));
    VDomainLayer::SharedDomainCreator creator = Layer().sharedDomainCreator.load();
    if (creator == nullptr) return &ClusterInactiveError;
    return creator(lower, settings);
}

void VDomainLocal::setClusterRoles(const ClusterRole* controller, const ClusterRole* member)
{
    controllerRole = controller;
    memberRole = member;
}

void VDomainLocal::initController() { run(controllerRole, true); }
void VDomainLocal::retireController() { run(controllerRole, false); }
void VDomainLocal::initSlave() { run(memberRole, true); }
void VDomainLocal::retireSlave() { run(memberRole, false); }
