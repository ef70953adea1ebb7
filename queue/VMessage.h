// Queued messages. So far only the start-up and shutdown calls of the server body exist.
#pragma once

class VMessage {
public:
    // Queue locks, message list and dequeuer.
    static void init();
    // Second in the retirement order.
    static void retire();
    // Starts the "Enqueuer" thread, after the server is initiated.
    static void startEnqueuer();
    // First step of the shutdown.
    static void stopEnqueuer();
};
