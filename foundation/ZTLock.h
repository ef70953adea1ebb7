// Reference-counted locks: ZTLock (a ZBLock that is also a ZTObject, so that structures can share
// it), ZTSemaphore (counting, with a changeable limit) and ZTRendezvous (a synchronous hand-over
// of one pointer from a sender thread to a receiver thread). Every deadline is absolute GMT
// seconds, ZBLock::noDeadline for none; waits run on the monotonic clock inside.
// Lock misuse writes a "+++LOCK" console line and throws a plain character string.
#pragma once

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTObject.h"

class ZTLock : public ZBLock, public ZTObject {
public:
    explicit ZTLock(const char* name);
    ~ZTLock() override;

    const ZTString* classID() const override;

    // Process-wide mutex and condition attributes; called by ZTThread::init / retire.
    static void init();
    static void retire();

    static const ZTConstantString ID;
};

// count = units taken (kept in the shared-holder counter); takers block while count >= limit.
// Invariant: condition 0 when count < limit, else 1.
class ZTSemaphore : public ZTLock {
public:
    explicit ZTSemaphore(const char* name);

    const ZTString* classID() const override;

    void p();
    void v();
    // limit := max(limit, 1); lowering it below the count blocks p until enough v.
    void setLimit(int limit);
    int getLimit() const { return limit.load(std::memory_order_relaxed); }
    int getCurrent() const { return sharedCount(); }
    void release() const { ZTObject::release(); }

    static const ZTConstantString ID;

private:
    void unlockRecomputed();

    std::atomic<int> limit{1};
};

// States (the lock's condition): 0 idle, 1 a receiver waits, 2 a value was delivered and the
// receiver holds the lock, 3 the receiver's turn is over. Senders queue on 1, receivers on 0.
class ZTRendezvous : public ZTLock {
public:
    explicit ZTRendezvous(const char* name);
    ~ZTRendezvous() override;

    const ZTString* classID() const override;

    // False at once for null, false when no receiver came by the deadline; true once the
    // receiver has ended its turn.
    bool send(void* value, unsigned int deadline);
    // The delivered value, holding the lock (call endRendezvous after processing it); null
    // without the lock on time-out.
    void* startRendezvous(unsigned int deadline);
    void endRendezvous();
    void retain() const { ZTObject::retain(); }
    void release() const { ZTObject::release(); }

    static const ZTConstantString ID;

private:
    void* value = nullptr;
};
