// The HTTP session's Basic authorization under the failed-login budget of every protocol, and
// the domain a request addresses.

// system
#include <algorithm>
#include <cstring>
#include <strings.h>

// foundation
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/MailUtils.h"

// crypto
#include "crypto/CRYWipe.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VIPLists.h"
#include "kernel/VModule.h"

// accounts
#include "accounts/VAccount.h"

// queue
#include "queue/VRouter.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainRegistry.h"

// this folder
#include "web/VHTTPInput.h"

ZTError VHTTPInput::decodeBasicAuthorization(const char* value, char (*decoded)[256],
                                             const char*& name, const char*& password)
{
    std::memset(*decoded, 0, sizeof *decoded);
    name = password = nullptr;
    if (value == nullptr || strncasecmp(value, "BASIC", 5) != 0 || (value[5] != ' ' && value[5] != '\t'))
        return &AuthorizationMethodError;
    value += 5;
    while (*value == ' ' || *value == '\t') value++;
    // Decoded up to the whole buffer: a text that fills it may go on, and a cut password
    // must never be checked, so it fails as a wrong one.
    unsigned int n = DecodeBase64(value, unsigned(strnlen(value, 1024)), *decoded, sizeof *decoded);
    if (n >= sizeof *decoded) {
        CRYWipe(*decoded, sizeof *decoded);
        return &VAccount::AccountNotFoundError;
    }
    (*decoded)[n] = 0;
    char* colon = static_cast<char*>(std::memchr(*decoded, ':', n));
    // A name, then the password; a NUL inside would make them other than they read.
    if (colon == nullptr || colon == *decoded || std::memchr(*decoded, 0, n) != nullptr)
        return &VAccount::AccountNotFoundError;
    *colon = 0;
    name = *decoded;
    password = colon + 1;
    return nullptr;
}

VDomainAccount* VHTTPInput::openAccountUsingAuthorization(VDomain* domain, ZTError& error,
                                                          unsigned int* backendAddress,
                                                          char (*accountName)[255])
{
    long long started = VStreamMonotonicMilliseconds();
    char decoded[VHTTPRequestHead::keptValueLimit];
    const char* name = nullptr;
    const char* password = nullptr;
    error = decodeBasicAuthorization(getAuthorization(), &decoded, name, password);
    if (error != nullptr) {
        CRYWipe(decoded, sizeof decoded);
        return nullptr;
    }
    unsigned int client = attributedClient();
    if (refusedForFailures(client, name)) {
        error = &AccessDeniedError;
        CRYWipe(decoded, sizeof decoded);
        return nullptr;
    }

    VDomainAccount* account = nullptr;
    error = nullptr;
    if (domain != nullptr && std::strpbrk(name, "@%") == nullptr) {
        account = domain->openAccount(name, error, backendAddress);
    } else {
        char route[255] = {};
        account = VDomain::openNamedAccount(name, error, nullptr, accountName, &route, backendAddress);
    }
    bool found = account != nullptr;
    if (account != nullptr) {
        unsigned int address = client;
        error = account->checkLoginPassword(password, saslClearTextMethod, &address,
                                            isSecured() ? saslOnSecureChannel : nullptr);
        // A guess in flight when the budget ran out fails too, the right one included, and
        // looks like any wrong one.
        if (error == nullptr && refusedForFailures(client, name)) error = &VAccount::IncorrectPasswordError;
        if (error != nullptr) {
            account->close();
            account = nullptr;
        }
    }
    if (account == nullptr && error != &VDomain::AccountShouldProxy) {
        log(3, "User '%s': %X: '%s'", name, error, "***");
        // Unknown and wrong alike: one answer, counted and held for the same time; only a
        // real move says more.
        if (!found && error != &VDomain::AccountHasMovedError) error = &VAccount::IncorrectPasswordError;
        countFailedLogin(client, name, started);
    } else if (account != nullptr) {
        forgetFailedLogins(name);
    }
    CRYWipe(decoded, sizeof decoded);
    return account;
}

const VHTTPInput::HostRoute& VHTTPInput::routeHost()
{
    unsigned long long table = VRouter::tableVersion();
    unsigned int domains = VDomainRegistry::changeCount();
    unsigned int now = ZTGMTNonExactTime();
    HostRoute& kept = hostRoute;
    if (kept.known && kept.asked == now && kept.table == table && kept.domains == domains &&
        kept.host == head.host)
        return kept;
    kept.known = false;
    std::string address = "LoginPage@" + head.host;
    kept.domain[0] = kept.user[0] = 0;
    VModule* module = nullptr;
    ZTError routed = VRouter::routeAddress(address.c_str(), &kept.domain, &kept.user, module, nullptr);
    kept.local = (routed == nullptr || routed == &VModule::RouteFoundCode) && module != nullptr &&
                 module == VModule::theLocalModule;
    kept.host = head.host;
    kept.asked = now;
    kept.table = table;
    kept.domains = domains;
    kept.known = true;
    return kept;
}

VDomain* VHTTPInput::openAddressedDomain(char (*accountName)[255], bool otherThanMain)
{
    ZTError error = nullptr;
    if (head.host.empty()) return VDomainRegistry::openDomainByIPAddress(localAddress, error);
    const HostRoute& route = routeHost();
    if (!route.local) return nullptr;
    const char* host = route.domain;
    const char* user = route.user;
    if (strcasecmp(user, "LoginPage") == 0)
        return otherThanMain ? VDomainRegistry::openOtherDomain(host) : VDomain::openDomain(host, error);
    if (accountName != nullptr && host[0] != 0) {
        // A local account's route holds its address in the host part (the name alone in the
        // main domain); the user part names a mailbox, if any.
        std::string routedAddress = host;
        if (routedAddress.find('@') == std::string::npos) {
            char main[255];
            GetClusterZoneInfo(&main);
            routedAddress += std::string("@") + main;
        }
        size_t n = std::min<size_t>(routedAddress.size(), sizeof *accountName - 1);
        std::memcpy(*accountName, routedAddress.data(), n);
        (*accountName)[n] = 0;
    }
    return nullptr;
}
