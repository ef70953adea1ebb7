// A login for an account on another cluster member: the member is logged in to with the
// relayed-login line, and the session then carries the client's traffic to it.

// system
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

// foundation
#include "foundation/ZTStringConv.h"

// kernel
#include "kernel/VStreamProxy.h"

// domains
#include "domains/VDomain.h"

// this folder
#include "access/VPOPInput.h"

std::atomic<int> VPOPInput::backendPort{110};

namespace {

// The longest reply line, its CR LF included (RFC 1939).
constexpr unsigned int maxReplyLength = 512;
// A member that has not answered in five minutes is not coming back.
constexpr int backendReplyTimeout = 300;

bool startsNoCase(const char* text, const char* prefix)
{
    size_t n = std::strlen(prefix);
    return std::strlen(text) >= n && strncasecmp(text, prefix, n) == 0;
}

}  // namespace

ZTError VPOPInput::proxyConnect(VStream& stream, VClientStream& backend, const char* accountName,
                                unsigned int address, const char* method, const char* password,
                                const char* key, bool& relayAllowed)
{
    auto& session = static_cast<VPOPInput&>(stream);
    session.log(4, "connecting to %i", address);
    session.status.store("connecting to backend", std::memory_order_relaxed);
    ZT_TRY(backend.openConnection(address, backendPort.load(std::memory_order_relaxed)));
    // A member's reply may be as long as a reply may be (RFC 1939: 512 octets with its CR LF),
    // as one carrying an alert is.
    char reply[maxReplyLength - 1];
    ZT_TRY(backend.readTextResponse(reply, sizeof reply, backendReplyTimeout));
    if (reply[0] != '+') return &VStreamLogin::BackendServerResponseError;

    std::vector<char> parameter = VStreamLogin::proxyParameter(
        session.clientAddress != 0 ? session.clientAddress : session.peerAddress, method, accountName, key, password);
    if (parameter.empty()) return &VStreamLogin::BackendServerResponseError;
    char command[300];
    int n;
    if (session.mailboxName != nullptr)
        n = std::snprintf(command, sizeof command, "AUTH #%s PROXY", session.mailboxName);
    else
        n = std::snprintf(command, sizeof command, "AUTH PROXY");
    if (n < 0 || n >= int(sizeof command)) return &VStreamLogin::BackendServerResponseError;
    session.status.store("authenticating on backend", std::memory_order_relaxed);
    session.log(4, "authenticating: %s", accountName);
    ZTError error = VStreamLogin::sendProxyLogin(backend, command, "+ ", parameter.data(), writeTimeout,
                                                 reply, sizeof reply);
    std::fill(parameter.begin(), parameter.end(), '\0');
    ZT_TRY(error);

    if (startsNoCase(reply, "+OK")) {
        const char* rest = reply + 3;
        if (*rest == ' ') rest++;
        if (std::strncmp(rest, "[RELAY]", 7) == 0) {
            relayAllowed = true;
            rest += 7;
            if (*rest == ' ') rest++;
        }
        // The mark goes only where the client's reply stays within the length.
        static constexpr char mark[] = "(proxing)";
        bool marked = std::strlen("+OK ") + std::strlen(rest) + std::strlen(" \r\n") + std::strlen(mark) <=
                      maxReplyLength;
        return session.sendResponse(true, rest, marked ? mark : nullptr) ? nullptr : &StreamAbortedError;
    }
    if (startsNoCase(reply, "-ERR ")) {
        const char* text = reply + 5;
        for (ZTError known : {static_cast<ZTError>(&VDomain::AccountShouldProxy),
                              static_cast<ZTError>(&VDomain::ServiceDisabledError)})
            if (startsNoCase(text, known->cString())) return known;
    }
    return &VStreamLogin::BackendServerResponseError;
}
