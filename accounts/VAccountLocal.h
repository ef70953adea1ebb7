// VAccountLocal: the file-stored account: settings, info and public data files, the Web Site and
// roaming folders and the data sets under the account's path, and the class-wide operations that
// create, rename and delete an account's files. The settings object is swapped whole (old ones
// go to delayed release, so readers take no lock); info writes run under the "account" lock.
// It is also its mailboxes' owner: their info records live in its info data, its open list
// (guarded by its "mailbox list" lock; openings and last closes by "mailbox open/close") shares
// one object per open mailbox, and the last STATUS counts of closed ones (its "mailbox status"
// lock).
// Errors: FailedToReadSettingsError, FailedToReadInfoError, the Web Site errors below, the
// mailbox storage's (VAccountMailboxes), VMailbox::AccessDeniedError, and the file layer's.
#pragma once

// system
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTError.h"
#include "foundation/ZTObject.h"

// this folder
#include "accounts/VAccount.h"
#include "accounts/VAccountMailboxes.h"
#include "accounts/VMailboxOwner.h"

class ZBMutableData;
struct stat;
class ZTArray;
class ZTDictionary;
class ZTMutableData;
class ZTReadableSource;
class ZTString;
class VDataSet;
class VDomain;
class VSettings;

class VAccountLocal : public VAccount, public VMailboxOwner {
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
    // True for the two above: the account is there, its files could not be read.
    static bool isUnreadable(ZTError error);
    static const ZTConstantString IllegalWebFileNameError;    // "illegal name for a web site file"
    static const ZTConstantString NoWebSpaceError;            // "no Web Site space available"
    static const ZTConstantString TooManyWebFilesError;       // "too many files in the Web Site"
    static const ZTConstantString WebSiteDisabledError;       // "Web Site is not enabled"
    // A Web Site file over 4 MiB, a roaming file over 1 MiB: refused, nothing stored.
    static const ZTConstantString WebFileTooLargeError;       // "the file is too large"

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

    // The web layer's listing page of a roaming folder (for "index.html"); null: none.
    using FolderIndexBuilder = ZTMutableData* (*)(const char* folder, const char* indexName);
    static void setRoamingIndexBuilder(FolderIndexBuilder builder);
    // Lets those who keep mailboxes open only to show them again (the web layer's sessions)
    // give the named one up (with withSub those inside it too) before it is renamed or removed;
    // null: nobody is asked.
    using OpenViewRelease = void (*)(VAccount& account, const char* name, bool withSub);
    static void setOpenViewRelease(OpenViewRelease release);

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

    // The class extension of a mailbox made without one: "DefaultMailboxType" from the own
    // settings, then the domain's and the server's account defaults; "mbox" when none names a class.
    static const char* defaultMailboxExtension(const ZTDictionary* own, VDomain* domain);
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
    const ZTString* getAccountType() const { return accountExtension.get(); }
    const ZTString* getAccountPath() const { return accountPath.get(); }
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
    // A UID validity for a new mailbox: above previous and above every value this account
    // gave before, which it keeps in its info, so a restart cannot hand out one again.
    unsigned int newMailboxValidity(int64_t previous);

    [[nodiscard]] ZTError setSettings(const ZBDictionary* dictionary);
    [[nodiscard]] ZTError modifySettings(const ZTDictionary* changes) override;
    [[nodiscard]] ZTError storeAccountInfo(ZTDictionary* info) override;
    std::unique_ptr<VAccountPreparedInfo> prepareAccountInfo(ZTDictionary* info) override;
    // The account folder changed by an info write that began with it as before.
    void infoFileWritten(const struct stat& before);
    // Whether file is a folder account's info file (written through its spares).
    static bool isFolderInfoFile(const char* file);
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
    [[nodiscard]] static ZTError checkWebFileName(const char* name);

    // The file written with mode 0600, through a temporary file and a rename when atomic.
    [[nodiscard]] static ZTError storeOwnerOnly(const char* path, const ZBMutableData& data,
                                                bool atomic);
    // The same, atomic, through two spare files that stay beside the file (spareFileNames:
    // ".NAME.spare" and ".NAME.spare2"). Writers of one path must be serialised.
    [[nodiscard]] static ZTError storeOwnerOnlyReusingSpare(const char* path, const ZBMutableData& data);
    static void spareFileNames(const char* path, std::string (&names)[2]);
    // An earlier state of the info file from its spares, when the file itself does not read.
    ZTDictionary* readSpareInfo(const char* infoPath) const;

    // --- Mailbox storage (VAccountLocalMailboxes.cpp): names inside this account; info
    // records follow every change.
    VAccountMailboxes mailboxStorage();
    bool mailboxExists(const char* name) override;
    bool mailboxExists(const char* name, bool* folderOnly);
    // +1 for the open list, or null with the error. Only openAccountMailbox calls it.
    VMailbox* openPhysicalMailbox(const char* name, ZTError& error);
    [[nodiscard]] ZTError createAccountMailbox(const char* name);
    [[nodiscard]] ZTError renameAccountMailbox(const char* oldName, const char* newName,
                                               bool withSubmailboxes);
    // The rest of a rename with sub-mailboxes that a stop cut short, info records included;
    // a no-op once it is whole.
    [[nodiscard]] ZTError finishAccountMailboxRename(const char* oldName, const char* newName);
    [[nodiscard]] ZTError removeAccountMailbox(const char* name, bool withSubmailboxes);
    // shown name -> info record (a mailbox who may read), empty array (listed, not readable),
    // or array (a folder, holding the same-named mailbox's entry). who null: the owner. +1.
    ZTDictionary* listAccountMailboxes(const char* pattern, const VMailboxOwner* who);
    uint64_t calculateAccountSize() override;
    uint64_t countAccountSize(CountedSizes& each) override;
    // Whether user holds right on the mailbox (the owner and mailbox administrators always).
    bool getEffectiveMailboxAccess(const char* name, const VMailboxOwner* user, char right);
    // The same for an access-list identifier; rights (optional) receives the effective letters.
    bool mailboxAccessForIdentifier(const char* name, const std::string& identifier, char right,
                                    std::string* rights);
    bool getEffectiveMailboxAccessByFullName(const char* fullName, char right, bool* isOwner,
                                             std::string* rights) override;

    // --- VMailboxOwner: info records in the account's info data.
    using VAccount::canAddMessage;
    using VAccount::readMailboxInfo;
    using VAccount::sizeModified;
    using VAccount::updateMailboxInfo;
    using VAccount::commitMailboxInfoAfter;
    bool readMailboxInfo(const char* mailbox, const char* key, int64_t& value) override;
    void updateMailboxInfo(const char* mailbox, const char* key, const int64_t* value,
                           bool immediate) override;
    [[nodiscard]] ZTError commitMailboxInfoAfter(const char* mailbox, const char* key, int64_t value,
                                                 const std::function<ZTError()>& makeDurable) override;
    VMailboxAccessList readAccessList(const char* mailbox) override;
    [[nodiscard]] ZTError writeAccessList(const char* mailbox, const VMailboxAccessList& list) override;
    [[nodiscard]] ZTError canAddMessage(uint64_t size) override;
    void sizeModified(const std::string& path, int messages, int64_t bytes) override;
    void sizeCorrected(const std::string& path, uint64_t found) override;
    int mailboxesLogLevel() const override;
    const char* mailboxOwnerName() const override { return getName(); }
    bool actsAsMailboxOwner(const VMailboxOwner* user) const override;
    std::string composeEffectiveMailboxAccessName(const VMailboxOwner* user) const override;
    void closeMailbox(VMailbox* mailbox) override;
    void folderFileWritten(const std::string& folder, const struct stat& before) override;

    // --- Open mailboxes and full names (VAccountLocalOpen.cpp).
    // The open mailbox of exactly that name (one more open count when retainFlag), or null.
    VMailbox* findOpenMailbox(const char* name, bool retainFlag);
    bool hasOpenMailboxesStartingWith(const char* prefix);
    // A mailbox of this account by its inner name, shared with its other users.
    VMailbox* openAccountMailbox(const char* name, ZTError& error);
    VMailbox* openMailboxByFullName(const char* fullName, ZTError& error, char right) override;
    // Of an own mailbox no session holds, answered from what the last STATUS learnt while its
    // file (or folder), its info and the account's mailbox files are unchanged.
    [[nodiscard]] ZTError mailboxStatus(const char* fullName, VMailboxStatusCounts& counts) override;
    [[nodiscard]] ZTError createMailboxByFullName(const char* fullName) override;
    [[nodiscard]] ZTError renameMailboxByFullName(const char* oldName, const char* newName,
                                                  bool withSubmailboxes) override;
    [[nodiscard]] ZTError removeMailboxByFullName(const char* fullName,
                                                  bool withSubmailboxes) override;
    ZTDictionary* listMailboxesByFullName(const char* pattern, ZTError& error) override;
    [[nodiscard]] ZTError subscribeMailbox(const char* fullName, bool subscribe) override;
    // Subscribed full names matching pattern -> their listing entry (an empty array when gone).
    ZTDictionary* listSubscription(const char* pattern) override;
    // This account's effective rights letters on the mailbox of that full name (every right on
    // its own); false when the name resolves to no mailbox. ownMailbox, when given, tells
    // whether the name is one of this account's mailboxes.
    bool getEffectiveMailboxRightsByFullName(const char* fullName, std::string& rights,
                                             bool* ownMailbox = nullptr);

private:
    // Only a folder account whose info is written conservatively writes it ahead, over spares.
    bool writesInfoAhead() const { return folder && accountInfoConservativeUpdate.load(); }

    // The other account a "~user/..." name points to (held open), null for this one (error
    // null) or on failure; inner receives the name inside that account. A user who is not
    // there gives VMailbox::AccessDeniedError, as a mailbox that grants nothing does.
    ZBOpened<VAccountLocal> resolveMailboxName(const char* fullName, std::string& inner, ZTError& error);

    // Mailbox aliases matching pattern (an empty array each) and their targets' sub-mailboxes
    // under the alias name, for the entries the listing lacks.
    void addAliasesToListing(ZTDictionary* result, const char* pattern);
    static const MailboxFiles* mailboxFilesInstalled();
    VAccountLocal(const char* name, VDomain* domain, const ZTString* accountPath,
                  const ZTString* accountExtension, ZTDictionary* settings, ZTError& error);

    bool externalSettings = false;
    bool folder = false;
    // Each change of the settings, from the copy of the current ones to the swap: two at once
    // would each start from the same settings, and the later swap would drop the other's change.
    ZBLock settingsChangeLock{"account settings change"};
    ZBRef<ZTString> accountPath;
    // Our own copy: openers pass a string they free once the account is open.
    ZBRef<ZTString> accountExtension;
    // Openings and last closes, so one name gets one object.
    ZBLock openLock{"mailbox open/close"};
    // The open mailboxes by name (each holds one open-list reference and one account use).
    ZBLock listLock{"mailbox list"};
    std::map<std::string, VMailbox*> openMailboxes;
    // The entries of the mailbox folders, kept while the account object lives.
    mutable VAccountMailboxList mailboxList;
    // The last counts of mailboxes no session held, by name, under "mailbox status".
    struct KeptStatus;
    ZBLock statusLock{"mailbox status"};
    std::unordered_map<std::string, std::shared_ptr<const KeptStatus>> keptStatus;
    // A folder account's kept counts outlive a restart in ".account.status" (written at the
    // account's close, read at its first STATUS; each entry is checked as a kept one is).
    bool statusLoaded = false, statusChanged = false;
    std::string statusPath;  // empty but for a folder account
    // The info's spares are gone since its last write in place (writes run under the info lock).
    mutable bool sparesRemoved = false;
    void loadKeptStatus();
    void saveKeptStatus();
    // The counts of the closed text or directory mailbox at path (status st, info as read)
    // from its index, when the index holds exactly what opening it would find.
    static bool countsFromIndex(const std::string& path, const struct stat& st,
                                const KeptStatus& info, VMailboxStatusCounts& counts);
};
