// ZBAutoreleasePool: a scope that collects autoreleased objects and releases them, newest
// first, when it ends. Always a local object of the frame that opens it (a command, a job, a
// page); pools nest strictly per thread, so the chain takes no lock. Misuse ("no pool in place,
// just leaking", "ZBAutoreleasePool: Abandoned pool") is reported on the console log.
#pragma once

class ZTObject;

class ZBAutoreleasePool {
public:
    ZBAutoreleasePool();
    ~ZBAutoreleasePool();
    ZBAutoreleasePool(const ZBAutoreleasePool&) = delete;
    ZBAutoreleasePool& operator=(const ZBAutoreleasePool&) = delete;

    static void autorelease(const ZTObject* object);
    void addObject(const ZTObject* object);
    bool isInPool(const ZTObject* object) const;
    static bool isInThreadPools(const ZTObject* object);
    void dumpContents() const;
    int count() const { return used; }

    // The calling thread's innermost pool, null when none is open.
    static ZBAutoreleasePool* currentPool();

    // Fault recovery. From the fault handler, while the abandoned frames still exist: takes the
    // objects off every pool newer than `kept` (allocating nothing in the common case) and makes
    // `kept` current again, so the jump back leaves no pointer into dead frames.
    static void abandonUpTo(ZBAutoreleasePool* kept);
    // After the jump, in ordinary code: releases what abandonUpTo took, innermost pool first and
    // newest object first, as those pools' own ends would have.
    static void releaseAbandoned();

private:
    void pop();
    static void dropHeldWhenOutermost();

    int used = 0;
    int capacity = 0;
    const ZTObject** objects = nullptr;
    ZBAutoreleasePool* previous = nullptr;
};
