// VWebSession: one user logged in to WebUser, kept between requests (the open account, its
// WebUser settings and viewer settings, the ID, cookie and form token that prove it). The layer
// around it (the table of live sessions, the time-out thread, counters and settings) is
// VWebSessionTable; the layer's names callers use here forward to it.
// Locks: each session's "WebUser Session" is held by the one request using it; the table's
// "WebUser" may be taken inside it, never the reverse.
// Errors: TooManySessionsError, SessionFailedError, LoginFailedError, the account layer's.
#pragma once

// system
#include <atomic>
#include <functional>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTObject.h"

// domains
#include "domains/VDomainAccount.h"

// this folder
#include "webuser/VWebSessionTable.h"

class VAccount;
class VMailbox;
class VMailboxMessageID;
class VDomain;
class VMutableData;
class VSettings;
class VWebMailbox;
class VWebSettings;
class ZTArray;
class ZTDictionary;
class ZTString;
class messageFlags;

// The life of a session:
//   - createSession (the login) makes it queued, locked and held twice: by the table and by the
//     creating request, which builds the first page and calls releaseAndUnlock;
//   - every later request finds it with findAndLockSession (number, token, cookie, and the
//     client address while IP watch is on), builds its page holding the lock, and releases it;
//   - close (logout), the time-out thread, a look-up after the time-out and retire take it out
//     of the table; the object, and with it the account, goes with the last request holding it.
// A VWebSessionUse holds one request's use and ends it on scope exit.
class VWebSession : public ZTObject {
public:
    static const ZTConstantString ID;  // "VWebSession"

    // --- Request parameters and cookies.
    static const ZTConstantString keySessionID;   // "SID"
    static const ZTConstantString keyOriginalIP;  // "OrigIP"
    static const ZTConstantString keyAlertTime;   // "AlertTime"
    static const ZTConstantString keyInfo;        // "Info"
    // The session cookie is named cookiePrefix and the session number.
    static constexpr char cookiePrefix[] = "WebUser";
    // The cookie of the redirect realms: redirectCookiePrefix and the number.
    static constexpr char redirectCookiePrefix[] = "WebUserLink";

    // --- Errors.
    static const ZTConstantString TooManySessionsError;  // "Too many sessions open, please try later"
    static const ZTConstantString SessionFailedError;    // "Failed to create a session"
    // The one answer for an unknown name and a wrong password.
    static const ZTConstantString LoginFailedError;  // "incorrect user name or password"

    // --- The session ID: number "-" token, and "-" and the server code when there is one.
    static constexpr unsigned int tokenLength = 20;
    static constexpr unsigned int cookieLength = 32;
    static constexpr unsigned int serverCodeLength = 7;
    // Session IDs as the site accepts them are shorter than this.
    static constexpr unsigned int maxIDLength = 100;
    // The token alphabet: digits, lower case, upper case.
    static const char tokenAlphabet[];
    // Random characters of the alphabet, unbiased (bytes of 248 and more are drawn again);
    // false when the kernel gives no random bytes.
    [[nodiscard]] static bool fillWithTokenCharacters(char* out, unsigned int n);
    // The address as 7 letters "a"-"z" (base 26, most significant first) and a NUL when size is
    // greater than 8, else an empty text.
    static void encodeIPAddress(unsigned int address, char* buffer, unsigned int size);
    // The first 7 bytes read as such letters; any other byte gives 0.
    static unsigned int decodeIPAddress(const char* text);
    // An ID as a browser brings it: "N-TOKEN" or "N-TOKEN-code..." (the token runs to the next
    // "-"); the code must decode to an address other than 0. False for anything else.
    struct ParsedID {
        int number = 0;
        const char* token = nullptr;
        unsigned int tokenLength = 0;
        unsigned int serverAddress = 0;  // 0: no code
    };
    static bool parseSessionID(const char* text, unsigned int length, ParsedID& parsed);

    // --- The layer's names callers use (VWebSessionTable has the contracts).
    static VWebSession* createSession(VAccount* account, const char* password,
                                      const char* serverCode, unsigned int clientAddress,
                                      bool secured, ZTError& error);
    static VWebSession* findAndLockSession(int number, const char* token, unsigned int length,
                                           const char* cookie, unsigned int clientAddress);
    static std::string personalWebSitePrefix();
    static std::string systemCGIDirectory();
    // Ends one request's use: the session lock and that request's reference.
    void releaseAndUnlock();
    // Takes the session out of the table (logout); requests holding it finish.
    void close();

    // Still in the table (not logged out or timed out).
    bool isOpen() const;
    int getID() const { return number; }
    unsigned int getClientAddress() const { return clientAddress; }
    // "N-TOKEN" and "-code" when the session has a server code.
    std::string sessionID() const;
    // The cookie's name (cookiePrefix and the number) and value.
    std::string cookieName() const;
    const char* cookieValue() const { return cookie; }
    // The cookie the redirect realms get, and the key of the links the session's message pages
    // sign: a digest of the session's cookie, which those realms never see. A link then sends
    // only its own reader on, never one it was passed to.
    std::string redirectCookieValue() const;
    // The token the page layer writes into the session's forms and checks on every POST.
    const std::string& formToken() const { return formTokenText; }
    bool checkFormToken(const VWebSettings& request) const;

    // A session log line: source "WEB-" and the number's last five digits, the account's short
    // name, when level is within the WebUser log level.
    template <typename... A>
    void log(int level, const char* format, const A&... values) const
    {
        if (level > VWebSessionTable::logLevel.load(std::memory_order_relaxed)) return;
        ZTLogArgPack<A...> pack(values...);
        logArgs(level, format, pack.args());
    }
    void logArgs(int level, const char* format, ZTLogArgs args) const;

    const char* getShortName() const { return shortName; }
    unsigned int getCreated() const { return created; }
    // --- Preferences (VWebSessionServices.cpp): the account's own value, else its domain's
    // default, else the server-wide default.
    static const ZTConstantString keyMailerWidth, keyFrames, keyIPWatch, keyCharset,
        keyUseUTF8Mode, keyEncodeHeaders, keyDeleteMode, keyHTMLEmbedMode, keyShowLocal,
        keyShowSubscribed, keyMailboxRefresh, keyReplyHeader, keyQuoteSign, keySignature,
        keyAutoWrap, keyMessagesInView, keyRFCFields, keyColumns, keySortColumn, keySortOrder,
        keyDraftsMailbox, keySentMailbox, keyUserFrom;
    static const char* const tUTF8Modes[];      // "Nothing", "Reading", "Reading and Composing"
    static const char* const tDeleteModes[];    // "Move To Trash", "Mark", "Immediately"
    static const char* const tHTMLEmbedModes[];  // "inline", "in frame"
    // Borrowed for the request (a string or an array), or null.
    ZTObject* getSetting(const ZTString* key) const;
    // A preference as a session sees it, for an account without one (a list owner's): own
    // (the account's settings, may be null), else its domain's defaults, else the server's.
    static ZTObject* lookUpSetting(const ZTDictionary* own, const VAccount* account, const ZTString* key);
    int getIntSetting(const ZTString* key) const;
    bool getBooleanSetting(const ZTString* key) const;
    ZTString* getStringSetting(const ZTString* key) const;
    int getTimeDeltaSetting(const ZTString* key) const;
    // The table's own entry (compared by identity), "No" its first and "Yes" its last; "" for
    // any other value.
    const char* getEnumSetting(const char* const* table, const ZTString* key) const;
    void restoreInitialViewerSettings();
    void restoreViewerSettings();
    // What the session keeps of its preferences (filled at login and after a Settings update).
    struct Viewer {
        bool encodeHeaders = false;
        const char* utf8Mode = nullptr;  // an entry of tUTF8Modes, or ""
        const char* charset = nullptr;   // an entry of KnownCharsets, or ""
        int refreshSeconds = 60;
        int mailerWidth = 60;
        bool frames = false;
        bool ipWatch = true;
        bool showLocal = false;
        bool showSubscribed = false;
        const char* deleteMode = nullptr;  // an entry of tDeleteModes, or ""
    };
    const Viewer& viewer() const { return viewerSettings; }
    // "utf-8" unless the UTF-8 mode is "Nothing", else the session's charset.
    const char* pageCharset() const;
    // A text the account's settings hold (a real name, a From, a reply header, a signature) as
    // UTF-8: the pages that store one post it in their own charset, UTF-8 for a stock session,
    // the session's Charset for one whose pages are not UTF-8, and ISO-8859-1 for WebAdmin's,
    // which browsers send as windows-1252. False, and the text as it stands, when it is in a
    // session Charset that has no conversion (Big5, EUC-KR, ...).
    bool settingTextAsUTF8(const char* text, std::string& out) const;
    // The same for the settings of a session whose Charset is sessionCharset.
    static bool settingTextAsUTF8(const char* text, const char* sessionCharset, std::string& out);
    // The charset of a page not in UTF-8 whose forms keep texts in UTF-8 where they hold a
    // character it lacks, and show such texts by their characters: one with a table here.
    // Null for a UTF-8 page and for one without a table (Big5, Shift_JIS, ...).
    static const char* legacyTextsCharset(const char* page);
    // The account's WebUser settings as the session keeps them (borrowed), and their
    // replacement by the Settings page.
    VSettings* getSettings() const { return settings.get(); }
    void setSettings(VSettings* replacement);
    VAccount* getAccount() const { return account; }
    // The stock values put into the server-wide defaults at start-up where those lack a key.
    static void initWebUserDefaultStockSettings();
    // The From address of composed mail (a new string, the caller releases it): "UserFrom" of
    // the given settings when it is a string, else the account's real name quoted, a blank and
    // <name@domain> (the bracketed address alone without a real name).
    static ZTString* composeAccountFromAddress(VDomain* domain, const char* accountName,
                                               const VSettings* settings);
    static ZTString* composeFromAddress(VAccount* account, const VSettings* settings);

    // --- Request utilities (VWebSessionServices.cpp).
    // The first flag command of the request ("delete" unless noDelete, "undelete", "read",
    // "unread", "flag", "unflag"): operation (a flagsOperation) and flags; false for none.
    static bool hasFlagsOperation(const VWebSettings& request, int& operation, messageFlags& flags,
                                  bool noDelete);
    // A ZTAlloc copy (the caller frees it) with control bytes, blanks and %/&?+\"=#'<> escaped
    // as "%HH".
    static char* addEscapesToMailboxName(const char* name);

    // --- Pages (VWebSessionPages.cpp): see the dispatcher's contract there.
    struct PageContext {
        char* rest;        // after the realm, or the page name without ".html"; writable
        bool post;         // a POST whose form token was checked; GET and HEAD change nothing
        bool cacheable;    // preset by the rule; a handler may clear it
        bool sessionData;  // the shared markers are filled afterwards; a raw part clears it
    };
    using PageHandler = VMutableData* (*)(VWebSession& session, VWebSettings& request,
                                          PageContext& context);
    // The page and realm names of the dispatcher (matched without case).
    static constexpr char tMessage[] = "Message";
    static constexpr char tPersonalWeb[] = "WebSite";
    static constexpr char tAlerts[] = "Alerts";
    static constexpr char tMailboxes[] = "Mailboxes";
    static constexpr char tRPOP[] = "RPOP";
    static constexpr char tRules[] = "Rules";
    static constexpr char tRule[] = "Rule";
    static constexpr char tSettings[] = "Settings";
    static constexpr char tCompose[] = "Compose";
    static constexpr char tHello[] = "Hello";
    static constexpr char tMailbox[] = "Mailbox";
    static constexpr char tList[] = "List";
    static constexpr char tListArchive[] = "ListArchive";
    static constexpr char tSubscribers[] = "Subscribers";
    static constexpr char tSubscription[] = "Subscription";
    static constexpr char tMailboxSettings[] = "MailboxSettings";
    static constexpr char tPublicInfo[] = "Public";
    static constexpr char tDirectory[] = "Directory";
    static constexpr char tBye[] = "Bye";
    // The WebAdmin form of the domain and account WebUser-settings pages.
    static constexpr char tWebSettingsMainPage[] = "WebUserSettingsMain";
    // The pages other files of the site provide, each in its rule of the dispatcher. A slot
    // without a handler gives no page (404), so its URL never falls through to another rule.
    enum class Slot {
        message,          // realm "Message": rest "mailbox/number.html" (see splitMessagePath)
        webSite,          // realm "WebSite": rest a file name, or empty
        mailboxes,        // page "Mailboxes"
        rpop,             // page "RPOP"
        rules,            // page "Rules"
        rule,             // realm "Rule": rest the rule name
        settings,         // page "Settings"
        compose,          // page "Compose"
        mailbox,          // realm "Mailbox": rest the URL-escaped mailbox name
        list,             // realm "List": rest the list name
        listArchive,      // realm "ListArchive"
        subscribers,      // realm "Subscribers"
        subscription,     // page "Subscription"
        mailboxSettings,  // realm "MailboxSettings"
        publicInfo,       // page "Public"
        directory,        // page "Directory"
        addressBook,      // page "AddressBook"
        count
    };
    // Where a path of the session realm goes (a pure function of the path, which it edits in
    // place: a realm and ".html" are cut off): the first page (no path), a slot with the rest,
    // one of the session's own pages, a page of the group by name, or none.
    struct PageRoute {
        enum Kind { first, slot, alerts, hello, bye, prototype, none } kind;
        Slot which;
        char* rest;
        bool cacheable;
    };
    static PageRoute routePage(char* path);
    // viewParameters: the names a GET or HEAD of the page may see (null-terminated; null: none).
    // Installed at start-up, before the listeners open.
    static void setPageHandler(Slot slot, PageHandler handler, const char* const* viewParameters);
    // The page a request of the session realm asks for; path: after the session ID (edited in
    // place), or null for the first page after login. Null: no page (404). The page has the
    // session's markers filled and its token in every POST form, unless a handler cleared
    // sessionData (a raw part, sent as it is).
    VMutableData* retrieveFromAccount(char* path, VWebSettings* request, bool post,
                                      bool& cacheable);
    VMutableData* retrieveAlertsPage(VWebSettings* request, bool post);
    // "^*" the button bar (frames off), "^@" the account's full name, "^$" its domain, "^#" the
    // session ID.
    void substituteSessionData(VMutableData* page) const;
    // The session's interface files (its domain's "Account" group, else the stock ones): a new
    // editable copy (logged when missing), the same through the domain's cache, and its WebUser
    // strings (never null).
    VMutableData* getHTMLPrototype(const char* name) const;
    VMutableData* getHTMLPage(const char* name) const;
    const ZTString* getHTMLString(const char* key) const;
    const char* getHTMLCString(const char* key) const;
    // The frame of a rendered message: the strings "MessageStart", "MessageEnd",
    // "MessageHeaderStart" and "MessageHeaderEnd" (empty ones leave the renderer's own).
    void getMessageWebStrings(const char* (&strings)[4]) const;
    // The rest of a Message realm path: mailbox (URL escapes removed), message number and the
    // part after "-" (empty when none). False for a path the message page does not serve.
    struct MessagePath {
        const char* mailbox = nullptr;
        int number = 0;
        const char* part = nullptr;
    };
    static bool splitMessagePath(char* rest, MessagePath& path);

    // --- Mailboxes (VWebSessionMailboxes.cpp). Stored names are modified UTF-7; pages show them
    // decoded to the page charset, links carry the stored form escaped.
    static const ZTConstantString keyMailboxName;  // "MailboxName": the menu's field
    static const ZTConstantString keyRedirectedAddresses;  // "RedirectAddresses": the redirect's field
    // The open mailbox of that exact name, or null.
    VWebMailbox* findOpenMailbox(const char* name) const;
    // The mailbox opened now or earlier in this session (kept by the session, last in the
    // list); null with error when it cannot be opened.
    VWebMailbox* openMailbox(const char* name, ZTError& error);
    // Stored name -> info record (or a placeholder array) of the mailboxes matching pattern,
    // local and/or subscribed as the preferences say; +1.
    ZTDictionary* listMailboxes(const char* pattern) const;
    static std::string decodeMailboxName(const char* name, const char* charset);
    static std::string encodeMailboxName(const char* text, const char* charset);
    // A selection menu of the listing's mailboxes (values the stored names, escaped); +1.
    static VMutableData* formMailboxesHTMLMenu(const char* charset, const ZTString* fieldKey,
                                               const char* selected, const ZTDictionary* mailboxes,
                                               const char* emptyLabel);
    // The session's menu of all mailboxes, made again on its next use.
    void recreateMailboxesHTMLMenu();
    const VMutableData* mailboxesMenu();
    // The pages saying a mailbox cannot be opened (with the error) or holds no message of that
    // number, with their links back; null without their files.
    VMutableData* mailboxFailedPage(const char* name, ZTError error);
    VMutableData* messageFailedPage(const char* name, int number);
    // After a POST that sent or copied mail: a jump to the mailbox listing (number 0) or that
    // message's page with info shown, so that reloading the answer repeats nothing.
    VMutableData* resultJump(const char* name, unsigned int number, const ZTString* info) const;
    // The result at "^M": the error, else the success, else the request's "Info" (as resultJump
    // passes it), shown as a success; else nothing.
    static void substituteResult(VMutableData& page, const VWebSettings& request, const ZTString* error,
                                 const ZTString* success = nullptr);
    // The Mailboxes page (creating and the Empty Trash only for a POST); null without its file.
    VMutableData* retrieveMailboxes(VWebSettings& request, bool post);
    // The mail pages' slots, filled at the layer's start.
    static void initMailPages();
    // Whether the account owns a mailing list of the mailbox's name: installed by the lists
    // layer at start-up (none: no mailbox is marked as a list's).
    using MailListTest = bool (*)(const char* mailboxName, const VAccount& owner);
    static void setMailListTest(MailListTest test);
    // The decoded bytes a part path of a message in the mailbox's view names, with the
    // response's type and its sandbox and disposition fields set; null when it names no part.
    VMutableData* retrieveMessagePart(VWebMailbox& mailbox, VMailboxMessageID uid, char* partPath,
                                      VWebSettings& request);
    static void initMessagePages();
    // --- Account pages (VWebSessionAccountPages.cpp): mailbox settings (mailboxName: the rest
    // of the path, decoded here), subscription and public info; changes only when post.
    static const ZTConstantString UnknownIdentifierError;   // an access list names no account
    static const ZTConstantString PublicValueTooLongError;  // "a public info value is too long"
    VMutableData* retrieveMailboxSettings(char* mailboxName, VWebSettings& request, bool post);
    VMutableData* retrieveSubscription(VWebSettings& request, bool post);
    VMutableData* retrievePublicInfo(VWebSettings& request, bool post);
    static void initAccountPages();
    static void retireAccountPages();

    // --- Compose (VWebCompose.cpp) and the address book (VWebAddressBook.cpp).
    VMutableData* retrieveCompose(VWebSettings& request, bool post);
    // The address book filled into the named template (the page, or the compose page's
    // panel, shown in that page's charset); adding and deleting only for a POST.
    VMutableData* processAddressBook(VWebSettings& request, bool post, const char* templateName,
                                     const char* shownIn = nullptr);
    // The addresses of the entries selected as "Book", appended to text (in charset) after ", ".
    [[nodiscard]] ZTError addAddressesFromBook(VWebSettings& request, std::string& text, const char* charset);
    static void initComposePages();

    // --- Preference forms (VWebSessionPreferences.cpp). modifySettings shows the preference
    // set with its defaults (null: none) at the page's markers and, editable and "Update"
    // posted, first changes it (the caller stores it); mailboxes (null: text fields) feed the
    // drafts and sent menus.
    static void modifySettings(VWebSettings& request, VMutableData& page, VSettings* settings,
                               const VSettings* defaults, const ZTDictionary* mailboxes,
                               bool editable, const char* charset);
    [[nodiscard]] static ZTError displayAndModifyWebUserSettings(VWebSettings& request, VMutableData& page,
                                                                 VSettings* settings, const VSettings* defaults,
                                                                 bool editable, const char* charset);
    // One account's form with its signature and From address, stored into the account on an
    // editable "Update" when nothing was refused.
    [[nodiscard]] static ZTError displayAndModifyAccountWebUserSettings(VWebSettings& request, VMutableData& page,
                                                                        VAccount* account, bool editable,
                                                                        const char* charset);
    VMutableData* retrieveSettings(VWebSettings& request, bool post);
    [[nodiscard]] ZTError modifyPassword(VWebSettings& request);
    // A new password's two fields past newPasswordLimit bytes are refused, not cut: the account
    // would answer only to the cut one (the settings page and sign-up).
    static constexpr unsigned int newPasswordLimit = 100;
    [[nodiscard]] static ZTError newPasswordLengthError(const VWebSettings& request, const char* first,
                                                        const char* second);
    static void initAddressBookPages();
    static void initSettingsPages();
    // The rule list and one rule's editor (VWebSessionRules.cpp); ruleName URL-escaped.
    VMutableData* retrieveRules(VWebSettings& request);
    VMutableData* retrieveRule(char* ruleName, VWebSettings& request);
    static void initRulePages();

    const ZTString* classID() const override;

    // The session's place in the table's queue, in order of last use ("WebUser" lock).
    dLink<VWebSession> link;

private:
    VWebSession(VAccount* account, const char* serverCode, unsigned int clientAddress);
    ~VWebSession() override;
    // Token, cookie and form token; false without random bytes.
    bool makeSecrets();
    VMutableData* firstPage(bool alertsFirst) const;
    VMutableData* helloPage(VWebSettings& request) const;
    VMutableData* byePage(bool post);
    VMutableData* prototypePage(const char* name);
    // The open mailbox of that name, and with withSub those below it, leave the session's list
    // (before they are renamed or removed: the account refuses mailboxes still open).
    void forgetOpenMailbox(const char* name, bool withSub);
    // The first open mailbox that matches, moved last as the one used most recently; or null.
    VWebMailbox* useOpenMailbox(const std::function<bool(const VWebMailbox&)>& matches);
    // "MailboxSettingsJump" (back to Hello.html from a MailboxSettings/ page) with the session string at "^M" (URL-escaped) and "^T"; null without it.
    VMutableData* helloJump(const char* stringKey) const;

    friend class VWebSessionTable;

    bool queued = false;
    unsigned int created = 0;
    unsigned int lastAccess = 0;
    int number = 0;
    char token[tokenLength] = {};
    char cookie[cookieLength + 1] = {};
    std::string formTokenText;
    ZBLock lock{"WebUser Session"};
    char serverCode[serverCodeLength + 1] = {};
    Viewer viewerSettings;
    ZBRef<VSettings> settings;
    unsigned int clientAddress = 0;
    VAccount* account = nullptr;
    char shortName[50] = {};
    // Least recently used first.
    std::vector<ZBRef<VWebMailbox>> openMailboxes;
    ZBRef<VMutableData> mailboxMenu;
};

// One request's use of a session found or created locked: releaseAndUnlock at scope exit.
class VWebSessionUse {
public:
    VWebSessionUse() = default;
    explicit VWebSessionUse(VWebSession* locked) : session(locked) {}
    VWebSessionUse(const VWebSessionUse&) = delete;
    VWebSessionUse& operator=(const VWebSessionUse&) = delete;
    ~VWebSessionUse() { reset(); }
    VWebSession* get() const { return session; }
    VWebSession* operator->() const { return session; }
    explicit operator bool() const { return session != nullptr; }
    void reset(VWebSession* locked = nullptr)
    {
        VWebSession* old = session;
        session = locked;
        if (old != nullptr) old->releaseAndUnlock();
    }

private:
    VWebSession* session = nullptr;
};
