// The schedule of outgoing TCP connections: its start-up and shutdown calls and the one
// question every component opening connections on its own asks before it starts.
#pragma once

class VTCPScheduler {
public:
    // First in the initialisation order.
    static void init();
    // Twelfth in the retirement order.
    static void retire();
    // 0: outgoing activity may start now; otherwise the seconds to wait (at most 300).
    static int canInitiateActivity();
};
