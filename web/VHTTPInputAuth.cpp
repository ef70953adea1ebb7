// The HTTP session's Basic authorization with its delays, and the domain a request addresses.

// system
#include <algorithm>
#include <cstring>
#include <strings.h>

// foundation
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/MailUtils.h"

// crypto
#include "crypto/CRYWipe.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VModule.h"

// accounts
#include "accounts/VAccount.h"

// queue
#include "queue/VRouter.h"

// domains
#include "domains/VDomain.h"

// this folder
#include "web/VHTTPInput.h"
#include "web/VHTTPLoginDelays.h"

VHTTPLoginDelays& VHTTPLoginDelays::shared()
{
    static VHTTPLoginDelays table;
    return table;
}

int VHTTPLoginDelays::delayFor(unsigned int address, unsigned int now)
{
    std::lock_guard<std::mutex> guard(lock);
    auto found = entries.find(address);
    if (found == entries.end()) return 0;
    if (now - found->second.last > forgetSeconds) {
        entries.erase(found);
        return 0;
    }
    int extra = found->second.failures - freeFailures;
    if (extra <= 0) return 0;
    return std::min(1000 << std::min(extra - 1, 15), maxDelaySeconds * 1000);
}

void VHTTPLoginDelays::failed(unsigned int address, unsigned int now)
{
    std::lock_guard<std::mutex> guard(lock);
    if (entries.size() >= maxAddresses && entries.find(address) == entries.end()) makeRoom(now);
    Entry& entry = entries[address];
    if (now - entry.last > forgetSeconds) entry.failures = 0;
    entry.failures = std::min(entry.failures + 1, 1000);
    entry.last = now;
}

void VHTTPLoginDelays::succeeded(unsigned int address)
{
    std::lock_guard<std::mutex> guard(lock);
    entries.erase(address);
}

unsigned int VHTTPLoginDelays::size()
{
    std::lock_guard<std::mutex> guard(lock);
    return unsigned(entries.size());
}

void VHTTPLoginDelays::makeRoom(unsigned int now)
{
    std::erase_if(entries, [&](const auto& entry) { return now - entry.second.last > forgetSeconds; });
    if (entries.size() < maxAddresses) return;
    auto stalest = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.second.last < b.second.last;
    });
    entries.erase(stalest);
}

ZTError VHTTPInput::decodeBasicAuthorization(const char* value, char (*decoded)[256],
                                             const char*& name, const char*& password)
{
    std::memset(*decoded, 0, sizeof *decoded);
    name = password = nullptr;
    if (value == nullptr || strncasecmp(value, "BASIC", 5) != 0 || (value[5] != ' ' && value[5] != '\t'))
        return &AuthorizationMethodError;
    value += 5;
    while (*value == ' ' || *value == '\t') value++;
    unsigned int n = DecodeBase64(value, unsigned(strnlen(value, 1024)), *decoded, sizeof *decoded - 1);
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
    char decoded[VHTTPRequestHead::keptValueLimit];
    const char* name = nullptr;
    const char* password = nullptr;
    error = decodeBasicAuthorization(getAuthorization(), &decoded, name, password);
    if (error != nullptr) {
        CRYWipe(decoded, sizeof decoded);
        return nullptr;
    }

    // An address that failed before waits first, whatever the name it tries now.
    VHTTPLoginDelays& delays = VHTTPLoginDelays::shared();
    if (int wait = delays.delayFor(peerAddress, ZTGMTNonExactTime()); wait > 0) {
        status = "delaying a login";
        ZTThread::delayInMilliseconds(wait);
    }

    VDomainAccount* account = nullptr;
    error = nullptr;
    if (domain != nullptr && std::strpbrk(name, "@%") == nullptr) {
        account = domain->openAccount(name, error, backendAddress);
    } else {
        char route[255] = {};
        account = VDomain::openNamedAccount(name, error, nullptr, accountName, &route, backendAddress);
    }
    if (account != nullptr) {
        unsigned int client = peerAddress;
        error = account->checkPassword(password, saslClearTextMethod, &client,
                                       isSecured() ? saslOnSecureChannel : nullptr);
        if (error != nullptr) {
            account->close();
            account = nullptr;
        }
    }
    if (account == nullptr && error != &VDomain::AccountShouldProxy) {
        log(3, "User '%s': %X: '%s'", name, error, "***");
        delays.failed(peerAddress, ZTGMTNonExactTime());
    } else if (account != nullptr) {
        delays.succeeded(peerAddress);
    }
    CRYWipe(decoded, sizeof decoded);
    return account;
}

VDomain* VHTTPInput::openAddressedDomain(char (*accountName)[255])
{
    ZTError error = nullptr;
    if (head.host.empty()) return VDomain::openDomainByIPAddress(localAddress, error);
    std::string address = "LoginPage@" + head.host;
    char host[255] = {};
    char user[255] = {};
    VModule* module = nullptr;
    ZTError routed = VRouter::routeAddress(address.c_str(), &host, &user, module, nullptr);
    if ((routed != nullptr && routed != &VModule::RouteFoundCode) || module == nullptr ||
        module != VModule::theLocalModule)
        return nullptr;
    if (strcasecmp(user, "LoginPage") == 0) return VDomain::openDomain(host, error);
    if (accountName != nullptr) {
        std::string routedAddress = user;
        if (routedAddress.find('@') == std::string::npos) {
            char main[255];
            if (host[0] != 0) std::memcpy(main, host, sizeof main);
            else GetClusterZoneInfo(&main);
            routedAddress += std::string("@") + main;
        }
        size_t n = std::min<size_t>(routedAddress.size(), sizeof *accountName - 1);
        std::memcpy(*accountName, routedAddress.data(), n);
        (*accountName)[n] = 0;
    }
    return nullptr;
}
