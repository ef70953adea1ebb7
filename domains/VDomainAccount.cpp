// VDomainAccount: the account object's names, its domain reference, use counting and its
// entry into the account cache on the last close.

// system
#include <cstdio>
#include <cstring>
#include <mutex>

// mailformats
#include "mailformats/TextProtocol.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"

// this folder
#include "domains/VDomainPrivate.h"

VDomainAccount::VDomainAccount(const char* accountName, VDomain* owner) : domain(owner)
{
    size_t n = accountName != nullptr ? strnlen(accountName, 254) : 0;
    memcpy(name, accountName, n);
    name[n] = 0;
    // Account names are kept in lower case, so the name is its own look-up key.
    ToLowerCase(name);
    memcpy(key, name, n + 1);
}

VDomainAccount::~VDomainAccount() = default;

void VDomainAccount::logArgs(int level, const char* format, ZTLogArgs args) const
{
    int limit = domain != nullptr ? domain->getAccountsLogLevel() : (LogEverything ? 5 : 3);
    if (level > limit) return;
    VLog* log = SystemLog.load(std::memory_order_acquire);
    if (log == nullptr) return;
    if (domain == nullptr) return log->log("ACCOUNT", name, level, format, args);
    // Named with its domain: two domains' "ann" must be told apart.
    char full[512];
    std::snprintf(full, sizeof full, "%s@%s", name, domain->getName());
    log->log("ACCOUNT", full, level, format, args);
}

void VDomainAccount::writeInfoNow()
{
    unsavedInfo.store(false);
}

int VDomainAccount::getUsageCount() const
{
    ZBLockHolder hold(Registry().cacheLock);
    return usageCount;
}

void VDomainAccount::incUsageCount()
{
    ZBLockHolder hold(Registry().cacheLock);
    if (usageCount == 0) {
        // A cached object in use again must leave the cache first.
        ZTLog("Account '%s' UsageCount cannot be increased", name);
        if (domain != nullptr) Registry().takeOutOfCache(this);
    }
    usageCount++;
}

void VDomainAccount::close()
{
    if (domain == nullptr) {
        release();
        return;
    }
    std::unique_lock<ZBLock> lock(Registry().cacheLock);
    // One write attempt per close: a write that keeps failing must not hold the closer.
    if (unsavedInfo.load() && usageCount == 1) {
        lock.unlock();
        writeInfoNow();
        lock.lock();
    }
    if (usageCount >= 2) {
        usageCount--;
        return;
    }
    if (usageCount <= 0) {
        int count = usageCount;
        lock.unlock();
        ZTLog("+++ account %s usage count = %d", name, count);
        log(0, "usage count = %d on close", count);
        return;
    }
    usageCount = 0;
    VDomainAccount* evicted = nullptr;
    VDomainAccount** cache = Registry().accountsCache;
    int& count = Registry().accountsCacheCount;
    if (count == VDomain::accountsCacheSize) {
        evicted = cache[0];
        memmove(cache, cache + 1, sizeof cache[0] * (size_t)(count - 1));
        count--;
    }
    cache[count++] = this;
    // Logged under the lock: once it is free another thread may evict and free this object.
    log(4, "placed in cache");
    if (evicted == nullptr) return;
    lock.release();
    evicted->domain->releaseAccountAndUnlockCache(evicted);
}
