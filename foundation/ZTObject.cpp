// Reference counts, the all-objects registry and the constant list.
// Counts are atomic; the registry is an intrusive list in creation order, so registering and
// unregistering cost O(1) under a small mutex instead of a scan under the global retain lock.

// system
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTObject.h"
#include "foundation/ZTString.h"

constinit const ZTConstantString ZTObject::ID{"ZTObject"};
bool ZTObject::checkAutorelease = true;

namespace {

// Registry, constant list and the release-check switch. Constructed on first use so that
// objects made by other files' static initialisation find them ready.
struct Registry {
    std::mutex mutex;
    const ZTObject* oldest = nullptr;
    const ZTObject* newest = nullptr;
    int count = 0;
    bool releaseCheck = true;
    std::vector<const ZTObject*> constants;
};

Registry& registry()
{
    static Registry* theRegistry = new Registry;  // never destroyed: objects outlive statics
    return *theRegistry;
}

// The last heap blocks handed out by ZTObject::operator new on this thread. A constant-mode
// constructor looks its own address up here to learn whether it lives on the heap (and so is
// freed at process end) or in static storage.
struct RecentBlocks {
    static constexpr int size = 32;
    const char* start[size] = {};
    std::size_t length[size] = {};
    int next = 0;
};
thread_local RecentBlocks recentBlocks;

// Finds and forgets the recorded block that holds the object. Every constructor forgets its
// block, so no stale entry is left to match an unrelated object later.
bool cameFromHeap(const void* object)
{
    const char* p = static_cast<const char*>(object);
    RecentBlocks& recent = recentBlocks;
    // Newest first: the object being constructed is nearly always the last block handed out.
    for (int k = 0, i = recent.next; k < RecentBlocks::size; k++) {
        i = i == 0 ? RecentBlocks::size - 1 : i - 1;
        const char* s = recent.start[i];
        if (s != nullptr && p >= s && p < s + recent.length[i]) {
            recent.start[i] = nullptr;
            return true;
        }
    }
    return false;
}

}  // namespace

void* ZTObject::operator new(std::size_t size)
{
    void* block = ZTAlloc(size);
    RecentBlocks& recent = recentBlocks;
    recent.start[recent.next] = static_cast<const char*>(block);
    recent.length[recent.next] = size;
    recent.next = (recent.next + 1) % RecentBlocks::size;
    return block;
}

void ZTObject::operator delete(void* block) noexcept
{
    ZTFreeMem(&block);
}

ZTObject::ZTObject(autoreleaseMode mode) : refCount(1)
{
    if (mode == constantObject) {
        refCount.store(constantCount, std::memory_order_relaxed);
        constant = true;
        addConstant();
        return;
    }
    cameFromHeap(this);
    registerObject();
    if (mode == autoreleasedObject) ZBAutoreleasePool::autorelease(this);
}

ZTObject::ZTObject(const ZTObject&) : refCount(100)
{
    cameFromHeap(this);
    ZTLog("ZTObject: Bad contructor called");
    registerObject();
}

ZTObject::~ZTObject()
{
    if (constant) return;  // immortal: static storage or freed by releaseConstObjects
    if (refCount.load(std::memory_order_relaxed) != 0)
        ZTLog("ZTObject: Dealloc with refCount != 0");
    unregisterObject();
    refCount.store(deadCount, std::memory_order_relaxed);
}

void ZTObject::addConstant()
{
    heapConstant = cameFromHeap(this);
    if (!heapConstant) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    r.constants.push_back(this);
}

void ZTObject::registerObject()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    if (!r.releaseCheck) return;
    olderObject = r.newest;
    newerObject = nullptr;
    if (r.newest != nullptr)
        const_cast<ZTObject*>(r.newest)->newerObject = this;
    else
        r.oldest = this;
    r.newest = this;
    registered = true;
    r.count++;
}

void ZTObject::unregisterObject()
{
    Registry& r = registry();
    std::unique_lock<std::mutex> hold(r.mutex);
    if (!r.releaseCheck) return;
    if (!registered) {
        hold.unlock();
        ZTLog("Cannot find in AllObjects");
        return;
    }
    if (olderObject != nullptr)
        const_cast<ZTObject*>(olderObject)->newerObject = newerObject;
    else
        r.oldest = newerObject;
    if (newerObject != nullptr)
        const_cast<ZTObject*>(newerObject)->olderObject = olderObject;
    else
        r.newest = olderObject;
    olderObject = newerObject = nullptr;
    registered = false;
    r.count--;
}

void ZTObject::switchOffReleaseCheck()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    if (!r.releaseCheck) return;
    r.releaseCheck = false;
    for (const ZTObject* o = r.oldest; o != nullptr;) {
        ZTObject* object = const_cast<ZTObject*>(o);
        o = object->newerObject;
        object->olderObject = object->newerObject = nullptr;
        object->registered = false;
    }
    r.oldest = r.newest = nullptr;
    r.count = 0;
}

int ZTObject::registeredObjects()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    return r.count;
}

void ZTObject::retain(const ZTObject* object)
{
    if (object == nullptr) {
        ZTLog("ZTObject: Retaining NIL");
        return;
    }
    object->retain();
}

void ZTObject::retain() const
{
    if (constant) return;
    int32_t old = refCount.fetch_add(1, std::memory_order_relaxed);
    // A negative count is a destroyed object (0xDEADBEEF); 0 is one kept by its pool.
    if (old < 0 || old == INT32_MAX) {
        ZTLog("+++ retaining an object with count %d", old);
        std::abort();
    }
}

void ZTObject::reportReleased(const char* what) const
{
    ZTLog("%s", what);
    ZBAutoreleasePool pool;
    const ZTString* text = description();
    ZTWriteConsoleLine(text->cString());
}

void ZTObject::release() const
{
    if (constant) return;
    int32_t old = refCount.load(std::memory_order_relaxed);
    do {
        if (old <= 0) {
            reportReleased("+++ releasing a released object:");
            return;
        }
    } while (!refCount.compare_exchange_weak(old, old - 1, std::memory_order_acq_rel,
                                             std::memory_order_relaxed));
    if (old != 1) return;
    if (checkAutorelease && ZBAutoreleasePool::isInThreadPools(this)) {
        // Stays alive with count 0; the pool that holds it destroys it when it pops.
        keptByPool = true;
        reportReleased("releasing an autoreleased object:");
        return;
    }
    destroy();
}

void ZTObject::destroy() const
{
    delete const_cast<ZTObject*>(this);
}

void ZTObject::autorelease() const
{
    ZBAutoreleasePool::autorelease(this);
}

const ZTString* ZTObject::classID() const
{
    return &ID;
}

bool ZTObject::isEqualTo(const ZTObject* other) const
{
    return other == this;
}

void ZTObject::appendBaseDescription(ZBMutableData& out) const
{
    out.appendSymbol('<');
    out.appendString(classID());
    out.appendSymbol(' ');
    out.appendAddress(this);
    out.appendSymbol('>');
}

const ZTString* ZTObject::description() const
{
    ZBMutableData text(32);
    appendBaseDescription(text);
    text.appendSymbol('\0');
    return new ZTString(text.passBuffer(), autoreleasedObject, adoptBytes);
}

void ZTObject::dumpAsText(ZBMutableData& out) const
{
    appendBaseDescription(out);
}

int ZTObject::intValue() const
{
    return 0;
}

int ZTObject::dumpAllObjects()
{
    Registry& r = registry();
    std::vector<const ZTObject*> objects;
    {
        std::lock_guard<std::mutex> hold(r.mutex);
        for (const ZTObject* o = r.newest; o != nullptr; o = o->olderObject) objects.push_back(o);
    }
    if (objects.empty()) return 0;
    ZTLog("All Objects Dump ---");
    for (const ZTObject* object : objects) {
        ZBAutoreleasePool pool;
        const ZTString* text = object->description();
        ZTWriteConsoleLine(text->cString());
    }
    ZTLog("--- end of All Objects Dump");
    return int(objects.size());
}

void ZTObject::releaseConstObjects()
{
    Registry& r = registry();
    std::vector<const ZTObject*> constants;
    {
        std::lock_guard<std::mutex> hold(r.mutex);
        constants.swap(r.constants);
    }
    // Newest first. The destructors run (they only return inner storage, since a constant's
    // base destructor does nothing), so that nothing is left to the leak checker.
    for (auto it = constants.rbegin(); it != constants.rend(); ++it)
        delete const_cast<ZTObject*>(*it);
}

void ZTObject::releaseInternals()
{
    // The very end of the process: objects that static destructors release after this are
    // not looked for any more.
    switchOffReleaseCheck();
}

void ZTObject::releaseFromPool() const
{
    if (constant) return;
    if (keptByPool && refCount.load(std::memory_order_relaxed) == 0) {
        // The misuse was reported when it happened; the pool was the last holder.
        keptByPool = false;
        reportReleased("+++ releasing a released object:");
        destroy();
        return;
    }
    release();
}
