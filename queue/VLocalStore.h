// What local delivery needs of the account layer: whether a name is an account (or an alias
// of one), the account's mail state, and storing one queued message into one of its
// mailboxes (INBOX when none is named), or several into INBOX in one pass. Installed by the composition root, retained by
// nobody; with none installed every lookup is an unknown account and every store is delayed.
// Implementations are called from the deliverer and routing threads and lock for themselves.
#pragma once

// system
#include <cstddef>
#include <string>

// foundation
#include "foundation/ZTError.h"

class VAddress;
class VDomain;
class VMessage;

class VLocalStore {
public:
    // How one store ended: stored, to be tried again later, or refused for good.
    enum Outcome { Stored, Transient, Permanent };

    virtual ~VLocalStore() = default;
    // null when found (realName then holds the account's own name), AccountNotFoundError,
    // AccountLookupUnavailableError when the domain cannot say now (a cluster member without
    // its controller), DirectoryUnreadableError when the domain's directory does not answer,
    // or another error. domain is null for the main domain.
    [[nodiscard]] virtual ZTError accountOrAliasExists(VDomain* domain, const char* name,
                                                       char (*realName)[255]) = 0;
    // The rest take the domain by name (empty: the main domain) and open it themselves.
    // Mail receiving enabled for the account: null, else the refusal. An account another
    // cluster member holds answers VDomain::AccountShouldProxy with that member's address in
    // *backend (host order; left alone otherwise); one that cannot be opened because the
    // domain cannot be asked now, AccountLookupUnavailableError.
    [[nodiscard]] virtual ZTError checkMailEnabled(const char* domain, const char* account,
                                                   unsigned int* backend) = 0;
    // How full the account is, in percent of its quota (0 without one).
    virtual int percentFull(const char* domain, const char* account) = 0;
    // Stores the message into the mailbox with header put in front of its text (after the
    // Return-Path the store adds). directMailbox: the sender named the mailbox, which then
    // must grant "anyone" the posting right, whatever the source; one that does not (or does
    // not open) sends the message to INBOX. storedIn (may be null) receives the name of the
    // mailbox the message went into: INBOX when the named one did not take it.
    virtual Outcome store(const char* domain, const char* account, const char* mailbox,
                          bool directMailbox, VMessage* message, const char* header,
                          ZTError& error, std::string* storedIn) = 0;

    // The INBOX delivery of a batch (first .. last are its recipients): the account's rules
    // run first and may file, discard (Stored), reject (Permanent with failText set) or delay
    // it. The default stores into INBOX without rules.
    virtual Outcome deliver(const char* domain, const char* account, VMessage* message,
                            VAddress* first, VAddress* last, const char* header, ZTError& error,
                            std::string& failText)
    {
        (void)first, (void)last, (void)failText;
        return store(domain, account, "INBOX", false, message, header, error, nullptr);
    }

    // Distribution to every account of a domain (null: of every domain) that accepts mail to
    // all, after the domain's "MailToAllAction" lets the sender: null, or the first failure.
    [[nodiscard]] virtual ZTError distribute(const char* domain, VMessage* message, const char* header);

    // One queued message of an INBOX batch (first .. last are its recipients) and its end.
    struct BatchItem {
        VMessage* message = nullptr;
        VAddress* first = nullptr;
        VAddress* last = nullptr;
        std::string header;
        Outcome outcome = Transient;
        ZTError error = nullptr;
        std::string failText;  // a rule's refusal (Permanent)
    };
    // Delivers several messages for one account as deliver does, in order, each ending as
    // deliver would have ended it; nothing counts as Stored before it is durable. The default
    // delivers them one by one.
    virtual void storeBatch(const char* domain, const char* account, BatchItem* items, size_t count)
    {
        for (size_t i = 0; i < count; i++)
            items[i].outcome = deliver(domain, account, items[i].message, items[i].first, items[i].last,
                                       items[i].header.c_str(), items[i].error, items[i].failText);
    }

    static void install(VLocalStore* store);
    static VLocalStore* installed();
};

// The server's own store over the local domains and accounts (the LOCAL module installs it
// unless another is in place).
void InstallAccountStore();
