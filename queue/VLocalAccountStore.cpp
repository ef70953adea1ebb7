// The account store local delivery uses in the server: names through the local domains,
// mail state and mailboxes through the opened account. Only failures the mailbox layer calls
// permanent bounce; every other failure delays the recipient.

// system
#include <cstring>
#include <memory>
#include <vector>

// domains
#include "domains/VDomain.h"
#include "domains/VDomainAccount.h"
#include "domains/VDomainLocal.h"

// accounts
#include "accounts/VAccount.h"
#include "accounts/VMailbox.h"
#include "accounts/VMailboxLocal.h"

// this folder
#include "queue/VLocalStore.h"
#include "queue/VMessage.h"

namespace {

constinit const ZTConstantString NotAnAccountError{"the address does not name a mailbox account"};

// A mailbox an outside sender named directly takes the message only when its access list lets
// anyone post; otherwise the message goes to INBOX.
bool anyoneMayPost(VMailbox* box)
{
    auto* local = dynamic_cast<VMailboxLocal*>(box);
    if (local == nullptr) return false;
    VMailboxAccessList list = local->getAccessList();
    auto anyone = list.find("anyone");
    return anyone != list.end() && anyone->second.find('p') != std::string::npos;
}

class AccountStore : public VLocalStore {
public:
    ZTError accountOrAliasExists(VDomain* domain, const char* name, char (*realName)[255]) override
    {
        if (domain == nullptr) domain = VDomain::mainDomain();
        auto* local = dynamic_cast<VDomainLocal*>(domain);
        if (local == nullptr) return &VAccount::AccountNotFoundError;
        return local->accountOrAliasExists(name, realName) ? nullptr : &VAccount::AccountNotFoundError;
    }

    ZTError checkMailEnabled(const char* domainName, const char* account) override
    {
        ZTError error = nullptr;
        VDomain* domain = VDomain::openDomain(domainName, error);
        if (domain == nullptr) return error;
        VDomainAccount* opened = domain->openAccount(account, error, nullptr);
        if (opened != nullptr) {
            if (auto* full = dynamic_cast<VAccount*>(opened))
                error = full->checkServiceEnabled(VAccessMode::Mail);
            opened->close();
        }
        domain->close();
        return error;
    }

    int percentFull(const char* domainName, const char* account) override
    {
        ZTError error = nullptr;
        VDomain* domain = VDomain::openDomain(domainName, error);
        if (domain == nullptr) return 0;
        int percent = 0;
        if (VDomainAccount* opened = domain->openAccount(account, error, nullptr)) {
            if (auto* full = dynamic_cast<VAccount*>(opened)) percent = full->getPercentFull();
            opened->close();
        }
        domain->close();
        return percent;
    }

    Outcome store(const char* domainName, const char* accountName, const char* mailbox,
                  bool directMailbox, VMessage* message, const char* header, ZTError& error) override
    {
        error = nullptr;
        VDomain* domain = VDomain::openDomain(domainName, error);
        if (domain == nullptr) return Transient;
        VDomainAccount* opened = domain->openAccount(accountName, error, nullptr);
        domain->close();
        if (opened == nullptr) return error == &VAccount::AccountNotFoundError ? Permanent : Transient;
        auto* account = dynamic_cast<VAccount*>(opened);
        if (account == nullptr) {
            opened->close();
            error = &NotAnAccountError;
            return Permanent;
        }
        VMailbox* box = nullptr;
        if (mailbox != nullptr && mailbox[0] != 0) {
            box = account->openMailboxByFullName(mailbox, error, 'i');
            if (box != nullptr && directMailbox && !anyoneMayPost(box)) {
                box->close();
                box = nullptr;
            }
        }
        if (box == nullptr) box = account->openMailboxByFullName("INBOX", error, 'i');
        opened->close();  // the open mailbox keeps the account in use
        if (box == nullptr) return Transient;
        ZBData headers(header != nullptr ? header : "", header != nullptr ? std::strlen(header) : 0);
        ReadableQueueMessage text(message);
        VMailboxDelivery delivery{&text, message->getReturnPath(), message->getID().numericValue(),
                                  message->getTime()};
        VMailboxMessageID uid{};
        error = box->storeMessage(delivery, &uid, headers.length() != 0 ? &headers : nullptr, nullptr);
        box->close();
        if (error == nullptr) return Stored;
        return VMailbox::storeErrorIsPermanent(error) ? Permanent : Transient;
    }

    void storeBatch(const char* domainName, const char* accountName, BatchItem* items, size_t count) override
    {
        ZTError error = nullptr;
        Outcome failed = Transient;
        VMailbox* box = nullptr;
        if (VDomain* domain = VDomain::openDomain(domainName, error)) {
            VDomainAccount* opened = domain->openAccount(accountName, error, nullptr);
            domain->close();
            auto* account = dynamic_cast<VAccount*>(opened);
            if (opened == nullptr) failed = error == &VAccount::AccountNotFoundError ? Permanent : Transient;
            else if (account == nullptr) error = &NotAnAccountError, failed = Permanent;
            else box = account->openMailboxByFullName("INBOX", error, 'i');
            if (opened != nullptr) opened->close();  // the open mailbox keeps the account in use
        }
        if (box == nullptr) {
            for (size_t i = 0; i < count; i++) items[i].outcome = failed, items[i].error = error;
            return;
        }
        storeBatchInto(box, items, count);
        box->close();
    }

private:
    static void storeBatchInto(VMailbox* box, BatchItem* items, size_t count)
    {
        std::vector<std::unique_ptr<ReadableQueueMessage>> texts;
        std::vector<ZBData> headers;
        headers.reserve(count);
        std::vector<VMailboxBatchItem> stored(count);
        for (size_t i = 0; i < count; i++) {
            VMessage* message = items[i].message;
            texts.push_back(std::make_unique<ReadableQueueMessage>(message));
            headers.emplace_back(items[i].header.data(), unsigned(items[i].header.size()));
            stored[i].delivery = {texts[i].get(), message->getReturnPath(), message->getID().numericValue(),
                                  message->getTime()};
            if (!items[i].header.empty()) stored[i].headers = &headers[i];
        }
        box->storeMessages(stored.data(), count);
        for (size_t i = 0; i < count; i++) {
            items[i].error = stored[i].error;
            items[i].outcome = stored[i].error == nullptr ? Stored
                               : VMailbox::storeErrorIsPermanent(stored[i].error) ? Permanent
                                                                                 : Transient;
        }
    }
};

AccountStore accountStore;

}  // namespace

void InstallAccountStore()
{
    if (VLocalStore::installed() == nullptr) VLocalStore::install(&accountStore);
}
