// Fuzzes the LDAP client's answer reading: the bytes are what a server sent after a search
// request (message ID 1), read entry by entry as a unit does, then a delete's answer on the
// same connection when it is still usable. Every read is bounded by the bytes given (the far end
// is closed), the envelope, result code, entries and value sets are checked, and a connection
// that met anything malformed must be marked as not reusable.

// system
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

// foundation
#include "foundation/ZTDictionary.h"
#include "foundation/ZTSockets.h"

// directory
#include "directory/VProxyLDAP.h"

namespace {

struct FuzzConnection : VProxyLDAP {
    using VProxyLDAP::VProxyLDAP;
    void adoptSocket(int fd) { socket = fd; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 150000) return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    int buffer = 1 << 20;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (size > 0 && ZTWriteToSocket(pair[1], data, unsigned(size), 1) != nullptr) {
        ::close(pair[0]);
        ::close(pair[1]);
        return 0;
    }
    ::shutdown(pair[1], SHUT_WR);

    auto* pool = new VProxyLDAPDispatcher("FUZZ");
    pool->setReadTimeout(1);
    auto* connection = new FuzzConnection(pool, 1);
    connection->adoptSocket(pair[0]);
    // The request goes to the far end, which nobody reads.
    if (connection->sendSearchRequest("o=x", nullptr, nullptr, LDAP::wholeSubtree, 0, 60) == nullptr) {
        char dn[256];
        ZTError error = nullptr;
        for (int i = 0; i < 100000; i++) {
            ZTDictionary* record = connection->readSearchResult(error, nullptr, dn, sizeof dn);
            if (record == nullptr) break;
            if (std::memchr(dn, 0, sizeof dn) == nullptr) std::abort();
            record->release();
        }
        if (error == &LDAPResponseFormatError || error == &LDAPLongDNError || error == &LDAPWrongResponseTypeError) {
            if (!connection->isBroken()) std::abort();
        }
        if (!connection->isBroken()) {
            ZTError deleted = connection->deleteRecordByDN("cn=a,o=x");
            if (deleted == &LDAPResponseFormatError && !connection->isBroken()) std::abort();
        }
    }
    connection->release();
    pool->release();
    ::close(pair[1]);
    return 0;
}
