// The schedule of outgoing TCP connections: its start-up and shutdown calls.
#pragma once

class VTCPScheduler {
public:
    // First in the initialisation order.
    static void init();
    // Twelfth in the retirement order.
    static void retire();
};
