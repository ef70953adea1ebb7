// Many threads opening, closing and reserving accounts while domains are renamed, removed,
// made again and have their addresses, alerts and groups changed: every open of one account
// while it is in use must return the same object, and nothing may be used after it is freed
// (run under AddressSanitizer and ThreadSanitizer).

// system
#include <map>
#include <random>
#include <thread>
#include <vector>

// domains
#include "domains/VDomainObjects.h"
#include "domains/VDomainRegistry.h"

// this folder
#include "DomainTestSupport.h"

namespace {

using domaintest::DomainsFixture;
using domaintest::TestDomain;

// Which object holders of one account see, keyed by the account's domain and lower-cased name.
class Identity {
public:
    // Called after an open has succeeded, while the caller still holds the account, so its domain
    // and key can be read. A slot with no holders accepts any object; with one or more, the
    // pointer must equal the recorded one.
    bool opened(VDomainAccount* account)
    {
        std::lock_guard<std::mutex> guard(mutex);
        Slot& slot = slots[{account->getDomain(), account->getKey()}];
        bool same = slot.holders == 0 || slot.object == account;
        slot.object = account;
        slot.holders++;
        return same;
    }
    void closing(VDomainAccount* account)
    {
        {
            // The holder is counted out before the account is closed, and the key is read while it
            // is still held. In the other order, another thread could open a fresh object after
            // the close, find holders still at 1 and report a false mismatch.
            std::lock_guard<std::mutex> guard(mutex);
            slots[{account->getDomain(), account->getKey()}].holders--;
        }
        account->close();
    }

private:
    struct Slot {
        VDomainAccount* object = nullptr;
        int holders = 0;
    };
    std::mutex mutex;
    // Slots outlive their accounts and domains. The domain pointer serves only as a key and is not
    // followed, so a stale slot with 0 holders does no harm if an address is used again.
    std::map<std::pair<VDomain*, std::string>, Slot> slots;
};

class DomainStress : public DomainsFixture {};

TEST_F(DomainStress, AccountsAndDomainsChangeTogether)
{
    (void)new TestDomain("three.test");
    for (const char* n : {"bob", "alice", "carol"}) {
        ZTError error = nullptr;
        VDomain* d = VDomain::openDomain("three.test", error);
        static_cast<TestDomain*>(d)->addAccount(n);
        d->close();
    }
    Identity identity;
    // Covers removal and remaking of three.test as one step, so two threads cannot both create it.
    std::mutex creation;
    std::atomic<int> mismatches{0}, opens{0};
    // The three spellings of bob lead to one account, so they also test that differently written
    // opens meet in one object.
    const char* const names[] = {"bob", "Bob", "BOB", "alice", "carol"};
    const char* const domains[] = {"one.test", "two.test", "ren.test", "three.test", ""};

    auto worker = [&](int seed) {
        ZBAutoreleasePool pool;
        std::mt19937 random(seed);
        std::vector<VDomainAccount*> held;
        for (int i = 0; i < 4000; i++) {
            ZBAutoreleasePool step;
            // Out of 20 values, 0 to 9 open, 10 to 13 close, and 14 to 19 run one kind of change
            // apiece. Opens outnumber closes, so threads keep accounts across many steps.
            int op = int(random() % 20);
            const char* name = names[random() % 5];
            const char* domain = domains[random() % 5];
            ZTError error = nullptr;
            if (op < 10) {
                // The empty domain gives a bare name such as "bob" instead of "bob@".
                std::string address = domain[0] != 0 ? std::string(name) + "@" + domain : name;
                VDomainAccount* a = VDomain::openNamedAccount(address.c_str(), error, nullptr,
                                                              nullptr, nullptr, nullptr);
                // Null is an expected outcome here: the domain may be renamed or removed, or the
                // account dropped or reserved, at that moment.
                if (a != nullptr) {
                    opens++;
                    if (!identity.opened(a)) mismatches++;
                    held.push_back(a);
                }
            } else if (op < 14) {
                if (!held.empty()) {
                    size_t k = random() % held.size();
                    identity.closing(held[k]);
                    held.erase(held.begin() + long(k));
                }
            } else if (op == 14) {
                VDomain* d = VDomain::openDomain(domain, error);
                if (d == nullptr) continue;
                // A null result means the name is now reserved, so the account can be added or
                // dropped while no one has it open. The reservation must be ended with unlockName
                // before the domain is closed.
                if (d->checkAccountNotOpenedAndLockName(name) == nullptr) {
                    TestDomain* t = static_cast<TestDomain*>(d);
                    if (t->hasAccount(name)) t->dropAccount(name);
                    else t->addAccount(name);
                    d->unlockName(name);
                }
                d->close();
            } else if (op == 15) {
                if (random() % 2 == 0) (void)VDomain::renameDomain("two.test", "ren.test");
                else (void)VDomain::renameDomain("ren.test", "two.test");
            } else if (op == 16) {
                std::lock_guard<std::mutex> guard(creation);
                // A refused removal leaves the old domain in place, and nothing is made. After a
                // successful one only bob exists until step 14 adds other names.
                if (VDomain::removeDomain("three.test", false) == nullptr) {
                    TestDomain* t = new TestDomain("three.test");
                    t->addAccount("bob");
                }
            } else if (op == 17) {
                VDomainRegistry::cleanCache(int(random() % 11));
            } else if (op == 18) {
                // No step renames or removes one.test, so the result is used without a null test.
                VDomain* d = VDomain::openDomain("one.test", error);
                ZBRef<VSettings> s = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
                ZBRef<ZTArray> list = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
                // About half of the lists stay empty, so the address keeps moving in and out of
                // the domain's ownership.
                if (random() % 2 == 0) list->addCString("127.0.0.1");
                s->setObjectForKey(list.get(), &VDomain::keyIPAddresses);
                (void)d->settings().initDomainSettings(s.get());
                d->close();
                VDomain* owner = VDomainRegistry::openDomainByIPAddress(0x7F000001, error);
                if (owner != nullptr) owner->close();
            } else {
                VDomain* d = VDomain::openDomain(domain, error);
                if (d == nullptr) continue;
                (void)d->objects().addAlert("stress");
                unsigned int since = 0;
                char text[32];
                // getAlert moves since forward, so the loop ends once no newer alert is left,
                // including those other threads add meanwhile.
                while (d->objects().getAlert(since, nullptr, text, sizeof text)) {}
                if (d->createGroup("staff", nullptr) == nullptr) (void)d->removeGroup("staff");
                d->close();
            }
        }
        // Accounts still held must be closed here, or the final count of open accounts could not
        // be 0.
        for (VDomainAccount* a : held) identity.closing(a);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) threads.emplace_back(worker, 1000 + t);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(opens, 0);
    // Closed accounts may stay cached and still count as open, so the cache is emptied before the
    // counts are checked.
    VDomainRegistry::cleanCache(0);
    for (const char* d : {"one.test", "two.test", "ren.test", "three.test"}) {
        ZTError error = nullptr;
        VDomain* domain = VDomain::openDomain(d, error);
        // The renames leave two.test or ren.test without a domain, depending on which came last.
        if (domain == nullptr) continue;
        EXPECT_EQ(domain->nOpenAccounts(), 0) << d;
        domain->close();
    }
}

}  // namespace
