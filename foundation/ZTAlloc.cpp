// Raw allocation and the scoped buffer holders. One policy for exhaustion everywhere: log it
// and abort, so no caller ever goes on with a null block.

// system
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// foundation
#include "foundation/ZTAlloc.h"

void ZTFatalMemoryExhausted()
{
    // No formatting and no allocation: the heap is what failed.
    static const char text[] = "memory exhausted\n";
    ssize_t ignored = write(2, text, sizeof text - 1);
    (void)ignored;
    std::abort();
}

void* ZTAlloc(std::size_t size)
{
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) ZTFatalMemoryExhausted();
    return block;
}

void* ZTAllocClean(std::size_t size)
{
    void* block = std::calloc(size == 0 ? 1 : size, 1);
    if (block == nullptr) ZTFatalMemoryExhausted();
    return block;
}

void ZTRealloc(void** block, std::size_t size)
{
    void* grown = std::realloc(*block, size == 0 ? 1 : size);
    if (grown == nullptr) ZTFatalMemoryExhausted();
    *block = grown;
}

void ZTFreeMem(void** block)
{
    std::free(*block);
    *block = nullptr;
}

ZTTempBuffer::ZTTempBuffer(unsigned int size)
    : block(size == 0 ? nullptr : static_cast<char*>(ZTAlloc(size)))
{
}

ZTTempBuffer::~ZTTempBuffer()
{
    ZTFreeMem(&block);
}

bool ZTTempBuffer::set(char* newBlock)
{
    if (newBlock != block) ZTFreeMem(&block);
    block = newBlock;
    return block != nullptr;
}

void ZTTempBuffer::resize(unsigned int size)
{
    ZTRealloc(&block, size);
}

ZTTempConstBuffer::~ZTTempConstBuffer()
{
    ZTFreeMem(&block);
}

bool ZTTempConstBuffer::set(const char* newBlock)
{
    if (newBlock != block) ZTFreeMem(&block);
    block = newBlock;
    return block != nullptr;
}
