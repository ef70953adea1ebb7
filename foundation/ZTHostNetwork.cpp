// The local host's name and IPv4 interface addresses.

// system
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

// this folder
#include "foundation/ZTArray.h"
#include "foundation/ZTHost.h"

namespace {

constexpr unsigned HostNameSize = 256;
constexpr unsigned InterfaceBufferSize = 16384;
constexpr unsigned LoopbackAddress = 0x7F000001;
// How long the start waits for the canonical name before it takes the short one.
constexpr auto CanonicalNameWait = std::chrono::seconds(2);

// The resolver's canonical name of a short host name, empty when it has none. getaddrinfo has
// no time limit of its own and waits on a name server that never answers for many seconds, so
// it runs on a thread of its own, which the caller leaves behind once the wait is over.
std::string canonicalName(const char* shortName)
{
    struct LookUp {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::string name;
    };
    auto lookUp = std::make_shared<LookUp>();
    try {
        std::thread([lookUp, asked = std::string(shortName)] {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_flags = AI_CANONNAME;
            addrinfo* found = nullptr;
            std::string name;
            if (getaddrinfo(asked.c_str(), nullptr, &hints, &found) == 0 && found) {
                if (found->ai_canonname) name = found->ai_canonname;
                freeaddrinfo(found);
            }
            std::lock_guard<std::mutex> guard(lookUp->mutex);
            lookUp->name = name;
            lookUp->done = true;
            lookUp->ended.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return {};
    }
    std::unique_lock<std::mutex> guard(lookUp->mutex);
    lookUp->ended.wait_for(guard, CanonicalNameWait, [&] { return lookUp->done; });
    return lookUp->name;
}

} // namespace

ZTString* ZTHost::name() const
{
    if (this != currentHost()) return nullptr;
    char shortName[HostNameSize + 1] = {};
    if (gethostname(shortName, HostNameSize) != 0) shortName[0] = 0;
    if (strchr(shortName, '.') == nullptr && shortName[0] != 0) {
        std::string canonical = canonicalName(shortName);
        if (!canonical.empty()) return ZTString::stringWithCString(canonical.c_str());
    }
    return ZTString::stringWithCString(shortName);
}

ZTArray* ZTHost::addresses() const
{
    if (this != currentHost()) return nullptr;
    ZTArray* list = new ZTArray(1, ZTObject::autoreleasedObject);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return list;

    alignas(ifreq) char buffer[InterfaceBufferSize];
    ifconf request{};
    request.ifc_len = sizeof buffer;
    request.ifc_buf = buffer;
    if (ioctl(fd, SIOCGIFCONF, &request) == 0) {
        int entries = request.ifc_len / static_cast<int>(sizeof(ifreq));
        for (int i = 0; i < entries; ++i) {
            const ifreq& entry = request.ifc_req[i];
            if (entry.ifr_addr.sa_family != AF_INET) continue;
            sockaddr_in sa;
            memcpy(&sa, &entry.ifr_addr, sizeof sa);
            unsigned address = ntohl(sa.sin_addr.s_addr);
            if (address == 0 || address == LoopbackAddress) continue;
            ZTString* text = ZTString::stringWithInetAddress(address);
            if (!list->containsObject(text)) list->addObject(text);
        }
    }
    ::close(fd);
    return list;
}
