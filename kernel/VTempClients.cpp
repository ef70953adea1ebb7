// The temporary-client table: a fixed array whose free entries are reused before the
// high-water mark grows. An index from address to entry makes the trust test of every
// connection a hash look-up instead of a scan of up to 10000 entries.

// system
#include <atomic>
#include <unordered_map>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTLock.h"

// this folder
#include "kernel/Server.h"
#include "kernel/VIPLists.h"

int VTempClients::tableSize = 50;
VTempClients::tempClientEntry* VTempClients::table = nullptr;
int VTempClients::used = 0;
ZBLock* VTempClients::lock = nullptr;

namespace {

constexpr unsigned int busyExpiry = 4294967295u;

std::atomic<unsigned int (*)()> testClock{nullptr};

unsigned int now()
{
    if (unsigned int (*clock)() = testClock.load()) return clock();
    return ZTMonotonicSeconds();
}

// Address to the entry that last took it (under the lock). A stale mapping is harmless: an
// entry is live for an address only when it still holds that address and has not expired.
std::unordered_map<unsigned int, int>& entryIndex()
{
    static auto* index = new std::unordered_map<unsigned int, int>();
    return *index;
}

// Only live entries need a mapping; an address has at most one.
void rebuildIndex(VTempClients::tempClientEntry* table, int used)
{
    entryIndex().clear();
    unsigned int current = now();
    for (int i = 0; i < used; i++) {
        if (table[i].expiry >= current) entryIndex()[table[i].address] = i;
    }
}

} // namespace

void VTempClients::init()
{
    if (lock == nullptr) lock = new ZBLock("IP addresses");
    ZTFreeMem(&table);
    table = static_cast<tempClientEntry*>(ZTAllocClean(sizeof(tempClientEntry) * tableSize));
    used = 0;
    entryIndex().clear();
}

void VTempClients::retire()
{
    ZTFreeMem(&table);
    used = 0;
    entryIndex().clear();
    delete lock;
    lock = nullptr;
}

void VTempClients::setClockForTesting(unsigned int (*clock)()) { testClock.store(clock); }

void VTempClients::setSize(int size)
{
    if (size < 0 || lock == nullptr) return;
    ZBLockHolder holder(*lock);
    if (used > size) used = size;
    ZTRealloc(&table, sizeof(tempClientEntry) * (size > 0 ? size : 1));
    for (int i = used; i < size; i++) table[i] = tempClientEntry{0, 0, 0};
    tableSize = size;
    rebuildIndex(table, used);
}

int VTempClients::getSize()
{
    return tableSize;
}

VTempClients::tempClientEntry* VTempClients::findAddress(unsigned int address, bool create)
{
    unsigned int current = now();
    auto found = entryIndex().find(address);
    if (found != entryIndex().end() && found->second < used) {
        tempClientEntry& entry = table[found->second];
        if (entry.address == address && entry.expiry >= current) return &entry;
    }
    if (!create) return nullptr;
    tempClientEntry* freeEntry = nullptr;
    for (int i = 0; i < used && freeEntry == nullptr; i++) {
        if (table[i].expiry < current) freeEntry = &table[i];
    }
    if (freeEntry == nullptr) {
        if (used >= tableSize) return nullptr;
        freeEntry = &table[used++];
    }
    int slot = int(freeEntry - table);
    auto previous = entryIndex().find(freeEntry->address);
    if (previous != entryIndex().end() && previous->second == slot) entryIndex().erase(previous);
    freeEntry->address = address;
    freeEntry->counter = 0;
    entryIndex()[address] = slot;
    return freeEntry;
}

bool VTempClients::addAddress(unsigned int address)
{
    if (lock == nullptr) return false;
    ZBLockHolder holder(*lock);
    tempClientEntry* entry = findAddress(address, true);
    if (entry == nullptr) {
        ServerLog(3, "Failed to put the address %i into temp: table is full", address);
        return false;
    }
    entry->counter++;
    entry->expiry = busyExpiry;
    ServerLog(4, "Address %i is added to temp (counter=%d)", address, int(entry->counter));
    return true;
}

void VTempClients::removeAddress(unsigned int address)
{
    if (lock == nullptr) return;
    ZBLockHolder holder(*lock);
    tempClientEntry* entry = findAddress(address, false);
    if (entry == nullptr) {
        ServerLog(3, "Failed to remove the address %i from temp: not found", address);
        return;
    }
    if (entry->counter == 0) {
        ServerLog(3, "Failed to remove the address %i from temp: counter =0", address);
        return;
    }
    if (--entry->counter == 0) {
        entry->expiry = now() + unsigned(VIPLists::tempClientTime);
    }
    ServerLog(4, "Address %i is removed from temp (counter=%d)", address, int(entry->counter));
}

bool VTempClients::hasAddress(unsigned int address)
{
    if (lock == nullptr) return false;
    ZBLockHolder holder(*lock);
    return findAddress(address, false) != nullptr;
}
