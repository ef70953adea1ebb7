// The central directory. So far only its start-up and shutdown calls exist.
#pragma once

class VCentralDirectory {
public:
    // The directory service and its settings.
    static void init();
    // Thirteenth in the retirement order.
    static void retire();
};
