// Fuzzes the reader of a domain's account index: any text either loads or leaves the hash
// empty; what loads is written back to a text that loads to the same accounts, and every
// subfolder it accepted is of the foldering form.

// system
#include <cstdint>
#include <cstdlib>
#include <string>

// foundation
#include "foundation/ZTObject.h"

// domains
#include "domains/VDomainHash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    VDomainHash hash;
    int bad = 0;
    if (!hash.loadIndexText(reinterpret_cast<const char*>(data), size, bad)) {
        if (hash.accountCount() != 0 || bad <= 0) std::abort();
        return 0;
    }
    std::string text = hash.indexText();
    VDomainHash copy;
    if (!copy.loadIndexText(text.data(), text.size(), bad)) std::abort();
    if (copy.accountCount() != hash.accountCount() || copy.indexText().size() != text.size()) std::abort();
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        std::size_t quote = text.find('"', start);
        if (end == std::string::npos || quote == std::string::npos || quote >= end) std::abort();
        // A folder of the accepted form needs no escapes, so a backslash is itself a fault.
        std::string folder = text.substr(quote + 1, end - quote - 2);
        std::string framed = "/" + folder + "/";
        if (framed.find("/../") != std::string::npos || folder.find('\\') != std::string::npos ||
            folder.find('\0') != std::string::npos || (!folder.empty() && folder[0] == '/'))
            std::abort();
        start = end + 1;
    }
    return 0;
}
