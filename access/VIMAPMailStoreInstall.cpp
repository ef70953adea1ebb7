// The one installed mail store: set at start-up by the account layer's adapter (and by tests),
// read by every session thread at each command.

// system
#include <atomic>

// this folder
#include "access/VIMAPMailStore.h"

namespace {

std::atomic<VIMAPMailStore*> theStore{nullptr};

}  // namespace

void VIMAPMailStore::install(VIMAPMailStore* store) { theStore.store(store, std::memory_order_release); }

VIMAPMailStore* VIMAPMailStore::installed() { return theStore.load(std::memory_order_acquire); }
