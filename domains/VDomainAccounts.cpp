// Account opening: by address through the router (the registry) or by name (the domain), shared
// by usage count, name reservations for administrative changes, and the registry's server-wide
// cache of closed accounts.
// Every name is looked up and reserved by its lower-cased key, so "Bob" and "bob" can never be
// two objects of one account; the open index is a hash, so a look-up does not grow with the
// number of accounts in use. Waiters for a name wake all at once at the end of an open.
// The base bodies of the account slots, for a kind that keeps no accounts, close the file.

// system
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZBOpened.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/RFC822Parser.h"
#include "mailformats/TextProtocol.h"

// kernel
#include "kernel/VModule.h"

// this folder
#include "domains/VDomainAliases.h"
#include "domains/VDomainLocal.h"
#include "domains/VDomainPrivate.h"

constinit const ZTConstantString VDomain::AccountHasMovedError{
    "account has been moved to a remote system"};
constinit const ZTConstantString VDomain::AccountShouldProxy{
    "account should be opened on another server"};
constinit const ZTConstantString VDomain::AccountRoutedToNullError{"account is routed to NULL"};
constinit const ZTConstantString VDomain::AccountNotHereError{
    "account is not available on this system"};
constinit const ZTConstantString VDomain::AccountInUseError{"account is in use"};

namespace {

enum class RouteKind { local, remote, other };

// Without a router: the domain part alone decides, through the aliases, and stays local.
void routeLocally(const char* address, char (*route)[255])
{
    const char* at = strrchr(address, '@');
    if (at == nullptr) {
        snprintf(*route, sizeof *route, "%s", address);
        return;
    }
    char domain[255];
    CopyLowerCase(&domain, at + 1);
    (void)VDomainAliases::mapDomain(&domain);
    snprintf(*route, sizeof *route, "%.*s", (int)(at - address), address);
    bool main = domain[0] == 0;
    if (!main) {
        ZTError error = nullptr;
        ZBOpened<VDomain> owner(VDomain::openDomain(domain, error));
        main = owner && owner->isMainDomain();
    }
    if (!main && !AddDomainToAddress(route, domain)) (*route)[0] = 0;
}

}  // namespace

VDomainAccount* VDomainRegistry::openNamedAccount(const char* address, ZTError& error,
                                                  const unsigned int* clientAddress,
                                                  char (*accountOut)[255], char (*extraOut)[255],
                                                  unsigned int* serverOut)
{
    error = nullptr;
    if (address == nullptr || strnlen(address, 255) >= 255) {
        error = &VDomain::BadAccountNameError;
        return nullptr;
    }
    AddressBuffer work;
    memcpy(work, address, strlen(address) + 1);
    if (clientAddress != nullptr && strchr(work, '@') == nullptr && strchr(work, '%') == nullptr) {
        bool fits = true;
        {
            ZBOpened<VDomain> owner(openDomainByIPAddress(*clientAddress, error));
            if (!owner) return nullptr;
            if (!owner->isMainDomain()) {
                char own[255];
                owner->getNameCopy(&own);
                fits = AddDomainToAddress(&work, own);
            }
        }
        if (!fits) {
            error = &VDomain::BadAccountNameError;
            return nullptr;
        }
    }

    AddressBuffer routed = {}, mailbox = {};
    RouteKind kind = RouteKind::local;
    if (VDomainLayer::RouteAddressHook router = Layer().router.load()) {
        VModule* module = nullptr;
        bool forwarded = false;
        ZTError result = router(work, &routed, &mailbox, module, &forwarded);
        if (result != nullptr && result != &VModule::RouteFoundCode) {
            error = result;
            return nullptr;
        }
        if (module == nullptr) {
            error = &VDomain::AccountRoutedToNullError;
            return nullptr;
        }
        kind = module == VModule::theLocalModule  ? RouteKind::local
               : module == VModule::theSMTPModule ? RouteKind::remote
                                                  : RouteKind::other;
    } else {
        routeLocally(work, &routed);
    }
    if (accountOut != nullptr) memcpy(*accountOut, mailbox, sizeof mailbox);
    if (extraOut != nullptr) memcpy(*extraOut, routed, sizeof routed);

    if (kind == RouteKind::remote) {
        // Only a routing entry that sent the address elsewhere moved an account; an address
        // that goes out unchanged names a domain this server does not have.
        std::string joined = std::string(mailbox) + "@" + routed;
        bool unchanged = strcasecmp(mailbox, work) == 0 || strcasecmp(routed, work) == 0 ||
                         strcasecmp(joined.c_str(), work) == 0;
        error = unchanged ? &VDomain::UnknownDomainNameError : &VDomain::AccountHasMovedError;
        VDomainLayer::MemberAddressHook finder = Layer().memberAddress.load();
        if (serverOut != nullptr && finder != nullptr) {
            *serverOut = finder(routed);
            if (*serverOut != 0) error = &VDomain::AccountShouldProxy;
        }
        return nullptr;
    }
    if (kind == RouteKind::other) {
        error = &VDomain::AccountNotHereError;
        return nullptr;
    }
    char* at = strchr(routed, '@');
    if (at != nullptr) *at = 0;
    ZBOpened<VDomain> domain(openDomain(at != nullptr ? at + 1 : nullptr, error));
    if (!domain) return nullptr;
    VDomainAccount* account = domain->openAccount(routed, error, serverOut);
    if (at != nullptr) *at = '@';
    if (error == &VDomain::AccountShouldProxy && extraOut != nullptr && serverOut != nullptr) {
        if (accountOut != nullptr) memcpy(*accountOut, routed, sizeof routed);
        unsigned int a = *serverOut;
        snprintf(*extraOut, sizeof *extraOut, "%u.%u.%u.%u", a >> 24, a >> 16 & 255, a >> 8 & 255,
                 a & 255);
    }
    return account;
}

VDomainAccount* VDomain::openAccount(const char* accountName, ZTError& error,
                                     unsigned int* memberAddress)
{
    error = checkAccountName(accountName);
    if (error != nullptr) return nullptr;
    char key[255];
    CopyLowerCase(&key, accountName);
    std::unique_lock<ZBLock> lock(Registry().cacheLock);
    hits++;
    lastOpen = ZTGMTNonExactTime();
    for (;;) {
        auto found = openIndex.find(key);
        if (found != openIndex.end()) {
            VDomainAccount* account = found->second;
            if (++account->usageCount == 1) {
                Registry().takeOutOfCache(account);
                account->log(4, "taken from cache");
            }
            return account;
        }
        if (accountsOpening.count(key) == 0) break;
        Registry().cacheWake.wait(lock);
    }
    accountsOpening.insert(key);
    lock.unlock();

    ZBRef<VDomainAccount> opened =
        ZBRef<VDomainAccount>::adopt(openPhysicalAccount(accountName, error, memberAddress));

    lock.lock();
    if (accountsOpening.erase(key) == 0) ZTLog("+++ accountsOpening lost '%s' key!", key);
    VDomainAccount* result = opened.get();
    if (opened) {
        // The storage may answer with the account an alias names: one object per account.
        auto existing = openIndex.find(opened->getKey());
        if (existing != openIndex.end()) {
            result = existing->second;
            if (++result->usageCount == 1) Registry().takeOutOfCache(result);
        } else {
            openAccounts.enqueue(opened.get());
            openIndex.emplace(opened->getKey(), opened.get());
            opened->usageCount = 1;
            (void)opened.pass();  // the open list's reference from now on
        }
    }
    lock.unlock();
    Registry().cacheWake.notify_all();
    return result;  // a second object of the same account is released here
}

void VDomainRegistry::State::takeOutOfCache(VDomainAccount* account)
{
    VDomainAccount** cache = accountsCache;
    int& count = accountsCacheCount;
    for (int i = count - 1; i >= 0; i--) {
        if (cache[i] != account) continue;
        memmove(cache + i, cache + i + 1, sizeof cache[0] * (size_t)(count - i - 1));
        count--;
        return;
    }
    ZTLog("+++ Account %s is not found in cache!", account->getName());
}

void VDomain::releaseAccountAndUnlockCache(VDomainAccount* account)
{
    // The caller's hold of the cache lock, handed over; the open list's reference.
    std::unique_lock<ZBLock> lock(Registry().cacheLock, std::adopt_lock);
    ZBRef<VDomainAccount> released = ZBRef<VDomainAccount>::adopt(account);
    openAccounts.dequeue(account);
    auto found = openIndex.find(account->getKey());
    if (found != openIndex.end() && found->second == account) openIndex.erase(found);
    // Info a close could not write gets its last attempt here, while the name stays locked: an
    // open meanwhile would read the file without it.
    const bool unsaved = account->hasUnsavedInfo();
    const bool heavy = needsHeavyClose(account);
    if (unsaved || heavy) {
        std::string key = account->getKey();
        accountsOpening.insert(key);
        lock.unlock();
        if (unsaved) account->writeInfoNow();
        if (heavy) closeAccountHeavy(account);
        lock.lock();
        if (accountsOpening.erase(key) == 0) ZTLog("+++ accountsOpening lost '%s' key!", key.c_str());
    }
    lock.unlock();
    Registry().cacheWake.notify_all();
}

void VDomainRegistry::cleanCache(int keep)
{
    for (;;) {
        std::unique_lock<ZBLock> lock(Registry().cacheLock);
        if (Registry().accountsCacheCount <= keep) return;
        VDomainAccount* oldest = Registry().accountsCache[0];
        memmove(Registry().accountsCache, Registry().accountsCache + 1,
                sizeof Registry().accountsCache[0] * (size_t)(Registry().accountsCacheCount - 1));
        Registry().accountsCacheCount--;
        lock.release();
        oldest->getDomain()->releaseAccountAndUnlockCache(oldest);
    }
}

ZTError VDomain::checkAccountNotOpenedAndLockName(const char* accountName)
{
    if (accountName == nullptr || strnlen(accountName, 255) > 254) return &BadAccountNameError;
    char key[255];
    CopyLowerCase(&key, accountName);
    for (;;) {
        std::unique_lock<ZBLock> lock(Registry().cacheLock);
        while (accountsOpening.count(key) != 0) Registry().cacheWake.wait(lock);
        auto found = openIndex.find(key);
        if (found == openIndex.end()) {
            accountsOpening.insert(key);
            return nullptr;
        }
        VDomainAccount* account = found->second;
        if (account->usageCount > 0) return &AccountInUseError;
        Registry().takeOutOfCache(account);
        lock.release();
        releaseAccountAndUnlockCache(account);
    }
}

void VDomain::unlockName(const char* accountName)
{
    char key[255];
    CopyLowerCase(&key, accountName);
    {
        ZBLockHolder hold(Registry().cacheLock);
        if (accountsOpening.erase(key) == 0) ZTLog("+++ accountsOpening lost '%s' key!", key);
    }
    Registry().cacheWake.notify_all();
}

int VDomain::calcOpenAccounts() const
{
    ZBLockHolder hold(Registry().cacheLock);
    return (int)openIndex.size();
}

int VDomain::getHits() const
{
    ZBLockHolder hold(Registry().cacheLock);
    return hits;
}

int VDomain::nOpenAccounts() { return calcOpenAccounts(); }
bool VDomain::needsHeavyClose(VDomainAccount*) { return false; }
void VDomain::closeAccountHeavy(VDomainAccount*) {}
void VDomain::cleanDomainCache() { VDomainRegistry::cleanCache(0); }
void VDomain::synchronizeSettings() {}

// The base bodies of the account slots ----------------------------------------------------------------

ZTError VDomain::createAccount(const char*, const char*, ZTDictionary*, bool) { return &AccountNotHereError; }
ZTError VDomain::renameAccount(const char*, const char*) { return &AccountNotHereError; }
ZTError VDomain::removeAccount(const char*) { return &AccountNotHereError; }

ZTDictionary* VDomain::listAccounts(const char*, int, int* total)
{
    if (total != nullptr) *total = 0;
    return new ZTDictionary(plainObject);
}

bool VDomain::accountOrAliasExists(const char*, char (*)[255]) { return false; }

VDomain::AccountLookup VDomain::lookUpAccountOrAlias(const char* name, char (*realName)[255])
{
    return accountOrAliasExists(name, realName) ? AccountLookup::found : AccountLookup::missing;
}

ZTArray* VDomain::getAccountAliases(const char*) { return new ZTArray(0, plainObject); }
ZTError VDomain::setAccountAliases(const char*, ZTArray*) { return &AccountNotHereError; }
ZTError VDomain::setAliasesForMultipleAccounts(ZTDictionary* aliases)
{
    for (unsigned int i = 0; aliases != nullptr && i < aliases->count(); i++)
        ZT_TRY(setAccountAliases(aliases->keyAtIndex(i), dynamic_cast<ZTArray*>(aliases->objectAtIndex(i))));
    return nullptr;
}
ZTArray* VDomain::getAccessRights(const char*) { return new ZTArray(0, plainObject); }
ZTError VDomain::setAccessRights(const char*, ZTArray*) { return &AccountNotHereError; }

ZTError VDomain::setExistingAccountRights(const char* account, ZTArray* rights)
{
    // Removing or renaming a local account holds the content lock from the moment its rights
    // go until its name does: rights stored in between would wait for the next account so
    // named. The local kinds' setAccessRights takes no lock, as removal calls it holding this one.
    std::unique_lock<ZBLock> content;
    if (dynamic_cast<VDomainLocal*>(this) != nullptr) content = std::unique_lock<ZBLock>(domainContentLock());
    char real[255];
    ZT_TRY(existingAccount(account, &real));
    return setAccessRights(real, rights);
}

ZTError VDomain::existingAccount(const char* name, char (*realName)[255])
{
    if (!accountOrAliasExists(name, realName) || strcasecmp(*realName, name) != 0)
        return VDomainLocal::accountNotFoundError();
    return nullptr;
}
ZTError VDomain::updateExternalAccountSettings(const char*, const ZBDictionary*, const ZBDictionary*)
{
    return &ServiceDisabledError;
}
