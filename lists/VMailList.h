// Mailing lists: the subsystem's start-up and shutdown calls.
#pragma once

class VMailList {
public:
    // Fifth in the initialisation order.
    static void init();
    // Ninth in the retirement order.
    static void retire();
};
