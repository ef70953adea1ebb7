// VMailbox: one open mailbox shared by every session, delivery thread and page that opened it:
// its "mailbox" lock (shared for reading views and messages, exclusive for every change), its
// list of per-session views, and what all storage formats share: appending, flag updates with
// rights checks, removal of marked messages, copying, and reading through a readable source.
// Retained by its owner's open list; views belong to their sessions. The lock is not
// re-entrant: release a shared hold before calling an operation that takes it exclusively.
// Errors: FailedToParseMailboxError, FailedToReadMailboxError, HaveBeenDeletedError,
// AccessDeniedError, DeleteNotAllowedError, MarkReadNotAllowedError, SetFlagsNotAllowedError,
// InsertNotAllowedError, FlagsNotStoredError, MessageTooLargeError, and the storage format's own.
#pragma once

// system
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTData.h"
#include "foundation/ZTError.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTObject.h"
#include "foundation/ZTReadableSource.h"

// this folder
#include "accounts/VMailboxMemos.h"
#include "accounts/VMailboxOwner.h"

class VMailboxMessageID {
public:
    constexpr VMailboxMessageID() = default;
    constexpr explicit VMailboxMessageID(int32_t value) : value(value) {}
    int32_t numericValue() const { return value; }
    bool isEmpty() const { return value == 0; }
    bool operator==(const VMailboxMessageID& o) const { return value == o.value; }
    bool operator>=(const VMailboxMessageID& o) const { return value >= o.value; }
    bool operator<=(const VMailboxMessageID& o) const { return value <= o.value; }
    static const VMailboxMessageID empty;

private:
    int32_t value = 0;
};

class messageFlags {
public:
    constexpr messageFlags() = default;
    constexpr explicit messageFlags(uint32_t bits) : bits((uint16_t)bits) {}
    bool get(unsigned n) const { return n < 16 && (bits >> n & 1u) != 0; }
    void set(unsigned n) { if (n < 16) bits = (uint16_t)(bits | 1u << n); }
    void clear(unsigned n) { if (n < 16) bits = (uint16_t)(bits & ~(1u << n)); }
    bool isEmpty() const { return bits == 0; }
    bool operator==(const messageFlags& o) const { return bits == o.bits; }
    void add(const messageFlags& o) { bits = (uint16_t)(bits | o.bits); }
    // This set becomes other without the members of this set.
    void invRemove(const messageFlags& o) { bits = (uint16_t)(o.bits & ~bits); }
    constexpr uint32_t raw() const { return bits; }

private:
    // The flags numbered below (all below 16): two bytes keep a view's entry at 12.
    uint16_t bits = 0;
};

enum : unsigned {
    flagRecent = 0, flagMarked = 1, flagDeleted = 6, flagSeen = 7, flagAnswered = 8,
    flagFlagged = 9, flagDraft = 10
};

inline constexpr messageFlags FlagRecent{1u << flagRecent};
inline constexpr messageFlags FlagPurgable{1u << flagDeleted};
inline constexpr messageFlags FlagSeen{1u << flagSeen};
inline constexpr messageFlags FlagAnswered{1u << flagAnswered};
inline constexpr messageFlags FlagDraft{1u << flagDraft};
inline constexpr messageFlags EmptyMessageFlags{};

// 0 remove the given flags, 1 replace by them, 2 add them.
enum flagsOperation { flagsRemove = 0, flagsReplace = 1, flagsAdd = 2 };

// The flags a store of given by op leaves of stored; Recent and Marked are never stored.
inline messageFlags StoredFlags(messageFlags stored, messageFlags given, flagsOperation op)
{
    messageFlags result = given;
    if (op == flagsRemove) result.invRemove(stored);  // stored without the given ones
    else if (op == flagsAdd) result.add(stored);
    result.clear(flagRecent);
    result.clear(flagMarked);
    return result;
}

struct messageView {
    uint8_t state = 0;         // 0 present, 1 removed from the mailbox
    uint8_t flagsChanged = 0;  // another session changed its flags
    messageFlags flags;
    uint32_t date = 0;
    VMailboxMessageID uid;
};
static_assert(sizeof(messageView) == 12);

// What an open reports of a mailbox before its messages are read.
struct VMailboxSummary {
    size_t messages = 0;
    size_t firstUnseen = 0;  // the index of the first message without Seen; messages when none
    size_t recent = 0;       // those from the first Recent UID asked for on
};

struct mailboxView {
    mailboxView* prev = nullptr;
    mailboxView* next = nullptr;
    uint8_t removedPresent = 0;
    uint8_t flagsChanged = 0;
    // A session's read-write view: it took the Recent messages when it was made and takes the
    // new ones it merges through VMailbox::mergeNew, so that no later view shows them Recent.
    bool takesRecent = false;
    std::vector<messageView> entries;  // ascending UIDs
    std::vector<messageView> pending;  // stored since the last merge, Recent when stored
    // Change notice: called under the mailbox's exclusive lock after another party marked this
    // view (a new, removed or re-flagged message). Must be quick and take no mailbox lock (an
    // IMAP session in IDLE wakes its parked connection). Set under the exclusive lock.
    void (*changed)(void* context) = nullptr;
    void* changedContext = nullptr;
    void announceChange() { if (changed != nullptr) changed(changedContext); }
    // Made with its messages left unread (createView's readLater): until VMailbox::readView
    // reads them, it stands for the mailbox's first unreadCounts.messages messages as they were
    // when it was made, holds no entries, and shows those counts. Changed under the exclusive
    // lock only; a removal or a flag change reads every such view first, so that it marks
    // them as in any other view (appends wait in the pending entries as usual).
    std::atomic<bool> unread{false};
    VMailboxSummary unreadCounts;
    bool unreadRecentTaken = false;  // whether any is Recent: those from unreadRecentFrom on
    VMailboxMessageID unreadRecentFrom;
    size_t messageCount() const { return unread.load(std::memory_order_relaxed) ? unreadCounts.messages : entries.size(); }
    // The index of the first entry without Seen, or messageCount() when there is none.
    size_t firstUnseen() const;

    // Moves the pending entries behind the others as they are (the caller holds the lock).
    void mergeNew();
    void removeDeleted();
    void hideSeen(int index);
    int numberOfRecent() const;
    int numberOfRecentIncludingNew() const;
    int numberOfUnreadRecent() const;
    int findIndexByID(VMailboxMessageID uid) const;
    messageView* findMessageByID(VMailboxMessageID uid);
    int findIndexForIDRangeBeg(VMailboxMessageID uid) const;
    int findIndexForIDRangeEnd(VMailboxMessageID uid) const;
};

// What the queue hands a mailbox of one queued message (accounts sits below the queue).
struct VMailboxDelivery {
    const ZTReadableSource* text;  // the queued message's text
    const char* returnPath;        // without angle brackets; null or "" for the empty path
    uint64_t queueNumber;          // for hard links between directory mailboxes and the log
    uint32_t date;                 // the queue file's time stamp
    // The queue may have stored this delivery before it stopped (a crash left its outcome
    // unrecorded): a stored message with the same date and bytes is that delivery.
    bool mayBeStored = false;
};

// One message of a batch delivery: what to store, and what became of it (its UID or error).
struct VMailboxBatchItem {
    VMailboxDelivery delivery;
    const ZBData* headers = nullptr;
    const messageFlags* flags = nullptr;
    VMailboxMessageID uid{};
    ZTError error = nullptr;
};

// One append of a batch into one mailbox: what it stores, and what came of it.
struct VMailboxAppendItem {
    const ZTReadableSource* text = nullptr;
    const char* returnPath = nullptr;
    const ZBData* headers = nullptr;
    uint64_t linkKey = 0;
    messageFlags flags;
    uint32_t date = 0;
    size_t index = 0;  // the caller's own
    messageView entry;  // the stored entry (its UID), when error is null
    ZTError error = nullptr;
};

// What one append carries from its steps before the exclusive lock to those after it.
class VMailboxPreparedAppend {
public:
    virtual ~VMailboxPreparedAppend() = default;
    // After the exclusive section, before the append returns (stored: it succeeded): what
    // makes the append durable; in a batch into one mailbox, the last stored item's finish
    // makes every stored item durable. Its error: not durable, so not to be acknowledged. The
    // destructor removes whatever the append left unused.
    [[nodiscard]] virtual ZTError finish(bool stored) = 0;
};

class VMailbox : public ZTObject {
public:
    static const ZTConstantString ID;
    static const ZTConstantString FailedToParseMailboxError;
    static const ZTConstantString FailedToReadMailboxError;
    static const ZTConstantString HaveBeenDeletedError;
    static const ZTConstantString AccessDeniedError;
    static const ZTConstantString DeleteNotAllowedError;
    static const ZTConstantString MarkReadNotAllowedError;
    static const ZTConstantString SetFlagsNotAllowedError;
    static const ZTConstantString InsertNotAllowedError;
    // A flag change the storage could not record (a damaged separator written elsewhere).
    static const ZTConstantString FlagsNotStoredError;
    // "message too large for a mailbox": sizes read back through 32 bits could not hold it.
    static const ZTConstantString MessageTooLargeError;
    static const char* const AllAccessFlags;  // "lrswipcda"

    // Start-up and shutdown of the mailbox layer (the class registry); called by the account
    // layer's own. retire() is safe twice.
    static void init();
    static void retire();
    // Whether a store failure should fail the recipient for good. I/O, parse, lock and counter
    // failures only delay delivery; a text the format can never hold, a message too large for
    // any mailbox, or one the account's size limit leaves no room for, does not (LOCAL's
    // WaitIfFull delays a full account first).
    static bool storeErrorIsPermanent(ZTError error);

    VMailbox(VMailboxOwner* owner, const char* name);
    ~VMailbox() override;
    const ZTString* classID() const override;

    const char* getName() const { return name.c_str(); }
    VMailboxOwner* inAccount() const { return owner; }
    void close() { owner->closeMailbox(this); }
    void Slock() { lock.Slock(); }
    void Sunlock() { lock.Sunlock(); }
    void Xlock() { lock.Xlock(); }
    void Xunlock() { lock.Xunlock(); }

    void log(int level, const char* format, const auto&... values) const
    {
        if (level <= owner->mailboxesLogLevel()) logArgs(level, format, ZTLogArgPack(values...));
    }

    // Storage operations of the formats.
    virtual bool parse() = 0;
    virtual void update() = 0;
    virtual mailboxView* createPhysicalView() = 0;
    // What a view of every stored message would show, with Recent those from *recentFrom on
    // (none when null), where the format knows it without reading each message; false: it
    // does not.
    virtual bool summarize(const VMailboxMessageID*, VMailboxSummary&) { return false; }
    [[nodiscard]] virtual ZTError addMessage(const ZTReadableSource* text, const char* returnPath,
                                             const ZBData* headers, messageView* entry) = 0;
    virtual bool quickCheckMailboxInfo(int messages, uint64_t size, int nextUID) = 0;
    // MessageTooLargeError for a message read back through 32-bit sizes that could not hold
    // it (headers, text and the line feed a last line may get).
    [[nodiscard]] static ZTError checkStoredSize(const ZTReadableSource* text, const ZBData* headers);
    // The slow steps of one append that need no lock (writing and syncing its text), run before
    // the exclusive lock; addMessage then finds the result in appendPrepared. Null (also when
    // it fails, with error set): the format does everything under the lock.
    virtual std::unique_ptr<VMailboxPreparedAppend> prepareMessage(const ZTReadableSource*,
                                                                   const ZBData*, uint64_t,
                                                                   ZTError& error)
    {
        error = nullptr;
        return nullptr;
    }
    // Appends made between these two (exclusive lock held throughout) skip their own sync and
    // info commit; the end makes them durable at once, or undoes them all and returns why.
    // A format that cannot defer returns false and syncs every append as usual.
    virtual bool beginDeferredAppends() { return false; }
    [[nodiscard]] virtual ZTError endDeferredAppends() { return nullptr; }
    // Around a run of count appends (exclusive lock held throughout): a format that writes the
    // UID counter with each append may write it once for the whole run instead.
    virtual void beginAppendRun(size_t) {}
    virtual void endAppendRun() {}
    virtual void setRecent(VMailboxMessageID uid) = 0;
    virtual bool getPhysicalMessageView(VMailboxMessageID uid, messageView* out) = 0;
    virtual uint64_t getPhysicalMessageSize(VMailboxMessageID uid, bool crlf) = 0;
    [[nodiscard]] virtual ZTError readPhysicalMessage(unsigned bufferPosition,
                                                      ZBMutableData& buffer,
                                                      VMailboxMessageID uid, uint64_t offset,
                                                      unsigned length) = 0;
    // Removes every message whose entry in view carries flag 1; null, or why some could not
    // be removed (those stay).
    [[nodiscard]] virtual ZTError physicallyRemoveMarkedMessages(mailboxView* view) = 0;
    // -1 unknown, 0 unchanged, 1 changed, -2 the change cannot be recorded.
    virtual int storeMessageFlags(VMailboxMessageID uid, messageFlags* flags,
                                  flagsOperation op) = 0;
    virtual int getUIDValidity() = 0;
    virtual bool getFirstRecent(VMailboxMessageID& uid, bool clear) = 0;
    virtual void getNextUID(VMailboxMessageID& uid) = 0;
    // Effective rights of user (null: the owner) for the letter right (0: only fills rights).
    virtual bool getEffectiveAccess(const VMailboxOwner* user, char right, bool* isOwner,
                                    std::string* rights) = 0;

    // Views. A message is Recent until a view that takes Recent messages (keepRecentMarker
    // false) is made or merges it; views that only look and learn of it before that show it
    // Recent too.
    mailboxView* createView(bool keepRecentMarker);
    // The same with the change notice set, replacing (releasing, whatever the outcome) an
    // earlier view of this mailbox when one is given: one exclusive hold for a session that
    // selects again.
    // readLater: the view may be made from counts the format keeps, its messages read at its
    // first use (readView), so that an open costs the same whatever the mailbox holds.
    mailboxView* createView(bool keepRecentMarker, void (*changed)(void*), void* changedContext,
                            mailboxView* replacing, bool readLater = false);
    // Reads the messages of a view made without them (nothing to do for any other); false when
    // the mailbox cannot be read (the view stays as it was). The caller holds no lock of this
    // mailbox.
    bool readView(mailboxView* view);
    void releaseView(mailboxView* view);
    // Merges the messages stored since the view's last merge and returns how many of its
    // messages are Recent: those no view that takes Recent messages took first (a taking view
    // takes them). The caller holds no lock of this mailbox.
    int mergeNew(mailboxView* view);

    // Appends with the given flags (Recent added) and date; the new UID through uid.
    // linkKey: the queue message number when the text is a queued message that other
    // mailboxes may share by a hard link, else 0.
    [[nodiscard]] ZTError appendMessage(const ZTReadableSource* text, const char* returnPath,
                                        const ZBData* headers, messageFlags flags, uint32_t date,
                                        VMailboxMessageID* uid, uint64_t linkKey = 0);
    // Local delivery: the Return-Path line, then headers (X-Real-To lines and the like), then
    // the queued text; flags null means Recent. The queue fills delivery.
    [[nodiscard]] ZTError storeMessage(const VMailboxDelivery& delivery, VMailboxMessageID* uid,
                                       const ZBData* headers, const messageFlags* flags);
    // Several storeMessage calls in one pass under one lock hold: where the format allows,
    // one sync and one info write cover them all, and no view sees a message before that sync.
    // A failed sync fails every item it covered; each item gets its UID or its error. An item
    // that may have been stored before and is found stored is not stored again: it gets the
    // UID it was stored under.
    void storeMessages(VMailboxBatchItem* items, size_t count);
    // Whether a delivery the queue may have stored before a stop is here: a message of its
    // date that begins with its Return-Path line and headers and ends with its text, whatever
    // lines came between (those account rules add). Empty when none is found.
    VMailboxMessageID findStoredDelivery(const VMailboxDelivery& delivery, const ZBData* headers);
    // Appends the items in order under one lock hold, durable together before it returns;
    // an item with an error on entry is skipped.
    void appendMessages(std::vector<VMailboxAppendItem>& items);
    [[nodiscard]] ZTError checkIfCanDelete(const VMailboxOwner* user);
    // With onlyDeleted, a mark on a message that no longer carries \Deleted is dropped under
    // the lock: another session may have undeleted it since the caller marked it.
    [[nodiscard]] ZTError deleteMarkedMessages(mailboxView* view, const VMailboxOwner* user,
                                               bool usePurgable, int& removed,
                                               bool onlyDeleted = false);
    // The flags a user may give a message he puts into this mailbox: every flag for the
    // owner; for others \Deleted needs "d", \Seen "s" and the rest "w" (Recent stays).
    messageFlags settableFlags(messageFlags flags, const VMailboxOwner* user);
    [[nodiscard]] ZTError updateMessageFlags(messageFlags flags, flagsOperation op,
                                             const VMailboxMessageID* uids, int count,
                                             mailboxView* view, const VMailboxOwner* user);
    // selection parallels view->entries (empty UID: not selected). The caller holds no lock of
    // this mailbox. *newUIDs (when given) gets a heap array the caller delete[]s, or null.
    [[nodiscard]] ZTError copyMessages(mailboxView* view, const VMailboxMessageID* selection,
                                       VMailbox* target, const VMailboxOwner* user,
                                       bool markDeleted, VMailboxMessageID** newUIDs);

    uint64_t getMessageNativeSize(VMailboxMessageID uid) { return getPhysicalMessageSize(uid, false); }
    uint64_t getMessageCRLFSize(VMailboxMessageID uid) { return getPhysicalMessageSize(uid, true); }
    [[nodiscard]] ZTError readMessage(unsigned bufferPosition, ZBMutableData& buffer,
                                      VMailboxMessageID uid, uint64_t offset, unsigned length)
    {
        return readPhysicalMessage(bufferPosition, buffer, uid, offset, length);
    }

    // What readers derived from its messages (see VMailboxMemos for when a memo may be used):
    // the protocol readers' table, and the web listings' own (one memo kind per table).
    VMailboxMemos& messageMemos() { return memos; }
    VMailboxMemos& listingMemos() { return listings; }

    // The owner's list fields (kept by the account).
    int openCount = 0;
    VMailbox* prevOpen = nullptr;
    VMailbox* nextOpen = nullptr;

protected:
    // The entry of a message about to be appended: Recent, not marked.
    static messageView newEntry(messageFlags flags, uint32_t date);
    // Caller holds the exclusive lock.
    void addNewMessageView(const messageView& entry);
    bool isOwner(const VMailboxOwner* user) const
    {
        return user == nullptr || user == owner || owner->actsAsMailboxOwner(user);
    }

    // For a change that lets readers in beside it for a while (ZBReadersAdmitted).
    ZBLock& mailboxLock() { return lock; }
    // A removal past undoing that lets readers in before it ends: from now on every view shows
    // the message removed (and none merges it), so no reader asks for bytes already gone.
    // Caller holds the lock exclusive with no reader in.
    void showRemovedInViews(VMailboxMessageID uid);

    VMailboxOwner* owner;
    // The link key of the append in progress (under the exclusive lock).
    uint64_t appendLinkKey = 0;
    // What prepareMessage made for the append in progress, or null (under the exclusive lock).
    VMailboxPreparedAppend* appendPrepared = nullptr;

private:
    void logArgs(int level, const char* format, ZTLogArgs args) const;
    // readView's work, and the same for every view of the mailbox (false when some could not
    // be read); under the exclusive lock.
    bool readUnreadView(mailboxView* view);
    bool readUnreadViews();
    // The Return-Path line and the delivery's own header lines put in front of its text.
    static void deliveryPrefix(ZBMutableData& prefix, const VMailboxDelivery& delivery,
                               const ZBData* headers);
    // A copy's flags: those of the entry the user may set in the target, Recent and the mark
    // left out.
    static messageFlags copyFlags(const messageView& entry, messageFlags allowed);
    // A message of the view with this date whose stored bytes are the prefix and then the
    // text (with linesBetween, anything may come between them); empty when there is none (or
    // it cannot be read: a second copy beats a lost one). Under the exclusive lock.
    VMailboxMessageID findDelivered(const mailboxView& all, const ZTReadableSource* text,
                                    const ZBData& prefix, uint32_t date, bool linesBetween = false);

    ZBLock lock{"mailbox"};
    // False once a view took every Recent message (the stored marker is clear); set by every
    // append (exclusive hold), cleared by a view made (exclusive) or by the one taking merge
    // whose exchange finds it set (shared).
    std::atomic<bool> recentUntaken{true};
    VMailboxMemos memos;
    VMailboxMemos listings;
    mailboxView* firstView = nullptr;
    mailboxView* lastView = nullptr;
    std::string name;
};

// Reads one message; holds the mailbox's shared lock for its lifetime.
class ReadableMailboxMessage : public ZTReadableSource {
public:
    static const ZTConstantString ID;
    ReadableMailboxMessage(VMailbox* mailbox, VMailboxMessageID uid);
    // The caller holds the mailbox's shared lock for the message's life (a batch of messages
    // under one hold).
    struct SharedHeld {};
    static constexpr SharedHeld sharedHeld{};
    ReadableMailboxMessage(VMailbox* mailbox, VMailboxMessageID uid, SharedHeld);
    ~ReadableMailboxMessage() override;
    ReadableMailboxMessage(const ReadableMailboxMessage&) = delete;
    ReadableMailboxMessage& operator=(const ReadableMailboxMessage&) = delete;

    [[nodiscard]] ZTError read(unsigned int bufferOffset, ZBMutableData& data,
                               unsigned int sourceOffset, unsigned int maxLength) const override;
    unsigned int size() const override;
    uint64_t getCRLFSize() const;
    const char* eolString() const override { return "\n"; }
    const ZTString* classID() const override;

private:
    VMailbox* mailbox;
    VMailboxMessageID uid;
    bool ownsHold = true;
};
