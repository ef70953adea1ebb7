// The cluster settings: start-up and shutdown, which install the cluster's answers for the
// kernel's login path (is a peer a member) and the domain layer (a member's address). No member
// addresses are configured yet, so no peer is a member and no member has an address.
// No lock: the answers read only start-up state. No error objects.
#pragma once

class VCluster {
public:
    // Eleventh in the initialisation order.
    static void init();
    // Seventh in the retirement order.
    static void retire();
    // True when the IPv4 address (host order) is a configured cluster member.
    static bool isClusterAddress(unsigned int address);
    // The IPv4 address configured for the member of that name, 0 when none.
    static unsigned int staticMemberAddress(const char* name);
};
