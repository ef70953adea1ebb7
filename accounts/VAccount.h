// VAccount: an opened account: names, settings with domain and server fall-back, info data
// with mailbox records and aliases, quota and alerts, passwords and the service check. The
// domain layer's part (use count, cache link, lower-cased name, domain, close) is VDomainAccount;
// the login path sees a VLoginAccount. Settings are replaced whole and read without a lock (old
// objects go to delayed release); the info dictionary and its dirty flag are guarded by the
// "account" lock, writes of the info file by "account info file", and a failed info write stays
// dirty for the next write or close.
// Errors: AccountNotFoundError, IncorrectPasswordError, MobileDisabledError, ServiceDisabledError,
// DomainAccessDisabledError (VDomain's), SASLMethodNotSupportedError, and those below.
#pragma once

// system
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZBRef.h"

// foundation
#include "foundation/ZTError.h"
#include "foundation/ZTObject.h"

// kernel
#include "kernel/VStreamLogin.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainAccount.h"

// this folder
#include "accounts/VAccessMode.h"

class VSettings;
class ZTDictionary;
class ZBMutableData;
class VAccountLocal;
class VMailbox;
class VDataSet;

// What STATUS tells of a mailbox.
struct VMailboxStatusCounts {
    unsigned int messages = 0;
    unsigned int recent = 0;
    unsigned int uidNext = 0;
    unsigned int uidValidity = 0;
    unsigned int unseen = 0;
};

// An info file written where one step makes it live, not yet live; dropped unless committed.
class VAccountPreparedInfo {
public:
    virtual ~VAccountPreparedInfo() = default;
    [[nodiscard]] virtual ZTError commit() = 0;
};

class VAccount : public VDomainAccount {
public:
    static const ZTConstantString ID;
    static const ZTConstantString AccountNotFoundError;       // "unknown user account"
    // The login path's one failure reply (kernel), which an unknown name gets too.
    static constexpr const ZTConstantString& IncorrectPasswordError = LoginIncorrectError;  // "incorrect password"
    static const ZTConstantString MobileDisabledError;   // "your network does not have access to this account"
    static const ZTConstantString ServiceDisabledError;  // "access to this account is disabled"
    // One object for both layers: "access to this domain is disabled".
    static constexpr const ZTConstantString& DomainAccessDisabledError =
        VDomain::ServiceDisabledError;
    static const ZTConstantString IllegalPasswordError;       // "incorrect password string"
    static const ZTConstantString PasswordsDoNotMatchError;   // "two passwords are not the same"
    static const ZTConstantString ClearTextProhibitedError;   // "clear text authentication is prohibited"
    static const ZTConstantString PasswordChangeDisabledError;  // "password modification is not enabled"
    static const ZTConstantString OneWayPasswordError;  // "your encoded password cannot be used for secure logins"
    static const ZTConstantString NoPlainPasswordError;  // "plain text password cannot be retrieved"
    static const ZTConstantString AccountIsFullError;    // "account is full (quota exceeded)"
    static const ZTConstantString AccountDisabledError;  // "account disabled"
    static const ZTConstantString BadAliasNameError;     // "incorrect mailbox alias name"
    static const ZTConstantString BadMailboxNameError;   // "bad mailbox name"
    static const ZTConstantString MailboxAlreadyExistsError;  // "mailbox with this name already exists"
    static const ZTConstantString MailboxDoesNotExistButCanBeCreatedError;     // "mailbox does not exist"
    static const ZTConstantString OnlyFolderExistButMailboxCanBeCreatedError;  // "mailbox is not selectable"

    // Administration right names in a domain's rights lists: the server rights count on
    // main-domain accounts only, and "Master" holds every right.
    static constexpr char keyMasterRights[] = "Master";
    static constexpr char keyServerSettingsRights[] = "ServerSettings";
    static constexpr char keyMonitoringRights[] = "Monitor";
    static constexpr char keyAllDomainsRights[] = "UserAccounts";
    static constexpr char keyDirectoryRights[] = "Directory";
    static constexpr char keySingleDomainRights[] = "Domain";

    static const ZTConstantString FolderAccountExtension;  // "macnt"
    // The operation that lists an account's mailboxes on its home server.
    static constexpr char tListMailboxesOperation[] = "LISTMAILBOXES";
    // The extension constant of an account type ("MultiMailbox" or a mailbox class), or null.
    static const ZTString* extensionForAccountType(const char* type);
    // "MultiMailbox" for "macnt", else the mailbox class named by the extension, or null.
    static const ZTString* typeForAccountExtension(const ZTString* extension);

    // Stored password forms hold a "$6$" crypt hash (about 106 characters) and more.
    static constexpr unsigned int passwordBufferSize = 256;

    // Install (and remove) what the kernel reads of accounts: the external authenticator's
    // account access and the "SaveInfoUpdates" flag.
    static void init();
    static void retire();

    // An account of no domain: name and domainName are copied (at most 254 bytes each).
    VAccount(const char* name, const char* domainName);
    // An account of a domain (retained); its domain name is the domain's at this moment, and
    // the domain's access modes apply.
    VAccount(const char* name, VDomain* domain);
    ~VAccount() override;

    const char* inDomainName() const { return domainName; }
    // name, and "@domain" unless the account is in the main domain; no NUL, nothing past end.
    char* putShortName(char* buffer, char* end) const;
    // name@domain in every case, with the same buffer rules.
    char* putFullName(char* buffer, char* end) const;
    // Whether the address names this account: name@domain (both without regard to case), or
    // a bare name for an account of the main domain.
    bool nameEquals(const char* address) const;

    // The stored plain password (copied) and where the check goes.
    void setPassword(const char* password);
    void setUseExternalAuthenticator(bool use) { useExternal = use; }
    // The services of an account of no domain's "domain" (an account of a domain uses the
    // domain's set).
    VAccessMode& domainAccessModes() { return domainModes; }

    // Settings (VAccountSettings.cpp). The account's own settings, installed whole (the old
    // object goes to delayed release); null installs empty ones.
    void installSettings(VSettings* settings);
    // The account's own settings, borrowed for the caller's unit of work; never null.
    virtual VSettings* getSettings() const;
    // With one more reference for the caller.
    VSettings* getSettingsAndRetain() const;
    // The account's own value, else its domain's account defaults', else the server-wide
    // account defaults'; borrowed, or null.
    virtual ZTObject* getSetting(const ZTString* key) const;
    int getSizeSetting(const ZTString* key) const;
    // The same in 64 bits: a storage quota may be past 2 GB.
    int64_t getLargeSizeSetting(const ZTString* key) const;
    int getIntSetting(const ZTString* key) const;
    int getTimeDeltaSetting(const ZTString* key) const;
    bool getBooleanSetting(const ZTString* key) const;
    void getStringSetting(char* buffer, unsigned int size, const ZTString* key) const;
    // "RealName" as From addresses carry it: at most realNameLimit bytes, cut before a UTF-8
    // character that would not fit whole. CutRealName does it for a stored value (null: empty).
    static constexpr unsigned int realNameLimit = 99;
    using RealNameBuffer = char[realNameLimit + 1];
    void getRealName(RealNameBuffer& out) const;
    static void CutRealName(const char* stored, RealNameBuffer& out);
    const char* getEnumSetting(const char* const* table, const ZTString* key) const;
    // Adds the built-in value of every account key the server-wide defaults lack.
    static void initDefaultSettings();
    static void fillBuiltInDefaults(VSettings* settings);

    // "CLRTXT": password against the stored one (extra "SECURE" on a secured connection);
    // "APOP", "CRAM-MD5", "DIGEST-MD5": the hex digest in password against one made from the
    // stored password and the challenge key in extra. Null when valid.
    // With a client address, a failure is answered after a pause of 2 seconds.
    [[nodiscard]] ZTError checkPassword(const char* password, const char* method,
                                        unsigned int* clientAddress, const char* extra) override;
    // The same without the pause: the sessions' login path holds its failure replies itself.
    [[nodiscard]] ZTError checkLoginPassword(const char* password, const char* method,
                                             unsigned int* clientAddress,
                                             const char* extra) override;
    [[nodiscard]] ZTError checkServiceEnabled(VAccessMode::service service) const;

    // The login path's view.
    const char* loginName() const override { return getName(); }
    const char* loginDomainName() const override { return domainName; }
    [[nodiscard]] ZTError checkLoginService(int service) const override;
    [[nodiscard]] ZTError checkOutsideLogin(bool& mayRelay) const override;

    const ZTString* classID() const override;

    // --- Info data (VAccountInfo.cpp). Objects returned carry one more reference.
    ZTObject* getInfoForKey(const char* key);
    ZTObject* getInfoForKey(const ZTString* key) { return getInfoForKey(key->cString()); }
    bool getIntInfo(int* result, const char* key);
    bool getInetAddressInfo(unsigned int* result, const char* key);
    bool getDateInfo(unsigned int* result, const char* key);
    // immediateFlag: 0 written at the last close, 1 written now. The caller holds infoLock.
    void updateInfoUnderAccountLock(ZTObject* object, const char* key, int immediateFlag);
    void updateInfo(ZTObject* object, const char* key, int immediateFlag);
    void updateIntInfo(int value, const char* key, int immediateFlag);
    // Takes over the caller's reference; null installs an empty dictionary.
    void setInfoData(ZTDictionary* info);
    // Whether info changes are waiting to be written (for tests and the close path).
    bool infoIsDirty();
    // One write attempt of pending info changes (the last close calls it).
    void writeInfoNow() override;
    // messages > 0: added; otherwise deleted.
    void sizeModified(int messages, uint64_t size);
    // A case-insensitive settings copy or record of the mailbox's info (never null, +1).
    VSettings* readMailboxInfo(const char* mailbox);
    // Whether an access-list identifier (lower case, without the negative's minus) is one to
    // move, and where to: an empty replacement removes its entries.
    using AccessRenaming = std::function<bool(const std::string& identifier, std::string& replacement)>;
    // Entries of every mailbox's access list whose identifier the renaming takes, negative
    // ones too, are moved or removed; true when one changed.
    bool renameAccessIdentifiers(const AccessRenaming& renaming);
    // The same over every account of the server for an account of the home domain renamed
    // (or, newName null, removed), and for every account of a domain renamed (or removed);
    // the domain layer calls them through its hooks.
    static void renameAccessNames(VDomain* home, const char* oldName, const char* newName);
    // Names this account among those the two above look at; called whenever its info gets
    // an access list.
    void noteAccessListHolder();
    // Whether a whole info dictionary (as stored) gives one of its mailboxes an access list.
    static bool infoHoldsAccessList(const ZTDictionary* info);
    // A new base: none known, so the next change looks at every account again.
    static void forgetAccessListHolders();
    static void renameAccessDomain(const char* oldDomain, const char* newDomain);
    // The numbers under keys (caseless) of the mailbox's info record, read in place, without a
    // copy; one missing or not a number leaves its value as it was.
    void readMailboxNumbers(const char* mailbox, const char* const* keys, int64_t* values, size_t count);
    // Counts every change to the info dictionary, read without a lock: what a reader took from
    // the info still holds while the count is the one it saw before reading.
    uint64_t infoChangeCount() const { return infoChanges.load(std::memory_order_acquire); }
    VSettings* updateMailboxInfo(const char* mailbox, ZTObject* value, const char* key,
                                 int immediate);
    // The item set and on disk once makeDurable succeeded, never before: the info is written
    // ahead of makeDurable where the storage can prepare it, and made live after it. On
    // makeDurable's error nothing changes and that error is returned; so it is when the info
    // cannot be written (the item is then not kept in memory either).
    [[nodiscard]] ZTError commitMailboxInfoAfter(const char* mailbox, ZTObject* value, const char* key,
                                                 const std::function<ZTError()>& makeDurable);
    // The item set and the info written at once; on a failed write the item is set back to
    // what it was and the error returned.
    [[nodiscard]] ZTError writeMailboxInfoItem(const char* mailbox, ZTObject* value, const char* key);
    // newName null removes; subMailboxes: only the records below oldName.
    void renameOrRemoveMailboxInfo(const char* oldName, const char* newName, bool subMailboxes);
    ZTDictionary* getMailboxAliases();
    [[nodiscard]] ZTError updateMailboxAliases(const ZTDictionary* aliases);
    bool mailboxAliasExists(const char* name);
    // name is a 255-byte buffer, rewritten in place.
    bool resolveMailboxAlias(char* name);
    // The WebUser settings kept under "#Viewer" (+1; an empty dictionary when none).
    virtual ZTDictionary* getWebUserSettings();
    [[nodiscard]] virtual ZTError setWebUserSettings(ZTDictionary* settings);
    // Appends one recipient to the envelope header line; column is 0 before the first.
    static void addXRealToHeaders(ZBMutableData& buffer, const char* address, int& column);
    [[nodiscard]] static ZTError checkMailboxName(const char* name);
    static bool compareMailboxSubNames(const char* a, const char* b, unsigned int n);

    // --- Storage, overridden by the file-stored account.
    [[nodiscard]] virtual ZTError storeAccountInfo(ZTDictionary* info);
    // The info written where commit() makes it live; null where the storage cannot (then
    // storeAccountInfo writes it). Called under "account info file".
    virtual std::unique_ptr<VAccountPreparedInfo> prepareAccountInfo(ZTDictionary* info);
    virtual bool mailboxExists(const char* name);
    virtual uint64_t calculateAccountSize();
    // The same, with each mailbox file's or folder's size by its path where the storage has
    // them (for settleCountedSize).
    using CountedSizes = std::unordered_map<std::string, uint64_t>;
    virtual uint64_t countAccountSize(CountedSizes& each);
    virtual VAccountLocal* localAccount() { return nullptr; }

    // --- Address book (VAccountAddressBook.cpp): the data set "addressbook" under the
    // account's root data set; entries hold "addressbook.CommonName" and "addressbook.Email".
    // The opened set (one usage for the caller, who closes it), or null with error.
    VDataSet* openAddressBookSet(ZTError& error, bool create);
    // Adds one entry named from the clock; entries added close together get distinct names.
    [[nodiscard]] ZTError addAddressToAddressBook(const char* email, const char* name);

    // --- Mailboxes by full name. The path of every protocol session and deliverer:
    //   ZBOpened<VDomainAccount> a(VDomain::openNamedAccount(address, error, nullptr, nullptr, nullptr, nullptr));
    //   ZBOpened<VMailbox> box(static_cast<VAccount*>(a.get())->openMailboxByFullName("INBOX", error, 'i'));
    //   box->storeMessage(delivery, &uid, headers, nullptr);  // or createView / readMessage
    //   // both close at the end of the scope, the mailbox first
    // Full names: "INBOX" (any case), "a/b", "~/a/b", "~user/a/b" (another account's, with
    // its access list: right is the letter needed, "r" read, "i" insert, "a" administer).
    // An open mailbox holds its account in use, so the account may be closed first.
    // The base (no storage) refuses with VAccountMailboxes::NoMailboxOperationsError.
    virtual VMailbox* openMailboxByFullName(const char* fullName, ZTError& error, char right);
    // The counts of a mailbox by full name, opened as openMailboxByFullName(name, 'r') opens
    // it; a view that keeps the Recent marker, so nothing is taken over from a later SELECT.
    [[nodiscard]] virtual ZTError mailboxStatus(const char* fullName, VMailboxStatusCounts& counts);
    [[nodiscard]] virtual ZTError createMailboxByFullName(const char* fullName);
    [[nodiscard]] virtual ZTError renameMailboxByFullName(const char* oldName, const char* newName,
                                                          bool withSubmailboxes);
    [[nodiscard]] virtual ZTError removeMailboxByFullName(const char* fullName,
                                                          bool withSubmailboxes);
    // Full name -> listing entry (see VAccountLocal::listAccountMailboxes), +1; null with error.
    virtual ZTDictionary* listMailboxesByFullName(const char* pattern, ZTError& error);
    [[nodiscard]] virtual ZTError subscribeMailbox(const char* fullName, bool subscribe);
    virtual ZTDictionary* listSubscription(const char* pattern);
    // Whether this account holds right (a letter of "lrswipcda"; 0: none asked) on the mailbox
    // of that full name; isOwner and rights (optional) receive whether it owns or administers
    // the mailbox and its effective letters. False when the name cannot be resolved.
    virtual bool getEffectiveMailboxAccessByFullName(const char* fullName, char right,
                                                     bool* isOwner, std::string* rights);
    // A "~user/name" mailbox opened for a user known only by name (a list, a rule), under the
    // owner's access list; a bare user is of the main domain. NotQualifiedMailboxError without
    // "~"; VMailbox::AccessDeniedError when user lacks the right.
    static VMailbox* openForeignMailboxOnBehalf(const char* fullName, const char* user,
                                                ZTError& error, char right);
    static const ZTConstantString NotQualifiedMailboxError;  // "mailbox name is not qualified (username required)"

    // --- Quota and alerts (VAccountQuota.cpp).
    uint64_t getCurrentAccountSize();
    // The "#StorageUsed" figure as stored: false unless it is a text of decimal digits, with
    // an optional minus sign; any other text is damage and no size.
    static bool storedSizeFigure(const ZTObject* stored, long long& value);
    // Counts the size from the storage and keeps it, written at once; logged at the level.
    uint64_t recountAccountSize(int level);
    // The mailbox at path holds found bytes: the stored total moves by found less what the
    // last recount found there, once per recount. False when that recount did not see the
    // path, or a size change of that mailbox came since: the total may not hold it.
    bool settleCountedSize(const std::string& path, uint64_t found);
    // A size change of the mailbox at path moved the total: the recount's figure is behind.
    // An empty path: of every mailbox.
    void forgetCountedSize(const std::string& path);
    void getAccountMaxAndCurrentSize(int64_t* max, uint64_t* current);
    int getPercentFull();
    [[nodiscard]] ZTError canAddMessage(uint64_t size);
    // lastSeen 0: read from "#LastAlert"; updated in place. The text or null.
    const char* getAlert(unsigned int& lastSeen, char* text, unsigned int size);
    void confirmAlert(unsigned int time);
    // Class-wide values set by the LOCAL module's settings.
    static std::atomic<int> percentFull, percentQuotaAlert;
    static char quotaAlertText[200];
    static char envelopeHeaderFieldName[50];

    // --- Passwords (VAccountPassword.cpp).
    [[nodiscard]] static ZTError checkPasswordString(const char* text);
    // Encodes password by the method (a passwordEncryptionModes entry or other text) into
    // storedForm (passwordBufferSize bytes). A password the scramble cannot hold is stored clear.
    static void checkResourceLimits(const char* password, char* storedForm, const char* method);
    // Decodes the scrambled form; other forms are copied (passwordBufferSize bytes).
    static void checkSpaceLimits(const char* storedForm, char* password);
    // The salted one-way form ("$6$" crypt) of a secret kept outside accounts (UUCP node
    // passwords), and whether a password matches such a form.
    static std::string oneWayForm(const char* password);
    // The one setter of stored passwords: a "Password" given in clear among settings about to
    // be stored is replaced by its stored form under the "PasswordEncryption" of those
    // settings, else of below (the settings they go over: the account's own or the domain's
    // template; may be null), else of the domain's and the server-wide account defaults.
    // Encoded forms pass unchanged. The method used, or null when nothing was encoded.
    static const char* encodeGivenPassword(ZTDictionary* settings, const ZTDictionary* below,
                                           const VDomain* domain);
    // Whether settings give a "Password", under the key in any case (settings take keys so).
    static bool givesPassword(const ZTDictionary* settings);
    // The same for the settings of an account about to be made in domain, over its template.
    static void encodeNewAccountPassword(ZTDictionary* settings, VDomain* domain);
    // The same for an administrator's edit of stored settings, where "Password" = "Default"
    // removes the password as "Default" removes any key.
    static void encodeEditedPassword(ZTDictionary* settings, const ZTDictionary* below, const VDomain* domain);
    static bool matchesOneWayForm(const char* password, const char* form);
    // Whether challenge logins (CRAM-MD5, APOP) can work before the account is known: the
    // account defaults of every domain store new passwords in a form they can read (not
    // "U-crpt"). Kept until those settings change; the sessions ask it through the kernel.
    static bool challengeLoginsWork();
    // A one-way form with its scheme prefix ("{SSHA}", "{SHA}", "{MD5}", "{CRYPT}", ...), as
    // directory records keep "userPassword", checked in constant time; false for any other
    // form, so that a clear text or the hash itself never verifies.
    static bool matchesHashedForm(const char* password, const char* form);
    // Whether a password opens a directory record by its "userPassword" value: a hashed form by
    // its scheme, any other value as clear text compared in constant time. A value with a scheme
    // not known here, and one of the account forms (a control byte first), never match.
    static bool matchesUserPassword(const char* password, const char* value);
    // The "userPassword" value a clear password given for a record is stored as: the "$6$" crypt
    // form accounts use, in the account form for an account's record, else after "{CRYPT}". A
    // value already hashed ("{scheme}" first) or in an account form is kept as given.
    static std::string userPasswordForm(const char* value, bool accountRecord);
    // A "{scheme}" prefix or an account form (a control byte first): no clear password.
    static bool isEncodedUserPassword(const char* value);
    [[nodiscard]] ZTError readPlainPassword(char* password);
    [[nodiscard]] ZTError setAppPassword(const char* password);
    [[nodiscard]] ZTError changePlainPassword(const char* password);
    // Whether a recovery link can set a new one: logins check the account's own password.
    // "PWDAllowed" is the right of a user who knows the password, so it does not count here.
    bool mayResetPassword();
    // The new password set by a recovery link; refused as changePlainPassword refuses it,
    // except for "PWDAllowed".
    [[nodiscard]] ZTError resetPassword(const char* password);
    // Settings changes: "Default" removes a key. The base keeps them in memory.
    [[nodiscard]] virtual ZTError modifySettings(const ZTDictionary* changes);
    static const char* passwordEncryptionPlain;
    static const char* passwordEncryptionMethod1;
    static const char* passwordEncryptionMethodUnix;
    // The scramble form's key constants, "ScrambleKey" in the server-wide account defaults.
    static const ZTConstantString keyScrambleKey;

    static const ZTConstantString keyStorageUsed, keyMailboxAliases, keyOldViewerSettings,
        keyLastLogin, keyLastLoginAddress, keyLastSeenAlert, keyLastFailedLogin, keyLastUIDValidity;

    // Setting keys.
    static const ZTConstantString keyRealName, keyAccessModes, keyCanModifyRules,
        keyCanModifyRPOP, keyCanModifyPassword, keyAcceptMailToAll, keyAddMailTrailer,
        keyAddWebBanner, keyPasswordEncryption, keyDefaultMailboxType, keyStorageLocation,
        keyRules, keyStorageLimit, keyWebSiteSizeLimit, keyWebSiteFileLimit, keyExternalINBOX,
        keyAccountPassword, keyAppPasswordEnabled, keySysPasswordEnabled, keyExtPasswordEnabled,
        keyRequireAPOP, keyForgotPasswordAddress;
    // The names of the account settings the server itself reads (null-terminated, without
    // "RealName" and "Password"): the columns of an account import and the names the central
    // directory keeps out of its custom attributes.
    static const char* const allSettingKeys[];
    // The account setting names a domain administrator's rights may hold, "BasicSettings"
    // (the password, the real name and the custom attributes) first; null-terminated.
    static const char* const allSettingKeysWithBasic[];
    // "clear", "A-crpt", "U-crpt", null.
    static const char* const passwordEncryptionModes[];
    // "No", "Filter Only", "All But Exec", "Any", null.
    static const char* const rulesAllowedModes[];

private:
    // The "account" lock: info dictionary and dirty flag.
    ZBLock infoLock{"account"};
    // What the stored total holds for each mailbox counted by the last recount and not moved
    // since; under infoLock.
    CountedSizes countedSizes;
    ZBRef<ZTDictionary> info;
    bool infoDirty = false;
    // Writes of the info file go in the order of the changes they hold: "account info file" is
    // taken alone or under "account", never the other way round. infoVersion counts changes
    // (under "account"); infoWritten is the newest on disk (under "account info file").
    ZBLock infoWriteLock{"account info file"};
    uint64_t infoVersion = 0;
    uint64_t infoWritten = 0;
    // Raised under "account" with each change of the dictionary; the count at which it was last
    // seen to hold no mailbox aliases (the common case, asked at every mailbox name).
    std::atomic<uint64_t> infoChanges{0};
    std::atomic<uint64_t> noAliasesAt{~uint64_t(0)};
    void infoChanged() { infoChanges.fetch_add(1, std::memory_order_release); }
    // The newest copy waiting for a writer and its version, under "account info copy" (taken
    // last, after either of the two above): writers that queue meanwhile share one write.
    ZBLock infoCopyLock{"account info copy"};
    ZBRef<ZTDictionary> infoCopy;
    uint64_t infoCopyVersion = 0;
    // A copy of the mailbox's record with the item set (+1); the caller holds infoLock.
    VSettings* changedMailboxRecord(const char* mailbox, ZTObject* value, const char* key);
    // writeInfoNow's one attempt, with its error.
    [[nodiscard]] ZTError writeInfoOnce();
    char domainName[255];
    char* password = nullptr;
    bool useExternal = false;
    VAccessMode domainModes;
    std::atomic<VSettings*> ownSettings{nullptr};
};
