// The shared key table: texts packed in one static buffer, so that telling a shared key from
// an owned block is one range check.

// system
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

// foundation
#include "foundation/ZBSharedKeys.h"
#include "foundation/ZTAlloc.h"
#include "foundation/ZTString.h"

namespace {

constexpr std::size_t tableBytes = 1024;
constexpr int tableEntries = 64;
constexpr std::size_t longestKey = 63;

struct Entry {
    // Sixteen bits are enough for both fields, since offsets stay below tableBytes.
    uint16_t offset;
    uint16_t length;
};

constinit char texts[tableBytes] = {};
constinit Entry entries[tableEntries] = {};
constinit std::atomic<int> entryCount{0};
constinit std::size_t textsUsed = 0;
constinit std::mutex registering;

bool IsShared(const char* key) { return key >= texts && key < texts + tableBytes; }

}  // namespace

const char* ZBFindSharedKey(const char* bytes, std::size_t n)
{
    // Pairs with the release store in ZBShareKey: entries below this count are fully written and
    // never change, so no mutex is needed.
    int count = entryCount.load(std::memory_order_acquire);
    for (int i = 0; i < count; i++) {
        const Entry& entry = entries[i];
        if (entry.length == n && std::memcmp(texts + entry.offset, bytes, n) == 0) return texts + entry.offset;
    }
    return nullptr;
}

void ZBShareKey(const char* text)
{
    std::size_t n = std::strlen(text);
    std::lock_guard<std::mutex> hold(registering);
    int count = entryCount.load(std::memory_order_relaxed);
    // The extra byte is the terminator: with 1000 bytes used, a 23-character key just fits and a
    // 24-character one is dropped.
    if (n > longestKey || count == tableEntries || textsUsed + n + 1 > tableBytes) return;
    // Checked under the mutex, so two threads sharing the same text cannot both add it; the lookup
    // itself takes no lock.
    if (ZBFindSharedKey(text, n) != nullptr) return;
    std::memcpy(texts + textsUsed, text, n + 1);
    entries[count] = Entry{uint16_t(textsUsed), uint16_t(n)};
    textsUsed += n + 1;
    // Published last, or a reader could see an entry whose text is not yet copied.
    entryCount.store(count + 1, std::memory_order_release);
}

char* ZBNewKeyBlock(const char* text)
{
    // The cast only fits the return type: a shared block must not be written to, and goes back
    // through ZBFreeKeyBlock.
    if (const char* shared = ZBFindSharedKey(text, std::strlen(text))) return const_cast<char*>(shared);
    return ZTCopyCString(text);
}

char* ZBCopyKeyBlock(const char* block)
{
    return IsShared(block) ? const_cast<char*>(block) : ZTCopyCString(block);
}

char* ZBShareKeyBlock(char* block)
{
    if (block == nullptr || IsShared(block)) return block;
    const char* shared = ZBFindSharedKey(block, std::strlen(block));
    if (shared == nullptr) return block;
    // The caller's pointer is dead from here on; only the result may be used.
    ZTFreeMem(&block);
    return const_cast<char*>(shared);
}

void ZBFreeKeyBlock(char** block)
{
    if (IsShared(*block)) {
        *block = nullptr;
        return;
    }
    ZTFreeMem(block);
}
