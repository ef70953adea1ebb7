// The reference-counted lock kinds built on ZBLock's condition values.

// foundation
#include "foundation/ZTString.h"

// this folder
#include "foundation/ZTLock.h"
#include "foundation/ZTLockConsole.h"

constinit const ZTConstantString ZTLock::ID{"ZTLock"};
constinit const ZTConstantString ZTSemaphore::ID{"ZTSemaphore"};
constinit const ZTConstantString ZTRendezvous::ID{"ZTRendezvous"};

ZTLock::ZTLock(const char* name) : ZBLock(name), ZTObject(plainObject) {}

ZTLock::~ZTLock() = default;

const ZTString* ZTLock::classID() const { return &ID; }

void ZTLock::init() { ZBLock::initAttributes(); }

void ZTLock::retire() { ZBLock::retireAttributes(); }

ZTSemaphore::ZTSemaphore(const char* name) : ZTLock(name) {}

const ZTString* ZTSemaphore::classID() const { return &ID; }

void ZTSemaphore::unlockRecomputed()
{
    unlockWithCondition(sharedCount() < limit.load(std::memory_order_relaxed) ? 0 : 1);
}

void ZTSemaphore::p()
{
    lockWhenCondition(0);
    setSharedCount(sharedCount() + 1);
    unlockRecomputed();
}

void ZTSemaphore::v()
{
    lock();
    setSharedCount(sharedCount() - 1);
    unlockRecomputed();
}

void ZTSemaphore::setLimit(int newLimit)
{
    lock();
    limit.store(newLimit < 1 ? 1 : newLimit, std::memory_order_relaxed);
    unlockRecomputed();
}

ZTRendezvous::ZTRendezvous(const char* name) : ZTLock(name) {}

ZTRendezvous::~ZTRendezvous() = default;

const ZTString* ZTRendezvous::classID() const { return &ID; }

bool ZTRendezvous::send(void* item, unsigned int deadline)
{
    if (item == nullptr) return false;
    if (!lockWhenCondition(1, deadline)) return false;
    value = item;
    unlockWithCondition(2);
    lockWhenCondition(3);
    unlockWithCondition(0);
    return true;
}

void* ZTRendezvous::startRendezvous(unsigned int deadline)
{
    if (!lockWhenCondition(0, deadline)) return nullptr;
    unlockWithCondition(1);
    // Held on return whatever the result, so that a sender arriving at the last moment is
    // either served or finds the announcement withdrawn, never half of each.
    if (!lockWhenConditionAlwaysLock(2, deadline)) {
        unlockWithCondition(0);
        return nullptr;
    }
    void* item = value;
    value = nullptr;
    return item;
}

void ZTRendezvous::endRendezvous()
{
    if (!locked() || getCondition() != 2) {
        ZTLockConsole("+++LOCK(%s): endRendezvous w/o start", getName());
        throw "unlocking non-locked lock";
    }
    unlockWithCondition(3);
}
