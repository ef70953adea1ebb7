// A shared domain's list names, read from its member-side domain object.

// system
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <vector>

// cluster
#include "cluster/VCluster.h"
#include "cluster/VDomainClusterSlave.h"

// this folder
#include "lists/VSharedDomainLists.h"

// Answers questions about mailing lists for domains represented here by a VDomainClusterSlave. The
// class test in isShared comes before each downcast, so a null or other domain gives an empty
// name, false or no action. Names are read from the domain object at each call, and refresh asks
// that object to renew them.
bool VSharedDomainLists::isShared(const VDomain* domain)
{
    return domain != nullptr && domain->classID() == &VDomainClusterSlave::ID;
}

std::string VSharedDomainLists::listAddressed(VDomain* domain, const char* localPart)
{
    if (!isShared(domain)) return std::string();
    std::string best;
    std::size_t length = std::strlen(localPart);
    for (const std::string& name : static_cast<VDomainClusterSlave*>(domain)->listNames()) {
        std::size_t n = name.size();
        if (n == 0 || n > length || strncasecmp(localPart, name.c_str(), n) != 0) continue;
        if (n == length) return name;
        // With lists "dev" and "dev-ops", the local part "dev-ops-on" fits both, and the longer
        // name wins whatever their order.
        if (localPart[n] == '-' && n > best.size()) best = name;
    }
    return best;
}

bool VSharedDomainLists::hasList(VDomain* domain, const char* name)
{
    if (!isShared(domain)) return false;
    for (const std::string& known : static_cast<VDomainClusterSlave*>(domain)->listNames())
        if (strcasecmp(known.c_str(), name) == 0) return true;
    return false;
}

void VSharedDomainLists::refresh(VDomain* domain)
{
    if (isShared(domain)) static_cast<VDomainClusterSlave*>(domain)->refreshListNames();
}

std::string VSharedDomainLists::controllerRoute()
{
    unsigned int address = VDomainClusterSlave::controller();
    if (address == 0) return std::string();
    char text[40];
    // The address holds its first octet in the highest byte: 0x0A000001 is written as 10.0.0.1.
    std::snprintf(text, sizeof text, "[%u.%u.%u.%u:%d]", address >> 24, (address >> 16) & 255, (address >> 8) & 255,
                  address & 255, VCluster::getBackendDeliveryPort());
    return text;
}
