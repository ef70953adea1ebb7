// VIMAPMailStore: what the IMAP session needs of an account's mailboxes (list, create, rename,
// remove, subscriptions, status counts, append; the mailbox to select; access lists, rights and
// the quota). The account
// layer's adapter installs one at start-up (VIMAPMailStore::install); until then every call
// answers NoMailStoreError. Implementations are called from many session threads at once and
// lock what they share; mailbox names arrive as the client sent them and are checked there.
#pragma once

// system
#include <memory>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTError.h"

// this folder
#include "access/VIMAPSyntax.h"

class VLoginAccount;
class VMailbox;
class VMailboxOwner;
class VTempFile;

extern const ZTConstantString NoMailStoreError;  // "mailboxes are not available"

class VIMAPMailStore {
public:
    // One line of a listing.
    struct Entry {
        enum Kind { folder, unmarked, marked };
        std::string name;
        Kind kind = folder;
    };

    virtual ~VIMAPMailStore() = default;

    // The full names matching an IMAP pattern ("*" and "%"), in the store's order.
    [[nodiscard]] virtual ZTError list(VLoginAccount& account, const char* pattern,
                                       std::vector<Entry>& found) = 0;
    [[nodiscard]] virtual ZTError create(VLoginAccount& account, const char* name) = 0;
    // The mailbox alone, not its sub-mailboxes.
    [[nodiscard]] virtual ZTError remove(VLoginAccount& account, const char* name) = 0;
    // With its sub-mailboxes.
    [[nodiscard]] virtual ZTError rename(VLoginAccount& account, const char* from, const char* to) = 0;
    [[nodiscard]] virtual ZTError getSubscription(VLoginAccount& account,
                                                  std::vector<std::string>& names) = 0;
    [[nodiscard]] virtual ZTError updateSubscription(VLoginAccount& account,
                                                     const std::vector<std::string>& names) = 0;
    // The subscribed names in the stored order, each with what it names now: one whose
    // mailbox is gone, or that the account may not read, comes as a folder. The base form
    // knows no mailboxes and takes every name as a mailbox.
    [[nodiscard]] virtual ZTError subscribed(VLoginAccount& account, std::vector<Entry>& found);
    // Opened with the read right; the Recent messages are looked at, not taken over.
    [[nodiscard]] virtual ZTError status(VLoginAccount& account, const char* name,
                                         VIMAPStatusCounts& counts) = 0;
    // Opened with the insert right; the message is the file's LF-ended text.
    [[nodiscard]] virtual ZTError append(VLoginAccount& account, const char* name, VTempFile& message,
                                         uint32_t flags, unsigned int internalDate,
                                         unsigned int& uidValidity, unsigned int& uid) = 0;
    // What a store keeps from the check before a message to its append (an open mailbox), so
    // that the append does not open it anew; dropped once the append is done.
    struct AppendHold {
        virtual ~AppendHold() = default;
    };
    // Before a message of at least size bytes is read: the error append would give for it on
    // the mailbox's quota, or null when it may fit (or the mailbox does not open).
    [[nodiscard]] virtual ZTError admitAppend(VLoginAccount& account, const char* name, uint64_t size,
                                              std::unique_ptr<AppendHold>& held);
    // The store's errors for a missing mailbox whose parent could hold it, and for a folder
    // that is not a mailbox: answered with "[TRYCREATE]".
    [[nodiscard]] virtual ZTError missingButCanBeCreated() const = 0;
    [[nodiscard]] virtual ZTError folderButCanBeCreated() const = 0;
    // The store's error for a new name already in use: answered with "[ALREADYEXISTS]".
    [[nodiscard]] virtual ZTError alreadyExists() const { return nullptr; }

    // --- Selected state, access lists and quota. The base answers NoMailStoreError (or
    // nothing) for stores without mailbox objects.

    // The mailbox by full name, opened with the right letter ("r", "i", "a"); +1 open use that
    // the caller ends with VMailbox::close. Null with the error.
    virtual VMailbox* openMailbox(VLoginAccount& account, const char* name, char right,
                                  ZTError& error);
    // The account as the mailbox layer's user (rights, ownership); null when it has none.
    virtual const VMailboxOwner* mailboxUser(VLoginAccount& account);
    // The access list of an open mailbox, identifier -> rights letters, in the list's order.
    [[nodiscard]] virtual ZTError accessList(VMailbox& mailbox,
                                             std::vector<std::pair<std::string, std::string>>& list);
    // Sets ("+", "-" or plain letters) or, with rights null, removes one entry. The
    // identifier is "anyone" or names an account (bare or full, "-" for a negative entry),
    // kept as the store looks rights up; one that names no account is refused.
    [[nodiscard]] virtual ZTError changeAccess(VMailbox& mailbox, const char* identifier,
                                               const char* rights);
    // Every right that can be granted, and whether identifier names the mailbox's owner.
    virtual std::string possibleRights(VMailbox& mailbox, const char* identifier, bool& isOwner);
    // The account's effective rights on a mailbox by full name; false when it resolves to none.
    virtual bool myRights(VLoginAccount& account, const char* name, std::string& rights);
    // Whether a mailbox the account has rights on is charged to the account's own quota (a
    // mailbox of another account is charged to that one).
    virtual bool inOwnQuota(VLoginAccount& account, const char* name);
    // Bytes in use and the limit in bytes (negative: unlimited).
    [[nodiscard]] virtual ZTError quota(VLoginAccount& account, long long& limit,
                                        unsigned long long& used);
    // Alerts pending for the account: the next one after lastSeen (0: the last one the
    // account confirmed), its time put in lastSeen; false when there is none. confirmAlert
    // records the time of the last one shown. A store without alerts has none.
    virtual bool nextAlert(VLoginAccount&, unsigned int& lastSeen, std::string& text)
    {
        (void)lastSeen, (void)text;
        return false;
    }
    virtual void confirmAlert(VLoginAccount&, unsigned int time) { (void)time; }

    // Rights as SETACL sends them: an optional "+" or "-", then letters the mailboxes know.
    static bool knownRights(const char* rights);

    // An IMAP pattern: "*" matches anything, "%" anything but the delimiter.
    static bool matches(const char* pattern, const char* name, char delimiter);

    // The store stays the caller's; null removes it.
    static void install(VIMAPMailStore* store);
    static VIMAPMailStore* installed();
};
