// Many members locking, unlocking and ending at once on a moving clock: no account is granted
// to two servers, no lock a member holds is lost, and a checker thread finds the table whole
// whenever it looks.

// system
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

// cluster
#include "cluster/VClusterMember.h"

// domains
#include "domains/VDomainRegistry.h"

// tests
#include "tests/cluster/ClusterControllerRig.h"

namespace {

// Few accounts for the number of members, so that they often want the same one.
constexpr int accountCount = 12;
constexpr int memberCount = 4;
constexpr int operationsEach = 1500;

class ClusterControllerStress : public ClusterControllerRig {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(startController("ctlstress")); }
    void TearDown() override { stopController(); }
};

TEST_F(ClusterControllerStress, NoAccountGrantedTwiceNoLockLost)
{
    std::vector<std::string> names;
    for (int i = 0; i < accountCount; i++) names.push_back("a" + std::to_string(i));
    VDomainClusterController* domain = sharedDomain("stress.test", {});
    ASSERT_NE(domain, nullptr);
    for (const std::string& name : names)
        ASSERT_EQ(domain->createAccount(name.c_str(), "macnt", nullptr, false), nullptr);
    // The accounts were created after sharedDomain did its own clean-up, so the cache and the
    // records of their first opening have to be cleared once more before members ask for locks.
    VDomainRegistry::cleanCache(0);
    now += 100;
    // bringUp set the level to 5, which would log heavily during thousands of operations.
    VCluster::logLevel = 0;

    // The test's own record of who holds each account, kept apart from the controller's table: 0
    // for nobody, otherwise the member's address.
    std::atomic<unsigned int> holderOf[accountCount];
    for (auto& holder : holderOf) holder = 0;
    std::atomic<bool> done{false};
    std::atomic<int> doubleGrants{0}, lostLocks{0}, unexpected{0}, inconsistent{0}, checks{0};
    // Limits the run on a slow machine: members stop early, and the checks at the end still apply.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);

    // One second of the controller's clock per millisecond: grace periods run out meanwhile.
    std::thread clock([&] {
        while (!done.load()) {
            now++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread checker([&] {
        while (!done.load()) {
            if (!VClusterControllerRole::tableIsConsistent()) inconsistent++;
            checks++;
            std::this_thread::yield();
        }
    });
    auto member = [&](int index) {
        const unsigned int me = ip(("10.0.0." + std::to_string(index + 1)).c_str());
        // A fixed seed for each member, so they make different choices that repeat from run to
        // run; only the interleaving varies.
        std::mt19937 random(unsigned(index) * 7919u + 1u);
        ZTError error = nullptr;
        VClusterMember* registration = VDomainClusterController::registerClientMember(me, false, error);
        if (registration == nullptr) unexpected++;
        std::set<int> held;
        for (int n = 0; n < operationsEach && std::chrono::steady_clock::now() < deadline; n++) {
            ZBAutoreleasePool pool;
            int i = int(random() % accountCount);
            // Splits the work: 0 and 1 end the member; for an account it holds, 2 to 59 unlock it
            // and 60 to 99 lock it again; for any other account it asks for the lock, with the
            // flag set from 95 up.
            unsigned int choice = random() % 100;
            std::string location, extension;
            if (choice < 2 && registration != nullptr) {
                // The member ends: what it held is no longer in use anywhere.
                for (int h : held) holderOf[h] = 0;
                held.clear();
                // Either value of the flag is used, for 0 and for 1. The marks are cleared before
                // the call, since another member may be granted these accounts as soon as it takes
                // effect.
                VDomainClusterController::deregisterClientMemberAndRelease(registration, choice == 0);
                registration = VDomainClusterController::registerClientMember(me, false, error);
                if (registration == nullptr) unexpected++;
            } else if (held.count(i) != 0 && choice < 60) {
                // Cleared before the unlock, not after: once the controller lets go, another
                // member may be granted the account at once, and a mark still standing would count
                // as a double grant.
                holderOf[i] = 0;
                held.erase(i);
                if (VDomainClusterController::unlockForMember("stress.test", names[i].c_str(), me) != nullptr)
                    lostLocks++;
            } else if (held.count(i) != 0) {
                // A fresh copy for each call, because lockForMember can change it: with
                // AccountShouldProxy it must come back other than 0.
                unsigned int address = me;
                ZTError result = VDomainClusterController::lockForMember("stress.test", names[i].c_str(), address, false,
                                                                         location, extension);
                // Errors are told apart by address, not by text. Any other answer, a new grant
                // included, means the controller forgot a lock this member holds.
                if (result != &VDomainClusterController::RecursiveLockError) lostLocks++;
            } else {
                unsigned int address = me;
                ZTError result = VDomainClusterController::lockForMember("stress.test", names[i].c_str(), address,
                                                                         choice >= 95, location, extension);
                if (result == nullptr) {
                    unsigned int expected = 0;
                    // Marks the account only if nobody holds it, in one atomic step. If another
                    // member's address is still there, two servers were granted the same account.
                    if (!holderOf[i].compare_exchange_strong(expected, me)) doubleGrants++;
                    held.insert(i);
                } else if (result != &VDomain::AccountShouldProxy || address == 0) {
                    // A frontend request of a server may find its own direction: recursive.
                    if (result != &VDomainClusterController::RecursiveLockError) unexpected++;
                }
            }
        }
        // Gives back what is still held one by one before deregistering, so that a lock lost late
        // in the run is noticed too.
        for (int h : held) {
            holderOf[h] = 0;
            if (VDomainClusterController::unlockForMember("stress.test", names[h].c_str(), me) != nullptr) lostLocks++;
        }
        VDomainClusterController::deregisterClientMemberAndRelease(registration, true);
    };
    // Under load the checker may not run before the members are done: let it check once first.
    while (checks.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    std::vector<std::thread> members;
    for (int m = 0; m < memberCount; m++) members.emplace_back(member, m);
    for (std::thread& t : members) t.join();
    // Set only after the members have finished, so the clock moves and the table is checked
    // throughout their work.
    done = true;
    clock.join();
    checker.join();

    EXPECT_EQ(doubleGrants.load(), 0);
    EXPECT_EQ(lostLocks.load(), 0);
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(inconsistent.load(), 0);
    // Without at least one check, the count of 0 inconsistencies above would prove nothing.
    EXPECT_GT(checks.load(), 0);
    EXPECT_TRUE(VClusterControllerRole::tableIsConsistent());
    // With all locks returned and all members gone, an account still open here would be a leaked
    // reference.
    EXPECT_EQ(domain->nOpenAccounts(), 0);
}

}  // namespace
