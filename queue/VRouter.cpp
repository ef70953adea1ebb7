// VRouter: routing one address through the table, the domains and the modules, and the
// router's settings and log.

// system
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

// kernel
#include "kernel/VModule.h"

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/AddressListSyntax.h"
#include "mailformats/RFC822Parser.h"
#include "mailformats/TextProtocol.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VIPLists.h"
#include "kernel/VSettings.h"

// this folder
#include "queue/VLocal.h"
#include "queue/VRouter.h"
#include "queue/VRouterDomains.h"

// Resolves an address by rewriting it until nothing is left to rewrite. Each pass of routeAddress
// parses the text, then tries the zone name, the table, domain aliases, reserved hosts and IP
// forms; a change sends the recomposed text back to the parser, otherwise a local domain or the
// modules decide. RetryRoutingCode asks for another pass, RouteFoundCode ends with a route, null
// means nobody took the address. Settings and the domain layer sit in atomics that routing threads
// read without a lock. init must come before routing that relies on the stored table and settings,
// and retire empties the table again.
constinit const ZTConstantString IncorrectAddressError{"incorrect E-mail address"};
constinit const ZTConstantString RouterLoopError{"internal loop in the Router"};
constinit const ZTConstantString RoutingFailedError{"failed to route the address"};
constinit const ZTConstantString BadIPAddressFormatError{"bad IP address format"};

std::atomic<int> VRouter::logLevel{1};

constinit const ZTConstantString keyExtendNonQualifiedDomains{"ExtendNonQualifiedDomains"};
constinit const ZTConstantString keyDomainQualifier{"DomainQualifier"};

namespace {

// Errors are compared by address, not by text: without a domain layer, routeAddress recognises a
// non-local host by the address of this very object.
constinit const ZTConstantString UnknownLocalDomainError{"unknown secondary domain name"};

// Ends circular rewriting. With "<a> = b" and "<b> = a" the passes 1 to 14 swap the names and the
// fifteenth returns RouterLoopError.
constexpr int maxPasses = 14;

std::atomic<bool> extendNonQualified{false};
// Replaced whole under the settings code; readers copy it out.
std::atomic<std::shared_ptr<const std::string>> domainQualifier{std::make_shared<const std::string>()};
// Not owned here. Null means that no domain layer is installed, and the code then treats only the
// empty host name as local.
std::atomic<VRouterDomains*> domains{nullptr};

void copyInto(char (*out)[255], const char* text)
{
    size_t n = std::strlen(text);
    // Longer text is cut, which leaves room for the terminating zero. The source must not overlap
    // the target, because memcpy copies it.
    if (n > AddressBufferChars) n = AddressBufferChars;
    std::memcpy(*out, text, n);
    (*out)[n] = 0;
}

// A bracketed IPv4 literal in the one form the server writes ("[10.0.0.5]", "[10.0.0.5:25]"):
// "[010.0.0.5]" or "[ 10.0.0.5 ]" names the same host and must meet the same table records.
// Any other text stays as it is.
void canonicalLiteral(char (*host)[255])
{
    if ((*host)[0] != '[') return;
    unsigned int port = 0;
    const bool withPort = std::strchr(*host, ':') != nullptr;
    unsigned int ip = ZTStringToInetAddressAndPort(*host, &port);
    // Text that gives no address, or a port above 65535, is left unchanged for the later steps to
    // judge.
    if (ip == 0 || (withPort && port > 65535)) return;
    char text[24];
    ZTInetAddressToString(ip, text, sizeof text);
    std::string literal(text);
    if (withPort) literal.insert(literal.size() - 1, ":" + std::to_string(port));
    copyInto(host, literal.c_str());
}

// A '%' of the local part outside double quotes, searched from the end back to a quote.
bool hasPercentRoute(const char* user)
{
    // The quote nearest the end stops the search: a%b and "a"%b have a route, "a%b" in quotes has
    // none.
    for (const char* p = user + std::strlen(user); p > user; p--) {
        if (p[-1] == '"') return false;
        if (p[-1] == '%') return true;
    }
    return false;
}

// A local part quoted whole around text that needs no quotes ("root") names the same mailbox
// as the bare text (RFC 5322 3.2.4): it must meet the same aliases, forwarders and system
// names. '%' and '!' stay quoted, where they are no route.
void unquoteAtom(char (*user)[255])
{
    size_t n = std::strlen(*user);
    // At least one character must stand between the quotes, so an empty quoted part keeps them.
    if (n < 3 || (*user)[0] != '"' || (*user)[n - 1] != '"') return;
    if (!IsDotAtom(std::string_view(*user + 1, n - 2), false)) return;
    // Source and target overlap, hence memmove. For "root" in quotes n is 6: four characters move
    // down one place and the zero goes to index 4.
    std::memmove(*user, *user + 1, n - 2);
    (*user)[n - 2] = 0;
}

const char* moduleName(VModule* module) { return module != nullptr ? module->getName() : "SYSTEM"; }

}  // namespace

void VRouter::logArgs(int level, const char* format, ZTLogArgs args)
{
    if (VLog* log = SystemLog.load(std::memory_order_acquire)) log->log("ROUTER", nullptr, level, format, args);
}

// Takes no ownership and does not wait for routings under way. They go on using the pointer they
// loaded, so the layer must outlive them.
void VRouter::setDomains(VRouterDomains* installed) { domains.store(installed); }

// Null and RouteFoundCode are the two results that do not count as errors; RetryRoutingCode does
// count as one.
bool VRouter::isRouterError(ZTError result)
{
    return result != nullptr && result != &VModule::RouteFoundCode;
}

// Opens the domain for name and shortens name in place. A null return is not a failure by itself:
// with a null error and an empty name it means the main domain without a domain layer, so callers
// must test both. A domain that was returned has to go back through closeLocalDomain.
VDomain* VRouter::openLocalDomain(char (*name)[255], ZTError& error)
{
    size_t n = std::strlen(*name);
    // "sales.here" becomes "sales", while ".here" alone stays as it is because something must
    // precede the suffix.
    if (n > 5 && strcasecmp(*name + n - 5, ".here") == 0) (*name)[n - 5] = 0;
    VRouterDomains* layer = domains.load();
    error = nullptr;
    if (layer != nullptr) return layer->openDomain(*name, error);
    // Without a domain layer only the main domain (the empty name) is local.
    if ((*name)[0] == 0) return nullptr;
    error = &UnknownLocalDomainError;
    return nullptr;
}

void VRouter::closeLocalDomain(VDomain* domain)
{
    VRouterDomains* layer = domains.load();
    if (layer != nullptr && domain != nullptr) layer->closeDomain(domain);
}

ZTError VRouter::routeAddress(const char* address, char (*host)[255], char (*user)[255],
                              VModule*& module, bool* canRelay)
{
    bool aliased = false;
    return routeAddress(address, host, user, module, canRelay, aliased);
}

ZTError VRouter::routeAddress(const char* address, char (*host)[255], char (*user)[255],
                              VModule*& module, bool* canRelay, bool& aliased)
{
    aliased = false;
    // Cleared once, before the first pass. A grant made in one pass therefore survives later
    // rewrites, unless a later step sets the flag anew, as an alias record does.
    if (canRelay != nullptr) *canRelay = false;
    char buffer[256];
    size_t length = std::strlen(address);
    if (length > 255) length = 255;
    std::memcpy(buffer, address, length);
    buffer[length] = 0;
    log(4, "Input: %s", buffer);
    int passes = 0;
    ZTError result = &VModule::RetryRoutingCode;
    VRouterDomains* layer = domains.load();
    while (result == &VModule::RetryRoutingCode) {
        // Cleared in each pass, so that a module which only asked for a retry is not reported as
        // the one that took the address.
        module = nullptr;
        result = &VModule::RetryRoutingCode;
        if (ParseEmailAddress(buffer, user, host, nullptr, nullptr, true) == nullptr) {
            (*host)[0] = (*user)[0] = 0;
            return &IncorrectAddressError;
        }
        unquoteAtom(user);
        log(5, "Parser: %s -> %s(%s)", buffer, *user, *host);
        if (++passes > maxPasses) {
            log(1, "Internal hop count too big: %s(%s)", *user, *host);
            return &RouterLoopError;
        }
        // Only the host is folded to lower case; the local part keeps the case it was written in.
        ToLowerCase(*host);
        canonicalLiteral(host);
        char zone[255];
        GetClusterZoneInfo(&zone);
        unsigned int ip = 0;
        // The zone name stands for the main domain. It is tested before the table, so no table
        // record can redirect it.
        if ((*host)[0] != 0 && strcasecmp(*host, zone) == 0) {
            (*host)[0] = 0;
        } else if (routeViaTable(host, user, canRelay, &aliased)) {
            // Both parts are empty when a record's result did not fit the buffer. Going on would
            // route an empty address.
            if ((*host)[0] == 0 && (*user)[0] == 0) return &IncorrectAddressError;
        } else if ((*host)[0] != 0 && layer != nullptr && layer->mapDomain(host)) {
        } else if (strcasecmp(*host, "null") == 0 || strcasecmp(*host, "error") == 0 ||
                   strcasecmp(*host, "blacklisted") == 0) {
            // The reserved host replaces the local part: "x@null" becomes the local name "null",
            // which the system names below accept in a later pass. The table comes first, so its
            // address records can still catch mail to such a host.
            copyInto(user, *host);
            (*host)[0] = 0;
        } else if ((*host)[0] >= '0' && (*host)[0] <= '9' && (ip = ZTStringToInetAddress(*host)) != 0) {
            char literal[255];
            std::snprintf(literal, sizeof literal, "[%s]", *host);
            copyInto(host, literal);
            log(4, "IP address %i converted to cannonical form %s", ip, *host);
        } else {
            bool localLiteral = false;
            if ((*host)[0] == '[') {
                unsigned int port = 0;
                ip = ZTStringToInetAddressAndPort(*host, &port);
                if (ip == 0) return &BadIPAddressFormatError;
                if (VIPLists::isLocalIPAddress(ip)) {
                    // Our own address literal: the domain that owns it, never out by SMTP.
                    localLiteral = true;
                    if (layer == nullptr) {
                        (*host)[0] = 0;
                    } else if (ZTError error = layer->domainNameByIPAddress(ip, host)) {
                        // Leaves the loop with the layer's error. On success host holds the domain
                        // name, and the unchanged retry code routes the address again under that
                        // name.
                        result = error;
                        break;
                    }
                    log(4, "IP address %i converted to local domain '%s'", ip, *host);
                }
            }
            if (!localLiteral) {
                ZTError error = nullptr;
                VDomain* domain = openLocalDomain(host, error);
                // Either a domain was opened, or there is no layer and the host is empty.
                bool local = domain != nullptr || (error == nullptr && (*host)[0] == 0);
                if (!local) {
                    bool unknown = layer != nullptr ? layer->isUnknownDomain(error)
                                                    : error == &UnknownLocalDomainError;
                    // Only a domain known not to be ours may go on to the non-local modules. Any
                    // other error ends the routing here, so mail for a local domain that failed to
                    // open is not sent elsewhere.
                    if (!unknown) {
                        // Our directory domain, not loaded yet: the route stays local so that
                        // queued mail waits there, with the error that asks SMTP clients back.
                        // Its account is the one a loaded domain would route to: no detail.
                        if (error == &DirectoryUnreadableError && VModule::theLocalModule != nullptr) {
                            // A copy is split and composed, so user keeps its text unless a route
                            // is found.
                            AddressBuffer account;
                            std::memcpy(account, *user, sizeof account);
                            std::string mailbox;
                            (void)splitLocalPart(&account, mailbox);
                            if (composeLocalRoute(*host, host, &account, mailbox.c_str()) ==
                                &VModule::RouteFoundCode) {
                                std::memcpy(*user, account, sizeof account);
                                module = VModule::theLocalModule;
                            }
                        }
                        result = error;
                        break;
                    }
                    result = VModule::routeNonLocalAddress(host, user, module, canRelay);
                    // This reference keeps the text alive if setSettings replaces the qualifier
                    // meanwhile.
                    std::shared_ptr<const std::string> qualifier = domainQualifier.load();
                    // Tried only after every module declined. "host1" with the qualifier "lan" or
                    // ".lan" becomes "host1.lan"; the dot it now contains keeps the name from
                    // being extended a second time.
                    if (result == nullptr && extendNonQualified.load() && std::strchr(*host, '.') == nullptr &&
                        !qualifier->empty()) {
                        std::string extended = *host;
                        if ((*qualifier)[0] != '.') extended += '.';
                        extended += *qualifier;
                        // A name that would not fit is not cut, since that would name another
                        // host. The result stays null and the routing fails.
                        if (extended.size() <= AddressBufferChars) {
                            copyInto(host, extended.c_str());
                            result = &VModule::RetryRoutingCode;
                        }
                    }
                } else {
                    static const char* const systemNames[] = {"null", "MAILER-DAEMON", "spamtrap",
                                                              "ERROR", "blacklisted"};
                    bool system = false;
                    for (const char* name : systemNames) {
                        // These names are matched in every local domain and before its forwarders,
                        // so a forwarder cannot take them over.
                        if (strcasecmp(*user, name) == 0) {
                            // The route carries the name as its host with an empty user part, and
                            // module stays null. MAILER-DAEMON shares the route of "null".
                            copyInto(host, strcasecmp(name, "MAILER-DAEMON") == 0 ? "null" : name);
                            (*user)[0] = 0;
                            result = &VModule::RouteFoundCode;
                            system = true;
                            break;
                        }
                    }
                    char forward[255];
                    // The order decides: system names, then a percent route, then forwarders, then
                    // the modules. For a%b at a named local domain the host is dropped, so the
                    // next pass parses a%b alone.
                    if (system) {
                    } else if ((*host)[0] != 0 && hasPercentRoute(*user)) {
                        (*host)[0] = 0;
                    } else if (layer != nullptr && domain != nullptr && layer->hasForwarder(domain, *user, &forward)) {
                        (*host)[0] = 0;
                        // The target may be a complete address. With the host emptied, the next
                        // pass parses it as one.
                        copyInto(user, forward);
                        if (canRelay != nullptr) *canRelay = true;
                        aliased = true;
                    } else {
                        result = VModule::routeLocalAddress(domain, host, user, module, canRelay);
                    }
                    // Reached from each branch of the local case, so an opened domain is closed
                    // before the next pass opens another.
                    closeLocalDomain(domain);
                }
            }
        }
        if (result == &VModule::RetryRoutingCode) {
            log(4, "rerouted with %s to <%s> at <%s>", moduleName(module), *user, *host);
            // Both parts are joined and parsed again because a rewrite can put a whole address
            // into user: after "<sales> = bob@host2" the host is empty and user is "bob@host2".
            AddressBuffer composed;
            if (!ComposeParsedAddress(&composed, false, *host, *user)) return &IncorrectAddressError;
            std::memcpy(buffer, composed, sizeof composed);
        }
    }
    if (result == nullptr) {
        log(1, "failed to route '%s'", address);
        return &RoutingFailedError;
    }
    if (result == &VModule::RouteFoundCode) {
        log(2, "%s accepted by %s as <%s> at <%s>%s", address, moduleName(module), *user, *host,
            canRelay != nullptr && *canRelay ? " (can relay)" : "");
        return result;
    }
    log(1, "%s rejected by %s: %X", address, moduleName(module), result);
    return result;
}

void InstallDomainRouting();
void RemoveDomainRouting();

void VRouter::init()
{
    // Set before restoreSettings, so that loading is logged at this level until a stored level
    // replaces it.
    logLevel = LogEverything ? 5 : 1;
    ZBAutoreleasePool pool;
    restoreSettings();
    InstallDomainRouting();
}

void VRouter::retire()
{
    RemoveDomainRouting();
    // Empty text parses into a table without records, which replaces the active one; a routing
    // under way still holds the old table.
    unsigned int position = 0;
    (void)setRulesText("", 0, &position);
}

// The caller owns the returned object; updateSettings adopts it.
VSettings* VRouter::getSettings()
{
    VSettings* settings = new VSettings(ZTObject::plainObject);
    settings->addInt(logLevel.load(), &keyLogLevel);
    settings->addBoolean(extendNonQualified.load(), &keyExtendNonQualifiedDomains);
    settings->addString(domainQualifier.load()->c_str(), &keyDomainQualifier);
    return settings;
}

// Applies each setting by itself: one that cannot be read makes the result false but does not undo
// or stop the others. Null settings change nothing and count as success.
bool VRouter::setSettings(const VSettings* settings)
{
    if (settings == nullptr) return true;
    bool ok = true;
    ok &= settings->getLogLevel(logLevel, &keyLogLevel);
    bool extend = extendNonQualified.load();
    if (settings->getBoolean(&extend, &keyExtendNonQualifiedDomains)) extendNonQualified = extend;
    else ok = false;
    char qualifier[64];
    // The stored qualifier is empty or came from a buffer of this same size, so it fits. Raising
    // the size elsewhere must include this buffer.
    std::strcpy(qualifier, domainQualifier.load()->c_str());
    if (settings->getString(qualifier, sizeof qualifier, &keyDomainQualifier))
        domainQualifier.store(std::make_shared<const std::string>(qualifier));
    else ok = false;
    return ok;
}

void VRouter::restoreSettings()
{
    ZBAutoreleasePool pool;
    VSettings* settings = VSettings::settingsWithFile(SettingsFilePath("Router", &SettingsExtension),
                                                      ZTObject::autoreleasedObject);
    if (!setSettings(settings)) log(0, "failed to restore the settings");
    // The table is loaded even when the settings failed. readRulesText returns an object in every
    // case, so text needs no null test, and this reference takes it over.
    ZBRef<ZTData> text = ZBRef<ZTData>::adopt(readRulesText());
    unsigned int position = 0;
    // On a syntax error the previous table stays active; at start-up that is the empty one.
    if (ZTError error = setRulesText(text->bytes(), text->length(), &position))
        log(0, "faled to parse the table (position=%d): %X", position, error);
}

// Stores the settings only; the table text has its own file, written by storeRulesText. A null
// userName skips the line that names who made the change.
ZTError VRouter::updateSettings(const char* userName)
{
    ZBAutoreleasePool pool;
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(getSettings());
    if (ZTError error = settings->storeInFile(SettingsFilePath("Router", &SettingsExtension))) {
        log(0, "failed to store settings: %X", error);
        return error;
    }
    if (userName != nullptr) ServerLog(2, "User %s has updated the Router settings", userName);
    return nullptr;
}
