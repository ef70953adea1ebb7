// VMailboxOwner: what a mailbox needs of the account that holds it (its info record, quota,
// counters, log level, rights identifiers and the open list), as an interface the account
// implements, so mailboxes build and test before the account's own storage exists.
// The owner guards its records with its own lock; mailboxes call it under their "mailbox" lock.
// Errors: whatever the owner's quota check returns.
#pragma once

// system
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

// foundation
#include "foundation/ZTError.h"

class VMailbox;

// Identifier -> rights letters ("anyone", account names, "-" for negative entries).
using VMailboxAccessList = std::map<std::string, std::string>;

class VMailboxOwner {
public:
    virtual ~VMailboxOwner() = default;

    // One integer item of a mailbox's info record ("UIDNext", "UIDValidity", "Messages",
    // "Size", "FirstRecent", "CommittedSize"); false when absent.
    virtual bool readMailboxInfo(const char* mailbox, const char* key, int64_t& value) = 0;
    // Sets the item, or removes it when value is null; immediate: on disk before returning.
    virtual void updateMailboxInfo(const char* mailbox, const char* key, const int64_t* value,
                                   bool immediate) = 0;
    // The item set on disk once makeDurable (a sync of the bytes the item makes live, such as
    // the committed size) succeeded, and only then; on its error nothing changes and the error
    // is returned. An owner may write its info ahead of the sync and make it live after, so
    // both writes share the file system's commit.
    [[nodiscard]] virtual ZTError commitMailboxInfoAfter(const char* mailbox, const char* key, int64_t value,
                                                         const std::function<ZTError()>& makeDurable)
    {
        ZT_TRY(makeDurable());
        updateMailboxInfo(mailbox, key, &value, true);
        return nullptr;
    }
    virtual VMailboxAccessList readAccessList(const char* mailbox) = 0;
    // Written at once; an empty list removes the item. A failed write leaves the list as it
    // was and returns the error.
    [[nodiscard]] virtual ZTError writeAccessList(const char* mailbox, const VMailboxAccessList& list) = 0;

    // Quota check for size more bytes; null when they fit.
    [[nodiscard]] virtual ZTError canAddMessage(uint64_t size) = 0;
    // The account's totals follow its mailboxes; path: the mailbox's file or folder.
    virtual void sizeModified(const std::string& path, int messages, int64_t bytes) = 0;
    // The mailbox at path was found to hold found bytes, other than its record said: the
    // account's total takes it as found, whether or not a count from the files holds it
    // already.
    virtual void sizeCorrected(const std::string& path, uint64_t found) = 0;
    virtual int mailboxesLogLevel() const = 0;
    virtual const char* mailboxOwnerName() const = 0;

    // True when user (the owner itself, or an administrator of the owner's domain with
    // unlimited mailbox access) gets every right without an access list.
    virtual bool actsAsMailboxOwner(const VMailboxOwner* user) const = 0;
    // The identifier user is looked up under: the bare name in the owner's domain, else
    // name@domain.
    virtual std::string composeEffectiveMailboxAccessName(const VMailboxOwner* user) const = 0;

    // The mailbox leaves the owner's open list (and is updated and released on the last close).
    virtual void closeMailbox(VMailbox* mailbox) = 0;

    // A mailbox wrote a file of its own that is no mailbox (its index) in folder, whose status
    // just ahead of the write was before: what the owner listed there still stands.
    virtual void folderFileWritten(const std::string& folder, const struct stat& before)
    {
        (void)folder;
        (void)before;
    }
};
