// VCluster: start-up and shutdown, and the member look-ups.

// kernel
#include "kernel/VStreamLogin.h"

// domains
#include "domains/VDomain.h"

// this folder
#include "admin/VCluster.h"
#include "admin/VProxyAdmin.h"

void VCluster::init()
{
    VStreamLogin::setClusterPeerTest(isClusterAddress);
    VDomain::setMemberAddressFinder(staticMemberAddress);
    VProxyAdmin::init();
}

void VCluster::retire()
{
    VProxyAdmin::retire();
    VDomain::setMemberAddressFinder(nullptr);
    VStreamLogin::setClusterPeerTest(nullptr);
}

bool VCluster::isClusterAddress(unsigned int) { return false; }
unsigned int VCluster::staticMemberAddress(const char*) { return 0; }
