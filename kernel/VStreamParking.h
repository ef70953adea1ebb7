// VStreamParking: the event loop of one session pool. Sessions waiting for their next command
// are parked here with their socket and deadline and hold no thread; one thread, "stream loop",
// waits on epoll, an eventfd (wake-ups, aborts, earlier deadlines) and the nearest deadline, and
// hands each session whose input arrived, whose time ran out or that was woken back to the pool.
// Retained by its pool, which stops it at close. Its fields are guarded by "stream parking";
// the pool is called only without it (lock order: "Stream-Dispatch" before "stream parking").
// No error objects: park answers false when the session must run at once.
#pragma once

// system
#include <set>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZBLock.h"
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
    // Any thread: ends the session's wait, if it waits, with the reason (woken, aborted).
    void poke(VStream* session, VStream::Resume reason);
    int parkedCount() const;

    const ZTString* classID() const override;
    static const ZTConstantString ID;

private:
    static void entry(ZTObject* loop);
    void run();
    void unpark(VStream* session);
    void signal();

    VStreamDispatch* pool;
    int epollFd = -1;
    int wakeFd = -1;
    bool running = false;
    bool stopping = false;
    int parked = 0;
    // The deadline the thread sleeps towards; a sooner one wakes it.
    long long sleepingUntil = 0;
    std::vector<VStream*> byDescriptor;
    std::set<std::pair<long long, VStream*>> timers;
    // Retained until the thread has seen them.
    std::vector<std::pair<VStream*, VStream::Resume>> pokes;
    mutable ZBLock guard{"stream parking"};
    ZBLock ended{"stream loop end"};
};
