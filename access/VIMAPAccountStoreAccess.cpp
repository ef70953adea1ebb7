// The IMAP mail store over accounts: the mailbox to select, access lists, rights and quota.

// system
#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZBSharedHold.h"

// domains
#include "domains/VDomain.h"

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
constinit const ZTConstantString UnknownIdentifierError{"unknown access identifier"};

VAccount* accountOf(VLoginAccount& login) { return dynamic_cast<VAccount*>(&login); }

// What a client named as the entry the owner's access list keeps for it: "anyone", or the
// account it names (a bare name of the owner's domain, a full address, an alias), written as
// rights are looked up: the bare name in the owner's domain, name@domain from elsewhere. A
// leading "-" (a negative entry) stays. An identifier that names no such account is refused:
// stored, it would grant nothing.
ZTError accessIdentifier(VMailbox& mailbox, const std::string& given, std::string& stored)
{
    const size_t negative = given.compare(0, 1, "-") == 0 ? 1 : 0;
    const std::string named = given.substr(negative);
    if (named == "anyone") {
        stored = given;
        return nullptr;
    }
    auto* owner = dynamic_cast<VAccountLocal*>(mailbox.inAccount());
    if (named.empty() || owner == nullptr) return &BadIdentifierError;
    std::string address = named;
    if (address.find('@') == std::string::npos) address += std::string("@") + owner->inDomainName();
    ZTError error = nullptr;
    ZBOpened<VDomainAccount> found(VDomain::openNamedAccount(address.c_str(), error, nullptr,
                                                             nullptr, nullptr, nullptr));
    auto* account = dynamic_cast<VAccount*>(found.get());
    VAccountLocal* user = account != nullptr ? account->localAccount() : nullptr;
    if (user == nullptr) return &UnknownIdentifierError;
    stored = given.substr(0, negative) + owner->composeEffectiveMailboxAccessName(user);
    for (char& c : stored) c = char(std::tolower(static_cast<unsigned char>(c)));
    return nullptr;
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
    std::string stored;
    ZTError unknown = accessIdentifier(mailbox, identifier, stored);
    if (rights == nullptr) {
        // An entry whose account is gone can still be removed by the name it was kept under.
        return local->setAccessElement(unknown == nullptr ? stored.c_str() : identifier, nullptr);
    }
    if (!knownRights(rights)) return &UnknownRightError;
    ZT_TRY(unknown);
    return local->updateAccessElement(stored.c_str(), rights);
}

std::string VIMAPAccountStore::possibleRights(VMailbox& mailbox, const char* identifier, bool& isOwner)
{
    // Named as SETACL would keep it, so "name@domain" of the owner is the owner too.
    std::string stored;
    const char* named = accessIdentifier(mailbox, identifier, stored) == nullptr ? stored.c_str() : identifier;
    isOwner = strcasecmp(named, mailbox.inAccount()->mailboxOwnerName()) == 0;
    return VMailbox::AllAccessFlags;
}

bool VIMAPAccountStore::myRights(VLoginAccount& login, const char* name, std::string& rights)
{
    rights.clear();
    VAccount* account = accountOf(login);
    VAccountLocal* local = account != nullptr ? account->localAccount() : nullptr;
    return local != nullptr && local->getEffectiveMailboxRightsByFullName(name, rights);
}

bool VIMAPAccountStore::inOwnQuota(VLoginAccount& login, const char* name)
{
    VAccount* account = accountOf(login);
    VAccountLocal* local = account != nullptr ? account->localAccount() : nullptr;
    std::string rights;
    bool own = true;
    if (local != nullptr) (void)local->getEffectiveMailboxRightsByFullName(name, rights, &own);
    return own;
}

ZTError VIMAPAccountStore::quota(VLoginAccount& login, long long& limit, unsigned long long& used)
{
    VAccount* account = accountOf(login);
    if (account == nullptr) return &NoMailStoreError;
    int64_t max = -1;
    uint64_t current = 0;
    account->getAccountMaxAndCurrentSize(&max, &current);
    limit = max;
    used = current;
    return nullptr;
}
