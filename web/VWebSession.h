// WebUser sessions: the start-up and shutdown calls of the subsystem; no session is served.
#pragma once

class VWebSession {
public:
    // Last in the initialisation order.
    static void init();
    // First in the retirement order.
    static void retire();
};
