// The account store local delivery uses in the server: names through the local domains,
// mail state through the opened account. Storing waits (a transient failure, so no mail is
// lost or bounced) until the accounts give their mailboxes to delivery.

// system
#include <cstring>

// domains
#include "domains/VDomain.h"
#include "domains/VDomainAccount.h"
#include "domains/VDomainLocal.h"

// accounts
#include "accounts/VAccount.h"

// this folder
#include "queue/VLocalStore.h"

namespace {

constinit const ZTConstantString StoreNotWiredError{"account mailboxes are not available to delivery"};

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

    Outcome store(const char*, const char*, const char*, bool, VMessage*, const char*,
                  ZTError& error) override
    {
        error = &StoreNotWiredError;
        return Transient;
    }
};

AccountStore accountStore;

}  // namespace

void InstallAccountStore()
{
    if (VLocalStore::installed() == nullptr) VLocalStore::install(&accountStore);
}
