// Root of every reference-counted object: the count and its three creation modes, per-thread
// autorelease pools, immortal constants, the all-objects registry (a leak report at exit), the
// ZBRef holder and the raw allocation functions.
// Counts are atomic (no lock); the registry and the constant list sit under one small mutex.
// Pools are strictly per thread and take no lock. Misuse is reported on the console log.
// Allocation failure is fatal: it is logged and the process aborts.
#pragma once

// system
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

class ZTString;
class ZTConstantString;
class ZBMutableData;
class ZBAutoreleasePool;

// An error result: null for success, else one of the immortal error constants, compared by
// identity and never released.
using ZTError = const ZTConstantString*;

// Returns a non-null error of the call at once.
#define ZT_TRY(call)                                                                           \
    do {                                                                                       \
        ZTError ztTryError_ = (call);                                                          \
        if (ztTryError_ != nullptr) return ztTryError_;                                        \
    } while (0)

// How a whole file is written (see ZTFileManager::rewrite); every non-zero value is atomic.
// The fixed int type makes every such value a valid one, not only 0 and 1.
enum atomicWriteMode : int { writeInPlace = 0, writeAtomically = 1 };

// How constructors that take bytes treat them.
enum ZTCopyMode { copyBytes = 0, adoptBytes = 1 };

class ZTObject {
public:
    enum autoreleaseMode { plainObject = 0, autoreleasedObject = 1, constantObject = 2 };

    static constexpr int32_t constantCount = 10000;
    static constexpr int32_t deadCount = int32_t(0xDEADBEEF);

    explicit ZTObject(autoreleaseMode mode);
    // Copying through the base is not supported: logged, count 100, registered as plain.
    ZTObject(const ZTObject& other);
    ZTObject& operator=(const ZTObject&) = delete;
    virtual ~ZTObject();

    // Counting. A constant ignores both; null only logs.
    void retain() const;
    void release() const;
    static void release(const ZTObject* object)
    {
        if (object != nullptr) object->release();
    }
    // Hands the reference to the calling thread's current pool.
    void autorelease() const;
    static void retain(const ZTObject* object);
    int retainCount() const { return refCount.load(std::memory_order_relaxed); }
    bool isConstant() const { return constant; }

    // The six virtual operations.
    virtual const ZTString* classID() const;
    virtual bool isEqualTo(const ZTObject* other) const;
    // Autoreleased "<ClassID ADDRESS>".
    virtual const ZTString* description() const;
    virtual void dumpAsText(ZBMutableData& out) const;
    [[nodiscard]] virtual ZTError writeToFile(const char* path, atomicWriteMode mode) const;
    virtual int intValue() const;

    // Property-list readers of any kind ("(" array, "{" dictionary, else string), the same as
    // ZTPropertyList's: plain objects for the cursor and whole-text readers, or null with error.
    static ZTObject* readFromCString(const char** cursor, ZTError& error);
    static ZTObject* readFromString(const ZTString* text, ZTError& error);
    static ZTObject* readFromText(const char*& cursor, const char* end, ZTError& error,
                                  autoreleaseMode mode);

    // True when the object's class ID is the very given one.
    bool inClassID(const ZTString* id) const { return classID() == id; }

    // Logs every registered object, newest first; returns their number.
    static int dumpAllObjects();
    // Destroys the heap constants, newest first, and frees the constant list.
    static void releaseConstObjects();
    // Frees the all-objects registry.
    static void releaseInternals();
    // Number of objects in the all-objects registry.
    static int registeredObjects();

    static bool checkAutorelease;
    static const ZTConstantString ID;

    // Reference-counted objects live on the heap only; these keep track of which blocks
    // constant objects come from, so that process end frees heap constants only.
    static void* operator new(std::size_t size);
    static void operator delete(void* block) noexcept;
    static void* operator new(std::size_t, void* where) noexcept { return where; }
    static void operator delete(void*, void*) noexcept {}

protected:
    // Constant objects made at compile time (constinit globals) or with new at run time.
    struct ConstantTag {};
    constexpr explicit ZTObject(ConstantTag)
        : refCount(constantCount), constant(true)
    {
        if (!std::is_constant_evaluated()) addConstant();
    }

    // Appends the base description ("<ClassID ADDRESS>") to the buffer.
    void appendBaseDescription(ZBMutableData& out) const;

private:
    friend class ZBAutoreleasePool;
    friend class ZTProcessInfo;

    void addConstant();
    void registerObject();
    void unregisterObject();
    void reportReleased(const char* what) const;
    // The pool's own release: also ends an object kept alive at count 0 for the pool.
    void releaseFromPool() const;
    void destroy() const;
    static void switchOffReleaseCheck();

    mutable std::atomic<int32_t> refCount;
    bool constant = false;
    bool registered = false;
    bool heapConstant = false;
    // Released to 0 while a pool of its thread still held it.
    mutable bool keptByPool = false;
    // All-objects registry links (creation order), guarded by the registry mutex.
    const ZTObject* olderObject = nullptr;
    const ZTObject* newerObject = nullptr;
};

// A scope that collects autoreleased objects and releases them when it ends. Always a local
// object of the frame that opens it; pools nest strictly per thread.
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

private:
    void pop();

    int used = 0;
    int capacity = 0;
    const ZTObject** objects = nullptr;
    ZBAutoreleasePool* previous = nullptr;
};

// Holder of one reference. adopt() takes over a +1 (create*/copy*/new), the pointer constructor
// retains, copies retain, destruction releases, moves leave the count alone.
template <typename T>
class ZBRef {
public:
    ZBRef() = default;
    ZBRef(std::nullptr_t) {}
    explicit ZBRef(T* object) : ptr(object)
    {
        if (ptr != nullptr) ptr->retain();
    }
    static ZBRef adopt(T* object)
    {
        ZBRef ref;
        ref.ptr = object;
        return ref;
    }
    ZBRef(const ZBRef& other) : ZBRef(other.ptr) {}
    ZBRef(ZBRef&& other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
    template <typename U>
    ZBRef(const ZBRef<U>& other) : ZBRef(other.get())
    {
    }
    template <typename U>
    ZBRef(ZBRef<U>&& other) noexcept : ptr(other.pass())
    {
    }
    ~ZBRef()
    {
        if (ptr != nullptr) ptr->release();
    }
    ZBRef& operator=(const ZBRef& other)
    {
        ZBRef copy(other);
        swap(copy);
        return *this;
    }
    ZBRef& operator=(ZBRef&& other) noexcept
    {
        ZBRef moved(std::move(other));
        swap(moved);
        return *this;
    }
    ZBRef& operator=(std::nullptr_t)
    {
        reset();
        return *this;
    }

    T* get() const { return ptr; }
    T* operator->() const { return ptr; }
    T& operator*() const { return *ptr; }
    explicit operator bool() const { return ptr != nullptr; }
    bool isNull() const { return ptr == nullptr; }

    // Drops the held reference.
    void reset()
    {
        T* old = std::exchange(ptr, nullptr);
        if (old != nullptr) old->release();
    }
    // Replaces the held object by another, retaining it.
    void set(T* object)
    {
        ZBRef other(object);
        swap(other);
    }
    // Hands the reference to the caller (who must release it) and forgets it.
    [[nodiscard]] T* pass() { return std::exchange(ptr, nullptr); }
    // Hands the reference to the current pool and returns the object.
    T* autorelease()
    {
        T* object = pass();
        if (object != nullptr) object->autorelease();
        return object;
    }
    void swap(ZBRef& other) noexcept { std::swap(ptr, other.ptr); }

private:
    T* ptr = nullptr;
};

template <typename T, typename U>
bool operator==(const ZBRef<T>& a, const ZBRef<U>& b)
{
    return a.get() == b.get();
}
template <typename T>
bool operator==(const ZBRef<T>& a, std::nullptr_t)
{
    return a.get() == nullptr;
}

// Raw blocks. Exhaustion is fatal (logged, then abort), so a non-zero size never gives null;
// a size of 0 gives a valid one-byte block.
void* ZTAlloc(std::size_t size);
void* ZTAllocClean(std::size_t size);
// Resizes *block (null allocates) and stores the new pointer back.
void ZTRealloc(void** block, std::size_t size);
template <typename T>
void ZTRealloc(T** block, std::size_t size)
{
    void* raw = const_cast<void*>(static_cast<const void*>(*block));
    ZTRealloc(&raw, size);
    *block = static_cast<T*>(raw);
}
// Frees *block (null is fine) and clears the pointer.
void ZTFreeMem(void** block);
template <typename T>
void ZTFreeMem(T** block)
{
    void* raw = const_cast<void*>(static_cast<const void*>(*block));
    ZTFreeMem(&raw);
    *block = nullptr;
}
// Logs "memory exhausted" and aborts.
[[noreturn]] void ZTFatalMemoryExhausted();

// Scoped owner of one raw block.
class ZTTempBuffer {
public:
    // Holds null for 0.
    explicit ZTTempBuffer(unsigned int size);
    // Keeps ZTTempBuffer(0) and int sizes unambiguous; a negative size holds null.
    explicit ZTTempBuffer(int size) : ZTTempBuffer(size > 0 ? unsigned(size) : 0u) {}
    explicit ZTTempBuffer(char* block = nullptr) : block(block) {}
    ~ZTTempBuffer();
    ZTTempBuffer(const ZTTempBuffer&) = delete;
    ZTTempBuffer& operator=(const ZTTempBuffer&) = delete;

    char* operator*() const { return block; }
    char* data(unsigned int offset = 0) const { return block + offset; }
    bool set(char* newBlock);
    bool isEmpty() const { return block == nullptr; }
    void resize(unsigned int size);
    [[nodiscard]] char* pass() { return std::exchange(block, nullptr); }
    ZTTempBuffer& ref() { return *this; }

private:
    char* block;
};

class ZTTempConstBuffer {
public:
    explicit ZTTempConstBuffer(const char* block = nullptr) : block(block) {}
    ~ZTTempConstBuffer();
    ZTTempConstBuffer(const ZTTempConstBuffer&) = delete;
    ZTTempConstBuffer& operator=(const ZTTempConstBuffer&) = delete;

    const char* operator*() const { return block; }
    const char* data(unsigned int offset = 0) const { return block + offset; }
    bool set(const char* newBlock);
    bool isEmpty() const { return block == nullptr; }

private:
    const char* block;
};
