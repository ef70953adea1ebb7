// The shared login path: method steps, account opening with cluster relaying, the account
// checks, and the byte relay between a client and a back-end.

// system
#include <cstdio>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTSockets.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/RFC822Parser.h"
#include "mailformats/TextProtocol.h"
#include "mailformats/Utils.h"

// accounts
#include "accounts/VAccount.h"

// other subsystems
#include "admin/VCluster.h"

// this folder
#include "kernel/Server.h"
#include "kernel/VIPLists.h"
#include "kernel/VStream.h"
#include "kernel/VStreamLogin.h"
#include "kernel/VStreamProxy.h"

constinit const ZTConstantString SASLInterruptedError{"SASL protocol has been interrupted"};
constinit const ZTConstantString SASLParametersError{"SASL parameters are incorrect"};
constinit const ZTConstantString UnknownClusterPeerError{
    "cluster connection attempt from an unknown address"};
constinit const ZTConstantString DomainBadAccountNameError{"illegal account name"};
constinit const ZTConstantString DomainAccountShouldProxyError{
    "account is served by another cluster member"};
constinit const ZTConstantString DomainAccountHasMovedError{
    "account has been moved to another server"};
constinit const ZTConstantString VStreamLogin::ProxingStartedError{"connected to backend server"};
constinit const ZTConstantString VStreamLogin::BackendServerResponseError{
    "negative response from the backend server"};

// DIGEST-MD5 is accepted from clients that ask for it but never announced: it is a CRAM-MD5
// exchange under another name, which standard clients of that method cannot complete.
const char* const VStreamLogin::supportedSASLMethods[] = {saslLoginMethod, saslPlainMethod,
                                                          saslCRAMMethod, nullptr};
const char VStreamLogin::ProxyAuthenticationMethod[] = "PROXY";
const char VStreamLogin::tCanRelay[] = "[CAN RELAY]";
const unsigned int VStreamLogin::lCanRelay = sizeof tCanRelay - 1;

namespace {

VAccount* noDomains(const char*, ZTError& error, unsigned int*, char (*)[255], char (*)[255],
                    unsigned int*)
{
    error = &VAccount::AccountNotFoundError;
    return nullptr;
}

VStreamLogin::AccountOpener accountOpener = noDomains;

}  // namespace

// The session fields the login path works on (VStreamLogin is a friend of VStream).
struct VStreamLogin::Fields {
    static auto& peer(VStream& s) { return s.peerAddress; }
    static auto& local(VStream& s) { return s.localAddress; }
    static auto& client(VStream& s) { return s.clientAddress; }
    static auto& line(VStream& s) { return s.lineBuffer; }
    static auto& length(VStream& s) { return s.lineLength; }
    static auto& parse(VStream& s) { return s.parsePosition; }
    static auto& proxied(VStream& s) { return s.proxiedLogin; }
    static auto& tempClient(VStream& s) { return s.tempClientAdded; }
    static auto& backend(VStream& s) { return s.backendConnection; }
    static auto& input(VStream& s) { return s.inputBuffer; }
    static auto& inputPos(VStream& s) { return s.inputPosition; }
    static auto& inputLen(VStream& s) { return s.inputFill; }
    static auto& inputCap(VStream& s) { return s.inputSize; }
    static auto& sock(VStream& s) { return s.socket; }
    static auto& read(VStream& s) { return s.bytesRead; }
    static auto& reads(VStream& s) { return s.readCount; }
    static auto& written(VStream& s) { return s.bytesWritten; }
    static auto& writes(VStream& s) { return s.writeCount; }
    static auto& state(VStream& s) { return s.status; }
};

namespace {

using Fields = VStreamLogin::Fields;

// A secret that is wiped when it goes.
struct Secret {
    std::string text;
    bool set = false;
    void assign(const char* bytes, size_t n)
    {
        wipe();
        text.assign(bytes, n);
        set = true;
    }
    void wipe() { std::fill(text.begin(), text.end(), '\0'); }
    ~Secret() { wipe(); }
    const char* get() const { return set ? text.c_str() : nullptr; }
};

bool isOutsider(unsigned int address)
{
    return !VIPLists::isLocalIPAddress(address) && !VIPLists::isSpecifiedClientAddress(address);
}

struct Credentials {
    char name[256] = {};
    Secret password;
    char key[100] = {};
    const char* method = saslClearTextMethod;
    unsigned int clientAddress = 0;
};

// The relayed-login parameter: address, method, name, key, then the rest as the secret.
ZTError readProxyParameter(const char* text, Credentials& c)
{
    const char* cursor = text;
    c.clientAddress = ZTTextToInetAddress(&cursor);
    if (c.clientAddress == 0) return &SASLParametersError;
    while (*cursor == ' ') cursor++;
    static const char* const methods[] = {saslClearTextMethod, saslDigestMethod, saslCRAMMethod,
                                          saslAPOPMethod};
    c.method = nullptr;
    for (const char* m : methods)
        if (CheckKey(&cursor, m)) {
            c.method = m;
            break;
        }
    if (c.method == nullptr) return &SASLMethodNotSupportedError;
    while (*cursor == ' ') cursor++;
    AddressBuffer name;
    if (!ReadAddressString(cursor, cursor + strlen(cursor), name, " ", false))
        return &SASLParametersError;
    memcpy(c.name, name, strlen(name) + 1);
    while (*cursor == ' ') cursor++;
    if (!ReadStringFromString(&cursor, c.key, sizeof c.key) || c.key[0] == 0)
        return &SASLParametersError;
    while (*cursor == ' ') cursor++;
    c.password.assign(cursor, strlen(cursor));
    return nullptr;
}

// The current line after a challenge or of the command itself: name, blanks, digest.
ZTError readNameAndDigest(VStream& s, Credentials& c)
{
    s.readStringFromResponse(c.name, sizeof c.name);
    if (strlen(c.name) > 254) return &VAccount::AccountNotFoundError;
    s.scanSpaces();
    unsigned int at = Fields::parse(s);
    unsigned int end = Fields::length(s);
    c.password.assign(Fields::line(s) + at, at < end ? end - at : 0);
    return nullptr;
}

bool challenge(VStream& s, const char* text, unsigned int length)
{
    if (!s.sendChallengeAndGetResponse(text, length)) return false;
    Fields::parse(s) = 0;
    return true;
}

// Step 1: the method's own exchange.
ZTError readCredentials(VStream& s, const char* method, const char* parameter,
                        unsigned int parameterLength, const char* password, Credentials& c)
{
    if (method == saslClearTextMethod) {
        if (parameter == nullptr || password == nullptr) return &SASLParametersError;
        if (strlen(parameter) > 254) return &DomainBadAccountNameError;
        strcpy(c.name, parameter);
        c.password.assign(password, strlen(password));
        c.method = saslClearTextMethod;
        return nullptr;
    }
    if (method == saslAPOPMethod) {
        if (parameter == nullptr) return &SASLParametersError;
        VStreamLogin::formCRAMKey(s, c.key, sizeof c.key);
        c.method = saslAPOPMethod;
        return readNameAndDigest(s, c);
    }
    if (method == nullptr) return &SASLMethodNotSupportedError;
    if (ZTEqualStringsNoCase(method, saslLoginMethod)) {
        if (parameter != nullptr && parameterLength >= 1) {
            if (parameterLength > 255) return &VAccount::AccountNotFoundError;
            memcpy(c.name, parameter, parameterLength);
            c.name[parameterLength] = 0;
        } else {
            if (!challenge(s, "Username:", 9)) return &SASLInterruptedError;
            if (Fields::length(s) > 254) return &VAccount::AccountNotFoundError;
            memcpy(c.name, Fields::line(s), Fields::length(s));
            c.name[Fields::length(s)] = 0;
        }
        if (!challenge(s, "Password:", 9)) return &SASLInterruptedError;
        c.password.assign(Fields::line(s), Fields::length(s));
        c.method = saslClearTextMethod;
        return nullptr;
    }
    if (ZTEqualStringsNoCase(method, saslPlainMethod)) {
        if (parameter == nullptr) {
            if (!challenge(s, "Username:", 9)) return &SASLInterruptedError;
            parameter = Fields::line(s);
            parameterLength = Fields::length(s);
        }
        const char* end = parameter + parameterLength;
        const char* first = static_cast<const char*>(memchr(parameter, 0, parameterLength));
        if (first == nullptr) return &SASLParametersError;
        const char* identity = first + 1;
        const char* second = static_cast<const char*>(memchr(identity, 0, (size_t)(end - identity)));
        if (second == nullptr) return &SASLParametersError;
        size_t authzLength = (size_t)(first - parameter);
        size_t identityLength = (size_t)(second - identity);
        if (authzLength != 0 &&
            (authzLength != identityLength || memcmp(parameter, identity, authzLength) != 0))
            return &SASLParametersError;
        if (identityLength > 254) return &VAccount::AccountNotFoundError;
        memcpy(c.name, identity, identityLength);
        c.name[identityLength] = 0;
        const char* secret = second + 1;
        const char* stop = static_cast<const char*>(memchr(secret, 0, (size_t)(end - secret)));
        c.password.assign(secret, (size_t)((stop != nullptr ? stop : end) - secret));
        c.method = saslClearTextMethod;
        return nullptr;
    }
    bool cram = ZTEqualStringsNoCase(method, saslCRAMMethod);
    if (cram || ZTEqualStringsNoCase(method, saslDigestMethod)) {
        VStreamLogin::formCRAMKey(s, c.key, sizeof c.key);
        if (!challenge(s, c.key, (unsigned int)strlen(c.key))) return &SASLInterruptedError;
        c.method = cram ? saslCRAMMethod : saslDigestMethod;
        return readNameAndDigest(s, c);
    }
    if (ZTEqualStringsNoCase(method, VStreamLogin::ProxyAuthenticationMethod)) {
        Fields::proxied(s) = true;
        if (parameter == nullptr || parameter[parameterLength] != 0) return &SASLParametersError;
        if (!VCluster::isClusterAddress(Fields::peer(s))) return &UnknownClusterPeerError;
        return readProxyParameter(parameter, c);
    }
    return &SASLMethodNotSupportedError;
}

// The session's own writer logs what it sends; relayed bytes must not reach the log, so a
// plain connection is written here. A secured one needs the TLS layer's writer.
bool sendToClient(VStream& s, const char* bytes, unsigned int count)
{
    if (s.isSecured()) return s.writeData(bytes, count, 300);
    ZTError error = ZTWriteToSocket(Fields::sock(s), bytes, count, 300);
    if (error != nullptr) {
        s.log(3, "write failed. %X", error);
        return false;
    }
    Fields::written(s) += count;
    Fields::writes(s) += 1;
    return true;
}

}  // namespace

void VStreamLogin::setAccountOpener(AccountOpener opener)
{
    accountOpener = opener != nullptr ? opener : noDomains;
}

ZTError VStreamLogin::checkAccess(VStream& s)
{
    ZTError error = VIPLists::canAccess(Fields::peer(s));
    if (error != nullptr) s.log(1, "access denied for %i. %X", Fields::peer(s), error);
    return error;
}

void VStreamLogin::formCRAMKey(const VStream& s, char* buffer, unsigned int size)
{
    char domain[255];
    GetClusterZoneInfo(&domain);
    snprintf(buffer, size, "%s", "<^0.^1@^2>");
    SubstNumber(buffer, size, 0, (unsigned int)s.getJobID());
    SubstNumber(buffer, size, 1, s.getStartTime());
    SubstString(buffer, size, 2, domain);
}

unsigned int VStreamLogin::formProxyParameter(unsigned int clientAddress, const char* method,
                                              const char* accountName, const char* key,
                                              const char* password, char* buffer,
                                              unsigned int size)
{
    char address[24];
    ZTInetAddressToString(clientAddress, address, sizeof address);
    int n = snprintf(buffer, size, "%s %s %s %s %s", address, method, accountName,
                     key != nullptr && key[0] != 0 ? key : "*", password != nullptr ? password : "");
    return n < 0 || (unsigned int)n >= size ? 0 : (unsigned int)n;
}

VAccount* VStreamLogin::openAccountOrProxy(VStream& s, VAccessMode::service service,
                                           const char* method, const char* parameter,
                                           unsigned int parameterLength, ZTError& error,
                                           char (*accountAddress)[255], char (*routeAddress)[255],
                                           const char* password, ProxyConnect proxyConnect)
{
    Credentials c;
    c.clientAddress = Fields::peer(s);
    Fields::proxied(s) = false;
    error = readCredentials(s, method, parameter, parameterLength, password, c);
    if (error != nullptr) return nullptr;
    bool proxied = Fields::proxied(s);
    unsigned int peer = Fields::peer(s);
    char ownAccountAddress[255] = {};
    if (accountAddress == nullptr) accountAddress = &ownAccountAddress;

    VAccount* account = nullptr;
    for (int tries = 3;;) {
        unsigned int backendAddress = 0;
        Fields::state(s) = "opening account";
        account = accountOpener(c.name, error, &(Fields::local(s)), accountAddress, routeAddress,
                                &backendAddress);
        if (account != nullptr) break;
        bool relay = !proxied && error == &DomainAccountShouldProxyError && backendAddress != 0 &&
                     !VIPLists::isLocalIPAddress(backendAddress) && --tries >= 0;
        if (!relay) {
            if (proxied)
                s.log(1, "failed to open '%s'. Connection from %i via %i. %X", c.name,
                      c.clientAddress, peer, error);
            else
                s.log(1, "failed to open '%s'. Connection from %i. %X", c.name, c.clientAddress,
                      error);
            return nullptr;
        }
        ZTObject::release(Fields::backend(s));
        VClientStream* backend = new VClientStream();
        Fields::backend(s) = backend;
        Fields::tempClient(s) = false;
        bool relayAllowed = false;
        error = proxyConnect != nullptr
                    ? proxyConnect(s, *backend, *accountAddress, backendAddress, c.method,
                                   c.password.get(), c.key, relayAllowed)
                    : &DomainAccountHasMovedError;
        if (error == nullptr) {
            bool added = false;
            if (isOutsider(peer) && relayAllowed) {
                added = VIPLists::addTempIP(peer);
                if (added) Fields::client(s) = peer;
            }
            Fields::tempClient(s) = added;
            s.log(2, "'%s' linked from %i%S to %i", *accountAddress, peer,
                  added ? " temp client" : nullptr, backendAddress);
            error = &ProxingStartedError;
            return nullptr;
        }
        backend->release();
        Fields::backend(s) = nullptr;
        if (error != &DomainAccountShouldProxyError) {
            s.log(1, "failed to link '%s' from %i to %i. %X", *accountAddress, peer,
                  backendAddress, error);
            return nullptr;
        }
        s.log(2, "retrying to open '%s': %X", c.name, error);
    }

    const char* extra = c.method == saslClearTextMethod
                            ? (s.isSecured() ? saslOnSecureChannel : nullptr)
                            : c.key;
    error = account->checkPassword(c.password.get(), c.method, &c.clientAddress, extra);
    if (error == nullptr && service != VAccessMode::NoServiceCheck)
        error = account->checkServiceEnabled(service);
    bool added = false;
    if (error == nullptr) {
        Fields::tempClient(s) = false;
        if (isOutsider(c.clientAddress)) {
            if (account->checkServiceEnabled(VAccessMode::Mobile) != nullptr)
                error = &VAccount::MobileDisabledError;
            else if (account->checkServiceEnabled(VAccessMode::Relay) == nullptr) {
                added = VIPLists::addTempIP(c.clientAddress);
                if (added) Fields::client(s) = c.clientAddress;
            }
        }
        Fields::tempClient(s) = added;
    }
    if (error != nullptr) {
        account->close();
        return nullptr;
    }
    if (proxied)
        s.log(2, "'%s@%s' connected from %i%S via %i", account->getName(),
              account->inDomainName(), c.clientAddress, added ? " temp client" : nullptr, peer);
    else
        s.log(2, "'%s@%s' connected from %i%S", account->getName(), account->inDomainName(),
              c.clientAddress, added ? " temp client" : nullptr);
    return account;
}

void VStreamLogin::closeAccount(VStream& s, VAccount* account)
{
    if (account == nullptr) return;
    Fields::state(s) = "closing account";
    s.log(2, "'%s@%s' disconnected (%i)", account->getName(), account->inDomainName(),
          Fields::peer(s));
    account->close();
}

void VStreamLogin::doProxyJob(VStream& s)
{
    VClientStream* backend = static_cast<VClientStream*>(Fields::backend(s));
    if (backend == nullptr) return;
    char* buffer = Fields::input(s);
    unsigned int size = Fields::inputCap(s);
    // What the client sent behind its login goes first.
    if (Fields::inputPos(s) < Fields::inputLen(s)) {
        (void)ZTWriteToSocket(backend->getSocket(), buffer + Fields::inputPos(s),
                              Fields::inputLen(s) - Fields::inputPos(s), 60);
        Fields::inputPos(s) = Fields::inputLen(s);
    }
    // The relayed bytes carry passwords: only their counts are logged.
    bool lastFromBackend = false;
    ZTError error = nullptr;
    for (;;) {
        unsigned int count = 0;
        bool fromBackend = false;
        error = ZTReadFromAnySocket(Fields::sock(s), backend->getSocket(), buffer, size, 3600,
                                    &count, &fromBackend);
        if (error != nullptr) {
            // A time-out counts against the side that spoke last.
            if (error == &ZTSocketReadingTimeoutError) fromBackend = lastFromBackend;
            lastFromBackend = fromBackend;
            break;
        }
        lastFromBackend = fromBackend;
        if (fromBackend) {
            s.log(5, "SRV(%d)", count);
            if (!sendToClient(s, buffer, count)) return;
            continue;
        }
        for (;;) {
            if (s.isSecured()) {
                ZTError tls = s.rereadSecureData(buffer, size, count);
                if (tls != nullptr) {
                    s.log(3, "failed to reread secure data. %X", tls);
                    return;
                }
            }
            if (count == 0) break;
            Fields::read(s) += count;
            Fields::reads(s) += 1;
            s.log(5, "inp(%d)", count);
            ZTError sent = ZTWriteToSocket(backend->getSocket(), buffer, count, 300);
            if (sent != nullptr) {
                s.log(3, "failed to send data to back-end. %X", sent);
                return;
            }
            if (!s.isSecured()) break;
            count = 0;
        }
    }
    bool ended = error == &ZTSocketReadingEndError;
    if (!lastFromBackend) {
        if (ended) s.log(4, "client has closed the connection");
        else s.log(3, "client communication error: %X", error);
    } else {
        if (ended) s.log(4, "server has closed the connection");
        else s.log(3, "server communication error: %X", error);
        backend->closeConnection();
    }
}
