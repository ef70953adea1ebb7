// The IMAP mail store over accounts: the mailbox to select, access lists, rights and quota.

// system
#include <cstring>
#include <strings.h>

// foundation
#include "foundation/ZBSharedHold.h"

// accounts
#include "accounts/VAccount.h"
#include "accounts/VAccountLocal.h"
#include "accounts/VAccountMailboxes.h"
#include "accounts/VMailbox.h"
#include "accounts/VMailboxLocal.h"

// this folder
#include "access/VIMAPAccountStore.h"

namespace {

constinit const ZTConstantString UnknownRightError{"unknown access right"};
constinit const ZTConstantString NoAccessListError{"this mailbox has no access list"};
constinit const ZTConstantString BadIdentifierError{"bad access identifier"};

VAccount* accountOf(VLoginAccount& login) { return dynamic_cast<VAccount*>(&login); }

// Rights as SETACL sends them: an optional "+" or "-", then letters the store knows.
bool goodRights(const char* rights)
{
    if (*rights == '+' || *rights == '-') rights++;
    for (; *rights != 0; rights++)
        if (std::strchr(VMailbox::AllAccessFlags, *rights) == nullptr) return false;
    return true;
}

}  // namespace

VMailbox* VIMAPAccountStore::openMailbox(VLoginAccount& login, const char* name, char right,
                                         ZTError& error)
{
    VAccount* account = accountOf(login);
    if (account == nullptr) {
        error = &NoMailStoreError;
        return nullptr;
    }
    error = nullptr;
    VMailbox* mailbox = account->openMailboxByFullName(name, error, right);
    if (mailbox == nullptr && error == nullptr) error = &VAccountMailboxes::MailboxNotFoundError;
    return mailbox;
}

const VMailboxOwner* VIMAPAccountStore::mailboxUser(VLoginAccount& login)
{
    VAccount* account = accountOf(login);
    return account != nullptr ? account->localAccount() : nullptr;
}

ZTError VIMAPAccountStore::accessList(VMailbox& mailbox,
                                      std::vector<std::pair<std::string, std::string>>& list)
{
    VMailboxLocal* local = dynamic_cast<VMailboxLocal*>(&mailbox);
    if (local == nullptr) return &NoAccessListError;
    VMailboxAccessList stored;
    {
        ZBSharedHold<VMailbox> shared(mailbox);
        stored = local->getAccessList();
    }
    list.assign(stored.begin(), stored.end());
    return nullptr;
}

ZTError VIMAPAccountStore::changeAccess(VMailbox& mailbox, const char* identifier, const char* rights)
{
    VMailboxLocal* local = dynamic_cast<VMailboxLocal*>(&mailbox);
    if (local == nullptr) return &NoAccessListError;
    if (*identifier == 0) return &BadIdentifierError;
    if (rights == nullptr) {
        local->setAccessElement(identifier, nullptr);
        return nullptr;
    }
    if (!goodRights(rights)) return &UnknownRightError;
    local->updateAccessElement(identifier, rights);
    return nullptr;
}

std::string VIMAPAccountStore::possibleRights(VMailbox& mailbox, const char* identifier, bool& isOwner)
{
    isOwner = strcasecmp(identifier, mailbox.inAccount()->mailboxOwnerName()) == 0;
    return VMailbox::AllAccessFlags;
}

bool VIMAPAccountStore::myRights(VLoginAccount& login, const char* name, std::string& rights)
{
    rights.clear();
    VAccount* account = accountOf(login);
    VAccountLocal* local = account != nullptr ? account->localAccount() : nullptr;
    return local != nullptr && local->getEffectiveMailboxRightsByFullName(name, rights);
}

ZTError VIMAPAccountStore::quota(VLoginAccount& login, long long& limit, unsigned long long& used)
{
    VAccount* account = accountOf(login);
    if (account == nullptr) return &NoMailStoreError;
    int max = -1;
    unsigned int current = 0;
    account->getAccountMaxAndCurrentSize(&max, &current);
    limit = max;
    used = current;
    return nullptr;
}
