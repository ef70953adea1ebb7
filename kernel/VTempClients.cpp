// The temporary-client table: a fixed array searched in order, free entries reused before the
// high-water mark grows.

// foundation
#include "foundation/ZTLock.h"
#include "foundation/ZTTime.h"

// this folder
#include "kernel/Server.h"
#include "kernel/VIPLists.h"

int VTempClients::tableSize = 50;
VTempClients::tempClientEntry* VTempClients::table = nullptr;
int VTempClients::used = 0;
ZBLock* VTempClients::lock = nullptr;

namespace {
constexpr unsigned int busyExpiry = 4294967295u;
}

void VTempClients::init()
{
    if (lock == nullptr) lock = new ZBLock("IP addresses");
    ZTFreeMem(&table);
    table = static_cast<tempClientEntry*>(ZTAllocClean(sizeof(tempClientEntry) * tableSize));
    used = 0;
}

void VTempClients::retire()
{
    ZTFreeMem(&table);
    used = 0;
    delete lock;
    lock = nullptr;
}

void VTempClients::setSize(int size)
{
    if (size < 0 || lock == nullptr) return;
    ZBLockHolder holder(*lock);
    if (used > size) used = size;
    ZTRealloc(&table, sizeof(tempClientEntry) * (size > 0 ? size : 1));
    for (int i = used; i < size; i++) table[i] = tempClientEntry{0, 0, 0};
    tableSize = size;
}

int VTempClients::getSize()
{
    return tableSize;
}

VTempClients::tempClientEntry* VTempClients::findAddress(unsigned int address, bool create)
{
    unsigned int now = ZTGMTNonExactTime();
    tempClientEntry* freeEntry = nullptr;
    for (int i = 0; i < used; i++) {
        tempClientEntry& entry = table[i];
        if (entry.expiry < now) {
            if (freeEntry == nullptr) freeEntry = &entry;
        } else if (entry.address == address) {
            return &entry;
        }
    }
    if (!create) return nullptr;
    if (freeEntry == nullptr) {
        if (used >= tableSize) return nullptr;
        freeEntry = &table[used++];
    }
    freeEntry->address = address;
    freeEntry->counter = 0;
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
        entry->expiry = ZTGMTNonExactTime() + unsigned(VIPLists::tempClientTime);
    }
    ServerLog(4, "Address %i is removed from temp (counter=%d)", address, int(entry->counter));
}

bool VTempClients::hasAddress(unsigned int address)
{
    if (lock == nullptr) return false;
    ZBLockHolder holder(*lock);
    return findAddress(address, false) != nullptr;
}
