// Per-thread autorelease pools. The chain head is thread-local, which keeps pools strictly per
// thread without a lock. Besides the pools' own arrays, each thread keeps a hash count of the
// objects its pools hold, so the pooled-object checks of autorelease and release cost O(1)
// instead of a scan of every pool.

// system
#include <cstdlib>
#include <unordered_map>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTObject.h"
#include "foundation/ZTString.h"

namespace {

struct ThreadPools {
    ZBAutoreleasePool* current = nullptr;
    // Object -> number of times the thread's pools hold it. Heap-allocated and dropped when
    // the outermost pool pops, so no thread-exit destructor runs into late releases.
    std::unordered_map<const ZTObject*, int>* held = nullptr;
};
thread_local ThreadPools threadPools;

void noteHeld(const ZTObject* object)
{
    if (threadPools.held == nullptr) threadPools.held = new std::unordered_map<const ZTObject*, int>;
    (*threadPools.held)[object]++;
}

void noteDropped(const ZTObject* object)
{
    auto* held = threadPools.held;
    if (held == nullptr) return;
    auto it = held->find(object);
    if (it == held->end()) return;
    if (--it->second == 0) held->erase(it);
}

}  // namespace

ZBAutoreleasePool::ZBAutoreleasePool() : previous(threadPools.current)
{
    threadPools.current = this;
}

ZBAutoreleasePool::~ZBAutoreleasePool()
{
    while (threadPools.current != nullptr && threadPools.current != this) {
        ZBAutoreleasePool* abandoned = threadPools.current;
        ZTLog("ZBAutoreleasePool: Abandoned pool");
        abandoned->dumpContents();
        abandoned->pop();
    }
    pop();
    if (threadPools.current == nullptr && threadPools.held != nullptr) {
        delete threadPools.held;
        threadPools.held = nullptr;
    }
}

void ZBAutoreleasePool::pop()
{
    // Still the current pool: whatever a destructor autoreleases meanwhile lands here and is
    // released by this same loop.
    while (used > 0) {
        const ZTObject* object = objects[--used];
        noteDropped(object);
        object->releaseFromPool();
    }
    ZTFreeMem(&objects);
    capacity = 0;
    threadPools.current = previous;
}

ZBAutoreleasePool* ZBAutoreleasePool::currentPool()
{
    return threadPools.current;
}

void ZBAutoreleasePool::autorelease(const ZTObject* object)
{
    if (object == nullptr) return;
    ZBAutoreleasePool* pool = threadPools.current;
    if (pool == nullptr) {
        ZTLog("no pool in place, just leaking");
        return;
    }
    if (ZTObject::checkAutorelease && isInThreadPools(object)) {
        ZTLog("ZTObject::autoreleasing an autoreleased object");
        return;
    }
    pool->addObject(object);
}

void ZBAutoreleasePool::addObject(const ZTObject* object)
{
    if (used == capacity) {
        if (capacity > INT32_MAX - 20) ZTFatalMemoryExhausted();
        capacity += 20;
        ZTRealloc(&objects, sizeof(const ZTObject*) * std::size_t(capacity));
    }
    objects[used++] = object;
    noteHeld(object);
}

bool ZBAutoreleasePool::isInPool(const ZTObject* object) const
{
    for (int i = 0; i < used; i++)
        if (objects[i] == object) return true;
    return false;
}

bool ZBAutoreleasePool::isInThreadPools(const ZTObject* object)
{
    auto* held = threadPools.held;
    return held != nullptr && held->find(object) != held->end();
}

void ZBAutoreleasePool::dumpContents() const
{
    ZTLog("Pool Dump ---");
    for (int i = 0; i < used; i++) {
        ZBAutoreleasePool pool;
        const ZTString* text = objects[i]->description();
        ZTWriteConsoleLine(text->cString());
    }
    ZTLog("--- end of Pool Dump");
}
