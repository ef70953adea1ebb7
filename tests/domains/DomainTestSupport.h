// Shared fixtures of the domain tests: the kernel's process set-up, a storage kind that keeps
// its accounts in memory (counting physical opens), and a fixture that starts the domain layer
// with a main domain and two secondary domains and stops it afterwards.
#pragma once

// system
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"

// directory
#include "directory/VDataSet.h"

// kernel
#include "kernel/VSettings.h"
#include "tests/kernel/KernelTestSupport.h"

// domains and accounts
#include "accounts/VAccount.h"
#include "domains/VDomain.h"
#include "domains/VDomainObjects.h"
#include "domains/VDomainLayer.h"
#include "domains/VDomainRegistry.h"
#include "domains/VDomainSettings.h"

namespace domaintest {

class TestDomain : public VDomain {
public:
    // name null: the main domain. The creator's hold ends when set-up is done.
    explicit TestDomain(const char* domainName) : VDomain(domainName, false)
    {
        setName(domainName);
        VSettings* first = domainName == nullptr ? VDomainSettings::initMainDomainSettings() : nullptr;
        (void)settings().initDomainSettings(first);
        ZTObject::release(first);
        (void)objects().initGroups(nullptr);
        (void)objects().initForwarders(nullptr);
        VDomainRegistry::installDomain(this);
        close();
    }

    void addAccount(const std::string& n)
    {
        std::lock_guard<std::mutex> guard(mutex);
        accounts.insert(lower(n));
    }
    bool hasAccount(const std::string& n)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return accounts.count(lower(n)) != 0;
    }
    void dropAccount(const std::string& n)
    {
        std::lock_guard<std::mutex> guard(mutex);
        accounts.erase(lower(n));
    }

    int accountsInDomain() override
    {
        std::lock_guard<std::mutex> guard(mutex);
        return int(accounts.size());
    }
    void uninstallAndRelease() override
    {
        VDomainRegistry::uninstallDomain(this);
        release();
    }
    VDomainAccount* openPhysicalAccount(const char* accountName, ZTError& error,
                                        unsigned int*) override
    {
        physicalOpens++;
        if (!hasAccount(accountName)) {
            error = &VAccount::AccountNotFoundError;
            return nullptr;
        }
        error = nullptr;
        return new VAccount(accountName, this);
    }
    ZTError deleteAllAccounts() override
    {
        std::set<std::string> names;
        {
            std::lock_guard<std::mutex> guard(mutex);
            names = accounts;
        }
        for (const std::string& n : names) {
            ZT_TRY(checkAccountNotOpenedAndLockName(n.c_str()));
            dropAccount(n);
            unlockName(n.c_str());
        }
        return nullptr;
    }
    ZTError renameDomainData(const char* newName) override
    {
        setName(newName);
        return nullptr;
    }
    ZTError removeDomainData() override { return nullptr; }
    ZTError checkNewObjectName(const char* text, lockFlag lock) override
    {
        lockDomainContent();
        ZTError error = checkAccountName(text);
        if (error == nullptr && hasAccount(text)) error = &AccountExistsError;
        if (error == nullptr && objects().hasGroup(text)) error = &GroupExistsError;
        if (error == nullptr && objects().hasForwarder(text, nullptr)) error = &ForwarderExistsError;
        if (error != nullptr || lock == unlockContent) unlockDomainContent();
        return error;
    }
    // As the storage kinds do: settings refused, or not stored (storeError), are not kept in force.
    // storedElsewhere, as a cluster member: another server stores them, and what applying
    // them here says is not the change's result.
    ZTError setSettings(VSettings* s) override
    {
        if (storedElsewhere) {
            if (storeError == nullptr) (void)settings().initDomainSettings(s);
            return storeError;
        }
        ZBRef<VSettings> before = ZBRef<VSettings>::adopt(settings().readSettings());
        ZTError error = settings().initDomainSettings(s);
        if (error == nullptr) error = storeError;
        if (error != nullptr) (void)settings().initDomainSettings(before.get());
        return error;
    }
    ZTError storeError = nullptr;
    bool storedElsewhere = false;
    ZTDictionary* getAccountSettings(const char* account, ZTError& error, bool) override
    {
        if (!hasAccount(account)) {
            error = &VAccount::AccountNotFoundError;
            return nullptr;
        }
        error = nullptr;
        ZTDictionary* d = new ZTDictionary(plainObject);
        d->setCStringForKey("own", "RealName");
        return d;
    }
    ZTError setGroups(ZTDictionary* d) override { return objects().initGroups(d); }
    ZTError setForwarders(ZTDictionary* d) override { return objects().initForwarders(d); }
    ZTError setAlerts(ZTDictionary* d) override { return objects().initAlerts(d); }

    std::atomic<int> physicalOpens{0};

private:
    static std::string lower(std::string n)
    {
        for (char& c : n) c = char(tolower((unsigned char)c));
        return n;
    }
    std::mutex mutex;
    std::set<std::string> accounts;
};

// The domain layer started with "main.test" as the main domain and two secondary domains,
// each holding the accounts "bob" and "alice".
class DomainsFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        VDataSetFileClass::initAll();
        VAccessMode::installDomainReader();
    }
    void SetUp() override
    {
        pool.emplace();
        std::string command = std::string("rm -rf ") + SettingsDirectoryName->cString() + "/*";
        (void)std::system(command.c_str());
        SetClusterZoneInfo("main.test");
        VDomainLayer::init();
        main = new TestDomain(nullptr);
        one = new TestDomain("one.test");
        two = new TestDomain("two.test");
        for (TestDomain* d : {main, one, two}) {
            d->addAccount("bob");
            d->addAccount("alice");
        }
    }
    void TearDown() override
    {
        VDomainLayer::retire();
        pool.reset();
    }

    // Opens by address with no client address; the account or null.
    static VDomainAccount* open(const char* address, ZTError& error)
    {
        return VDomain::openNamedAccount(address, error, nullptr, nullptr, nullptr, nullptr);
    }

    std::optional<ZBAutoreleasePool> pool;
    TestDomain* main = nullptr;
    TestDomain* one = nullptr;
    TestDomain* two = nullptr;
};

}  // namespace domaintest
