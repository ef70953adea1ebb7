// VMailList: one mailing list (its options, subscribers file, info counters, owner account and
// archive mailbox) and, through its statics, the registry of every list of every domain.
// The registry holds one reference to each list; "LIST lock" guards the chain, the busy marks
// and the identity fields (name, owner, domain, removal mark) and is never held while waiting
// for a list's own "list lock", which serialises all work on one list (not recursive).
// Errors: the constants below, VDomain's name checks, the account and file layers' errors.
#pragma once

// system
#include <cstdint>
#include <string>
#include <unordered_map>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZBOpened.h"
#include "foundation/ZTError.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTObject.h"

// accounts
#include "accounts/VAccount.h"
#include "accounts/VMailbox.h"

// this folder
#include "lists/VMailListSettings.h"
#include "lists/VSubscribersFile.h"

class VDomain;
class VDomainAccount;
class VMessage;
class VSettings;
class ZTArray;
class ZTDictionary;
class ZTString;

class VMailList : public ZTObject, public VMailListKeys {
public:
    static const ZTConstantString ID;  // "VMailList"
    static const ZTConstantString UnknownMailingListError;       // "Unknown Mailing List"
    static const ZTConstantString SubscriptionReadError;         // "Failed to read the subscription list"
    static const ZTConstantString SubscriptionListDamagedError;  // "Subscription List is damaged"
    static const ZTConstantString UnroutableSubscriberError;     // "address cannot be subscribed because it cannot be routed"
    static const ZTConstantString NotSubscribedResult;           // "you have not been subscribed"
    static const ZTConstantString OwnerOnlySubscriptionError;    // "only the list owner can send subscription requests to this list"
    static const ZTConstantString LocalsOnlySubscriptionError;   // "only accounts on this server can subscribe to this list"
    static const ZTConstantString DomainOnlySubscriptionError;   // "only accounts in the mailing list domain subscribe to this list"
    static const ZTConstantString SubscriptionApprovalCode;      // "your request has been queued for approval"
    static const ZTConstantString BannedResult;                  // "you have been banned on this mailing list"
    static const ZTConstantString FeedModeOnlyError;             // "This mailing list distributes messages in the feed mode only"
    static const ZTConstantString ConfirmationSentResult;        // "confirmation request has been sent to your address"
    static const ZTConstantString UnsubscribedResult;            // "you have been unsubscribed"
    static const ZTConstantString SubscribersEmptyError;         // "Subscribers file has no lines"
    static const ZTConstantString SubscribersFormatError;        // "Format error in subscribers file"

    // Operation and mode words, compared by identity.
    static const char feedOperation[], digestOperation[], indexOperation[], nullOperation[],
        bannedOperation[], unsubscribeOperation[], subscribeOperation[], confirmOperation[],
        requestOperation[];
    // The seven mode words in the order of their codes, null-terminated.
    static const char* const allOperations[];
    // The confirmation text of a request the caller has confirmed itself (by identity).
    static const char PreConfirmedString[];  // "--- preconfirmed --- "

    static const char ListExtension[];  // "list"
    static const char InfoExtension[];  // "info"
    static const char ReportsMailboxSuffix[], RequestsMailboxSuffix[], ApprovalMailboxSuffix[];

    // Fixed times of the list upkeep (seconds).
    static constexpr unsigned int retryDelay = 600;
    static constexpr unsigned int viewIdleRelease = 120;
    static constexpr unsigned int accountIdleClose = 60;
    static constexpr unsigned int viewIdleClose = 900;
    static constexpr unsigned int unconfirmedLifetime = 172800;
    static constexpr unsigned int unsubscribedLifetime = 432000;
    // At most one confirmation request to one address of a list within this time.
    static constexpr unsigned int confirmationInterval = 3600;

    // --- Start-up and shutdown (the mailing-lists step of the server's order).
    static void init();
    static void retire();

    // --- Registry (VMailListRegistry.cpp).
    enum lockFlag { noLock = 0, withLock = 1 };
    // Null name, owner or domain matches every list. With withLock the list is returned
    // retained with its list lock held (give it back with releaseAndUnlock); without, the
    // pointer is only an existence test. skip: matches passed over; unlink: out of the
    // registry (withLock only).
    static VMailList* findListByName(const char* name, const char* owner, VDomain* domain,
                                     lockFlag lock, int skip, bool unlink);
    // "name" in the main domain, "name@domain" in that domain.
    static VMailList* findListByFullName(const char* fullName, lockFlag lock);
    void releaseAndUnlock();
    // The first list with the LIST lock held; getNext skips lists being removed.
    static VMailList* getListsAndLock();
    VMailList* getNext() const;
    static void unlockLists();

    [[nodiscard]] static ZTError createList(const char* name, VDomainAccount* owner);
    static void initListsInDomain(VDomain* domain);
    // Every list of the domain (null: of every domain) leaves the registry; files stay.
    static void releaseListsInDomain(VDomain* domain);
    static int countListsInDomain(const VDomain* domain);
    // Every matching list goes with its mailboxes and files; always null.
    [[nodiscard]] static ZTError removeLists(const char* name, const char* owner, VDomain* domain);
    static void renameOwner(const char* oldOwner, const char* newOwner, VDomain* domain);
    // The caller holds the list.
    [[nodiscard]] ZTError renameList(const char* newName);
    // List name -> subscriber count as text ("-1" while unknown), a new dictionary.
    static ZTDictionary* getListsForOwner(const char* owner, const VDomain* domain);
    // One piece of periodic work (cleanup or idle close) on one list, if any is due.
    static void digestAndCleanupLists();
    void removeListFiles();
    [[nodiscard]] ZTError renameListFiles(const char* newName);

    // --- Settings and info (VMailListSettings.cpp).
    static void setInitialOptions(VSettings* settings);
    bool setSettings(VSettings* settings);
    // A copy of the list's settings for the caller (+1).
    VSettings* getSettings() const;
    // Validates every value first: rejected values are neither applied nor stored.
    [[nodiscard]] ZTError updateSettings(ZTDictionary* changes);
    [[nodiscard]] ZTError storeSettings();
    void restoreInfo();
    void updateInfo();
    static void initSettings() {}
    static void retireSettings() {}
    const VMailListOptions& getOptions() const { return options; }
    const VMailListInfo& getInfo() const { return info; }
    const char* getBrowserPolicy() const { return options.browse; }
    // A text option, or null when absent (borrowed for the caller's unit of work).
    const char* textOption(const ZTString* key) const;

    // --- Subscribers file (VMailListSubscribers.cpp). The caller holds the list.
    [[nodiscard]] ZTError loadSubscription();
    char* findSubscriber(const char* address);
    // value must have the field's current length.
    [[nodiscard]] ZTError updateField(char* line, int field, const std::string& value);
    [[nodiscard]] ZTError addNewSubscriber(const char* address, const char* displayName, char** line);
    [[nodiscard]] ZTError removeSubscriber(const char* address);
    [[nodiscard]] ZTError rewriteSubscription();
    VSubscribersFile& subscribersFile() { return subscribers; }
    int getSubscriberCount() const { return subscriberCount; }

    // --- Subscription (VMailListSubscription.cpp). The caller holds the list.
    // operation: a word constant or null ("subscribe"). confirmation: null, PreConfirmedString,
    // or a text whose words may hold the confirmation ID. result (optional): a new string.
    [[nodiscard]] ZTError subscribe(const char* address, const char* displayName, bool notify,
                                    bool privileged, const char* operation,
                                    const char* confirmation, ZTString** result);
    [[nodiscard]] ZTError checkModeChange(const char* address);
    const char* getSubscriptionMode(const char* address);
    // The mode word when password is the address's confirmation ID; null otherwise.
    const char* checkSubscriberPassword(const char* address, const char* password);
    [[nodiscard]] ZTError setPosts(const char* address, int posts);
    // Whether one whole word of text equals the ID (10 digits), compared in constant time.
    static bool textConfirms(const char* text, const char* storedID);

    // --- Owner account, mailboxes and service messages (VMailListOwner.cpp,
    // VMailListMessages.cpp). The caller holds the list.
    [[nodiscard]] ZTError openAccount();
    [[nodiscard]] ZTError openMainMailbox(bool withView);
    void closeAccountAndMailboxes(bool force);
    void cleanupArchive();
    void cleanupList();
    [[nodiscard]] ZTError sendMessageToAddress(const char* address, const char* realName,
                                               const ZTString* textKey, const char* subject,
                                               const char* operation, const char* confirmationID);
    [[nodiscard]] ZTError sendMessageToOwner(const char* subjectTemplate, const char* textTemplate,
                                             const char* parameter);
    bool checkIfFromOwner(VMessage* message) const;
    // action: "ask confirmation", "send Welcome" or "silently". badLine: the failing line.
    [[nodiscard]] ZTError importFile(const char* text, unsigned int length, const char* action,
                                     int* badLine);
    // ^N, ^D, ^E and ^X (x: the digest number, or the character given) replaced in text.
    std::string composeHeaderTrailer(const char* text, char x = 0) const;
    VAccount* ownerAccount() const { return owner.get(); }
    VMailbox* archiveMailbox() const { return archive.get(); }
    mailboxView* archiveView() const { return view; }

    // --- Identity.
    const char* getName() const { return name.c_str(); }
    const char* getOwnerName() const { return ownerName; }
    VDomain* getDomain() const { return domain; }
    // "name", or "name@domain" outside the main domain, cut to the buffer.
    void getFullName(char (*buffer)[254]) const;
    // The list folder's path of one of the list's files (extension without the dot).
    std::string filePath(const char* extension) const;
    std::string filePath(const char* listName, const char* extension) const;
    const ZTString* classID() const override;

    template <typename... A>
    void log(int level, const char* format, const A&... values) const
    {
        if (level > logLevel) return;
        ZTLogArgPack<A...> pack(values...);
        logArgs(level, format, pack.args());
    }
    void logArgs(int level, const char* format, ZTLogArgs args) const;

    // Builds the list (owner in use for the caller; the list takes its own use) and registers it.
    VMailList(const char* name, VAccount* owner, VSettings* settings);
    ~VMailList() override;

private:
    friend class VMailListSettingsReader;

    void appendToRegistry();
    void unlinkFromRegistry();
    void noteRetry();
    [[nodiscard]] ZTError ensureLoaded();
    // Whether a confirmation request to the address may go now; notes it when it may.
    bool mayAskConfirmation(const char* address);

    // Registry chain and marks (under the LIST lock).
    VMailList* previous = nullptr;
    VMailList* next = nullptr;
    uint64_t removalMark = 0;  // the removing thread's identity, 0 for a live list
    bool busy = false;

    ZBLock listLock{"list lock"};
    int logLevel = 3;
    unsigned int retryTime = 0;
    ZBOpened<VAccount> owner;
    ZBOpened<VMailbox> archive;
    mailboxView* view = nullptr;
    unsigned int lastViewUse = 0;
    unsigned int lastAccountUse = 0;
    VSubscribersFile subscribers;
    int subscriberCount = -1;
    // Address (lower case) -> when its last confirmation request went out.
    std::unordered_map<std::string, unsigned int> confirmationsSent;

    VMailListOptions options;
    VMailListInfo info;
    VSettings* settings = nullptr;
    VDomain* domain = nullptr;
    std::string name;
    char ownerName[255] = {};
};

// The holder of one list found with its lock: gives it back (releaseAndUnlock) on scope exit.
class VLockedList {
public:
    explicit VLockedList(VMailList* list) : list(list) {}
    ~VLockedList()
    {
        if (list != nullptr) list->releaseAndUnlock();
    }
    VLockedList(const VLockedList&) = delete;
    VLockedList& operator=(const VLockedList&) = delete;
    VMailList* get() const { return list; }
    VMailList* operator->() const { return list; }
    explicit operator bool() const { return list != nullptr; }

private:
    VMailList* list;
};
