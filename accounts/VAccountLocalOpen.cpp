// Open mailboxes of a file-stored account, shared by all their users, and the operations on
// full names: the account's own mailboxes, aliases, and "~user/name" in other accounts behind
// their access lists. Names from clients reach the storage only after its name check.

// system
#include <atomic>
#include <cstring>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/WildcardMatch.h"

// kernel
#include "kernel/Server.h"

// this folder
#include "accounts/VAccountLocal.h"
#include "accounts/VMailbox.h"

namespace {

constinit const ZTConstantString AliasExistsError{"a mailbox alias with this name already exists"};
constinit const ZTConstantString AliasRenameError{"mailbox aliases cannot be renamed"};
constinit const ZTConstantString AliasRemoveError{"mailbox aliases cannot be removed"};
constinit const ZTConstantString ForeignRenameError{"foreign mailboxes cannot be renamed"};
constinit const ZTConstantString ForeignRemoveError{"foreign mailboxes cannot be removed"};
constinit const ZTConstantString InboxRemoveError{"the INBOX mailbox cannot be removed"};

bool isInbox(const char* name) { return name == nullptr || strcasecmp(name, "INBOX") == 0; }

std::atomic<VAccountLocal::OpenViewRelease> openViewRelease{nullptr};

// Asked only when the mailbox is open, as the account would refuse it then.
void ReleaseOpenViews(VAccountLocal& account, const std::string& name, bool withSub)
{
    VAccountLocal::OpenViewRelease release = openViewRelease.load(std::memory_order_acquire);
    if (release == nullptr) return;
    if (account.findOpenMailbox(name.c_str(), false) == nullptr &&
        !(withSub && account.hasOpenMailboxesStartingWith((name + "/").c_str())))
        return;
    release(account, name.c_str(), withSub);
}

}  // namespace

VMailbox* VAccountLocal::findOpenMailbox(const char* name, bool retainFlag)
{
    ZBLockHolder hold(listLock);
    auto it = openMailboxes.find(name);
    if (it == openMailboxes.end()) return nullptr;
    if (retainFlag) it->second->openCount++;
    return it->second;
}

bool VAccountLocal::hasOpenMailboxesStartingWith(const char* prefix)
{
    std::size_t n = std::strlen(prefix);
    ZBLockHolder hold(listLock);
    // Names sharing a prefix sort together when case counts; otherwise every name is asked.
    if (BaseDirectoryIsCaseSensitive) {
        auto it = openMailboxes.lower_bound(prefix);
        return it != openMailboxes.end() && it->first.compare(0, n, prefix) == 0;
    }
    for (const auto& [name, mailbox] : openMailboxes)
        if (name.size() >= n && compareMailboxSubNames(name.c_str(), prefix, (unsigned)n)) return true;
    return false;
}

VMailbox* VAccountLocal::openAccountMailbox(const char* name, ZTError& error)
{
    error = nullptr;
    if (name == nullptr || isInbox(name)) name = "INBOX";
    if (VMailbox* open = findOpenMailbox(name, true); open != nullptr) return open;
    ZBLockHolder opening(openLock);
    if (VMailbox* open = findOpenMailbox(name, true); open != nullptr) return open;
    VMailbox* mailbox = openPhysicalMailbox(name, error);
    if (mailbox == nullptr) return nullptr;
    {
        ZBLockHolder hold(listLock);
        mailbox->openCount = 1;
        openMailboxes[mailbox->getName()] = mailbox;
    }
    // The open mailbox keeps its account in use until its last close.
    incUsageCount();
    mailbox->log(4, "opened");
    return mailbox;
}

void VAccountLocal::closeMailbox(VMailbox* mailbox)
{
    {
        ZBLockHolder hold(listLock);
        if (mailbox->openCount != 1) {
            mailbox->openCount--;
            return;
        }
    }
    bool last = false;
    {
        ZBLockHolder closing(openLock);
        {
            ZBLockHolder hold(listLock);
            last = --mailbox->openCount == 0;
            if (last) openMailboxes.erase(mailbox->getName());
        }
        if (last) {
            mailbox->update();
            mailbox->release();
        }
    }
    // May be this object's last use: nothing of it is touched afterwards.
    if (last) close();
}

ZBOpened<VAccountLocal> VAccountLocal::resolveMailboxName(const char* fullName, std::string& inner,
                                                          ZTError& error)
{
    error = nullptr;
    if (fullName != nullptr && strnlen(fullName, 255) >= 255) {
        error = &BadMailboxNameError;
        return nullptr;
    }
    char buffer[255];
    std::strcpy(buffer, fullName != nullptr ? fullName : "INBOX");
    (void)resolveMailboxAlias(buffer);
    std::string user;
    VDomain* domain = getDomain();
    const char* completion = domain != nullptr && !domain->isMainDomain() ? inDomainName() : nullptr;
    error = VAccountMailboxes::splitFullName(buffer, completion, user, inner);
    if (error != nullptr || user.empty()) return nullptr;
    ZBOpened<VDomainAccount> found(
        VDomain::openNamedAccount(user.c_str(), error, nullptr, nullptr, nullptr, nullptr));
    // A user who is not there answers like one who grants nothing: a client must not learn
    // which account names exist by asking for their mailboxes.
    if (error == &VAccount::AccountNotFoundError) error = &VMailbox::AccessDeniedError;
    if (!found) return nullptr;
    auto* local = dynamic_cast<VAccountLocal*>(found.get());
    if (local == nullptr) {
        error = &VAccountMailboxes::NoMailboxOperationsError;
        return nullptr;
    }
    // "~name/..." with this account's own name is this account's own mailbox: its owner
    // creates, renames and removes it as under the bare name.
    if (local == this || (strcasecmp(local->getName(), getName()) == 0 &&
                          strcasecmp(local->inDomainName(), inDomainName()) == 0))
        return nullptr;
    return ZBOpened<VAccountLocal>(static_cast<VAccountLocal*>(found.release()));
}

VMailbox* VAccountLocal::openMailboxByFullName(const char* fullName, ZTError& error, char right)
{
    if (isInbox(fullName)) return openAccountMailbox("INBOX", error);
    std::string name;
    ZBOpened<VAccountLocal> other = resolveMailboxName(fullName, name, error);
    if (error != nullptr) return nullptr;
    if (!other) return openAccountMailbox(name.c_str(), error);
    if (!other->getEffectiveMailboxAccess(name.c_str(), this, right != 0 ? right : 'r')) {
        error = &VMailbox::AccessDeniedError;
        return nullptr;
    }
    return other->openAccountMailbox(name.c_str(), error);
}

ZTError VAccountLocal::createMailboxByFullName(const char* fullName)
{
    if (fullName == nullptr) return createAccountMailbox("INBOX");
    if (mailboxAliasExists(fullName)) return &AliasExistsError;
    std::string name;
    ZTError error = nullptr;
    ZBOpened<VAccountLocal> other = resolveMailboxName(fullName, name, error);
    if (error != nullptr) return error;
    if (!other) {
        if (mailboxAliasExists(name.c_str())) return &AliasExistsError;
        return createAccountMailbox(name.c_str());
    }
    // In another account only below a mailbox that grants creation.
    std::size_t slash = name.rfind('/');
    if (slash == std::string::npos || slash == 0 ||
        !other->getEffectiveMailboxAccess(name.substr(0, slash).c_str(), this, 'c'))
        return &VMailbox::AccessDeniedError;
    return other->createAccountMailbox(name.c_str());
}

ZTError VAccountLocal::renameMailboxByFullName(const char* oldName, const char* newName,
                                               bool withSubmailboxes)
{
    if (oldName != nullptr && mailboxAliasExists(oldName)) return &AliasRenameError;
    if (newName != nullptr && mailboxAliasExists(newName)) return &AliasExistsError;
    std::string from, to;
    ZTError error = nullptr;
    // A name in an account that is not there is as foreign as any other.
    for (auto [full, inner] : {std::pair{oldName, &from}, std::pair{newName, &to}}) {
        if (resolveMailboxName(full, *inner, error) || error == &VMailbox::AccessDeniedError)
            return &ForeignRenameError;
        if (error != nullptr) return error;
    }
    ReleaseOpenViews(*this, from, withSubmailboxes);
    return renameAccountMailbox(from.c_str(), to.c_str(), withSubmailboxes);
}

ZTError VAccountLocal::removeMailboxByFullName(const char* fullName, bool withSubmailboxes)
{
    if (fullName != nullptr && mailboxAliasExists(fullName)) return &AliasRemoveError;
    std::string name;
    ZTError error = nullptr;
    if (resolveMailboxName(fullName, name, error) || error == &VMailbox::AccessDeniedError)
        return &ForeignRemoveError;
    if (error != nullptr) return error;
    if (isInbox(name.c_str())) return &InboxRemoveError;
    ReleaseOpenViews(*this, name, withSubmailboxes);
    return removeAccountMailbox(name.c_str(), withSubmailboxes);
}

void VAccountLocal::setOpenViewRelease(OpenViewRelease release)
{
    openViewRelease.store(release, std::memory_order_release);
}

void VAccountLocal::addAliasesToListing(ZTDictionary* result, const char* pattern)
{
    bool noCase = !BaseDirectoryIsCaseSensitive;
    ZBRef<ZTDictionary> aliases = ZBRef<ZTDictionary>::adopt(getMailboxAliases());
    for (unsigned int i = 0; i < aliases->count(); i++) {
        const char* alias = aliases->keyAtIndex(i);
        const char* target = aliases->cStringAtIndex(i);
        if (alias == nullptr || target == nullptr) continue;
        // The target's sub-mailboxes appear under the alias name, as their owner lets us see them.
        std::string inner;
        ZTError error = nullptr;
        ZBOpened<VAccountLocal> other = resolveMailboxName(target, inner, error);
        if (error == nullptr) {
            VAccountLocal* holder = other ? other.get() : this;
            ZBRef<ZTDictionary> below = ZBRef<ZTDictionary>::adopt(
                holder->listAccountMailboxes((inner + "/*").c_str(), other ? this : nullptr));
            for (unsigned int j = 0; j < below->count(); j++) {
                const char* key = below->keyAtIndex(j);
                if (std::strlen(key) <= inner.size()) continue;
                std::string shown = std::string(alias) + (key + inner.size());
                if (shown.size() < 255 && result->findKey(shown.c_str()) < 0 &&
                    CheckAgainstSample(shown.c_str(), pattern, true, noCase))
                    result->setObjectForKey(below->objectAtIndex(j), shown.c_str());
            }
            other = nullptr;
        }
        if (result->findKey(alias) < 0 && CheckAgainstSample(alias, pattern, true, noCase)) {
            ZBRef<ZTArray> none = ZBRef<ZTArray>::adopt(new ZTArray(0, plainObject));
            result->setObjectForKey(none.get(), alias);
        }
    }
}

ZTDictionary* VAccountLocal::listMailboxesByFullName(const char* pattern, ZTError& error)
{
    error = nullptr;
    if (pattern == nullptr) pattern = "*";
    // INBOX is named in any case, so "inbox" and "Inbox/%" list it as the other commands find it.
    auto inboxAsStored = [](const char* text) {
        std::string out = text;
        VAccountMailboxes::cannonizeInboxName(out.data());
        return out;
    };
    if (pattern[0] != '~') {
        const std::string own = inboxAsStored(pattern);
        ZTDictionary* listed = listAccountMailboxes(own.c_str(), nullptr);
        addAliasesToListing(listed, own.c_str());
        return listed;
    }
    // "~user/pattern": the other account's mailboxes this account may see, under that prefix.
    const char* slash = std::strchr(pattern, '/');
    if (slash == nullptr || slash - pattern > 254) return new ZTDictionary(plainObject);
    std::string prefix(pattern, std::size_t(slash - pattern + 1));
    std::string name;
    ZBRef<ZTDictionary> inner;
    {
        ZBOpened<VAccountLocal> other = resolveMailboxName((prefix + "x").c_str(), name, error);
        // An unknown user lists nothing, like one who shows us nothing: no probing for names.
        if (error == &VMailbox::AccessDeniedError) {
            error = nullptr;
            return new ZTDictionary(plainObject);
        }
        if (error != nullptr) return nullptr;
        const std::string theirs = inboxAsStored(slash + 1);
        inner = ZBRef<ZTDictionary>::adopt((other ? other.get() : this)->listAccountMailboxes(theirs.c_str(), this));
    }
    ZTDictionary* result = new ZTDictionary(plainObject);
    for (unsigned i = 0; i < inner->count(); i++)
        result->setObjectForKey(inner->objectAtIndex(i), (prefix + inner->keyAtIndex(i)).c_str());
    return result;
}

ZTError VAccountLocal::subscribeMailbox(const char* fullName, bool subscribe)
{
    if (fullName == nullptr || strnlen(fullName, 255) >= 255) return &BadMailboxNameError;
    char name[255];
    std::strcpy(name, fullName);
    VAccountMailboxes::cannonizeInboxName(name);
    if (!isInbox(name) && name[0] != '~') ZT_TRY(checkMailboxName(name));
    ZBRef<ZTArray> list = ZBRef<ZTArray>::adopt(getSubscription());
    bool present = list->containsCString(name);
    if (present == subscribe) return nullptr;
    ZBRef<ZTArray> next = ZBRef<ZTArray>::adopt(new ZTArray(list->count() + 1, plainObject));
    for (int i = 0; i < list->count(); i++)
        if (std::strcmp(list->cStringAtIndex(i), name) != 0) next->addCString(list->cStringAtIndex(i));
    if (subscribe) next->addCString(name);
    return updateSubscription(next.get());
}

ZTDictionary* VAccountLocal::listSubscription(const char* pattern)
{
    ZBAutoreleasePool pool;
    ZBRef<ZTArray> list = ZBRef<ZTArray>::adopt(getSubscription());
    ZTDictionary* result = new ZTDictionary(plainObject);
    // The own names are looked up in one listing of every mailbox: a listing per name walks
    // the folders again for each, which grows with the square of a large subscription.
    ZBRef<ZTDictionary> own;
    for (int i = 0; i < list->count(); i++) {
        const char* name = list->cStringAtIndex(i);
        if (pattern != nullptr && !CheckAgainstSample(name, pattern, true, !BaseDirectoryIsCaseSensitive))
            continue;
        ZTError error = nullptr;
        ZBRef<ZTDictionary> listed;
        if (name[0] == '~') {
            listed = ZBRef<ZTDictionary>::adopt(listMailboxesByFullName(name, error));
        } else {
            if (!own) own = ZBRef<ZTDictionary>::adopt(listMailboxesByFullName("*", error));
            listed = own;
        }
        ZTObject* entry = listed != nullptr ? listed->objectForKey(name) : nullptr;
        ZBRef<ZTArray> none = ZBRef<ZTArray>::adopt(new ZTArray(0, plainObject));
        result->setObjectForKey(entry != nullptr ? entry : none.get(), name);
    }
    return result;
}

bool VAccountLocal::getEffectiveMailboxRightsByFullName(const char* fullName, std::string& rights,
                                                       bool* ownMailbox)
{
    rights.clear();
    std::string name;
    ZTError error = nullptr;
    ZBOpened<VAccountLocal> other = isInbox(fullName) ? nullptr : resolveMailboxName(fullName, name, error);
    if (error != nullptr) return false;
    if (ownMailbox != nullptr) *ownMailbox = !other;
    if (!other) {
        if (!isInbox(fullName) && !mailboxExists(name.c_str())) return false;
        rights = VMailbox::AllAccessFlags;
        return true;
    }
    bool exists = other->mailboxExists(name.c_str());
    if (exists) {
        // Every letter from one reading of the access list, in the usual order.
        std::string effective = VMailbox::AllAccessFlags;
        if (!other->actsAsMailboxOwner(this))
            (void)other->mailboxAccessForIdentifier(name.c_str(), other->composeEffectiveMailboxAccessName(this), 0, &effective);
        for (const char* right = VMailbox::AllAccessFlags; *right != 0; right++)
            if (effective.find(*right) != std::string::npos) rights += *right;
    }
    return exists;
}
