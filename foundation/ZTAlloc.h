// Raw heap blocks (ZTAlloc, ZTAllocClean, ZTRealloc, ZTFreeMem) and the scoped block holders
// ZTTempBuffer and ZTTempConstBuffer, which free their block with ZTFreeMem.
// No state, no lock. Exhaustion is fatal: "memory exhausted" on standard error, then abort, so
// no caller ever goes on with a null block.
#pragma once

// system
#include <cstddef>
#include <utility>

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
