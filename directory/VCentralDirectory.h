// The central directory: start-up and shutdown of the directory service and its settings.
#pragma once

class VCentralDirectory {
public:
    // The directory service and its settings.
    static void init();
    // Thirteenth in the retirement order.
    static void retire();
};
