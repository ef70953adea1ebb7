// Mail domains: the server body's start-up and shutdown calls for the main and secondary
// domains.
#pragma once

class VDomain {
public:
    // After the cluster: the main domain and the secondary domains.
    static void init();
    // Releases all domains.
    static void retire();
};
