// The cluster settings: their start-up and shutdown calls and the member test, which answers
// false for every address while no member addresses are configured.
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
