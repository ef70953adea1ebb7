// VDomain mailing-list slots: limits and ownership checks here, the lists themselves in the
// mailing-list subsystem, reached through the hooks it installs.

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTDictionary.h"

// this folder
#include "domains/VDomainPrivate.h"

ZTError VDomain::createList(const char* listName, const char* owner)
{
    const VDomainLayer::ListHooks* lists = Layer().lists.load();
    if (lists == nullptr || lists->createList == nullptr) return &TooManyListsError;
    int limit = settings().getIntSetting(&keyListsLimit);
    if (limit >= 0 && lists->countLists != nullptr && lists->countLists(this) >= limit)
        return &TooManyListsError;
    ZTError error = nullptr;
    ZBOpened<VDomainAccount> account(openAccount(owner, error, nullptr));
    if (!account) return error;
    return lists->createList(listName, account.get());
}

ZTError VDomain::removeList(const char* listName)
{
    const VDomainLayer::ListHooks* lists = Layer().lists.load();
    if (lists == nullptr || lists->removeLists == nullptr) return nullptr;
    return lists->removeLists(listName, nullptr, this);
}

ZTError VDomain::renameList(const char* oldName, const char* newName)
{
    const VDomainLayer::ListHooks* lists = Layer().lists.load();
    if (lists == nullptr || lists->renameList == nullptr) return &TooManyListsError;
    return lists->renameList(oldName, newName, this);
}

ZTDictionary* VDomain::getAccountLists(const char* account, ZTError& error)
{
    error = nullptr;
    const VDomainLayer::ListHooks* lists = Layer().lists.load();
    if (lists == nullptr || lists->listsForOwner == nullptr) return new ZTDictionary(plainObject);
    return lists->listsForOwner(account, this);
}

std::string VDomain::getListDirectory() const { return {}; }

void VDomain::initLists()
{
    const VDomainLayer::ListHooks* lists = Layer().lists.load();
    if (lists != nullptr && lists->initLists != nullptr) lists->initLists(this);
}

void VDomain::releaseLists()
{
    const VDomainLayer::ListHooks* lists = Layer().lists.load();
    if (lists != nullptr && lists->releaseLists != nullptr) lists->releaseLists(this);
}

bool VDomain::hasList(const char* listName)
{
    const VDomainLayer::ListHooks* lists = Layer().lists.load();
    return lists != nullptr && lists->listExists != nullptr && lists->listExists(listName, this);
}

void VDomain::renameAccountDetails(const char* oldName, const char* newName)
{
    const VDomainLayer::ListHooks* lists = Layer().lists.load();
    if (lists != nullptr && lists->renameOwner != nullptr) lists->renameOwner(oldName, newName, this);
    renameAccessName(oldName, newName);
}

void VDomain::renameAccessName(const char* oldName, const char* newName)
{
    if (VDomainLayer::AccessNameHook hook = Layer().accessNames.load()) hook(this, oldName, newName);
    if (VDomainLayer::NameGoneHook hook = Layer().nameGone.load()) {
        char own[255];
        getNameCopy(&own);
        hook(isMainDomain() ? nullptr : own, oldName);
    }
}

void VDomain::releaseAccountDetails(const char* accountName)
{
    const VDomainLayer::ListHooks* lists = Layer().lists.load();
    if (lists != nullptr && lists->releaseOwner != nullptr) lists->releaseOwner(accountName, this);
}

ZTError VDomain::removeAccountDetails(const char* accountName)
{
    const VDomainLayer::ListHooks* lists = Layer().lists.load();
    if (lists == nullptr || lists->removeLists == nullptr) return nullptr;
    return lists->removeLists(nullptr, accountName, this);
}
