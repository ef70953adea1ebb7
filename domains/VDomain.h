// Mail domains. So far only the start-up and shutdown calls of the server body exist.
#pragma once

class VDomain {
public:
    // After the cluster: the main domain and the secondary domains.
    static void init();
    // Releases all domains.
    static void retire();
};
