// Per-thread autorelease pools. The chain head is thread-local, which keeps pools strictly per
// thread without a lock. Besides the pools' own arrays, each thread keeps a hash count of the
// objects its pools hold, so the pooled-object checks of autorelease and release cost O(1)
// instead of a scan of every pool. A fault recovery takes the objects of the pools it abandons
// into the thread's own record, since those pools live in frames the jump throws away.

// system
#include <cstdlib>
#include <cstring>
#include <unordered_map>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTObject.h"
#include "foundation/ZTString.h"

namespace {

// The objects of one pool abandoned by a fault recovery.
struct Abandoned {
    const ZTObject** objects;
    int used;
};

struct ThreadPools {
    ZBAutoreleasePool* current = nullptr;
    // Filled by abandonUpTo from a signal handler, so a fixed array: nesting deeper than this
    // merges the outer pools' objects into the last record.
    static constexpr int abandonedLimit = 16;
    Abandoned abandoned[abandonedLimit] = {};
    int abandonedCount = 0;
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
    dropHeldWhenOutermost();
}

void ZBAutoreleasePool::dropHeldWhenOutermost()
{
    if (threadPools.current == nullptr && threadPools.held != nullptr) {
        delete threadPools.held;
        threadPools.held = nullptr;
    }
}

void ZBAutoreleasePool::abandonUpTo(ZBAutoreleasePool* kept)
{
    ThreadPools& t = threadPools;
    while (t.current != nullptr && t.current != kept) {
        ZBAutoreleasePool* pool = t.current;
        if (pool->objects != nullptr) {
            if (t.abandonedCount < ThreadPools::abandonedLimit) {
                t.abandoned[t.abandonedCount++] = Abandoned{pool->objects, pool->used};
            } else {
                // Older objects go first in the merged array: it is released from its end.
                Abandoned& last = t.abandoned[ThreadPools::abandonedLimit - 1];
                std::size_t older = sizeof(const ZTObject*) * std::size_t(pool->used);
                std::size_t newer = sizeof(const ZTObject*) * std::size_t(last.used);
                auto* merged = static_cast<const ZTObject**>(ZTAlloc(older + newer));
                std::memcpy(merged, pool->objects, older);
                std::memcpy(reinterpret_cast<char*>(merged) + older, last.objects, newer);
                ZTFreeMem(&pool->objects);
                ZTFreeMem(&last.objects);
                last = Abandoned{merged, last.used + pool->used};
            }
        }
        pool->objects = nullptr;
        pool->used = pool->capacity = 0;
        t.current = pool->previous;
    }
}

void ZBAutoreleasePool::releaseAbandoned()
{
    ThreadPools& t = threadPools;
    // Taken off the record first: a destructor that faults again starts a fresh one.
    Abandoned taken[ThreadPools::abandonedLimit];
    int count = t.abandonedCount;
    std::memcpy(taken, t.abandoned, sizeof(Abandoned) * std::size_t(count));
    t.abandonedCount = 0;
    for (int i = 0; i < count; i++) {
        while (taken[i].used > 0) {
            const ZTObject* object = taken[i].objects[--taken[i].used];
            noteDropped(object);
            object->releaseFromPool();
        }
        ZTFreeMem(&taken[i].objects);
    }
    dropHeldWhenOutermost();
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
