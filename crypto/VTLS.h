// TLS sessions. Secure connections are not available yet; only the session cache's
// initialisation hook exists.
#pragma once

class VTLSSession {
public:
    // Fourth initialisation hook: the TLS session cache.
    static void init();
    static void retire();
};
