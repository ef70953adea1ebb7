// The router: start-up and shutdown of its routing table, and the two routing result codes
// the module registry passes through.
#pragma once

class VRouter {
public:
    // Loads the routing table.
    static void init();
    static void retire();
};
