// Queued messages: the server body's start-up and shutdown calls (queue locks, message list,
// dequeuer and the "Enqueuer" thread).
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
