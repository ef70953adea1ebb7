// The IMAP mail store over accounts: listings, mailbox changes, subscriptions, STATUS, APPEND.

// system
#include <unordered_set>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBOpened.h"
#include "foundation/ZBRef.h"
#include "foundation/ZBSharedHold.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"

// accounts
#include "accounts/VAccount.h"
#include "accounts/VAccountLocal.h"
#include "accounts/VAccountMailboxes.h"
#include "accounts/VMailbox.h"
#include "accounts/VMailboxLocal.h"

// queue
#include "queue/VTempFile.h"

// this folder
#include "access/VIMAPAccountStore.h"

namespace {

VAccount* accountOf(VLoginAccount& login) { return dynamic_cast<VAccount*>(&login); }

// Kept open while the message is read: the append finds it among the account's open mailboxes.
struct OpenedMailbox : VIMAPMailStore::AppendHold {
    ZBOpened<VMailbox> mailbox;
};

}  // namespace

VIMAPMailStore::Entry::Kind VIMAPAccountStore::kindOf(const ZTObject* value)
{
    // A folder that is also a mailbox comes as an array holding the mailbox's record.
    if (const ZTArray* array = dynamic_cast<const ZTArray*>(value); array != nullptr)
        value = array->count() > 0 ? array->objectAtIndex(0) : nullptr;
    const ZTDictionary* record = dynamic_cast<const ZTDictionary*>(value);
    if (record == nullptr) return Entry::folder;
    return record->objectForKey(VMailboxLocal::keyFirstRecent) != nullptr ? Entry::marked
                                                                          : Entry::unmarked;
}

ZTError VIMAPAccountStore::list(VLoginAccount& login, const char* pattern, std::vector<Entry>& found)
{
    VAccount* account = accountOf(login);
    if (account == nullptr) return &NoMailStoreError;
    ZBAutoreleasePool pool;
    ZTError error = nullptr;
    ZBRef<ZTDictionary> listed = ZBRef<ZTDictionary>::adopt(account->listMailboxesByFullName(pattern, error));
    if (listed == nullptr) return error != nullptr ? error : &VAccountMailboxes::NoMailboxOperationsError;
    found.reserve(found.size() + listed->count());
    for (unsigned int i = 0; i < listed->count(); i++)
        found.push_back({listed->keyAtIndex(i), kindOf(listed->objectAtIndex(i))});
    return nullptr;
}

ZTError VIMAPAccountStore::create(VLoginAccount& login, const char* name)
{
    VAccount* account = accountOf(login);
    return account != nullptr ? account->createMailboxByFullName(name) : &NoMailStoreError;
}

ZTError VIMAPAccountStore::remove(VLoginAccount& login, const char* name)
{
    VAccount* account = accountOf(login);
    return account != nullptr ? account->removeMailboxByFullName(name, false) : &NoMailStoreError;
}

ZTError VIMAPAccountStore::rename(VLoginAccount& login, const char* from, const char* to)
{
    VAccount* account = accountOf(login);
    return account != nullptr ? account->renameMailboxByFullName(from, to, true) : &NoMailStoreError;
}

ZTError VIMAPAccountStore::getSubscription(VLoginAccount& login, std::vector<std::string>& names)
{
    VAccount* account = accountOf(login);
    if (account == nullptr) return &NoMailStoreError;
    ZBAutoreleasePool pool;
    // The stored list keeps the client's order; the listing form is for other accounts.
    if (VAccountLocal* local = account->localAccount(); local != nullptr) {
        ZBRef<ZTArray> list = ZBRef<ZTArray>::adopt(local->getSubscription());
        for (int i = 0; i < list->count(); i++)
            if (const char* name = list->cStringAtIndex(i); name != nullptr) names.emplace_back(name);
        return nullptr;
    }
    ZBRef<ZTDictionary> listed = ZBRef<ZTDictionary>::adopt(account->listSubscription(nullptr));
    for (unsigned int i = 0; listed != nullptr && i < listed->count(); i++)
        names.emplace_back(listed->keyAtIndex(i));
    return nullptr;
}

ZTError VIMAPAccountStore::subscribed(VLoginAccount& login, std::vector<Entry>& found)
{
    VAccount* account = accountOf(login);
    if (account == nullptr) return &NoMailStoreError;
    std::vector<std::string> names;
    ZT_TRY(getSubscription(login, names));
    ZBAutoreleasePool pool;
    // The account's listing of its subscription holds an empty array for a name that does not
    // open (missing, or not readable by this account).
    ZBRef<ZTDictionary> listed = ZBRef<ZTDictionary>::adopt(account->listSubscription(nullptr));
    for (std::string& name : names) {
        const ZTObject* value = listed != nullptr ? listed->objectForKey(name.c_str()) : nullptr;
        found.push_back({std::move(name), kindOf(value)});
    }
    return nullptr;
}

ZTError VIMAPAccountStore::updateSubscription(VLoginAccount& login, const std::vector<std::string>& names)
{
    VAccount* account = accountOf(login);
    if (account == nullptr) return &NoMailStoreError;
    std::vector<std::string> current;
    ZT_TRY(getSubscription(login, current));
    // One change at a time through the account, which checks and normalises each name.
    const std::unordered_set<std::string> wanted(names.begin(), names.end());
    const std::unordered_set<std::string> had(current.begin(), current.end());
    for (const std::string& name : current)
        if (!wanted.count(name)) ZT_TRY(account->subscribeMailbox(name.c_str(), false));
    for (const std::string& name : names)
        if (!had.count(name)) ZT_TRY(account->subscribeMailbox(name.c_str(), true));
    return nullptr;
}

ZTError VIMAPAccountStore::status(VLoginAccount& login, const char* name, VIMAPStatusCounts& counts)
{
    VAccount* account = accountOf(login);
    if (account == nullptr) return &NoMailStoreError;
    VMailboxStatusCounts found;
    ZT_TRY(account->mailboxStatus(name, found));
    counts.messages = found.messages;
    counts.recent = found.recent;
    counts.uidNext = found.uidNext;
    counts.uidValidity = found.uidValidity;
    counts.unseen = found.unseen;
    return nullptr;
}

ZTError VIMAPAccountStore::append(VLoginAccount& login, const char* name, VTempFile& message,
                                  uint32_t flags, unsigned int internalDate, unsigned int& uidValidity,
                                  unsigned int& uid)
{
    VAccount* account = accountOf(login);
    if (account == nullptr) return &NoMailStoreError;
    ZTError error = nullptr;
    ZBOpened<VMailbox> mailbox(account->openMailboxByFullName(name, error, 'i'));
    if (!mailbox) return error != nullptr ? error : &VAccountMailboxes::MailboxNotFoundError;
    ReadableTempFile text(&message, "\n");
    VMailboxMessageID made;
    // Flags the user has no right to set in another's mailbox are left off, as COPY leaves them.
    const messageFlags given = mailbox->settableFlags(messageFlags(flags), account->localAccount());
    error = mailbox->appendMessage(&text, nullptr, nullptr, given, internalDate, &made);
    if (error != nullptr) return error;
    uid = (unsigned int)made.numericValue();
    ZBSharedHold<VMailbox> shared(*mailbox);
    uidValidity = (unsigned int)mailbox->getUIDValidity();
    return nullptr;
}

ZTError VIMAPAccountStore::admitAppend(VLoginAccount& login, const char* name, uint64_t size,
                                       std::unique_ptr<AppendHold>& held)
{
    VAccount* account = accountOf(login);
    if (account == nullptr) return nullptr;
    ZTError error = nullptr;
    auto opened = std::make_unique<OpenedMailbox>();
    opened->mailbox = ZBOpened<VMailbox>(account->openMailboxByFullName(name, error, 'i'));
    if (!opened->mailbox) return nullptr;
    // The message is charged to the mailbox's owner, who may be another account.
    ZT_TRY(opened->mailbox->inAccount()->canAddMessage(size));
    held = std::move(opened);
    return nullptr;
}

ZTError VIMAPAccountStore::missingButCanBeCreated() const { return &VAccount::MailboxDoesNotExistButCanBeCreatedError; }

ZTError VIMAPAccountStore::alreadyExists() const { return &VAccount::MailboxAlreadyExistsError; }

ZTError VIMAPAccountStore::folderButCanBeCreated() const { return &VAccount::OnlyFolderExistButMailboxCanBeCreatedError; }
