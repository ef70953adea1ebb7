// Mailing lists. So far only the subsystem's start-up and shutdown calls exist.
#pragma once

class VMailList {
public:
    // Fifth in the initialisation order.
    static void init();
    // Ninth in the retirement order.
    static void retire();
};
