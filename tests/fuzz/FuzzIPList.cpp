// Fuzzes the address-list reader: any text either parses or stops at an offset inside it, and
// the list read so far answers membership tests, long lists through their index.

// system
#include <cstdint>
#include <cstdlib>
#include <string>

// foundation
#include "foundation/ZTObject.h"

// kernel
#include "kernel/VIPLists.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    std::string text(reinterpret_cast<const char*>(data), size);
    auto list = ZBRef<VIPList>::adopt(new VIPList());
    unsigned int offset = 0xFFFFFFFFu;
    bool ok = list->readFromString(text.c_str(), &offset);
    if (ok ? offset != 0xFFFFFFFFu : offset > text.size()) std::abort();
    for (size_t i = 0; i + 4 <= size && i < 256; i += 4) {
        unsigned int probe = uint32_t(data[i]) << 24 | uint32_t(data[i + 1]) << 16 |
                             uint32_t(data[i + 2]) << 8 | data[i + 3];
        (void)list->isInList(probe);
    }
    return 0;
}
