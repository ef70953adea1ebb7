// VAccountLocal: the file-stored account: settings, info and public data files, the Web Site and
// roaming folders and the data sets under the account's path, and the class-wide operations that
// create, rename and delete an account's files. The settings object is swapped whole (old ones
// go to delayed release, so readers take no lock); info writes run under the "account" lock.
// Errors: FailedToReadSettingsError, FailedToReadInfoError, the Web Site errors below, and the
// file layer's.
#pragma once

// system
#include <atomic>

// foundation
#include "foundation/ZTError.h"
#include "foundation/ZTObject.h"

// this folder
#include "accounts/VAccount.h"

class ZBMutableData;
class ZTArray;
class ZTDictionary;
class ZTMutableData;
class ZTReadableSource;
class ZTString;
class VDataSet;
class VDomain;
class VSettings;

class VAccountLocal : public VAccount {
public:
    // True: account info files are rewritten atomically ("SaveInfoUpdates").
    static std::atomic<bool> accountInfoConservativeUpdate;

    static const ZTConstantString ID;
    static const ZTConstantString FolderAccountServiceFileName;  // "account"
    static const ZTConstantString InfoExtension, PublicExtension, WebSiteExtension,
        WebRoamingExtension;
    // "settings", "info", "public", null: the files beside a single-mailbox account.
    static const char* const serviceExtensions[];
    static const ZTConstantString keySubscription;  // "#Subscription"

    static const ZTConstantString FailedToReadSettingsError;  // "failed to read the account settings"
    static const ZTConstantString FailedToReadInfoError;      // "failed to read the account info"
    static const ZTConstantString IllegalWebFileNameError;    // "illegal name for a web site file"
    static const ZTConstantString NoWebSpaceError;            // "no Web Site space available"
    static const ZTConstantString TooManyWebFilesError;       // "too many files in the Web Site"
    static const ZTConstantString WebSiteDisabledError;       // "Web Site is not enabled"

    // What the mailbox classes give the account files: each entry may be null (no mailbox
    // classes: single-mailbox accounts are unknown). Installed by the mailbox layer's init.
    struct MailboxFiles {
        // The extension constant of a mailbox class name, and the name for an extension.
        const ZTString* (*extensionForClassName)(const char* name);
        const ZTString* (*classNameForExtension)(const char* extension);
        ZTError (*renameMailboxFile)(const ZTString* from, const ZTString* to);
        ZTError (*removeMailboxFile)(const ZTString* path);
        // Removes every mailbox and mailbox folder inside a folder account.
        ZTError (*removeMailboxFolderContents)(const ZTString* folder);
    };
    static void setMailboxFiles(const MailboxFiles* files);
    // Where a directory-stored domain keeps account settings, and the central directory's
    // update; null: settings go to the settings file, no directory update.
    using SettingsStore = ZTError (*)(VDomain* domain, const char* account, VSettings* next,
                                      VSettings* old);
    static void setExternalSettingsStore(SettingsStore store);
    static void setCentralDirectoryUpdate(SettingsStore update);

    static void init();
    static void retire();

    // Paths. path: P without extension; accountPath: P with its extension. Autoreleased.
    static ZTString* serviceFileNameByAccountPathAndType(const ZTString* path,
                                                         const ZTString* accountExtension,
                                                         const ZTString* serviceExtension);
    static ZTString* infoFileNameByAccountPathAndType(const ZTString* path,
                                                      const ZTString* accountExtension);
    static ZTString* webSiteNameByAccountPathAndType(const ZTString* path,
                                                     const ZTString* accountExtension);
    // serviceExtension null: the data set base name.
    static ZTString* serviceFileNameByAccountPath(const ZTString* accountPath,
                                                  const ZTString* serviceExtension);

    [[nodiscard]] static ZTError createAccountFiles(const ZTString* path,
                                                    const ZTString* accountExtension,
                                                    const ZTDictionary* settings);
    [[nodiscard]] static ZTError renameAccountFiles(const ZTString* oldPath,
                                                    const ZTString* accountExtension,
                                                    const ZTString* newPath);
    [[nodiscard]] static ZTError deleteAccountFiles(const ZTString* path,
                                                    const ZTString* accountExtension);
    // A new account object (plain), or null with the error. settings: the directory's
    // settings for a directory-stored domain, else null.
    static VAccountLocal* openAccount(const char* name, VDomain* domain,
                                      const ZTString* accountPath,
                                      const ZTString* accountExtension, ZTDictionary* settings,
                                      ZTError& error);
    ~VAccountLocal() override;

    const ZTString* classID() const override;
    const ZTString* getAccountType() const { return accountExtension; }
    const ZTString* getAccountPath() const { return accountPath; }
    bool isFolder() const { return folder; }
    VAccountLocal* localAccount() override { return this; }

    ZTString* serviceFileName(const ZTString* serviceExtension) const;
    // A plain settings object read from the service file, or null.
    VSettings* readServiceFile(const ZTString* serviceExtension) const;
    [[nodiscard]] ZTError updateServiceFile(const ZTString* serviceExtension,
                                            const ZBDictionary* dictionary, bool atomic) const;
    // Takes over the reference to next in every case.
    [[nodiscard]] ZTError storeSettings(VSettings* next, bool updateDirectory);
    void addInitialInfoForMailbox(const char* mailboxName, unsigned int uidValidity);

    [[nodiscard]] ZTError setSettings(const ZBDictionary* dictionary);
    [[nodiscard]] ZTError modifySettings(const ZTDictionary* changes) override;
    [[nodiscard]] ZTError storeAccountInfo(ZTDictionary* info) override;
    VSettings* readPublicData() const;
    [[nodiscard]] ZTError updatePublicData(const ZBDictionary* dictionary) const;
    // Owned by the caller, never null.
    ZTArray* getSubscription();
    [[nodiscard]] ZTError updateSubscription(ZTArray* subscription);
    ZTArray* getRules() const;
    [[nodiscard]] ZTError setRules(ZTArray* rules);
    VDataSet* openRootDataSet(ZTError& error, bool create) const;

    // Web Site (VAccountLocalWeb.cpp): names never reach below the folder.
    ZTMutableData* getWebFile(const char* name, unsigned int* modificationTime) const;
    [[nodiscard]] ZTError putWebFile(const char* name, const ZTReadableSource& source) const;
    [[nodiscard]] ZTError deleteWebFile(const char* name) const;
    [[nodiscard]] ZTError renameWebFile(const char* oldName, const char* newName) const;
    unsigned int infoWebFiles(unsigned int* fileCount) const;
    ZTDictionary* listWebFiles() const;
    ZTMutableData* getWebRoaming(const char* name, unsigned int* modificationTime) const;
    [[nodiscard]] ZTError putWebRoaming(const char* name, const ZTReadableSource& source) const;
    [[nodiscard]] ZTError deleteWebRoaming(const char* name) const;
    [[nodiscard]] ZTError renameWebRoaming(const char* oldName, const char* newName) const;
    static ZTError checkWebFileName(const char* name);

    // The file written with mode 0600, through a temporary file and a rename when atomic.
    [[nodiscard]] static ZTError storeOwnerOnly(const char* path, const ZBMutableData& data,
                                                bool atomic);

private:
    static const MailboxFiles* mailboxFilesInstalled();
    VAccountLocal(const char* name, VDomain* domain, const ZTString* accountPath,
                  const ZTString* accountExtension, ZTDictionary* settings, ZTError& error);

    bool externalSettings = false;
    bool folder = false;
    ZTString* accountPath = nullptr;
    const ZTString* accountExtension = nullptr;
};
