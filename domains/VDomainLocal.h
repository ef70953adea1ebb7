// VDomainLocal: a domain kept as folders and files under the base directory ("Accounts" for
// the main domain, "Domains"/name for the others): settings, template, access rights, alerts,
// groups, forwarders, aliases and the accounts, indexed by a VDomainHash and "Index.data".
// Retained by the registry. Locks: "domain content" (VDomain) outermost, then this domain's
// "Hash lock" (shared readers, exclusive writers); "access rights" guards the rights alone;
// "domain service" the opening of a preferences data set and its WebUser entry.
// Errors: UnknownAccountTypeError, the hash's texts, VDomain's, file errors; a missing
// account is the error the account layer installs with its opener.
#pragma once

// system
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZBRef.h"

// this folder
#include "domains/VDomainFile.h"
#include "domains/VDomainHash.h"

class VDataSet;
class VSettings;
class ZTArray;
class ZTDictionary;
class ZTString;

class VDomainLocal : public VDomainFile {
public:
    static const ZTConstantString ID;
    static const ZTConstantString UnknownAccountTypeError;  // "unknown account type"
    static const ZTConstantString IndexWriteError;          // "failed to write the account index"

    // The account layer's opener of an account stored at folderPath (the account's data,
    // extension included), and its "unknown user account" error. Installed at its start-up.
    struct AccountFiles {
        VDomainAccount* (*open)(const char* name, VDomain* domain, const char* folderPath,
                                const char* extension, ZTError& error);
        ZTError notFound;
        // Makes a new account's mailboxes: INBOX, then initial's "InitialMailboxes",
        // "InitialSubscription" and "InitialMailboxAliases" (the template's, never stored in
        // the account). An error removes the account again. Null: the INBOX file only.
        ZTError (*created)(VDomain* domain, const char* name, const ZTDictionary* initial);
        // Moves or deletes the files of a single-mailbox account (paths without extension:
        // settings, info, public data, data sets, web folders and the mailbox). A failed move
        // puts back what it moved. Null: single-mailbox accounts cannot be made or changed.
        ZTError (*renameFiles)(const char* oldPath, const char* extension, const char* newPath);
        ZTError (*removeFiles)(const char* path, const char* extension);
        // Makes an empty mailbox of the format its extension names (owner-only). Null: a new
        // single-mailbox account gets its mailbox at its first open.
        ZTError (*createMailbox)(const char* path);
        // The extension of a new folder account's INBOX after its settings (and the
        // defaults). Null: "mbox".
        const char* (*inboxExtension)(VDomain* domain, const ZTDictionary* settings);
    };
    static void setAccountFiles(const AccountFiles* files);
    // The installed opener's "unknown user account" error.
    static ZTError accountNotFoundError();
    // The installed opener on an account stored at folderPath (its data, extension included),
    // for the kinds whose accounts lie in another domain kind's folders.
    static VDomainAccount* openAccountFiles(const char* name, VDomain* domain, const char* folderPath,
                                            const char* extension, ZTError& error);

    // The shared-domain service of this server's cluster role, started once the local domains
    // are loaded and stopped before anything of them is released; installed by the cluster at
    // start-up (null: no such role here).
    struct ClusterRole {
        void (*init)();
        void (*retire)();
    };
    static void setClusterRoles(const ClusterRole* controller, const ClusterRole* member);
    static void initController();
    static void retireController();
    static void initSlave();
    static void retireSlave();

    // Creates the folders and loads the main domain and every folder of "Domains"; then makes
    // sure "postmaster" exists. retire() releases the path members (after VDomainLayer::retire).
    static void init();
    static void retire();
    [[nodiscard]] static ZTError createDomain(const char* name, VSettings* settings);
    [[nodiscard]] static ZTError createDomainData(const char* folder, VSettings* settings);
    // A first start creates "postmaster" with a random password, told once on standard output.
    static void checkPostmaster();

    // name null: the main domain. Installs the domain; the creator's hold ends with close().
    VDomainLocal(const char* name, bool shared);
    ~VDomainLocal() override;
    const ZTString* classID() const override;
    const ZTString* folder() const { return folderPath.get(); }

    // --- Domain slots.
    int accountsInDomain() override;
    void uninstallAndRelease() override;
    VDomainAccount* openPhysicalAccount(const char* name, ZTError& error,
                                        unsigned int* memberAddress) override;
    [[nodiscard]] ZTError deleteAllAccounts() override;
    [[nodiscard]] ZTError renameDomainData(const char* newName) override;
    [[nodiscard]] ZTError removeDomainData() override;
    [[nodiscard]] ZTError checkNewObjectName(const char* name, lockFlag lock) override;
    // folder/"LISTS".
    std::string getListDirectory() const override;
    [[nodiscard]] ZTError setSettings(VSettings* settings) override;
    ZTDictionary* getAccountSettings(const char* account, ZTError& error, bool proxy) override;
    [[nodiscard]] ZTError setGroups(ZTDictionary* groups) override;
    [[nodiscard]] ZTError setForwarders(ZTDictionary* forwarders) override;
    [[nodiscard]] ZTError setAlerts(ZTDictionary* alerts) override;
    // Settings/"RPOP.data" (owner-only) and Settings/"RPOP.uids".
    ZTArray* readDomainRPOPRecords() override;
    [[nodiscard]] ZTError updateDomainRPOPRecords(ZTArray* records) override;
    std::string getRPOPUIDPath() const override;

    // --- Accounts. kind: "macnt" or an installed mailbox extension ("mbox", "mdir").
    // settings are merged over the template.
    [[nodiscard]] ZTError createAccount(const char* name, const char* kind, ZTDictionary* settings,
                                        bool externalInbox) override;
    [[nodiscard]] ZTError renameAccount(const char* oldName, const char* newName) override;
    [[nodiscard]] ZTError removeAccount(const char* name) override;
    // name -> extension (caller releases); total receives the account count.
    ZTDictionary* listAccounts(const char* filter, int limit, int* total) override;
    bool accountOrAliasExists(const char* name, char (*realName)[255]) override;
    // The account's data path (folder, subfolder, name and extension), or empty.
    std::string accountDataPath(const char* name);
    // The account's storage path within the domain folder (subfolder and name) and its type
    // extension; VAccount's not-found error when there is no such account.
    [[nodiscard]] ZTError getAccountLocation(const char* name, std::string& location,
                                             std::string& extension);
    ZTArray* getAccountAliases(const char* name) override;
    [[nodiscard]] ZTError setAccountAliases(const char* name, ZTArray* aliases) override;
    // One store of the aliases file for all of them.
    [[nodiscard]] ZTError setAliasesForMultipleAccounts(ZTDictionary* aliases) override;

    // --- Interface files in the domain folder's "WebAdmin" and "WebUser" folders.
    ZTMutableData* getWebInterfaceFile(const char* file, const ZTString* folder, ZTError& error,
                                       webInterface which) override;
    ZTDictionary* listWebInterfaceFiles(const ZTString* folder, ZTError& error,
                                        webInterface which) override;
    [[nodiscard]] ZTError putWebInterfaceFileOnDisk(const char* name, const ZTString* folder,
                                                    const void* bytes, std::size_t length,
                                                    webInterface which) override;
    [[nodiscard]] ZTError deleteWebInterfaceFileFromDisk(const char* name, const ZTString* folder,
                                                         webInterface which) override;

    // --- Domain files.
    [[nodiscard]] ZTError setAccountDefaults(VSettings* defaults) override;
    VSettings* readAccountTemplate();
    VSettings* readAccountTemplate(ZTError& error) override;
    [[nodiscard]] ZTError setAccountTemplate(VSettings* accountTemplate) override;
    // Caller releases; empty when none.
    ZTArray* getAccessRights(const char* account) override;
    [[nodiscard]] ZTError setAccessRights(const char* account, ZTArray* rights) override;
    [[nodiscard]] ZTError renameOrRemoveAccessRights(const char* oldName, const char* newName);
    bool indexIsCurrent() const { return indexCurrent; }
    // Called by the loader once every domain is loaded: the rights, lists, remote POP records,
    // groups and access list grants of the accounts whose rename a kill cut short follow them
    // to their new names, then the renames' markers go; those of accounts whose removal a kill
    // cut short go.
    void finishInterruptedRenames();
    // Called by the loader at start-up, before anything writes: deletes the temporary files
    // of rewrites (account info and settings, list files) that a killed run left behind.
    void removeRewriteLeftovers();

    // The domain's "preferences" data set (Settings/preferences), opened once and kept; a
    // use raised for the caller, who ends it with close(). Null with the error when there is
    // none (create false) or it cannot be made.
    VDataSet* openPrefsDataSet(ZTError& error, bool create);
    // Stores the settings as the entry "WebUser" of that data set (made when missing), then
    // makes them the domain's default WebUser settings.
    [[nodiscard]] ZTError setDefaultWebUserSettings(VSettings* settings) override;

    // Server-wide defaults: copies owned by the caller; a set stores "DomainDefault" (or the
    // server's preferences entry "WebUser") and installs the object; a modify merges changes,
    // a value "Default" removing the key.
    static VSettings* readDomainDefaults();
    static VSettings* readAllAccountsDefaults();
    [[nodiscard]] static ZTError setDomainDefaults(VSettings* settings);
    [[nodiscard]] static ZTError setAllAccountsDefaults(VSettings* settings);
    [[nodiscard]] static ZTError modifyDomainDefaults(ZTDictionary* changes);
    [[nodiscard]] static ZTError modifyAllAccountsDefaults(ZTDictionary* changes);
    [[nodiscard]] static ZTError setAllAccountsDefaultWebUserSettings(VSettings* settings);
    // Installed by the account layer: adds the built-in account values the settings lack.
    static void (*fillBuiltInAccountDefaults)(VSettings* settings);

    static ZTString* domainsDirectoryName;

    // What the settings file refused when the object was made (null: nothing).
    ZTError refusedSettings() const { return settingsError; }

private:
    void initDomainName(const char* newName);
    void moveOldFiles();
    void loadSettings();
    void loadAccessRights();
    void initSupplementaryElements();
    void loadDefaultWebUserSettings();
    // Closes the kept data set, so the next use opens it at the folder's current place.
    void closePrefsDataSet();
    std::string settingsPath(const char* file) const;
    [[nodiscard]] ZTError storeDomainSettings();
    [[nodiscard]] ZTError updateAccessRightsLocked();
    // Sets the aliases of each account named and stores them; a failed store leaves the old ones.
    [[nodiscard]] ZTError changeAliases(const std::vector<std::pair<const char*, ZTArray*>>& changes);
    [[nodiscard]] ZTError storeAliasesFile();
    void restoreAliasesFromFile();

    // The hash and its index.
    bool initHash();
    [[nodiscard]] ZTError initHashDirectory(const std::string& subfolder, int depth);
    // Before a scan reads the names of a folder: an account whose rename was cut short is moved
    // on whole (its marker names the new place); the files of one whose creation or removal was
    // cut short go, so the account is absent. Renames and removals are noted for
    // finishInterruptedRenames.
    void finishInterruptedChanges(const std::string& folder);
    void moveInterruptedListOwners();
    // A removal has no new name; its marker went with the scan.
    struct InterruptedRename {
        std::string oldName, newName, marker;
    };
    std::vector<InterruptedRename> interruptedRenames;
    // Deletes what an earlier, failed clean-up left of an account of that name in the folder,
    // so that the next scan never takes a new account's files for leftovers.
    static void removeLeftoversOf(const std::string& folder, const char* name);
    // The marker of an account's rename: this prefix and the old name, in the
    // old account's folder, holding the new path within the domain folder.
    static constexpr const char* renameMarkerPrefix = ".renaming-";
    void storeHashFile();
    [[nodiscard]] ZTError deleteHashFile();
    [[nodiscard]] ZTError createDomainSubfolders(const std::string& path);
    std::string absolute(const std::string& relative) const;

    ZBLock hashLock{"Hash lock"};
    VDomainHash hash;
    bool hashReady = false;
    bool main = false;
    bool indexCurrent = false;
    // What the settings file refused when the object was made; a new domain is not kept then.
    ZTError settingsError = nullptr;
    ZBRef<ZTString> folderPath;
    std::mutex rightsMutex;  // "access rights"
    ZBRef<VSettings> accessRights;
    // Written once under "domain service" (closed again only on a move of the folder).
    std::atomic<VDataSet*> prefs{nullptr};
};
