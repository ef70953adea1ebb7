// VDomainLayer: the domain layer as a whole, as statics: its start and stop (the server-wide
// defaults, alerts and preferences, the account layer, the login opener, the TLS answers), the
// hooks higher subsystems install at start-up, and the server-wide alerts. Its state is this
// folder's (VDomainPrivate.h). Locks: "domain objects" serialises alert changes, storing
// included (the domains' too); the alerts are installed whole under "domain registry".
// Errors: none of its own; the hooks return theirs.
#pragma once

// system
#include <cstdint>

// foundation
#include "foundation/ZTError.h"

class VDomain;
class VDomainAccount;
class VModule;
class VSettings;
class ZTArray;
class ZTDictionary;
class ZTObject;

class VDomainLayer {
public:
    // --- Start-up and shutdown of the domain layer.
    static void init();
    static void retire();

    // --- Server-wide alerts: the newest maxAllDomainsAlerts are kept.
    static constexpr int maxAllDomainsAlerts = 20;
    static void addAllDomainsAlert(const char* text);
    static void removeAllDomainsAlert(unsigned int time);
    // A retained copy of the current server-wide alerts.
    static ZTDictionary* readAllDomainsAlerts();

    // --- Services of higher subsystems, installed by them at start-up (null: not running).
    // The router: result null or VModule::RouteFoundCode on success, else the refusal.
    using RouteAddressHook = ZTError (*)(const char* address, char (*route)[255],
                                         char (*mailboxPart)[255], VModule*& module,
                                         bool* forwarded);
    static void setRouter(RouteAddressHook hook);
    // The cluster: the IPv4 address of the member of that name, 0 when none.
    using MemberAddressHook = unsigned int (*)(const char* memberName);
    static void setMemberAddressFinder(MemberAddressHook hook);
    // The account layer's encoder of a new account's given password, so that the postmaster
    // made at the first start stores it as every other account does.
    using NewPasswordHook = void (*)(ZTDictionary* settings, VDomain* domain);
    static void setNewPasswordEncoder(NewPasswordHook hook);
    // The cluster's maker of a shared domain (the name lower-cased and checked).
    using SharedDomainCreator = ZTError (*)(const char* name, VSettings* settings);
    static void setSharedDomainCreator(SharedDomainCreator creator);
    // The mailing lists of a domain.
    struct ListHooks {
        int (*countLists)(const VDomain* domain);
        ZTError (*createList)(const char* name, VDomainAccount* owner);
        ZTError (*removeLists)(const char* name, const char* owner, VDomain* domain);
        ZTError (*renameList)(const char* oldName, const char* newName, VDomain* domain);
        ZTDictionary* (*listsForOwner)(const char* owner, const VDomain* domain);
        void (*initLists)(VDomain* domain);
        void (*releaseLists)(VDomain* domain);
        bool (*listExists)(const char* name, VDomain* domain);
        void (*renameOwner)(const char* oldOwner, const char* newOwner, VDomain* domain);
        // The owner's lists give back their holds of its account.
        void (*releaseOwner)(const char* owner, VDomain* domain);
    };
    static void setListHooks(const ListHooks* hooks);
    // The remote-POP records.
    struct RPOPHooks {
        void (*initRecords)();
        void (*retireRecords)();
        int (*recordsInDomain)(const VDomain* domain);
        // The domain's stored list, taken in when the domain starts.
        void (*restoreRecords)(VDomain* domain, ZTArray* records);
        // An account's records follow its removal and its rename.
        ZTError (*removeAddressAccounts)(const char* account, VDomain* domain);
        ZTError (*renameAddressAccounts)(const char* oldName, const char* newName, VDomain* domain);
        // The domain goes: none of its records may outlive it.
        void (*dropDomainRecords)(const VDomain* domain);
        // An account's records with their status, passwords hidden (a new array), and their
        // replacement by an editor (0 the account's user, 1 a domain administrator, 2 the
        // server administrator).
        ZTArray* (*listRecords)(VDomain* domain, const char* account, bool withStatus);
        ZTError (*setRecords)(VDomain* domain, const char* account, ZTArray* records, int editor);
    };
    static void setRPOPHooks(const RPOPHooks* hooks);
    // The account layer's reader of an access-mode setting into a service bit set.
    using AccessModeReader = bool (*)(const ZTObject* stored, uint32_t& services);
    static void setAccessModeReader(AccessModeReader reader);
    // The account layer's renamers of an account's identifier, and of a domain's part of
    // every identifier of its accounts, in every access list of the server (new name null:
    // the entries go), so that a later account of the old name gets none of them.
    using AccessNameHook = void (*)(VDomain* domain, const char* oldName, const char* newName);
    using AccessDomainHook = void (*)(const char* oldDomain, const char* newDomain);
    static void setAccessNameRenamers(AccessNameHook names, AccessDomainHook domains);
    // The upper layers' end of what they keep under an account's name (the local queue's held
    // mail, the WebUser recovery links) once the name went, renamed or removed (account null:
    // every account of the domain; domain null: the main domain), so that a later account of
    // the name gets none of it.
    using NameGoneHook = void (*)(const char* domain, const char* account);
    static void setNameGoneHook(NameGoneHook hook);
    // The account layer's start (after the server-wide defaults are read) and stop.
    static void setAccountLayer(void (*start)(), void (*stop)());

    // The hooks and the server-wide alerts, shared by this folder's sources only
    // (VDomainPrivate.h).
    struct State;
    static State& state();

private:
    // The server preferences data set and the server-wide WebUser defaults it holds.
    static void initPreferences();
    static void retirePreferences();
};
