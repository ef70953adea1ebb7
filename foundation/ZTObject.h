// ZTObject: the root of every reference-counted object: the count and its three creation modes,
// immortal constants, the all-objects registry (a leak report at exit) and the six virtual
// operations. Counts are atomic (no lock); the registry and the constant list sit under one
// small mutex. Misuse is reported on the console log, never returned as an error.
// The pool, the holder, allocation and the error type have their own headers, read from here.
#pragma once

// system
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// foundation
#include "foundation/ZTError.h"

class ZTString;
class ZTConstantString;
class ZBMutableData;
class ZBAutoreleasePool;

// How a whole file is written (see ZTFileManager::rewrite); every non-zero value is atomic.
// The fixed int type makes every such value a valid one, not only 0 and 1. Owner-only: a file
// holding secrets, readable by its owner alone from its first byte.
enum atomicWriteMode : int { writeInPlace = 0, writeAtomically = 1, writeAtomicallyOwnerOnly = 2 };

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

// What users of the object header have always had with it. Read after ZTObject is complete, so
// ZTString (which derives from it) also reaches users of ZTError.h whatever they include first.
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTAlloc.h"
#include "foundation/ZTString.h"
