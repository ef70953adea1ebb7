// The domain's final routing of a local part into an account route.

// system
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/RFC822Parser.h"
#include "mailformats/TextProtocol.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainDirectoryRecords.h"

// accounts
#include "accounts/VAccount.h"

// this folder
#include "queue/VLocal.h"
#include "queue/VLocalStore.h"

namespace {

// The domain's setting from its table; the first entry (the default) without a domain.
const char* DomainEnum(VDomain* domain, const char* const* table, const ZTString* key)
{
    const char* value = domain != nullptr ? domain->settings().getEnumSetting(table, key) : nullptr;
    return value != nullptr ? value : table[0];
}

bool IsNobody(VDomain* domain)
{
    const char* action = DomainEnum(domain, VDomain::actionsForAll, &VDomain::keyActionForAll);
    return strcasecmp(action, "nobody") == 0;
}

void CopyInto(char (*buffer)[255], const char* text)
{
    size_t length = std::min<size_t>(std::strlen(text), 253);
    std::memcpy(*buffer, text, length);
    (*buffer)[length] = 0;
}

// An account this server does not hold, whose directory record names its Home Server: the
// address goes there over SMTP, but only to a configured backend, so that whoever can write a
// record cannot send mail anywhere through this server.
ZTError RouteToHomeServer(VDomain* domain, char (*host)[255], char (*user)[255], bool* canRelay)
{
    VDomain* owner = domain != nullptr ? domain : VDomain::mainDomain();
    if (owner == nullptr) return &VAccount::AccountNotFoundError;
    for (char* p = *user; *p != 0; p++) *p = char(std::tolower(static_cast<unsigned char>(*p)));
    ZTError error = nullptr;
    ZBRef<ZTString> server =
        ZBRef<ZTString>::adopt(owner->directoryRecords().readAccountHostServerFromDirectory(*user, error));
    if (!server) {
        if (error == nullptr) return &HomeServerNotSpecifiedError;
        return error;
    }
    char name[255];
    CopyInto(&name, server->cString());
    AddressBuffer address;
    std::memcpy(address, *user, sizeof address);
    if (!AddDomainToAddress(&address, owner->getName())) return &VAccount::AccountNotFoundError;
    if (strcasecmp(name, owner->directoryRecords().getHostServer().c_str()) == 0)
        return &AccountRemovedFromHomeServerError;
    if (VLocal::clusterBackendAddress(name) == 0) return &HomeServerNotMemberError;
    char route[255];
    if (std::snprintf(route, sizeof route, "%s.smtp", name) > 253) return &HomeServerNotMemberError;
    std::memcpy(*user, address, sizeof address);
    std::memcpy(*host, route, sizeof route);
    if (canRelay != nullptr) *canRelay = true;
    return &VModule::RetryRoutingCode;
}

}  // namespace

ZTError composeLocalRoute(VDomain* domain, char (*host)[255], char (*user)[255],
                          const char* mailbox)
{
    const char* name = domain != nullptr && !domain->isMainDomain() ? domain->getName() : nullptr;
    return composeLocalRoute(name, host, user, mailbox);
}

ZTError composeLocalRoute(const char* domainName, char (*host)[255], char (*user)[255],
                          const char* mailbox)
{
    AddressBuffer route;
    std::memcpy(route, *user, sizeof route);
    if (domainName != nullptr && !AddDomainToAddress(&route, domainName)) return &VAccount::AccountNotFoundError;
    std::memcpy(*host, route, sizeof route);
    if (mailbox != nullptr && mailbox[0] != 0) {
        (*user)[0] = '#';
        std::strncpy(*user + 1, mailbox, 252);
        (*user)[253] = 0;
    } else {
        (*user)[0] = 0;
    }
    return &VModule::RouteFoundCode;
}

bool splitLocalPart(char (*user)[255], std::string& mailbox)
{
    bool detailed = false;
    const char* detailing = VLocal::accountDetailingMode();
    if (detailing != VLocal::detailingDisabled) {
        if (char* plus = std::strchr(*user, '+')) {
            if (detailing == VLocal::detailingCut) {
                *plus = 0;
                return true;
            }
            if (VLocal::supportDirectMailboxes()) {
                mailbox.assign(plus + 1);
                *plus = 0;
                detailed = true;
            }
        }
    }
    if (!detailed && VLocal::supportDirectMailboxes()) {
        if (char* hash = std::strchr(*user, '#')) {
            mailbox.assign(*user, size_t(hash - *user));
            std::memmove(*user, hash + 1, std::strlen(hash + 1) + 1);
        }
    }
    return false;
}

ZTError routeToDomain(VDomain* domain, char (*host)[255], char (*user)[255], bool* canRelay)
{
    bool quoted = RemoveQuotes(*user);
    if (strcasecmp(*user, VDomain::accountAllName) == 0 || std::strcmp(*user, "*") == 0) {
        if (!IsNobody(domain)) {
            std::strcpy(*user, "*");
            return composeLocalRoute(domain, host, user, nullptr);
        }
    } else if (strcasecmp(*user, VDomain::accountAllDomainsName) == 0 && (domain == nullptr || domain->isMainDomain())) {
        if (!IsNobody(domain)) {
            std::strcpy(*host, VLocal::tAllInAllHostName);
            (*user)[0] = 0;
            return &VModule::RouteFoundCode;
        }
    }
    if ((*user)[0] == '*' || strcasecmp(*user, VDomain::accountAllName) == 0) return &VAccount::AccountNotFoundError;

    std::string mailbox;
    if (splitLocalPart(user, mailbox)) return &VModule::RetryRoutingCode;

    VLocalStore* store = VLocalStore::installed();
    char realName[255];
    ZTError error = store != nullptr ? store->accountOrAliasExists(domain, *user, &realName)
                                     : &VAccount::AccountNotFoundError;
    if (error == nullptr) {
        CopyInto(user, realName);
        return composeLocalRoute(domain, host, user, mailbox.c_str());
    }
    // Mail already taken (a queued message, a STORE from another member) must not bounce
    // because the account could not be looked up: it waits in the local queue instead. For a
    // directory that does not answer, mail routing gets the route with the error: an SMTP
    // client is asked to come back, while the queue keeps the local route.
    if (error == &AccountLookupUnavailableError || error == &DirectoryUnreadableError) {
        ZTError routed = composeLocalRoute(domain, host, user, mailbox.c_str());
        const bool askBack = error == &DirectoryUnreadableError && canRelay != nullptr;
        return askBack && routed == &VModule::RouteFoundCode ? error : routed;
    }
    if (error != &VAccount::AccountNotFoundError) return error;
    if (VLocal::homeServersFromDirectory()) {
        error = RouteToHomeServer(domain, host, user, canRelay);
        if (error != &VAccount::AccountNotFoundError) return error;
    }
    if (canRelay == nullptr) return &VAccount::AccountNotFoundError;
    // Every domain takes postmaster mail (RFC 5321 4.5.1): without an account or alias of its
    // own, it goes to the main domain's postmaster.
    if (strcasecmp(*user, "postmaster") == 0 && domain != nullptr && !domain->isMainDomain()) {
        std::strcpy(*user, "postmaster");
        (*host)[0] = 0;
        return &VModule::RetryRoutingCode;
    }

    const char* action =
        DomainEnum(domain, VDomain::actionsForUnknown, &VDomain::keyActionForUnknown);
    if (strcasecmp(action, "Accepted and Bounced") == 0)
        return composeLocalRoute(domain, host, user, nullptr);
    if (strcasecmp(action, "Discarded") == 0) {
        *canRelay = true;
        (*host)[0] = 0;
        std::strcpy(*user, "null");
        return &VModule::RetryRoutingCode;
    }
    if (strcasecmp(action, "Rerouted to") == 0) {
        // Quoted again as it came: with its escapes gone, a quoted name would read as other
        // addresses, and the reroute (which may relay) would go where the sender wrote.
        std::string local = quoted ? QuotedString(*user) : std::string(*user);
        char reroute[255] = "";
        if (domain != nullptr)
            domain->settings().getStringSetting(reroute, 254, &VDomain::keyRerouteAddress);
        if (reroute[0] == 0) return &VAccount::AccountNotFoundError;
        SubstStar(reroute, 254, local.c_str());
        CopyInto(user, reroute);
        (*host)[0] = 0;
        *canRelay = true;
        return &VModule::RetryRoutingCode;
    }
    return &VAccount::AccountNotFoundError;
}
