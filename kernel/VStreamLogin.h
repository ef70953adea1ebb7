// VStreamLogin: the login path every protocol shares, run on a session's own thread. It turns a
// protocol's credentials into a name, a secret and a method (asking SASL questions through the
// session's sendChallengeAndGetResponse), opens the account through the domain layer, checks
// the password, the service and where the client comes from, and inside a cluster logs the
// client in on the member that holds the account and relays the connection there.
// Errors: SASLInterruptedError, SASLParametersError, UnknownClusterPeerError,
// VStreamLogin::ProxingStartedError (not a failure: the session now relays),
// VStreamLogin::BackendServerResponseError, the Domain*Error objects and the account layer's.
#pragma once

// foundation
#include "foundation/ZTError.h"

// accounts
#include "accounts/VAccessMode.h"

class VAccount;
class VClientStream;
class VStream;

extern const ZTConstantString SASLInterruptedError;     // "SASL protocol has been interrupted"
extern const ZTConstantString SASLParametersError;      // "SASL parameters are incorrect"
extern const ZTConstantString UnknownClusterPeerError;  // "cluster connection attempt from an unknown address"
// Answers of the domain layer's account opener that the login path acts upon.
extern const ZTConstantString DomainBadAccountNameError;     // "illegal account name"
extern const ZTConstantString DomainAccountShouldProxyError; // "account is served by another cluster member"
extern const ZTConstantString DomainAccountHasMovedError;    // "account has been moved to another server"

class VStreamLogin {
public:
    static const ZTConstantString ProxingStartedError;         // "connected to backend server"
    static const ZTConstantString BackendServerResponseError;  // "negative response from the backend server"
    // The methods protocols announce, null-terminated.
    static const char* const supportedSASLMethods[];
    static const char ProxyAuthenticationMethod[];  // "PROXY"
    static const char tCanRelay[];                  // "[CAN RELAY]"
    static const unsigned int lCanRelay;            // 11

    // The domain layer's account look-up: fills accountAddress and routeAddress (either may be
    // null) and, for an account on another cluster member, sets backendAddress and answers
    // DomainAccountShouldProxyError. localAddress lets a bare name find its domain.
    using AccountOpener = VAccount* (*)(const char* name, ZTError& error,
                                        unsigned int* localAddress, char (*accountAddress)[255],
                                        char (*routeAddress)[255], unsigned int* backendAddress);
    static void setAccountOpener(AccountOpener opener);

    // A session kind's relayed login: connect backend to the member, log in there with the
    // method "PROXY" and the relayed-login parameter, set relayAllowed when the answer carries
    // tCanRelay. Null on acceptance.
    using ProxyConnect = ZTError (*)(VStream& session, VClientStream& backend,
                                     const char* accountName, unsigned int backendAddress,
                                     const char* method, const char* password, const char* key,
                                     bool& relayAllowed);

    // Null when the client's address may connect, else the IP lists' error (logged).
    [[nodiscard]] static ZTError checkAccess(VStream& session);
    // The login. An account (closed later with closeAccount) and error null; or null with
    // error set, ProxingStartedError meaning the session must now run doProxyJob.
    static VAccount* openAccountOrProxy(VStream& session, VAccessMode::service service,
                                        const char* method, const char* parameter,
                                        unsigned int parameterLength, ZTError& error,
                                        char (*accountAddress)[255], char (*routeAddress)[255],
                                        const char* password, ProxyConnect proxyConnect = nullptr);
    static void closeAccount(VStream& session, VAccount* account);
    // Relays bytes between the client and the back-end until either side closes or fails.
    static void doProxyJob(VStream& session);
    // "<jobID.startTime@maindomain>" within size bytes (callers pass 100).
    static void formCRAMKey(const VStream& session, char* buffer, unsigned int size);
    // The relayed-login parameter a front-end sends: "client method name key password".
    static unsigned int formProxyParameter(unsigned int clientAddress, const char* method,
                                           const char* accountName, const char* key,
                                           const char* password, char* buffer,
                                           unsigned int size);

    // The session's fields, reached as VStream's friend; defined where they are used.
    struct Fields;
};
