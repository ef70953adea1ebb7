// The cluster settings. So far only the start-up and shutdown calls exist; no member
// addresses are configured, so no peer is a cluster member.
#pragma once

class VCluster {
public:
    // Eleventh in the initialisation order.
    static void init();
    // Seventh in the retirement order.
    static void retire();
    // True when the IPv4 address (host order) is a configured cluster member.
    static bool isClusterAddress(unsigned int address);
};
