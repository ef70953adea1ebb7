// Fuzzes the resolver's answer decoding: A and MX answers either decode or fail with an error;
// decoded addresses end with a 0 inside the array, and every MX host name lies inside the
// result and ends with a NUL.

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// foundation
#include "foundation/ZTObject.h"

// kernel
#include "kernel/VDNR.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    if (size > 4096) return 0;
    unsigned int addresses[8];
    if (VDNR::parseAddresses(data, unsigned(size), addresses, 8) == nullptr) {
        int n = 0;
        while (n < 8 && addresses[n] != 0) n++;
        if (n == 0 || n == 8) std::abort();
    }
    for (unsigned int total : {unsigned(sizeof(dnsMXSearchResult)), 300u, 4096u}) {
        std::vector<char> storage(total);
        auto* result = reinterpret_cast<dnsMXSearchResult*>(storage.data());
        if (VDNR::parseMXRecords(data, unsigned(size), result, total) != nullptr) continue;
        if (result->count < 1 || result->count > dnsMXSearchResult::maxRecords) std::abort();
        for (int i = 0; i < result->count; i++) {
            int offset = result->records[i].nameOffset;
            if (offset < 0 || unsigned(offset) >= total) std::abort();
            if (memchr(storage.data() + offset, 0, total - unsigned(offset)) == nullptr) std::abort();
        }
        int index = -1, steps = 0;
        while (VDNR::findHighestMXRecord(result, index) != nullptr)
            if (++steps > result->count) std::abort();
        if (steps != result->count) std::abort();
    }
    return 0;
}
