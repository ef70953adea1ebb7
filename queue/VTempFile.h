// Queue message files being written. So far only the start-up and shutdown calls of the
// server body exist.
#pragma once

class VTempFile {
public:
    // After the domains: the "Queue" folder and the message numbers.
    static void startCreating();
    // Fourth in the retirement order.
    static void stopCreating();
    // Fifth in the retirement order.
    static void retire();
};
