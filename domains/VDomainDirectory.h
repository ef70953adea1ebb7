// VDomainDirectory: a domain kept in the central directory: its settings, account defaults,
// template, WebUser defaults, alerts, access rights, accounts and aliases are records
// (VCentralDirectory); only the accounts' files lie on disk, under "DirectoryDomains/<domain>/",
// where a record's "StorageLocation" (untrusted) must point. Retained by the registry. The
// "domain content" lock (VDomain) serialises account creation and rename and guards the
// access-rights table. Errors: the constants below, VDomainLocal::UnknownAccountTypeError,
// VDomain's name errors, VDomainHash::LimitError, the directory service's.
#pragma once

// system
#include <string>

// foundation
#include "foundation/ZBRef.h"

// this folder
#include "domains/VDomainFile.h"

class VSettings;
class ZTArray;
class ZTDictionary;
class ZTString;

class VDomainDirectory : public VDomainFile {
public:
    static const ZTConstantString ID;                    // "VDomainDirectory"
    static const ZTConstantString NotImplementedError;   // "Not implemented in a Directory-based Domain"
    static const ZTConstantString NotEnabledError;       // "DirectoryDomains are not enabled"
    static const ZTConstantString StorageLocationError;  // "account storage path is absent or illegal"
    static const ZTConstantString OtherServerError;      // "account cannot be opened on this server"
    static const ZTConstantString StorageFolderName;     // "DirectoryDomains"

    // What the account layer gives the directory-stored accounts (installed at its start-up;
    // null: no account opens). Paths are absolute: with the extension for open, without it for
    // the files' making and deleting.
    struct AccountFiles {
        VDomainAccount* (*open)(const char* name, VDomain* domain, const char* path,
                                const char* extension, ZTDictionary* settings, ZTError& error);
        ZTError (*createFiles)(const char* path, const char* extension);
        ZTError (*deleteFiles)(const char* path, const char* extension);
        // The new account's INBOX and the template's initial mailboxes (as for local domains).
        ZTError (*created)(VDomain* domain, const char* name, const ZTDictionary* initial);
        bool (*knownExtension)(const char* extension);
    };
    static void setAccountFiles(const AccountFiles* files);

    // Loads every domain record of the directory once "DirectoryDomains" is on (one run at a
    // time; a name taken by a local domain is left to it, with a log line).
    static void init();
    static void retire();
    // The layer's calls: loaded at start-up once the local domains are (and when the central
    // directory's "DirectoryDomains" is switched on), made from the WebAdmin domain list or the CLI.
    static void initDirectory();
    // The domains are wanted but their listing failed.
    static bool loadingPending();
    // While they cannot be listed: a name with a folder under "DirectoryDomains" (made for its
    // accounts' files) is taken for one of them, so that its mail waits instead of leaving.
    static bool awaitsLoading(const char* name);
    // Lists and loads them again, at most every few seconds and never while a loading runs.
    static void retryLoading();
    static void retireDirectory();
    [[nodiscard]] static ZTError createDirectoryDomain(const char* name, VSettings* settings);

    // A StorageLocation read from a record, as the path relative to the base directory that it
    // names: components checked as file names, nothing climbing or hidden, and below
    // "DirectoryDomains/<domain>/"; StorageLocationError otherwise.
    [[nodiscard]] static ZTError checkStorageLocation(const char* location, const char* domain,
                                                      std::string& path);

    // Reads the domain's records and installs it (the creator's hold ends with close()).
    explicit VDomainDirectory(const char* name);
    ~VDomainDirectory() override;
    const ZTString* classID() const override;

    // --- Domain slots.
    int accountsInDomain() override;
    void uninstallAndRelease() override;
    VDomainAccount* openPhysicalAccount(const char* name, ZTError& error,
                                        unsigned int* memberAddress) override;
    bool needsHeavyClose(VDomainAccount*) override { return false; }
    [[nodiscard]] ZTError deleteAllAccounts() override;
    [[nodiscard]] ZTError renameDomainData(const char* newName) override;
    [[nodiscard]] ZTError removeDomainData() override;
    [[nodiscard]] ZTError checkNewObjectName(const char* name, lockFlag lock) override;
    void synchronizeSettings() override {}
    [[nodiscard]] ZTError setSettings(VSettings* settings) override;
    ZTDictionary* getAccountSettings(const char* account, ZTError& error, bool proxy) override;
    [[nodiscard]] ZTError setGroups(ZTDictionary* groups) override;
    [[nodiscard]] ZTError setForwarders(ZTDictionary* forwarders) override;
    [[nodiscard]] ZTError setAlerts(ZTDictionary* alerts) override;
    [[nodiscard]] ZTError createList(const char* listName, const char* owner) override;
    [[nodiscard]] ZTError removeList(const char* listName) override;
    [[nodiscard]] ZTError renameList(const char* oldName, const char* newName) override;
    std::string getListDirectory() const override { return {}; }
    ZTArray* readDomainRPOPRecords() override { return nullptr; }
    [[nodiscard]] ZTError updateDomainRPOPRecords(ZTArray* records) override;
    ZTArray* getAccountRPOP(const char* account, ZTError& error) override;
    [[nodiscard]] ZTError setAccountRPOP(const char* account, ZTArray* records, int editor) override;
    ZTMutableData* getWebInterfaceFile(const char* file, const ZTString* folder, ZTError& error,
                                       webInterface which) override;
    ZTDictionary* listWebInterfaceFiles(const ZTString* folder, ZTError& error,
                                        webInterface which) override;

    // --- Accounts (VDomainDirectoryAccounts.cpp).
    [[nodiscard]] ZTError createAccount(const char* name, const char* kind, ZTDictionary* settings,
                                        bool externalInbox) override;
    [[nodiscard]] ZTError renameAccount(const char* oldName, const char* newName) override;
    [[nodiscard]] ZTError removeAccount(const char* name) override;
    // The total is always 0: the domain keeps no count.
    ZTDictionary* listAccounts(const char* filter, int limit, int* total) override;
    bool accountOrAliasExists(const char* name, char (*realName)[255]) override;
    AccountLookup lookUpAccountOrAlias(const char* name, char (*realName)[255]) override;
    ZTArray* getAccountAliases(const char* name) override;
    [[nodiscard]] ZTError setAccountAliases(const char* name, ZTArray* aliases) override;
    ZTArray* getAccessRights(const char* account) override;
    [[nodiscard]] ZTError setAccessRights(const char* account, ZTArray* rights) override;
    [[nodiscard]] ZTError updateExternalAccountSettings(const char* account,
                                                        const ZBDictionary* newSettings,
                                                        const ZBDictionary* oldSettings) override;
    // The account's record with all its settings (and hostServer, class, uid, cn and sn).
    [[nodiscard]] ZTError addAccountSettingsToDirectory(const char* name, const ZBDictionary* settings);
    // A new settings object of the account's record (untrusted values dropped with a log line),
    // or null with the error.
    VSettings* readAccountSettingsFromDirectory(const char* name, ZTError& error);

    // --- Domain files kept as records.
    [[nodiscard]] ZTError setAccountDefaults(VSettings* defaults) override;
    VSettings* readAccountTemplate(ZTError& error) override;
    [[nodiscard]] ZTError setAccountTemplate(VSettings* accountTemplate) override;
    [[nodiscard]] ZTError setDefaultWebUserSettings(VSettings* settings) override;

    // At start, for a rename a kill cut short once the records had moved: the files' folder,
    // the storage locations and the aliases follow as far as they had not; failures are logged.
    void finishInterruptedRename(const char* oldName);

private:
    static void load();
    void initDomainName(const char* name);
    void initSupplementaryElements();
    // The caller holds the domain content lock.
    [[nodiscard]] ZTError renameOrRemoveAccessRights(const char* oldName, const char* newName);
    [[nodiscard]] ZTError renameOrRemoveAliases(const char* oldName, const char* newName);
    // The account's files' path relative to the base, without extension.
    std::string accountPath(const char* lowerName) const;
    // After the domain's rename: the files' folder and the records' storage locations, and the
    // alias records' targets.
    [[nodiscard]] ZTError moveAccountsFolder(const char* oldName, const char* newName);
    void retargetStorageLocations(const char* oldName, const char* newName);
    [[nodiscard]] ZTError retargetAliases(const char* oldName, const char* newName);

    // Account name -> rights array; read and replaced under the domain content lock.
    ZBRef<ZTDictionary> accessRights;
};
