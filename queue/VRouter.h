// The router and its routing table. So far only its start-up and shutdown calls exist, and the
// two routing result codes the module registry passes through.
#pragma once

class VRouter {
public:
    // Loads the routing table.
    static void init();
    static void retire();
};
