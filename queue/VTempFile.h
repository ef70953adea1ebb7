// Queue message files being written: the server body's start-up and shutdown calls (the
// "Queue" folder and the message numbers).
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
