// VStreamParkState: what a session keeps while it waits for its next command: the wait asked
// for by awaitCommand (its time-out, grace and line deadline), a read failure met while its
// buffer was filled for a parked line, the wake request, and the event loop's registration of
// its socket. One member of VStream, owned by the parking code: the session's own thread writes
// it in the wait and read steps (VStreamWait.cpp, VStreamInput.cpp, VStreamIO.cpp) and the
// pool's loop while the session is parked (VStreamParking, under "stream parking"); the wake
// request is atomic, set by any thread. No errors of its own: it keeps the read error it is given.
#pragma once

// system
#include <atomic>
#include <string>
#include <utility>

// foundation
#include "foundation/ZTError.h"

class VStreamParkState {
private:
    friend class VStream;
    friend class VStreamParking;

    // A new job: no wait, no wake and no registration from the last one.
    void reset()
    {
        wakePending.store(false);
        awaiting = false;
        lineDeadline = 0;
        pendingReadError = nullptr;
        holdUntil = 0;
        holdOnly = false;
        endAfterHold = false;
        heldOutput.clear();
        heldOutput.shrink_to_fit();
        forgetRegistration();
    }
    // The socket changed: the loop has not seen the new one yet.
    void forgetRegistration()
    {
        inEventLoop = false;
        loopArmed = false;
        drained = false;
    }
    [[nodiscard]] ZTError takeReadError() { return std::exchange(pendingReadError, nullptr); }
    long long takeLineDeadline() { return std::exchange(lineDeadline, 0); }

    // Set by awaitCommand, cleared when the session runs its next step.
    bool awaiting = false;
    int awaitTimeout = 0;
    bool awaitGrace = true;
    // Monotonic milliseconds by which the current line must be complete; 0 when none runs.
    long long lineDeadline = 0;
    // A read failure met while filling the buffer for a parked line, reported by the next read.
    ZTError pendingReadError = nullptr;
    std::atomic<bool> wakePending{false};
    // A failed login's reply waits (monotonic milliseconds; 0: none) with what the session
    // wrote since; the wait is a park on the deadline alone, input is not read meanwhile.
    long long holdUntil = 0;
    bool holdOnly = false;
    std::string heldOutput;
    // The job has ended and waits for its held reply alone.
    bool endAfterHold = false;
    // The loop's: the session waits in it now, until the deadline it was filed under. in: the
    // loop it waits in (set and cleared under that loop's guard; another loop's stale poke
    // finds it is not its own).
    bool parked = false;
    std::atomic<const void*> parkedIn{nullptr};
    long long parkDeadline = 0;
    // The socket is known to the loop's epoll set.
    bool inEventLoop = false;
    // Session thread: the loop's registration was armed at the last park and the session has
    // not since been resumed by input, so what arrives now reaches the loop as an event.
    bool loopArmed = false;
    // Session thread: since input last woke the session, a read found the socket empty (or
    // took less than it asked for) or a park armed the registration, so that what arrives
    // from now on reaches an edge-triggered registration as an event.
    bool drained = false;
};
