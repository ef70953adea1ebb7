// The local host's name and IPv4 interface addresses.

// system
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// this folder
#include "foundation/ZTArray.h"
#include "foundation/ZTHost.h"

namespace {

constexpr unsigned HostNameSize = 256;
constexpr unsigned InterfaceBufferSize = 16384;
constexpr unsigned LoopbackAddress = 0x7F000001;

} // namespace

ZTString* ZTHost::name() const
{
    if (this != currentHost()) return nullptr;
    char shortName[HostNameSize + 1] = {};
    if (gethostname(shortName, HostNameSize) != 0) shortName[0] = 0;
    if (strchr(shortName, '.') == nullptr && shortName[0] != 0) {
        // The resolver's canonical name; getaddrinfo is the reentrant form of that look-up.
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_flags = AI_CANONNAME;
        addrinfo* found = nullptr;
        if (getaddrinfo(shortName, nullptr, &hints, &found) == 0 && found) {
            ZTString* result = nullptr;
            if (found->ai_canonname && found->ai_canonname[0])
                result = ZTString::stringWithCString(found->ai_canonname);
            freeaddrinfo(found);
            if (result) return result;
        }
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
