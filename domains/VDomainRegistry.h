// VDomainRegistry: the registry of every domain (the main domain, the secondary domains by
// lower-case name, the domain that takes every unassigned address), the domains' open counts,
// and the account opener with the server-wide cache of closed accounts. One object (its state,
// VDomainPrivate.h, for this folder's sources); a VDomain keeps its own state: its open
// accounts and name reservations are its own, under the cache lock here.
// Locks, outermost first: a domain's "domain content"; "domain registry" (shared for look-ups,
// exclusive for changes of the tables, the IP lists and the take-all domain); "account cache
// light" (open lists, name reservations, usage counts, the cache). Open counts are atomic.
// Errors: VDomain's constants; storage kinds and the router pass their own through.
#pragma once

// foundation
#include "foundation/ZTError.h"

class VDomain;
class VDomainAccount;
class ZTArray;
class ZTMutableString;
class ZTString;

class VDomainRegistry {
public:
    // A storage kind installs its domain once it is built, and uninstalls it as it goes.
    static void installDomain(VDomain* domain);
    static void uninstallDomain(VDomain* domain);
    // Null, empty or the main domain's name in any case: the main domain. Open count raised.
    static VDomain* openDomain(const char* name, ZTError& error);
    // The same for a caller with no use for the main domain: null for its name (or none),
    // which then is not opened at all, and for an unknown name.
    static VDomain* openOtherDomain(const char* name);
    static VDomain* mainDomain();
    // True while a domain has the name or is being renamed from or into it, so that mail for
    // it may still be delivered there.
    static bool domainNameHeld(const char* name);
    // All secondary names matching the filter and the main domain's, sorted (caller releases).
    static ZTArray* listDomains(const char* filter, int limit, int* total);
    [[nodiscard]] static ZTError renameDomain(const char* oldName, const char* newName);
    static void renameMainDomain();
    // Once every domain is loaded at start: a rename a kill cut short after its storage moved
    // is finished (the key, aliases, grants and central directory records follow the new name),
    // a removal cut short after its storage went is finished (its key, grants and records go),
    // and their markers go.
    static void finishInterruptedChanges();
    [[nodiscard]] static ZTError removeDomain(const char* name, bool ifEmpty);

    // Whether test holds for the value of key (null where unset) in the account defaults of
    // every installed domain, main included: the domain's own, else the server-wide ones.
    // accountDefaultsVersion() changes after any of those settings or the set of domains
    // changes, so a caller may keep the answer while it stays the same.
    static bool everyDomainAccountDefault(const ZTString* key, bool (*test)(const ZTString* value));
    static unsigned int accountDefaultsVersion();
    // Moves on after any change of the domains, their names, aliases, addresses or settings.
    static unsigned int changeCount();

    // Domains by local address: the owner opened, or its name (a copy within the caller's
    // buffer, false with the error); and every domain's list made again.
    static VDomain* openDomainByIPAddress(unsigned int address, ZTError& error);
    static bool domainNameByIPAddress(unsigned int address, char (*name)[255], ZTError& error);
    static void refreshAllIPAddresses();
    // The host's addresses for the settings page, those no domain gets marked unused (caller
    // releases).
    static ZTMutableString* stringWithLocalAddresses();

    // address: a bare name, name@domain, or anything the router accepts. accountOut and
    // extraOut receive the router's output (for a relayed account: the account address and the
    // member's dotted address), serverOut the member's address. Returns an account in use,
    // closed by VDomainAccount::close.
    static VDomainAccount* openNamedAccount(const char* address, ZTError& error,
                                            const unsigned int* clientAddress,
                                            char (*accountOut)[255], char (*extraOut)[255],
                                            unsigned int* serverOut);
    // Closes cached accounts, oldest first, until at most keep stay.
    static void cleanCache(int keep);

    // The registry's state, shared by this folder's sources only (VDomainPrivate.h).
    struct State;
    static State& state();
};
