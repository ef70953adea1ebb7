// The cluster controller in process, driven as the members' PWD sessions would drive it: the
// lock table as scenarios on a test clock (backends, frontends, grace periods, the rotation,
// members leaving, name lengths), the controller's own accounts and those it takes from a
// member for its lists, renames and removals of what a member keeps, the change records two watchers receive, and a restart from the folder.

// system
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// domains
#include "domains/VDomainRegistry.h"
#include "domains/VDomainWebFiles.h"

// accounts
#include "accounts/VAccount.h"

// admin
#include "admin/VAdminCommander.h"

// cluster
#include "cluster/VClusterMember.h"

// pwd
#include "pwd/VCLICommands.h"

// tests
#include "tests/cluster/ClusterControllerRig.h"

namespace fs = std::filesystem;

namespace {

// The domain start() creates, with accounts a to h, and the one play() sends its lock and unlock
// requests to. The texts below it are compared whole with the controller's error texts, so a
// change in wording or spelling there has to be made here as well.
const char sharedName[] = "shared.test";
const char recursive[] = "recursive Cluster locking";
const char nonLocked[] = "non-locked Cluster unlocking";
const char duplicate[] = "duplicate cluster member connection";
const char badName[] = "illegal name for an account";
const char inUseOnMember[] = "account is in use on some cluster memeber";

// A null error means success, so it becomes "ok" and a table of steps can hold each outcome as a
// plain string.
std::string text(ZTError error) { return error != nullptr ? error->cString() : "ok"; }

// The text form lets a nested array of records be compared with one literal. A null object becomes
// "null", which the watcher tests read as "nothing to fetch". The buffer is copied by its length,
// so no terminating zero is assumed.
std::string dump(const ZTObject* object)
{
    if (object == nullptr) return "null";
    ZBMutableData out;
    object->dumpAsText(out);
    return std::string(out.bytes(), out.length());
}

// One step: an actor (B1..B3 backends, F a frontend, C the controller), an operation, its
// argument (an account, seconds for "tick"), the result ("ok", "proxy" or an error text) and,
// for "proxy", the actor the request is sent to.
struct Step {
    // The actor need not have joined: several scenarios send requests from B2 or F without a join,
    // and the address alone identifies them.
    const char* actor;
    const char* op;
    const char* arg;
    // Not compared for "tick", which leaves the step before the checks; those steps hold "".
    const char* expect;
    // Null leaves the holder unchecked. When set, the result has to be "proxy" too, since the
    // compared holder stays empty otherwise.
    const char* holder;
};

// The steps keep raw pointers, so names built at run time have to outlive the scenario that uses
// them.
struct Scenario {
    const char* label;
    std::vector<Step> steps;
};

// Runs steps against a real controller. start() brings it up with the shared domain, play() turns
// each step into the call a member's session would make, and stop() takes the members out before
// the controller. Members are kept by actor name, because leaving needs the object that joining
// returned, while locks need only an address.
class ClusterController : public ClusterControllerRig {
protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }
    void start()
    {
        VAdminCommander::setCommandTables(VCLICommandTables);
        // ASSERT leaves start() when the controller does not come up, so the shared domain is not
        // asked of a controller that failed to start.
        ASSERT_NO_FATAL_FAILURE(startController("ctl"));
        domain = sharedDomain(sharedName, {"a", "b", "c", "d", "e", "f", "g", "h"});
    }
    void stop()
    {
        // The members go while the controller still runs, and as orderly leavers. The map is then
        // cleared, since its pointers were given up by the call and a second stop() or a later
        // join must not meet them.
        for (auto& entry : members) VDomainClusterController::deregisterClientMemberAndRelease(entry.second, true);
        members.clear();
        stopController();
    }
    unsigned int addressOf(const std::string& actor)
    {
        static const std::map<std::string, const char*> addresses = {
                {"B1", "10.0.0.1"}, {"B2", "10.0.0.2"}, {"B3", "10.0.0.3"}, {"F", "10.1.0.1"}};
        // The controller is an actor too: requests sent to it are recognized by its own local
        // address rather than by one from the table.
        if (actor == "C") return VDomainClusterController::localAddress();
        return ip(addresses.at(actor));
    }
    std::string actorOf(unsigned int address)
    {
        for (const char* actor : {"B1", "B2", "B3", "F", "C"})
            if (addressOf(actor) == address) return actor;
        // An address of no known actor is shown as its number, so a wrong holder is readable in
        // the failed comparison.
        return std::to_string(address);
    }
    // Checks the table's own consistency after each step other than "tick", so damage is reported
    // at the step that caused it and not at a later wrong answer. Time moves only through "tick";
    // whose step it is makes no difference, as the actors share one clock.
    void play(const Scenario& scenario)
    {
        int n = 0;
        for (const Step& step : scenario.steps) {
            n++;
            std::string where = std::string(scenario.label) + " step " + std::to_string(n) + ": " +
                                step.actor + " " + step.op + " " + (step.arg ? step.arg : "");
            std::string op = step.op;
            unsigned int address = addressOf(step.actor);
            std::string result;
            std::string holder;
            if (op == "tick") {
                now += unsigned(std::stoi(step.arg));
                continue;
            } else if (op == "join" || op == "joinf") {
                ZTError error = nullptr;
                // A refused join, such as a duplicate, returns no member. The map then keeps the
                // earlier one, which is still registered and has to be released at the end.
                VClusterMember* member = VDomainClusterController::registerClientMember(address, op == "joinf", error);
                if (member != nullptr) members[step.actor] = member;
                result = text(error);
            } else if (op == "quit" || op == "die") {
                // The flag tells an orderly leave ("quit") from a lost connection ("die"). The
                // actor must have joined, as at() throws for a name not in the map.
                VDomainClusterController::deregisterClientMemberAndRelease(members.at(step.actor), op == "quit");
                members.erase(step.actor);
                result = "ok";
            } else if (op == "lock" || op == "flock") {
                std::string location, extension;
                ZTError error = VDomainClusterController::lockForMember(sharedName, step.arg, address, op == "flock",
                                                                        location, extension);
                // The proxy answer is recognized by the identity of the error object, not by its
                // text, as a caller has to do to tell "send it there" from a failure.
                result = error == &VDomain::AccountShouldProxy ? "proxy" : text(error);
                if (error == &VDomain::AccountShouldProxy) holder = actorOf(address);
                if (error == nullptr && op == "lock") {
                    EXPECT_EQ(extension, "macnt") << where;
                    EXPECT_FALSE(location.empty()) << where;
                }
                // A refused or proxied request must hand out no path, so that the asker cannot
                // open files that another server holds.
                if (error != nullptr) {
                    EXPECT_TRUE(location.empty() && extension.empty()) << where;
                }
            } else if (op == "unlock") {
                result = text(VDomainClusterController::unlockForMember(sharedName, step.arg, address));
            } else {
                // FAIL returns from play() only; the test that called it goes on with its next
                // statement.
                FAIL() << where << ": unknown step";
            }
            EXPECT_EQ(result, step.expect) << where;
            if (step.holder != nullptr) {
                EXPECT_EQ(holder, step.holder) << where;
            }
            EXPECT_TRUE(VClusterControllerRole::tableIsConsistent()) << where;
        }
    }
    // Finds lines by substring, so callers that expect exactly one match need a part that no other
    // line contains, and a log cleared beforehand.
    std::vector<std::string> logLines(const std::string& part)
    {
        std::vector<std::string> found;
        for (const std::string& line : kerneltest::theLog->snapshot())
            if (line.find(part) != std::string::npos) found.push_back(line);
        return found;
    }

    VDomainClusterController* domain = nullptr;
    std::map<std::string, VClusterMember*> members;
};

// Names match without regard to case: "A" is refused to B2 and is recursive for B1 while B1 holds
// "a". A backend's lock has no end of its own: after 100 seconds a is still at B1. Unlocking turns
// the lock into a direction to the last holder, which may lock again within it, whereas a frontend
// request from that same server is recursive.
TEST_F(ClusterController, LockTableScenarios)
{
    // Lengths on both sides of two limits: 99 and 100 characters are served alike, 254 is the
    // longest name accepted and 255 is refused. These strings must live as long as the scenarios,
    // which hold their c_str() pointers. A frontend may be directed for a name that has no
    // account; the backend's lock then reports the unknown account, but the direction stays and
    // its unlock succeeds.
    const std::string n99(99, 'n'), n100(100, 'n'), n254(254, 'n'), n255(255, 'n');
    // A direction lasts 20 seconds from its last use. B1 unlocks at 0; B2 asks at 20 and is still
    // sent to B1, which renews it, so 40 is also too early; at 61, 21 seconds after the last
    // request, B2 gets the lock. The 60 seconds after a member leaves are not renewed: B1 quits at
    // 0, requests at 30, 50 and 60 go to it, and at 61 the account is free. Its mere directions,
    // such as b, end at once.
    const std::vector<Scenario> scenarios = {
        {"backend against backend",
         {{"B1", "join", nullptr, "ok", nullptr}, {"B2", "join", nullptr, "ok", nullptr},
          {"B1", "lock", "a", "ok", nullptr}, {"B2", "lock", "a", "proxy", "B1"},
          {"B2", "lock", "A", "proxy", "B1"}, {"B1", "lock", "A", recursive, nullptr},
          {"B2", "unlock", "a", nonLocked, nullptr}, {"B2", "lock", "b", "ok", nullptr}}},
        {"an unlock in other case directs requests for 20 seconds",
         {{"B1", "join", nullptr, "ok", nullptr}, {"B2", "join", nullptr, "ok", nullptr},
          {"B1", "lock", "a", "ok", nullptr}, {"B1", "unlock", "A", "ok", nullptr},
          {"B2", "tick", "20", "", nullptr}, {"B2", "lock", "a", "proxy", "B1"},
          {"B2", "tick", "20", "", nullptr}, {"B2", "lock", "a", "proxy", "B1"},
          {"B2", "tick", "21", "", nullptr}, {"B2", "lock", "a", "ok", nullptr},
          {"B2", "unlock", "a", "ok", nullptr}, {"B2", "unlock", "a", "ok", nullptr},
          {"B2", "tick", "21", "", nullptr}, {"B2", "unlock", "a", nonLocked, nullptr}}},
        {"the holder locks again in its direction",
         {{"B1", "join", nullptr, "ok", nullptr}, {"B1", "lock", "a", "ok", nullptr},
          {"B1", "unlock", "a", "ok", nullptr}, {"B1", "tick", "5", "", nullptr},
          {"B1", "lock", "a", "ok", nullptr}, {"B1", "flock", "a", recursive, nullptr},
          {"B1", "unlock", "a", "ok", nullptr}, {"B1", "flock", "a", recursive, nullptr}}},
        {"frontends without backends go to the controller",
         {{"F", "joinf", nullptr, "ok", nullptr}, {"F", "flock", "a", "proxy", "C"},
          {"F", "flock", "b", "proxy", "C"}, {"C", "lock", "a", "ok", nullptr},
          {"F", "flock", "a", "proxy", "C"}, {"F", "flock", "zz", "proxy", "C"}}},
        {"rotation over two backends",
         {{"B1", "join", nullptr, "ok", nullptr}, {"B2", "join", nullptr, "ok", nullptr},
          {"F", "joinf", nullptr, "ok", nullptr}, {"F", "flock", "a", "proxy", "B1"},
          {"F", "flock", "b", "proxy", "B2"}, {"F", "flock", "c", "proxy", "C"},
          {"F", "flock", "d", "proxy", "B1"}, {"F", "flock", "e", "proxy", "B2"},
          {"F", "flock", "f", "proxy", "C"}, {"F", "flock", "a", "proxy", "B1"}}},
        {"rotation over three backends",
         {{"B1", "join", nullptr, "ok", nullptr}, {"B2", "join", nullptr, "ok", nullptr},
          {"B3", "join", nullptr, "ok", nullptr}, {"F", "flock", "a", "proxy", "B1"},
          {"F", "flock", "b", "proxy", "B2"}, {"F", "flock", "c", "proxy", "B3"},
          {"F", "flock", "d", "proxy", "C"}, {"F", "flock", "e", "proxy", "B1"},
          {"F", "flock", "f", "proxy", "B2"}, {"F", "flock", "g", "proxy", "B3"},
          {"F", "flock", "h", "proxy", "C"}}},
        {"a frontend's direction is taken up by the backend",
         {{"B1", "join", nullptr, "ok", nullptr}, {"F", "flock", "a", "proxy", "B1"},
          {"B1", "tick", "19", "", nullptr}, {"B1", "lock", "a", "ok", nullptr},
          {"F", "tick", "100", "", nullptr}, {"F", "flock", "a", "proxy", "B1"},
          {"B2", "lock", "a", "proxy", "B1"}, {"B1", "unlock", "a", "ok", nullptr},
          {"F", "tick", "15", "", nullptr}, {"F", "flock", "a", "proxy", "B1"},
          {"F", "tick", "15", "", nullptr}, {"B2", "lock", "a", "proxy", "B1"}}},
        {"a member leaving in order keeps its locks for 60 seconds",
         {{"B1", "join", nullptr, "ok", nullptr}, {"B2", "join", nullptr, "ok", nullptr},
          {"B1", "lock", "a", "ok", nullptr}, {"F", "flock", "b", "proxy", "B1"},
          {"B1", "unlock", "a", "ok", nullptr}, {"B1", "lock", "a", "ok", nullptr},
          {"B1", "quit", nullptr, "ok", nullptr}, {"B2", "lock", "b", "ok", nullptr},
          {"B2", "tick", "30", "", nullptr}, {"B2", "lock", "a", "proxy", "B1"},
          {"B2", "tick", "20", "", nullptr}, {"F", "flock", "a", "proxy", "B1"},
          {"B2", "tick", "10", "", nullptr}, {"B2", "lock", "a", "proxy", "B1"},
          {"B2", "tick", "1", "", nullptr}, {"B2", "lock", "a", "ok", nullptr}}},
        {"a lost member and one that comes back",
         {{"B1", "join", nullptr, "ok", nullptr}, {"B1", "join", nullptr, duplicate, nullptr},
          {"B1", "joinf", nullptr, duplicate, nullptr}, {"C", "join", nullptr, duplicate, nullptr},
          {"B1", "lock", "a", "ok", nullptr}, {"B1", "lock", "b", "ok", nullptr},
          {"B1", "die", nullptr, "ok", nullptr}, {"B2", "join", nullptr, "ok", nullptr},
          {"B2", "lock", "a", "proxy", "B1"}, {"B1", "join", nullptr, "ok", nullptr},
          {"B1", "lock", "b", "ok", nullptr}, {"B1", "tick", "61", "", nullptr},
          {"B2", "lock", "a", "ok", nullptr}, {"B2", "lock", "b", "proxy", "B1"}}},
        {"name lengths",
         {{"B1", "join", nullptr, "ok", nullptr}, {"F", "flock", n99.c_str(), "proxy", "B1"},
          {"F", "flock", n100.c_str(), "proxy", "C"}, {"F", "flock", n254.c_str(), "proxy", "B1"},
          {"F", "flock", n255.c_str(), badName, nullptr}, {"B1", "lock", n255.c_str(), badName, nullptr},
          {"B1", "lock", n254.c_str(), "unknown user account", nullptr},
          {"B1", "unlock", n254.c_str(), "ok", nullptr}, {"B1", "unlock", n100.c_str(), nonLocked, nullptr},
          {"B1", "lock", "../a", badName, nullptr}, {"B1", "unlock", n255.c_str(), badName, nullptr}}},
    };
    // In the rotation the controller takes a turn after the backends: with two of them the order
    // is B1, B2, C, B1, B2, C. Frontends take no turn, and a name already directed returns to its
    // server, as a does at the end.
    bool first = true;
    // A lost member that joins again keeps only what it locks again. B1 dies with a and b, returns
    // and locks b without a recursive error; 61 seconds later a is free for B2 while b is still
    // B1's.
    for (const Scenario& scenario : scenarios) {
        if (!first) {
            // Each scenario needs an empty table, fresh members and a rotation that starts at its
            // beginning. The first uses the controller that SetUp() started.
            stop();
            start();
        }
        first = false;
        play(scenario);
    }
}

// Names this long were only directed, or found unknown, in the scenarios above. Here the account
// exists, so the lock itself and the proxy answer to a second server are tested.
TEST_F(ClusterController, ALongNameIsAnAccountOfTheTable)
{
    const std::string n100(100, 'n');
    ASSERT_EQ(domain->createAccount(n100.c_str(), "macnt", nullptr, false), nullptr);
    // Creating the account may leave it with the controller. Emptying the cache gives it up, and
    // 100 seconds outlast the 20 for which a released account is still directed to its last
    // holder; without both, B1 could be sent to the controller.
    VDomainRegistry::cleanCache(0);
    now += 100;
    play({"an account of 100 characters",
          {{"B1", "join", nullptr, "ok", nullptr}, {"B1", "lock", n100.c_str(), "ok", nullptr},
           {"B2", "lock", n100.c_str(), "proxy", "B1"}}});
}

// Covers what a member may ask besides locks, and what the controller counts and logs while doing
// it.
TEST_F(ClusterController, MemberRequestsAndLogLines)
{
    // Cleared after SetUp(), so the counts of one at the end concern only this test's steps.
    kerneltest::theLog->clear();
    play({"log", {{"B1", "join", nullptr, "ok", nullptr}, {"F", "joinf", nullptr, "ok", nullptr},
                  {"B1", "lock", "a", "ok", nullptr}, {"B1", "lock", "b", "ok", nullptr},
                  {"F", "flock", "c", "proxy", "B1"}}});
    // The locks on a and b count as open accounts; the direction of c does not.
    EXPECT_EQ(domain->nOpenAccounts(), 2);
    ZTError error = nullptr;
    ZBRef<ZTDictionary> info = ZBRef<ZTDictionary>::adopt(domain->getDomainInfo(error));
    ASSERT_TRUE(info);
    EXPECT_STREQ(info->cStringForKey("OpenAccounts"), "2");

    std::string location, extension;
    // The path comes back in the account's own spelling: asked for "B", it gives "b". No lock is
    // needed or taken for this.
    EXPECT_EQ(VDomainClusterController::pathForMember(sharedName, "B", location, extension), nullptr);
    EXPECT_EQ(location, "b");
    EXPECT_EQ(extension, "macnt");
    EXPECT_EQ(text(VDomainClusterController::pathForMember(sharedName, "x", location, extension)),
              "unknown user account");
    EXPECT_EQ(VDomainClusterController::existsForMember(sharedName, "A"), nullptr);
    EXPECT_EQ(text(VDomainClusterController::existsForMember(sharedName, "x")), "unknown user account");
    unsigned int peer = ip("10.0.0.1");
    // Two different refusals: main.test exists but is local to this server, while none.test is not
    // known at all. Neither reaches the lock table.
    EXPECT_EQ(text(VDomainClusterController::lockForMember("main.test", "postmaster", peer, false, location, extension)),
              "Not a controlled Domain");
    EXPECT_EQ(text(VDomainClusterController::lockForMember("none.test", "a", peer, false, location, extension)),
              "unknown secondary domain name");

    // Leaves as a lost member. Its accounts drop out of the open count at once, although its locks
    // still direct other servers to it for the grace period.
    VDomainClusterController::deregisterClientMemberAndRelease(members.at("B1"), false);
    members.erase("B1");
    EXPECT_EQ(domain->nOpenAccounts(), 0);
    for (const char* line : {"CONTROLLER||2|member [10.0.0.1] started",
                             "CONTROLLER||2|(frontend) member [10.1.0.1] started",
                             "CONTROLLER||4|[10.0.0.1] locked a@shared.test[0]",
                             "CONTROLLER||4|c@shared.test[2] [10.1.0.1] directed to [10.0.0.1]",
                             "CONTROLLER||2|member [10.0.0.1] died",
                             "CONTROLLER||2|client [10.0.0.1] left a@shared.test locked",
                             "CONTROLLER||2|member [10.0.0.1] disconnected"})
        EXPECT_EQ(logLines(line).size(), 1u) << line;
}

// The controller follows the rules it sets for members: what it opens is locked to itself, and it
// is refused what a member holds.
TEST_F(ClusterController, TheControllersOwnAccounts)
{
    play({"join", {{"B1", "join", nullptr, "ok", nullptr}}});
    ZTError error = nullptr;
    VDomainAccount* account = domain->openAccount("a", error, nullptr);
    ASSERT_NE(account, nullptr) << text(error);
    play({"open here", {{"B1", "lock", "a", "proxy", "C"}}});
    account->close();
    // Kept in the cache, so still the controller's.
    play({"cached here", {{"B1", "lock", "a", "proxy", "C"}}});
    // Closing for good starts the usual direction, now to the controller. B1's request right
    // afterwards renews it, so the wait of 21 seconds counts from that request.
    VDomainRegistry::cleanCache(0);
    play({"closed here", {{"B1", "lock", "a", "proxy", "C"}, {"B1", "tick", "21", "", nullptr},
                          {"B1", "lock", "a", "ok", nullptr}}});
    unsigned int holder = 0;
    // The controller's own open gives the same proxy answer and fills in the holder through the
    // pointer. Calls that pass null for it, as elsewhere in this test, simply do without.
    EXPECT_EQ(domain->openAccount("a", error, &holder), nullptr);
    EXPECT_EQ(error, &VDomain::AccountShouldProxy);
    EXPECT_EQ(holder, ip("10.0.0.1"));
    EXPECT_EQ(domain->openAccount("nobody", error, nullptr), nullptr);
    EXPECT_EQ(text(error), "unknown user account");
    EXPECT_TRUE(VClusterControllerRole::tableIsConsistent());
}

// openAccountTakingOver() asks the member that has the account locked to give it up, then opens it
// here. A plain openAccount() would return the proxy answer instead.
TEST_F(ClusterController, AnAccountIsTakenForTheControllersLastingWork)
{
    // B1 keeps a (locked) and b is directed to it; h is in use there and stays.
    play({"join", {{"B1", "join", nullptr, "ok", nullptr}, {"F", "joinf", nullptr, "ok", nullptr},
                   {"B1", "lock", "a", "ok", nullptr}, {"B1", "lock", "h", "ok", nullptr},
                   {"F", "flock", "b", "proxy", "B1"}}});
    // Stands in for the member's reply: the rig calls it when a clear request goes out, and
    // unlocking inside it is how B1 lets go. For h it does nothing, as a member would whose
    // session still uses the account.
    onClear = [&](unsigned int member, const char* account) {
        if (std::string(account) != "h") {
            EXPECT_EQ(VDomainClusterController::unlockForMember(sharedName, account, member), nullptr);
        }
    };
    const std::string b1 = std::to_string(ip("10.0.0.1"));
    struct Case {
        const char* account;
        const char* result;
        std::vector<std::string> clears;
    };
    // Only a real lock costs a request. For a, one request is enough; b is merely directed to B1
    // and is taken without asking; h is asked for twice and then refused, with no account
    // returned.
    const Case cases[] = {
        {"a", "ok", {"CLEARACCOUNTCACHE " + b1 + " shared.test a"}},
        {"b", "ok", {}},
        {"c", "ok", {}},  // nobody had it
        {"h", inUseOnMember,
         {"CLEARACCOUNTCACHE " + b1 + " shared.test h", "CLEARACCOUNTCACHE " + b1 + " shared.test h"}},
    };
    // The accounts stay open during the steps that follow. Thus b is still the controller's after
    // 30 seconds, longer than a direction lasts, and h is still locked by B1, so its own second
    // lock is recursive.
    std::vector<VDomainAccount*> opened;
    for (const Case& c : cases) {
        clears.clear();
        ZTError error = nullptr;
        VDomainAccount* account = domain->openAccountTakingOver(c.account, error);
        EXPECT_EQ(text(error), c.result) << c.account;
        EXPECT_EQ(clears, c.clears) << c.account;
        if (account != nullptr) opened.push_back(account);
    }
    // Taken accounts are the controller's now, also after the direction would have run out.
    play({"after", {{"B1", "lock", "a", "proxy", "C"}, {"F", "flock", "b", "proxy", "C"}, {"B1", "tick", "30", "", nullptr},
                    {"B1", "lock", "b", "proxy", "C"}, {"B1", "lock", "h", "recursive Cluster locking", nullptr}}});
    // Closed before TearDown(), which stops the controller they belong to.
    for (VDomainAccount* account : opened) account->close();
    EXPECT_TRUE(VClusterControllerRole::tableIsConsistent());
}

// First B1 ignores the requests and nothing may change; then it lets go and the rename is carried
// out. The same account serves both halves, so the second also shows that the refusals left it
// usable.
TEST_F(ClusterController, RenameAndRemovalWaitForTheMembers)
{
    play({"B1 keeps a", {{"B1", "join", nullptr, "ok", nullptr}, {"B2", "join", nullptr, "ok", nullptr},
                         {"B1", "lock", "a", "ok", nullptr}}});
    ZBRef<VAccount> postmaster = ZBRef<VAccount>::adopt(new VAccount("postmaster", VDomain::mainDomain()));
    ZBRef<VAdminCommander> commander = ZBRef<VAdminCommander>::adopt(new VAdminCommander(postmaster.get()));
    auto run = [&](const char* line) {
        // The pool is declared before the result, so the result is released first and the pool
        // drained last. The error text is copied into the returned string before either happens.
        ZBAutoreleasePool inner;
        ZBRef<ZTObject> result;
        ZTError error = commander->executeCommand(line, result);
        return text(error);
    };
    const std::string b1 = std::to_string(ip("10.0.0.1"));
    // No onClear is set yet, so B1 keeps its lock. The account is asked for twice before the
    // command gives up, and the file is not touched.
    EXPECT_EQ(run("RENAMEACCOUNT a@shared.test INTO z@shared.test"), inUseOnMember);
    EXPECT_EQ(clears, (std::vector<std::string>{"CLEARACCOUNTCACHE " + b1 + " shared.test a",
                                                "CLEARACCOUNTCACHE " + b1 + " shared.test a"}));
    EXPECT_EQ(run("DELETEACCOUNT A@shared.test"), inUseOnMember);
    EXPECT_EQ(run("RENAMEDOMAIN shared.test INTO other.test"), inUseOnMember);
    // Four requests come from the two account commands, two each, and 20 more from the attempt to
    // rename the domain. A request for the whole domain carries "-" in place of an account name.
    EXPECT_EQ(clears.size(), 4u + 20u);
    EXPECT_EQ(clears.back(), "CLEARCACHE " + b1 + " shared.test -");
    EXPECT_EQ(run("DELETEDOMAIN shared.test force"), inUseOnMember);
    // The refused commands must leave no trace: accounts, the file on disk and the domain under
    // its old name are all still there, and it opens as the same object as before.
    for (const char* name : {"a", "b", "h"}) EXPECT_TRUE(domain->accountOrAliasExists(name, nullptr)) << name;
    EXPECT_TRUE(fs::exists(shared + "/shared.test/a.macnt"));
    ZTError error = nullptr;
    ZBOpened<VDomainClusterController> still(VClusterControllerRole::openControlledDomain(sharedName, error));
    EXPECT_EQ(still.get(), domain);
    // Gives the opened domain back before the commands that follow.
    still = nullptr;

    // A member that lets go when asked: the change goes through, and no server locks the
    // account while it moves.
    clears.clear();
    // Runs in the middle of the rename, right after B1 lets go. B2 asks at that moment and must
    // hear "account is in use", not get the lock: otherwise it could open a.macnt while the file
    // is being moved.
    onClear = [&](unsigned int member, const char* account) {
        std::string location, extension;
        unsigned int asker = ip("10.0.0.2");
        EXPECT_EQ(VDomainClusterController::unlockForMember(sharedName, account, member), nullptr);
        EXPECT_EQ(text(VDomainClusterController::lockForMember(sharedName, account, asker, false, location, extension)),
                  "account is in use");
    };
    EXPECT_EQ(run("RENAMEACCOUNT a@shared.test INTO z@shared.test"), "ok");
    EXPECT_EQ(clears.size(), 1u);
    EXPECT_TRUE(fs::exists(shared + "/shared.test/z.macnt"));
    EXPECT_FALSE(domain->accountOrAliasExists("a", nullptr));
    // The new name is free at once, without waiting out a direction to B1 or to the controller.
    play({"after", {{"B2", "lock", "z", "ok", nullptr}, {"B2", "unlock", "z", "ok", nullptr}}});
    EXPECT_TRUE(VClusterControllerRole::tableIsConsistent());
}

// Adds an administrator who runs commands and a poll that returns the waiting records as text.
class ClusterWatchers : public ClusterController {
protected:
    std::string run(const std::string& line)
    {
        // Made at the first command, since the postmaster account needs the main domain, which
        // exists only after SetUp().
        if (!commander) {
            postmaster = ZBRef<VAccount>::adopt(new VAccount("postmaster", VDomain::mainDomain()));
            commander = ZBRef<VAdminCommander>::adopt(new VAdminCommander(postmaster.get()));
        }
        ZBAutoreleasePool inner;
        ZBRef<ZTObject> result;
        ZTError error = commander->executeCommand(line.c_str(), result);
        return text(error);
    }
    std::string poll(ZTString* watcher)
    {
        // Fetching takes the records out of this watcher's queue, and the array belongs to the
        // caller, hence adopt().
        ZBRef<ZTArray> records = ZBRef<ZTArray>::adopt(VDomainClusterController::getWatcherData(watcher));
        return dump(records.get());
    }
    void TearDown() override
    {
        // Both are released before the base class stops the controller and its domains. The
        // commander goes first because it was given a plain pointer to the postmaster.
        commander = nullptr;
        postmaster = nullptr;
        ClusterController::TearDown();
    }
    ZBRef<VAccount> postmaster;
    ZBRef<VAdminCommander> commander;
};

// Two watchers are registered before any change, and one of them does not poll until the end, so
// the test shows that the queues are separate and keep their order.
TEST_F(ClusterWatchers, EveryChangeKindReachesEachWatcherInOrder)
{
    ZTString* first = VDomainClusterController::registerClientWatcher();
    ZTString* second = VDomainClusterController::registerClientWatcher();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Handles are numbered from 1 in each newly started controller.
    EXPECT_STREQ(first->cString(), "1");
    EXPECT_STREQ(second->cString(), "2");
    EXPECT_EQ(poll(first), "null");

    // Not each command yields a record. Creating or renaming an account gives none, and the two
    // group commands give one between them, with staff still in it. The others are recorded once
    // each.
    const char* commands[] = {
            "CREATESHAREDDOMAIN Two.Test {AccountsLimit=3;}",
            "SETDOMAIN two.test {AccountsLimit=5;}",
            "UPDATEDOMAIN two.test {ListsLimit=2;}",
            "SETACCOUNTDEFAULTS two.test {MaxAccountSize=10K;}",
            "SETWEBUSERDEFAULTS two.test {Charset=utf-8;}",
            "SETDOMAINALERTS two.test {20261227120000=\"hello\";}",
            "CREATEGROUP staff@two.test",
            "SETDOMAINGROUPS two.test {\"bad name/\"={};}",
            "CREATEFORWARDER out@two.test TO someone@example.test",
            "CREATEACCOUNT ann@two.test",
            "RENAMEACCOUNT ann@two.test INTO bob@two.test",
            "RENAMEDOMAIN two.test INTO three.test",
    };
    std::vector<std::string> results;
    for (const char* line : commands) results.push_back(run(line));
    // The entry at index 7 is the group list with a bad name, the one command meant to fail. It is
    // set to "ok" so that the loop can check the rest alike; adding a command before it shifts the
    // index.
    EXPECT_EQ(results[7], "illegal name for a group");
    results[7] = "ok";
    for (std::size_t i = 0; i < results.size(); i++) EXPECT_EQ(results[i], "ok") << commands[i];
    ZTError error = nullptr;
    ZBOpened<VDomainClusterController> three(VClusterControllerRole::openControlledDomain("three.test", error));
    ASSERT_TRUE(three);
    // Of this call and the four file calls after it, three yield CLEARWEBUSERCACHE: this one and
    // the two for the WebUser interface.
    three->flushWebUserCache();
    // A WebUser interface file stored or deleted clears the members' caches; a WebAdmin one does not.
    EXPECT_EQ(three->webFiles().putWebInterfaceFile("hi", 2, "x.html", nullptr, VDomain::webUserInterface), nullptr);
    EXPECT_EQ(three->webFiles().putWebInterfaceFile("hi", 2, "x.html", nullptr, VDomain::webAdminInterface), nullptr);
    EXPECT_EQ(three->webFiles().deleteWebInterfaceFile("x.html", nullptr, VDomain::webAdminInterface), nullptr);
    EXPECT_EQ(three->webFiles().deleteWebInterfaceFile("x.html", nullptr, VDomain::webUserInterface), nullptr);
    // The domain is given back before the command that deletes it.
    three = nullptr;
    EXPECT_EQ(run("DELETEDOMAIN three.test force"), "ok");

    // Settings travel whole, not as differences: UPDATEDOMAIN with only ListsLimit=2 arrives as
    // SETDOMAIN with AccountsLimit=5 too. The creation record carries just the name, in lower
    // case, without the settings given in the command.
    const std::string expected =
            "((CREATEDOMAIN,two.test),(SETDOMAIN,two.test,{AccountsLimit=5;}),"
            "(SETDOMAIN,two.test,{AccountsLimit=5;ListsLimit=2;}),"
            "(SETACCOUNTDEFAULTS,two.test,{MaxAccountSize=10K;}),"
            "(SETWEBUSERDEFAULTS,two.test,{Charset=utf-8;}),"
            "(SETDOMAINALERTS,two.test,{20261227120000=hello;}),"
            "(SETDOMAINGROUPS,two.test,{staff={Expand=YES;Members=();RemoveToAndCc=YES;SetReplyTo=YES;};}),"
            "(SETDOMAINFORWARDERS,two.test,{out=someone@example.test;}),"
            "(RENAMEDOMAIN,two.test,three.test),(CLEARWEBUSERCACHE,three.test),"
            "(CLEARWEBUSERCACHE,three.test),(CLEARWEBUSERCACHE,three.test),"
            "(DELETEDOMAIN,three.test))";
    EXPECT_EQ(poll(first), expected);
    // Records are handed out once, and the first watcher's fetch takes nothing from the second.
    EXPECT_EQ(poll(first), "null");
    EXPECT_EQ(poll(second), expected);

    VDomainClusterController::deregisterClientWatcher(first);
    // The call takes the handle by reference and sets it to null, so it cannot be used again by
    // mistake.
    EXPECT_EQ(first, nullptr);
    // A null array alone is ambiguous. The flag tells an empty queue (false) from a watcher that
    // was dropped (true).
    bool lost = false;
    EXPECT_EQ(VDomainClusterController::getWatcherData(second, &lost), nullptr);
    EXPECT_FALSE(lost);
    VDomainClusterController::deregisterClientWatcher(second);
}

// The limit keeps a watcher that no longer fetches from piling up records without end.
TEST_F(ClusterWatchers, AWatcherThatStopsPollingIsDropped)
{
    // With a limit of 3, the idle watcher holds three records after the third command and is
    // dropped at the fourth. The busy one fetches after the second and fourth, so it never holds
    // more than two.
    VClusterControllerRole::setWatcherLimit(3);
    ZTString* idle = VDomainClusterController::registerClientWatcher();
    ZTString* busy = VDomainClusterController::registerClientWatcher();
    kerneltest::theLog->clear();
    for (int i = 1; i <= 4; i++) {
        EXPECT_EQ(run("SETDOMAIN shared.test {AccountsLimit=" + std::to_string(i) + ";}"), "ok");
        if (i % 2 == 0) {
            EXPECT_NE(poll(busy), "null");
        }
    }
    bool lost = false;
    EXPECT_EQ(VDomainClusterController::getWatcherData(idle, &lost), nullptr);
    EXPECT_TRUE(lost);
    EXPECT_EQ(logLines("CONTROLLER||0|watcher 1 dropped: 3 records were not fetched").size(), 1u);
    EXPECT_EQ(logLines("CONTROLLER||0|watcher 1 is lost").size(), 1u);
    EXPECT_EQ(poll(busy), "null");
    // Its member registers again and hears what comes after.
    ZTString* again = VDomainClusterController::registerClientWatcher();
    // The number of a dropped watcher is not given out again, so a member still using "1" cannot
    // receive another's records. The new watcher starts empty and gets only the change made after
    // it registered.
    EXPECT_STREQ(again->cString(), "3");
    EXPECT_EQ(run("SETDOMAIN shared.test {AccountsLimit=9;}"), "ok");
    EXPECT_EQ(poll(again), "((SETDOMAIN,shared.test,{AccountsLimit=9;}))");
    // The dropped watcher's handle is passed as well: losing the queue does not release the
    // handle.
    for (ZTString** handle : {&idle, &busy, &again}) VDomainClusterController::deregisterClientWatcher(*handle);
}

// The domains are known from the folder alone. Three entries must not be loaded: a name with
// upper-case letters, which is logged, a hidden folder and a plain file.
TEST_F(ClusterController, ARestartLoadsTheSharedFolder)
{
    fs::create_directory(shared + "/Upper.test");
    fs::create_directory(shared + "/.hidden.test");
    std::ofstream(shared + "/file.test") << "not a domain";
    // The name is stored in lower case, so "second.test" is then a duplicate. A local domain such
    // as main.test blocks the name too.
    ASSERT_EQ(VDomain::createSharedDomain("Second.Test", nullptr), nullptr);
    EXPECT_EQ(text(VDomain::createSharedDomain("second.test", nullptr)), "domain with this name already exists");
    EXPECT_EQ(text(VDomain::createSharedDomain("main.test", nullptr)), "domain with this name already exists");
    EXPECT_EQ(text(VDomain::createSharedDomain("a/b.test", nullptr)), "illegal name for a domain");
    EXPECT_TRUE(fs::is_directory(shared + "/second.test/Settings"));
    kerneltest::theLog->clear();
    // Unlike stop() and start(), this pair leaves the shared folder in place for the new
    // controller to read.
    bringDown();
    bringUp();
    ZBRef<ZTArray> names = VDomainClusterController::listSharedDomains();
    std::vector<std::string> listed;
    for (int i = 0; i < names->count(); i++) listed.push_back(names->cStringAtIndex(i));
    // The order of the list is not part of what is tested, so it is sorted before the comparison.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"second.test", "shared.test"}));
    EXPECT_EQ(logLines("SYSTEM||0|domain name 'Upper.test' has upper-case letters").size(), 1u);
    EXPECT_EQ(logLines("SYSTEM||2|CLUSTER CONTROLLER closed").size(), 1u);
    EXPECT_EQ(logLines("SYSTEM||2|CLUSTER CONTROLLER initiated").size(), 1u);
    // The earlier pointer belonged to the controller that was brought down. The empty list adds no
    // accounts, so finding h proves that it was read from the folder.
    domain = sharedDomain(sharedName, {});
    ASSERT_NE(domain, nullptr);
    EXPECT_TRUE(domain->accountOrAliasExists("h", nullptr));
    EXPECT_TRUE(domain->isShared());
}

// A rig with local domains only, where no controller is started.
class StandAlone : public LocalDomainRig {};

// Without the controller role the calls must answer with an error, null or an empty list, and
// leave nothing on disk.
TEST_F(StandAlone, WithoutTheRoleNoSharedDomain)
{
    ASSERT_NO_FATAL_FAILURE(makeBase("alone"));
    VCluster::init();
    (void)startDomains();
    EXPECT_EQ(text(VDomain::createSharedDomain("X.test", nullptr)), "Dynamic Cluster is not active");
    // The check for an existing name comes before the one for the role, so a name that is taken
    // gets the same answer as on a controller.
    EXPECT_EQ(text(VDomain::createSharedDomain("main.test", nullptr)), "domain with this name already exists");
    EXPECT_EQ(VDomainClusterController::registerClientWatcher(), nullptr);
    ZTError error = nullptr;
    EXPECT_EQ(VDomainClusterController::registerClientMember(1, false, error), nullptr);
    EXPECT_EQ(text(error), "Dynamic Cluster is not active");
    ZBRef<ZTArray> names = VDomainClusterController::listSharedDomains();
    // An empty array rather than null, so callers can loop over it without a check.
    EXPECT_EQ(names->count(), 0);
    EXPECT_FALSE(fs::exists(base + "/SharedDomains/x.test"));
    stopDomains();
    VCluster::retire();
    removeBase();
}

}  // namespace
