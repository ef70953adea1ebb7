// WebUser sessions. So far only their start-up and shutdown calls exist.
#pragma once

class VWebSession {
public:
    // Last in the initialisation order.
    static void init();
    // First in the retirement order.
    static void retire();
};
