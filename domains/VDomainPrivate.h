// The domain layer's server-wide state, shared by the VDomain*.cpp files: the registry's state
// (the tables under "domain registry", the account cache under "account cache light" with a
// wake-up for every thread waiting on a name),
// and the domain layer's own (VDomainLayer): the hooks of higher subsystems and the server-wide
// alerts. Only the domains folder includes it.
#pragma once

// system
#include <atomic>
#include <condition_variable>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZBRef.h"

#include <string>
#include <vector>

// this folder
#include "domains/VDomain.h"
#include "domains/VDomainLayer.h"
#include "domains/VDomainRegistry.h"

struct VDomainRegistry::State {
    // Secondary domains by lower-case name (retained), the main domain (retained), and the
    // domain taking every unassigned address; all three, and every domain's IP list and name,
    // change under the exclusive lock and are read under the shared one.
    ZBLock registryLock{"domain registry"};
    ZTDictionary* installedDomains = nullptr;
    VDomain* theMainDomain = nullptr;
    VDomain* takesAllUnusedIPAddresses = nullptr;
    // Names of domains out of the table while they are renamed (lower case); a rename that
    // fails puts the domain back under its old name.
    std::vector<std::string> renaming;

    // Closed accounts, oldest first; the open lists, reservations and usage counts of every
    // domain live under the same lock. Waiters for a name sleep on cacheWake, which every end
    // of an open, a reservation or a heavy close wakes as a whole.
    ZBLock cacheLock{"account cache light"};
    std::condition_variable_any cacheWake;
    VDomainAccount* accountsCache[VDomain::accountsCacheSize] = {};
    int accountsCacheCount = 0;

    // Raised after any domain's account defaults, the server-wide ones or the set of domains change.
    std::atomic<unsigned int> accountDefaultsVersion{0};
    // Raised by every change made under the exclusive registry lock and every change of the
    // domain aliases, so that a caller may keep an answer drawn from them while it stays.
    std::atomic<unsigned int> changes{0};
    void noteChange() { changes.fetch_add(1); }

    // Raises the open count of a domain found under the registry lock.
    void raiseOpenCounter(VDomain* domain);
    // True when the name is the server's main domain name (any case).
    static bool isMainDomainName(const char* name);
    // The account leaves the cache; the caller holds the cache lock.
    void takeOutOfCache(VDomainAccount* account);
};

// The one registry.
inline VDomainRegistry::State& Registry() { return VDomainRegistry::state(); }

struct VDomainLayer::State {
    // Server-wide alerts: installed whole under "domain registry"; readers take a reference.
    std::atomic<ZTDictionary*> allDomainsAlerts{nullptr};
    std::atomic<unsigned int> latestAllDomainsAlert{0};

    std::atomic<RouteAddressHook> router{nullptr};
    std::atomic<NewPasswordHook> newPassword{nullptr};
    std::atomic<MemberAddressHook> memberAddress{nullptr};
    std::atomic<SharedDomainCreator> sharedDomainCreator{nullptr};
    std::atomic<const ListHooks*> lists{nullptr};
    std::atomic<const RPOPHooks*> rpop{nullptr};
    std::atomic<AccessModeReader> accessModeReader{nullptr};
    std::atomic<AccessNameHook> accessNames{nullptr};
    std::atomic<AccessDomainHook> accessDomains{nullptr};
    std::atomic<NameGoneHook> nameGone{nullptr};
    std::atomic<void (*)()> accountLayerStart{nullptr};
    std::atomic<void (*)()> accountLayerStop{nullptr};

    // The current server-wide alerts, retained for the caller.
    ZTDictionary* copyAllDomainsAlerts();
    void storeAllDomainsAlerts(ZTDictionary* alerts);
};

// The one domain layer.
inline VDomainLayer::State& Layer() { return VDomainLayer::state(); }

struct VDomain::Private {
    // Alert changes of any domain and of the server-wide set, storing included.
    static ZBLock objectsLock;
};

// Copies at most 254 bytes of text into buffer, lower-cased.
void CopyLowerCase(char (*buffer)[255], const char* text);
// A file of the settings folder by its whole name; null before the folder is known.
ZBRef<ZTString> SettingsFolderPath(const char* name);
// A forwarder's address, one whole as typed, into parsed: false for a second address after it
// or for words apart ("x y@d"), which the reader would join into another address.
bool ReadForwarderAddress(const char* address, char (*parsed)[255]);
