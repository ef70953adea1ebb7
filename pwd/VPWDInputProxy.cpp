// A PWD login for an account another cluster member holds: the session logs in on that
// member's PWD port with the relayed-login line and then carries the client's lines to it.

// system
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

// kernel
#include "kernel/VStreamProxy.h"

// cluster
#include "cluster/VCluster.h"

// this folder
#include "pwd/VPWDInput.h"

namespace {

constexpr int backendReadTimeout = 300;
constexpr int backendWriteTimeout = 120;

}  // namespace

ZTError VPWDInput::proxyConnect(VStream& stream, VClientStream& backend, const char* accountName,
                                unsigned int address, const char* method, const char* password,
                                const char* key, bool& relayAllowed)
{
    auto& session = static_cast<VPWDInput&>(stream);
    session.status.store("connecting to backend", std::memory_order_relaxed);
    session.log(4, "connecting to %i", address);
    ZT_TRY(backend.openConnection(address, VCluster::getBackendPWDPort()));
    char reply[300];
    ZT_TRY(backend.readTextResponse(reply, sizeof reply, backendReadTimeout));
    if (reply[0] != '2') return &VStreamLogin::BackendServerResponseError;

    std::vector<char> parameter = VStreamLogin::proxyParameter(
        session.clientAddress != 0 ? session.clientAddress : session.peerAddress, method, accountName, key, password);
    if (parameter.empty()) return &VStreamLogin::BackendServerResponseError;
    session.status.store("authenticating on backend", std::memory_order_relaxed);
    session.log(4, "authenticating: %s", accountName);
    ZTError error = VStreamLogin::sendProxyLogin(backend, "AUTH PROXY", "300 ", parameter.data(),
                                                 backendWriteTimeout, reply, sizeof reply);
    std::fill(parameter.begin(), parameter.end(), '\0');
    ZT_TRY(error);
    if (reply[0] == '4') return VStreamLogin::accountOpener().shouldProxy;
    if (reply[0] != '2') return &VStreamLogin::BackendServerResponseError;
    const char* text = std::strlen(reply) > 4 ? reply + 4 : "";
    relayAllowed = strncasecmp(text, VStreamLogin::tCanRelay, VStreamLogin::lCanRelay) == 0;
    return nullptr;
}
