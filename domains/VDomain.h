// VDomain: one mail domain: its name, its open accounts, its content lock and the storage slots
// its kinds fill in, with a part object for each concern: settings (VDomainSettings), key pair
// (VDomainKeys), local IP addresses (VDomainAddresses), alerts, groups and forwarders
// (VDomainObjects), remote-POP records (VDomainRPOP), central-directory records
// (VDomainDirectoryRecords) and web interface files (VDomainWebFiles). The layer's start, its
// hooks and the server-wide alerts are VDomainLayer's, domain aliases VDomainAliases', and the
// registry of all domains with the account cache is VDomainRegistry; the registry's names
// callers use here forward to it. Storage kinds derive from it.
// Locks, outermost first: a domain's "domain content"; the registry's "domain registry" (shared
// for look-ups, exclusive for changes of the tables, the IP lists and the take-all domain) and
// "account cache light" (open lists, name reservations, usage counts, the cache); innermost and
// short: "Web Cache" (VDomainWebFiles' caches, never held while a file is read). The open count
// is atomic. "domain objects" serialises alert changes (domain and server-wide, storing
// included) and is never held with a content lock; group and forwarder changes run under the
// domain's content lock.
// Errors: the constants below; storage kinds and the router pass their own through.
#pragma once

// system
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTError.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTObject.h"

// this folder
#include "domains/VDomainAccount.h"
#include "domains/VDomainAddresses.h"
#include "domains/VDomainKeys.h"
#include "domains/VDomainSettings.h"

class ZBDictionary;
class ZBLock;
class ZBMutableData;
class ZTArray;
class ZTMutableData;
class ZTDictionary;
class ZTLock;
class ZTString;
class VDomainDirectoryRecords;
class VDomainObjects;
class VDomainRPOP;
class VDomainWebFiles;
class VSettings;

// The result code of a rejected settings value, shared with the settings pages.
extern const ZTConstantString ParameterErrorCode;  // "Illegal Parameter Value"

// How the domain's and the account's setting getters read a text value (null: none).
// The entry of table (null-terminated) the text names without regard to case, "No" naming
// the first and "Yes" the last; "" for any other text.
const char* SettingTableEntry(const char* const* table, const ZTString* text);
// Yes: the text begins with "Y", "y", "1" or "+".
bool SettingIsTrue(const ZTString* text);

class VDomain : public ZTObject {
public:
    // Registry and storage.
    static const ZTConstantString BadAccountNameError;      // "illegal name for an account"
    static const ZTConstantString UnknownDomainNameError;   // "unknown secondary domain name"
    static const ZTConstantString UnknownIPAddressError;    // "unassigned local network address"
    static const ZTConstantString ServiceDisabledError;     // "access to this domain is disabled"
    static const ZTConstantString BadDomainNameError;       // "illegal name for a domain"
    static const ZTConstantString DomainAliasExistsError;   // "domain alias with this name already exists"
    static const ZTConstantString DomainExistsError;        // "domain with this name already exists"
    static const ZTConstantString DomainInUseError;         // "domain is in use"
    static const ZTConstantString DomainAccountsOpenError;  // "some domain accounts are open"
    static const ZTConstantString DomainHasAccountsError;   // "domain has some accounts"
    static const ZTConstantString TooManyListsError;        // "No more lists can be created in this domain"
    static const ZTConstantString ClusterInactiveError;     // "Dynamic Cluster is not active"
    // Account opening.
    static const ZTConstantString AccountHasMovedError;     // "account has been moved to a remote system"
    static const ZTConstantString AccountShouldProxy;       // "account should be opened on another server"
    static const ZTConstantString AccountRoutedToNullError; // "account is routed to NULL"
    static const ZTConstantString AccountNotHereError;      // "account is not available on this system"
    static const ZTConstantString AccountInUseError;        // "account is in use"
    // Aliases.
    static const ZTConstantString AliasDatabaseClosedError; // "domain alias database is not open"
    // IP addresses.
    static const ZTConstantString IPAddressAssignedError;   // "IP address is already assigned"
    static const ZTConstantString IPAddressNotLocalError;   // "IP address is not local"
    static const ZTConstantString TooManyIPAddressesError;  // "Too many IP addresses for a domain"
    static const ZTConstantString AllAvailableTakenError;   // "The domain that takes All Available IP addresses is already defined"
    // Names of groups, forwarders and other domain objects.
    static const ZTConstantString BadGroupNameError;        // "illegal name for a group"
    static const ZTConstantString UnknownGroupError;        // "group is not found"
    static const ZTConstantString BadForwarderNameError;    // "illegal name for a forwarder"
    static const ZTConstantString UnknownForwarderError;    // "forwarder is not found"
    static const ZTConstantString AccountExistsError;       // "account with this name already exists"
    static const ZTConstantString AliasExistsError;         // "account alias with this name already exists"
    static const ZTConstantString MailListExistsError;      // "mailing list with this name already exists"
    static const ZTConstantString GroupExistsError;         // "group with this name already exists"
    static const ZTConstantString ForwarderExistsError;     // "forwarder with this name already exists"
    static const ZTConstantString ID;

    static constexpr int accountsCacheSize = 10;
    static constexpr int maxAlerts = 10;
    // The local names that address every account of a domain, and of all domains.
    static constexpr char accountAllName[] = "all";
    static constexpr char accountAllDomainsName[] = "alldomains";

    // Whether checkNewObjectName keeps the domain content lock when the name is free.
    enum lockFlag { unlockContent = 0, keepContentLocked = 1 };

    // A storage kind sets the name (lower case; null for the main domain) and installs itself.
    VDomain(const char* name, bool shared);
    ~VDomain() override;
    const ZTString* classID() const override;

    // --- Registry: the names callers use (VDomainRegistry has the contracts).
    static VDomain* openDomain(const char* name, ZTError& error);
    static VDomain* mainDomain();
    bool isMainDomain() const;
    // The main domain answers the server's main domain name (a copy of it).
    const char* getName() const;
    void getNameCopy(char (*buffer)[255]) const;
    bool isShared() const { return shared; }
    char* putNameAndAtIfSecondary(char* buffer, char* end) const;
    int getOpenCounter() const;
    [[nodiscard]] static ZTError checkAccountName(const char* name);
    // The caller lower-cases the name first.
    [[nodiscard]] static ZTError checkUniqueName(const char* name);
    static ZTArray* listDomains(const char* filter, int limit, int* total);
    [[nodiscard]] static ZTError renameDomain(const char* oldName, const char* newName);
    static void renameMainDomain();
    [[nodiscard]] static ZTError removeDomain(const char* name, bool ifEmpty);
    // A domain shared by the servers of a cluster: the name (cut to 254 bytes) is lower-cased
    // and checked as a new domain name, then the cluster role creates it; without one,
    // ClusterInactiveError.
    [[nodiscard]] static ZTError createSharedDomain(const char* name, VSettings* settings);
    // Whether this server's cluster role makes shared domains.
    static bool canCreateSharedDomains();

    static bool everyDomainAccountDefault(const ZTString* key, bool (*test)(const ZTString* value));
    static unsigned int accountDefaultsVersion();


    void lockDomainContent();
    void unlockDomainContent();
    // The same lock, for a holder: ZBLockHolder content(domainContentLock());
    ZBLock& domainContentLock() const;
    // service: an access-mode service number of the account layer.
    [[nodiscard]] ZTError checkServiceEnabled(int service) const;
    bool serviceEnabled(int service) const;

    void log(int level, const char* format, const auto&... values) const
    {
        if (level <= settingsPart.accountsLogLevel.load(std::memory_order_relaxed))
            logArgs(level, format, ZTLogArgPack(values...));
    }
    void logArgs(int level, const char* format, ZTLogArgs args) const;
    int getAccountsLogLevel() const { return settingsPart.accountsLogLevel.load(std::memory_order_relaxed); }
    int getMailboxesLogLevel() const { return settingsPart.mailboxesLogLevel.load(std::memory_order_relaxed); }

    // --- Account opening (openNamedAccount: VDomainRegistry has the contract).
    static VDomainAccount* openNamedAccount(const char* address, ZTError& error,
                                            const unsigned int* clientAddress,
                                            char (*accountOut)[255], char (*extraOut)[255],
                                            unsigned int* serverOut);
    VDomainAccount* openAccount(const char* name, ZTError& error, unsigned int* memberAddress);
    [[nodiscard]] ZTError checkAccountNotOpenedAndLockName(const char* name);
    void unlockName(const char* name);
    int calcOpenAccounts() const;
    // Accounts of this domain in use or cached, and the hits of this domain.
    int getHits() const;

    // --- Settings, over the server-wide domain defaults (VDomainSettings.h).
    VDomainSettings& settings() { return settingsPart; }
    const VDomainSettings& settings() const { return settingsPart; }

    // --- Key and certificate for secure connections (VDomainKeys.h), also of a const domain.
    VDomainKeys& keys() const { return keyPart; }

    // --- IP addresses: the domain's local addresses.
    VDomainAddresses& addresses() { return addressPart; }

    // --- Alerts, forwarders and groups: the part that keeps them; the slots that change them.
    VDomainObjects& objects() const { return *objectsPart; }
    [[nodiscard]] virtual ZTError createForwarder(const char* name, const char* address);
    [[nodiscard]] virtual ZTError removeForwarder(const char* name);
    // Renames and readdresses one forwarder in one stored change (newName may equal oldName).
    [[nodiscard]] virtual ZTError replaceForwarder(const char* oldName, const char* newName,
                                                   const char* address);
    [[nodiscard]] virtual ZTError createGroup(const char* name, ZTDictionary* settings);
    [[nodiscard]] virtual ZTError renameGroup(const char* oldName, const char* newName);
    [[nodiscard]] virtual ZTError removeGroup(const char* name);
    [[nodiscard]] virtual ZTError setGroup(const char* name, ZTDictionary* record);

    // --- Mailing-list slots and the statistics record.
    [[nodiscard]] virtual ZTError createList(const char* listName, const char* owner);
    [[nodiscard]] virtual ZTError removeList(const char* listName);
    [[nodiscard]] virtual ZTError renameList(const char* oldName, const char* newName);
    // List name -> subscriber count as text, of one owner or (null) of every owner.
    virtual ZTDictionary* getAccountLists(const char* account, ZTError& error);
    // The folder of the domain's list files, empty when the domain keeps no lists.
    virtual std::string getListDirectory() const;
    // The domain's lists: registered when it starts, released when it goes, looked up by name,
    // and following their owner account's rename and removal.
    void initLists();
    void releaseLists();
    bool hasList(const char* name);
    void renameAccountDetails(const char* oldName, const char* newName);
    // The account's identifier in every access list follows it (newName null: removed), and
    // what the upper layers keep under the old name ends (VDomainLayer::NameGoneHook).
    void renameAccessName(const char* oldName, const char* newName);
    [[nodiscard]] ZTError removeAccountDetails(const char* name);
    void releaseAccountDetails(const char* name);
    virtual ZTDictionary* getDomainInfo(ZTError& error);

    // --- Remote-POP records (VDomainRPOP.cpp). The domain's stored list (a new array, or null
    // when it keeps none) and its owner-only rewrite; the file of the message identifiers its
    // records have fetched, beside the list (empty: none kept).
    static const ZTConstantString RPOPNotKeptError;  // "remote POP records are not kept in this domain"
    virtual ZTArray* readDomainRPOPRecords();
    [[nodiscard]] virtual ZTError updateDomainRPOPRecords(ZTArray* records);
    virtual std::string getRPOPUIDPath() const;
    // An account's records (see VDomainLayer::RPOPHooks::listRecords; null with the error when
    // remote POP does not run) and their replacement.
    virtual ZTArray* getAccountRPOP(const char* account, ZTError& error);
    [[nodiscard]] virtual ZTError setAccountRPOP(const char* account, ZTArray* records, int editor);
    // The storage kinds' calls: at the domain's start, after an account's rename and removal.
    VDomainRPOP& rpop() const { return *rpopPart; }

    // --- Storage slots.
    virtual int nOpenAccounts();
    virtual int accountsInDomain() = 0;
    virtual void uninstallAndRelease() = 0;
    virtual VDomainAccount* openPhysicalAccount(const char* name, ZTError& error,
                                                unsigned int* memberAddress) = 0;
    virtual bool needsHeavyClose(VDomainAccount* account);
    virtual void closeAccountHeavy(VDomainAccount* account);
    [[nodiscard]] virtual ZTError deleteAllAccounts() = 0;
    [[nodiscard]] virtual ZTError renameDomainData(const char* newName) = 0;
    [[nodiscard]] virtual ZTError removeDomainData() = 0;
    virtual void close();
    [[nodiscard]] virtual ZTError checkNewObjectName(const char* name, lockFlag lock) = 0;
    virtual void cleanDomainCache();
    virtual void synchronizeSettings();
    [[nodiscard]] virtual ZTError modifySettings(ZTDictionary* changes);
    [[nodiscard]] virtual ZTError setSettings(VSettings* settings) = 0;
    // setSettings for settings that may bring a new private key: it waits beside the key file
    // and goes into place only once they are stored.
    [[nodiscard]] ZTError setSettingsWithKey(VSettings* settings);
    // A new dictionary of the account's own settings, or null with the error.
    virtual ZTDictionary* getAccountSettings(const char* account, ZTError& error, bool) = 0;
    [[nodiscard]] virtual ZTError setGroups(ZTDictionary* groups) = 0;
    [[nodiscard]] virtual ZTError setForwarders(ZTDictionary* forwarders) = 0;
    [[nodiscard]] virtual ZTError setAlerts(ZTDictionary* alerts) = 0;

    // --- Account slots of the storage kinds. The base keeps no accounts: creating, renaming
    // and removing answer AccountNotHereError, the look-ups find nothing.
    // kind: "macnt" or an installed mailbox extension; settings are merged over the template.
    [[nodiscard]] virtual ZTError createAccount(const char* name, const char* kind,
                                                ZTDictionary* settings, bool externalInbox);
    [[nodiscard]] virtual ZTError renameAccount(const char* oldName, const char* newName);
    [[nodiscard]] virtual ZTError removeAccount(const char* name);
    // name -> extension (caller releases); total (may be null) receives the account count.
    virtual ZTDictionary* listAccounts(const char* filter, int limit, int* total);
    // realName (may be null) receives the account's own name.
    virtual bool accountOrAliasExists(const char* name, char (*realName)[255]);
    // The stored (lower-case) name of an account that exists under that name, never of an
    // alias, so that a record kept by name never waits for an account created later under
    // it; else "unknown user account".
    [[nodiscard]] ZTError existingAccount(const char* name, char (*realName)[255]);
    // The same for mail routing, which must tell "no such account" from "cannot be asked now"
    // (unknown: a cluster member without its controller; unreadable: the domain's directory
    // does not answer): mail is then kept, never bounced.
    enum class AccountLookup { found, missing, unknown, unreadable };
    virtual AccountLookup lookUpAccountOrAlias(const char* name, char (*realName)[255]);
    // Caller releases; empty when none.
    virtual ZTArray* getAccountAliases(const char* name);
    [[nodiscard]] virtual ZTError setAccountAliases(const char* name, ZTArray* aliases);
    // account name -> alias list, stored together; the first refusal is returned.
    [[nodiscard]] virtual ZTError setAliasesForMultipleAccounts(ZTDictionary* aliases);
    virtual ZTArray* getAccessRights(const char* account);
    [[nodiscard]] virtual ZTError setAccessRights(const char* account, ZTArray* rights);
    // The same for an account that exists under exactly that name (never an alias), checked
    // again and stored under the content lock where removal holds it; else "unknown user
    // account".
    [[nodiscard]] ZTError setExistingAccountRights(const char* account, ZTArray* rights);
    // Stores the settings of an account whose settings the domain keeps (ServiceDisabledError
    // for the kinds that keep them in the account's files).
    [[nodiscard]] virtual ZTError updateExternalAccountSettings(const char* account,
                                                                const ZBDictionary* newSettings,
                                                                const ZBDictionary* oldSettings);

    // --- The central directory: the records this domain keeps there (VDomainDirectoryRecords.h).
    VDomainDirectoryRecords& directoryRecords() const { return *directoryRecordsPart; }

    // --- Web interface files: the slots of the domain's storage (VDomainWebFiles has the rest).
    enum webInterface { webAdminInterface = 0, webUserInterface = 1 };
    // The domain's own files and WebUser caches.
    VDomainWebFiles& webFiles() const { return *webFilesPart; }
    // Their storage slots: the base refuses (ServiceDisabledError), local domains write files.
    [[nodiscard]] virtual ZTError putWebInterfaceFileOnDisk(const char* name, const ZTString* folder,
                                                            const void* bytes, std::size_t length,
                                                            webInterface which);
    [[nodiscard]] virtual ZTError deleteWebInterfaceFileFromDisk(const char* name, const ZTString* folder,
                                                                 webInterface which);
    // The domain's WebUser caches emptied (base: its own; the cluster's kinds tell the others).
    virtual void flushWebUserCache();
    // The domain's own interface file (+1), or null with the storage's error (left unchanged
    // for a refused name). "Account/x" names a subfolder when none is given.
    virtual ZTMutableData* getWebInterfaceFile(const char* file, const ZTString* folder,
                                               ZTError& error, webInterface which);
    // File name -> attributes of the domain's folder of that interface (caller releases).
    virtual ZTDictionary* listWebInterfaceFiles(const ZTString* folder, ZTError& error,
                                                webInterface which);

    // Settings keys.
    static const ZTConstantString keyAccountsLimit, keyListsLimit, keyRPOPLimit, keyStorageLimit,
        keyAutoSignup, keyWebUserCache, keyCentralDirectory, keyFolderingMethod,
        keyUseFolderIndex, keyActionForAll, keyActionForAllOld, keyActionForUnknown,
        keyRerouteAddress, keyExternalLocation, keyExternalLockType, keyOSUserName,
        keyAccessModes, keyIPMode, keyIPAddresses, keyAccountsLogLevel, keyMailboxesLogLevel,
        keyTrailerText, keyWebBannerText, keyCertificateType, keyPrivateKey, keyCertificate,
        keyAccountDefaults;
    static const ZTConstantString keyInfoOpenAccounts, keyInfoAccounts, keyInfoLists,
        keyInfoRPOPs, keyInfoHits, keyInfoLastOpen;
    static const ZTConstantString keyInitialMailboxes, keyInitialSubscription,
        keyInitialMailboxAliases;
    static const ZTConstantString keyCanCreateAccounts, keyCanCreateForwarders,
        keyCanCreateGroups, keyCanCreateLists, keyCanCreateAliases, keyCanModifyWebPages,
        keyCanPostAlerts, keyUnlimitedMailboxAccess, keyBasicAccountSettings,
        keyWebUserSettings, keyCanModifyWebSite;
    static const ZTConstantString keyGroupMembers, keyGroupExpandGroups, keyGroupSetReplyTo,
        keyGroupRemoveToAndCc, keyGroupFinalDelivery;

    // Enumerations: null-terminated name tables, entries compared by identity.
    static const char* const actionsForAll[];
    static const char* const actionsForAllOld[];
    static const char* const actionsForUnknown[];
    static const char* const ipModes[];
    static const char* const externalLockTypes[];
    static const char* const directoryModes[];
    static const char* const folderingMethods[];
    static const char* const certTypes[];
    static const char anybody[], clientsOnly[], authenticatedUsers[], authenticatedDomainUsers[],
        authenticatedAdmin[], nobody[];
    static const char actionReject[], actionDiscard[], actionReroute[], actionNocheck[],
        actionDistributed[], actionDistributedClients[];
    static const char ipAllAvailable[], ipManual[], ipByMX[], ipByA[];
    static const char directoryDisabled[], directoryKeepInSync[], useServerCertificate[];

    // Server-wide state (read through the accessors above while domains run).
    static ZTDictionary* defaultWebUserStrings;
    static ZTString* sharedDomainsDirectoryName;

    // The server-wide state, shared by this folder's sources only (VDomainPrivate.h).
    struct Private;

protected:
    // The storage kind sets the lower-case name (null for the main domain) under the registry
    // lock, since look-ups read it.
    void setName(const char* newName);

private:
    friend class VDomainAccount;
    friend class VDomainAddresses;
    friend class VDomainKeys;
    friend class VDomainRegistry;
    friend class VDomainSettings;

    void releaseAccountAndUnlockCache(VDomainAccount* account);

    ZBRef<ZTLock> contentLock;
    dQueue<VDomainAccount> openAccounts;
    // Open and cached accounts by lower-cased name, and names being opened or reserved;
    // both under the account cache lock.
    std::unordered_map<std::string, VDomainAccount*> openIndex;
    std::unordered_set<std::string> accountsOpening;
    int hits = 0;
    unsigned int lastOpen = 0;
    std::atomic<const char*> ipMode;
    VDomainAddresses addressPart;
    bool shared;
    std::unique_ptr<VDomainObjects> objectsPart;
    std::unique_ptr<VDomainRPOP> rpopPart;
    // Raised by every opening (each HTTP request opens its domain), so no lock.
    std::atomic<int> openCounter{1};
    char* name = nullptr;
    mutable VDomainKeys keyPart;
    VDomainSettings settingsPart;
    // True between the unregistration of a rename or removal and its end.
    bool retiring = false;
    std::unique_ptr<VDomainWebFiles> webFilesPart;
    std::unique_ptr<VDomainDirectoryRecords> directoryRecordsPart;
};
