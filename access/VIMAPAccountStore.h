// VIMAPAccountStore: the IMAP session's mail store over the accounts' own mailboxes and, by
// full name, other accounts' behind their access lists (the session's login account is the
// opener's VAccount). The IMAP module installs one at start-up
// and removes it at close. No state and no lock of its own: the account guards its info and
// subscriptions, each mailbox its "mailbox" lock. Returns the account layer's errors, and
// NoMailStoreError for a login account that is not a VAccount.
#pragma once

// this folder
#include "access/VIMAPMailStore.h"

class VIMAPAccountStore : public VIMAPMailStore {
public:
    [[nodiscard]] ZTError list(VLoginAccount& account, const char* pattern,
                               std::vector<Entry>& found) override;
    [[nodiscard]] ZTError create(VLoginAccount& account, const char* name) override;
    [[nodiscard]] ZTError remove(VLoginAccount& account, const char* name) override;
    [[nodiscard]] ZTError rename(VLoginAccount& account, const char* from, const char* to) override;
    [[nodiscard]] ZTError getSubscription(VLoginAccount& account,
                                          std::vector<std::string>& names) override;
    [[nodiscard]] ZTError updateSubscription(VLoginAccount& account,
                                             const std::vector<std::string>& names) override;
    [[nodiscard]] ZTError subscribed(VLoginAccount& account, std::vector<Entry>& found) override;
    [[nodiscard]] ZTError status(VLoginAccount& account, const char* name,
                                 VIMAPStatusCounts& counts) override;
    [[nodiscard]] ZTError append(VLoginAccount& account, const char* name, VTempFile& message,
                                 uint32_t flags, unsigned int internalDate,
                                 unsigned int& uidValidity, unsigned int& uid) override;
    [[nodiscard]] ZTError admitAppend(VLoginAccount& account, const char* name, uint64_t size,
                                      std::unique_ptr<AppendHold>& held) override;
    VMailbox* openMailbox(VLoginAccount& account, const char* name, char right,
                          ZTError& error) override;
    const VMailboxOwner* mailboxUser(VLoginAccount& account) override;
    [[nodiscard]] ZTError accessList(VMailbox& mailbox,
                                     std::vector<std::pair<std::string, std::string>>& list) override;
    [[nodiscard]] ZTError changeAccess(VMailbox& mailbox, const char* identifier,
                                       const char* rights) override;
    std::string possibleRights(VMailbox& mailbox, const char* identifier, bool& isOwner) override;
    bool myRights(VLoginAccount& account, const char* name, std::string& rights) override;
    bool inOwnQuota(VLoginAccount& account, const char* name) override;
    [[nodiscard]] ZTError quota(VLoginAccount& account, long long& limit,
                                unsigned long long& used) override;
    [[nodiscard]] ZTError missingButCanBeCreated() const override;
    [[nodiscard]] ZTError folderButCanBeCreated() const override;
    [[nodiscard]] ZTError alreadyExists() const override;

    // The account's alerts: its domain's, the server-wide ones and its quota alert
    // (VIMAPAccountStoreAlerts.cpp).
    bool nextAlert(VLoginAccount& account, unsigned int& lastSeen, std::string& text) override;
    void confirmAlert(VLoginAccount& account, unsigned int time) override;

    // A listing value of the account layer as a listing line's kind.
    static Entry::Kind kindOf(const ZTObject* value);
};
