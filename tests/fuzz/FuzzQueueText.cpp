// Fuzzes the queue's text readers: an envelope line either parses or not, and a parsed line
// formed again reads back the same; a routing-table text either parses or stops at an offset
// inside it, and the table then routes without the router walking past its buffers.

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTObject.h"
#include "foundation/ZTThread.h"

// queue
#include "queue/Envelope.h"
#include "queue/VRouter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = (ZTThread::init(), true);
    (void)started;
    ZBAutoreleasePool pool;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string line = text.substr(0, text.find('\n'));

    char kind;
    uint32_t time;
    int state, number;
    char address[255], original[255];
    addressOptions options;
    if (ReadTextEnvelope(line.c_str(), &kind, &time, &state, &number, &address, &options, &original) &&
        std::strlen(address) <= 250 && std::strchr(original, '"') == nullptr) {
        char formed[600];
        unsigned int length = FormTextEnvelope(formed, sizeof formed, 'R', state, address, &options, original);
        if (length == 0 || formed[length - 1] != '\n') std::abort();
        formed[length - 1] = 0;
        char again[255], againOriginal[255];
        addressOptions againOptions;
        // An address written without angle brackets comes back with them.
        std::string expected = address[0] == '<' ? std::string(address) : "<" + std::string(address) + ">";
        if (!ReadTextEnvelope(formed, &kind, &time, &state, &number, &again, &againOptions, &againOriginal))
            std::abort();
        if (expected != again || std::strcmp(againOriginal, original) != 0) std::abort();
    }

    unsigned int offset = 0xFFFFFFFFu;
    ZTError error = VRouter::setRulesText(text.data(), unsigned(text.size()), &offset);
    if (error != nullptr && offset > text.size()) std::abort();
    char domain[255] = "lists.example", user[255];
    std::snprintf(user, sizeof user, "%.200s", line.c_str());
    (void)VRouter::routeViaTable(&domain, &user, nullptr);
    if (std::strlen(domain) > 254 || std::strlen(user) > 254) std::abort();
    return 0;
}
