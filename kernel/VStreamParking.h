// VStreamParking: the event loop of one session pool. Sessions waiting for their next command
// are parked here with their socket and deadline and hold no thread; one thread, "stream loop",
// waits on epoll, an eventfd (wake-ups, aborts, earlier deadlines) and the nearest deadline, and
// hands each session whose input arrived, whose time ran out or that was woken back to the pool;
// a serving loop (VStreamDispatch::setParkingLoops) runs them itself instead, and a session that
// must wait meanwhile (leaveLoop) passes the loop to a new thread.
// Retained by its pool, which stops it at close. Its fields are guarded by "stream parking",
// the wake requests by "stream pokes" (taken alone or inside "stream parking", so a waker never
// waits for the loop's turn); the pool is called only without either (lock order:
// "Stream-Dispatch" before "stream parking" before "stream pokes").
// No error objects: park answers false when the session must run at once.
#pragma once

// system
#include <set>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTObject.h"

// this folder
#include "kernel/VStream.h"

class VStreamDispatch;

class VStreamParking : public ZTObject {
public:
    explicit VStreamParking(VStreamDispatch* pool);
    ~VStreamParking() override;

    // Opens the descriptors and starts the thread; false when either fails.
    bool start();
    // Ends the thread and waits for it; sessions still parked stay where they are.
    void stop();

    // The session's thread, as its last action on the session: true when the loop holds it now
    // (then the loop owns it until it hands it back); otherwise the reason to run at once.
    bool park(VStream* session, VStream::Resume& reason);
    // A session run by a serving loop is about to wait (on its peer, a program, another
    // server): another thread takes the loop over, and this one ends with the session's step.
    // Nothing on any other thread.
    static void leaveLoop();
    // Any thread: ends the session's wait, if it waits, with the reason (woken, aborted).
    void poke(VStream* session, VStream::Resume reason);
    int parkedCount() const;

    const ZTString* classID() const override;
    static const ZTConstantString ID;

private:
    static void entry(ZTObject* loop);
    void run();
    void unpark(VStream* session);
    // Runs the turn's sessions on this thread; false when a session took the loop elsewhere
    // (the rest went to the pool's workers), so that this thread leaves it.
    bool serve(const std::vector<std::pair<VStream*, VStream::Resume>>& ready);
    // Under the guard, before any unpark: the deadlines of sessions parked since go to timers.
    void settleArrivals();
    void signal();

    VStreamDispatch* pool;
    int epollFd = -1;
    int wakeFd = -1;
    bool running = false;
    bool stopping = false;
    int parked = 0;
    // The deadline the thread sleeps towards, a sooner one wakes it; LLONG_MIN while it is
    // awake and will look at the timers before it sleeps again.
    long long sleepingUntil = 0;
    std::vector<VStream*> byDescriptor;
    // The session whose registration of the descriptor is armed (one-shot: and has not fired;
    // edge-triggered: until input comes while it is not waiting): it parks again without
    // re-arming (compared, never dereferenced).
    std::vector<VStream*> armedFor;
    std::set<std::pair<long long, VStream*>> timers;
    std::vector<std::pair<long long, VStream*>> arrivals;
    // Held until the thread has seen them (under "stream pokes").
    std::vector<std::pair<ZBRef<VStream>, VStream::Resume>> pokes;
    bool pokesOpen = false;
    mutable ZBLock guard{"stream parking"};
    ZBLock pokeGuard{"stream pokes"};
    ZBLock ended{"stream loop end"};
};
