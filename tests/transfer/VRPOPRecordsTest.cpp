// The remote POP record store on in-memory domains: merging by each kind of editor (periods,
// limits, the hosts and ports a user may name, hidden passwords), restoring (clamped, bad
// elements skipped), the delays after failed sessions and hosts, renaming, removing (also of a
// record being polled) and dropping a domain's records, and the identifiers of fetched
// messages kept across a restore.

// system
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <string>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/VDNR.h"

// transfer
#include "transfer/VRPOP.h"
#include "transfer/VRPOPPrivate.h"

// tests
#include "tests/domains/DomainTestSupport.h"
#include "tests/support/SteppedClock.h"

namespace {

using domaintest::TestDomain;

// A domain that keeps its list in memory, counting the rewrites, and its identifier file in
// the test's settings folder.
class ListDomain : public TestDomain {
public:
    explicit ListDomain(const char* name) : TestDomain(name) {}
    ZTError updateDomainRPOPRecords(ZTArray* records) override
    {
        stored = ZBRef<ZTArray>(records);
        writes++;
        return nullptr;
    }
    std::string getRPOPUIDPath() const override
    {
        return std::string(SettingsDirectoryName->cString()) + "/" + getName() + ".uids";
    }
    ZBRef<ZTArray> stored;
    int writes = 0;
};

ZBRef<ZTArray> parse(const char* text)
{
    ZTError error = nullptr;
    ZBRef<ZTArray> list = ZBRef<ZTArray>::adopt(ZTArray::readFromCString(&text, error, ZTObject::plainObject));
    EXPECT_TRUE(list) << text;
    return list;
}

std::string show(ZTArray* list)
{
    ZBMutableData out(256);
    list->dumpAsText(out);
    return std::string(static_cast<const char*>(out.bytes()), out.length());
}

class RPOPRecordsTest : public domaintest::DomainsFixture {
protected:
    void SetUp() override
    {
        DomainsFixture::SetUp();
        VRPOP::initRecords();
        domain = new ListDomain("rpop.test");
        domain->addAccount("ann");
        RPOPRecords.minUserPollPeriod = 900;
        RPOPRecords.maxUserPollAccounts = 3;
        RPOPRecords.failedSessionDelay = 900;
        RPOPRecords.failedConnectionDelay = 180;
    }
    void TearDown() override
    {
        VRPOP::dropDomainRecords(domain);
        VRPOP::retireRecords();
        DomainsFixture::TearDown();
    }

    ZTError set(const char* account, const char* list, adminUserType editor)
    {
        return VRPOP::setRecords(domain, account, parse(list).get(), editor);
    }
    std::string list(const char* account, bool status = false)
    {
        ZBRef<ZTArray> records = ZBRef<ZTArray>::adopt(VRPOP::listRecords(domain, account, status));
        return show(records.get());
    }
    hostAccount* first()
    {
        ZBLockHolder hold(RPOPRecords.lock);
        std::vector<hostAccount*> records = RPOPRecords.recordsOf(domain);
        return records.empty() ? nullptr : records.front();
    }
    // Ann's two records, the first leaving mail on the host with these identifiers fetched;
    // the first record, active, and the identifiers file's path.
    hostAccount* leavingRecordWith(std::initializer_list<const char*> uids, std::string& path)
    {
        EXPECT_EQ(set(nullptr, "((0, ann, a.far.test, u1, p, 3600, Leave), (0, ann, b.far.test, u2, p, 3600, \"\"))",
                      rpopServerAdministrator),
                  nullptr);
        path = domain->getRPOPUIDPath();
        hostAccount* record = first();
        activate(record);
        for (const char* uid : uids) EXPECT_EQ(RPOPUIDs::add(record, path, uid), nullptr);
        return record;
    }
    void activate(hostAccount* record)
    {
        ZBLockHolder hold(RPOPRecords.lock);
        RPOPRecords.activate(record);
    }

    ListDomain* domain = nullptr;
};

TEST_F(RPOPRecordsTest, EditorsGetTheirShortestPeriodAndPasswordsStayHidden)
{
    struct Case {
        adminUserType editor;
        const char* period;
        const char* stored;
    } cases[] = {
        {rpopAccountUser, "60", "900"},      {rpopDomainAdministrator, "0", "900"},
        {rpopServerAdministrator, "0", "60"}, {rpopServerAdministrator, "-5", "604800"},
        {rpopAccountUser, "9999999", "604800"}, {rpopServerAdministrator, "3600", "3600"},
    };
    for (const Case& c : cases) {
        std::string records = std::string("((0, \"\", 192.0.2.1, ann1, secret, ") + c.period + ", \"\"))";
        ASSERT_EQ(set("ann", records.c_str(), c.editor), nullptr) << c.period;
        EXPECT_EQ(list("ann"), std::string("((0,\"\",192.0.2.1,ann1,\"********\",") + c.stored + ",\"\"))")
            << c.period;
        ASSERT_EQ(set("ann", "()", rpopServerAdministrator), nullptr);
    }
    // The stored form keeps the password, the accounts and "Leave".
    ASSERT_EQ(set("ann", "((0, x, pop.far.test, ann1, secret, 3600, leave))", rpopServerAdministrator), nullptr);
    EXPECT_EQ(show(domain->stored.get()), "((0,ann,pop.far.test,ann1,secret,3600,Leave))");
    EXPECT_EQ(list(nullptr, true), "((0,ann,pop.far.test,ann1,\"********\",3600,Leave,\"Not Yet\"))");
}

TEST_F(RPOPRecordsTest, AnUnchangedListWithHiddenPasswordsChangesNothing)
{
    ASSERT_EQ(set("ann", "((0, \"\", a.far.test, u1, p1, 3600, \"\"), (0, \"\", b.far.test, u2, p2, 3600, Leave))",
                  rpopServerAdministrator),
              nullptr);
    int writes = domain->writes;
    ZBRef<ZTArray> shown = ZBRef<ZTArray>::adopt(VRPOP::listRecords(domain, "ann", false));
    ASSERT_EQ(VRPOP::setRecords(domain, "ANN", shown.get(), rpopServerAdministrator), nullptr);
    EXPECT_EQ(domain->writes, writes);
    EXPECT_EQ(show(domain->stored.get()), "((0,ann,a.far.test,u1,p1,3600,\"\"),(0,ann,b.far.test,u2,p2,3600,Leave))");
    // A new password replaces the stored one; a host and user matched without case.
    ASSERT_EQ(set("ann", "((0, \"\", A.FAR.TEST, U1, p9, 3600, \"\"), (0, \"\", b.far.test, u2, \"********\", 3600, Leave))",
                  rpopServerAdministrator),
              nullptr);
    EXPECT_EQ(show(domain->stored.get()), "((0,ann,a.far.test,u1,p9,3600,\"\"),(0,ann,b.far.test,u2,p2,3600,Leave))");
    // An edited host with its password typed is stored with it; the mark still keeps b's.
    ASSERT_EQ(set("ann", "((0, \"\", c.far.test, u1, p3, 3600, \"\"), (0, \"\", b.far.test, u2, \"********\", 3600, Leave))",
                  rpopServerAdministrator),
              nullptr);
    EXPECT_EQ(show(domain->stored.get()), "((0,ann,b.far.test,u2,p2,3600,Leave),(0,ann,c.far.test,u1,p3,3600,\"\"))");
}

TEST_F(RPOPRecordsTest, RefusedListsStoreNothing)
{
    ASSERT_EQ(set("ann",
                  "((0, \"\", a.far.test, u1, p, 3600, \"\"), (0, \"\", b.far.test, u2, p, 3600, \"\"),"
                  " (0, \"\", c.far.test, u3, p, 3600, \"\"))",
                  rpopServerAdministrator),
              nullptr);
    std::string before = list(nullptr);
    int writes = domain->writes;
    struct Case {
        const char* records;
        adminUserType editor;
        ZTError error;
    } cases[] = {
        // Three kept and a fourth: over MaxUserPollAccounts for the account's own user.
        {"((0, \"\", a.far.test, u1, p, 3600, \"\"), (0, \"\", b.far.test, u2, p, 3600, \"\"),"
         " (0, \"\", c.far.test, u3, p, 3600, \"\"), (0, \"\", d.far.test, u4, p, 3600, \"\"))",
         rpopAccountUser, &VRPOP::TooManyAccountRecordsError},
        {"((0, \"\", a.far.test, u1, p, 3600, \"\"), (0, \"\", \"127.0.0.2:25\", u5, p, 3600, \"\"))",
         rpopAccountUser, &VRPOP::PortNotAllowedError},
        {"((0, \"\", a.far.test, u1, p, 3600, \"\"), (0, \"\", \"far.test:25\", u5, p, 3600, \"\"))", rpopDomainAdministrator,
         &VRPOP::PortNotAllowedError},
        // The resolver takes the port after the first colon.
        {"((0, \"\", \"198.51.100.1:25:110\", u5, p, 3600, \"\"))", rpopAccountUser, &VRPOP::PortNotAllowedError},
        {"((0, \"\", 127.0.0.2, u5, p, 3600, \"\"))", rpopAccountUser, &VRPOP::SelfPollError},
        // No editor names a port a connection cannot use: cut to 16 bits it would be another.
        {"((0, \"\", \"far.test:65646\", u5, p, 3600, \"\"))", rpopServerAdministrator, &DNRBadPortError},
        {"((0, \"\", \"far.test:0\", u5, p, 3600, \"\"))", rpopServerAdministrator, &DNRBadPortError},
        {"((0, \"\", \"127.0.0.1:110\", u5, p, 3600, \"\"))", rpopDomainAdministrator, &VRPOP::SelfPollError},
        {"((0, \"\", 0.0.0.1, u5, p, 3600, \"\"))", rpopAccountUser, &VRPOP::SelfPollError},
        {"((0, \"\", far.test, \"u\\013\\010DELE 1\", p, 3600, \"\"))", rpopServerAdministrator, &VRPOP::BadRecordTextError},
        {"((0, \"\", a.far.test, u1, \"p\\013\\010DELE 1\", 3600, \"\"))", rpopServerAdministrator,
         &VRPOP::BadRecordTextError},
        // A shown row whose user or host was edited comes back with the mark: a new record that
        // would poll with it as its password.
        {"((0, \"\", a.far.test, u9, \"********\", 3600, \"\"), (0, \"\", b.far.test, u2, \"********\", 3600, \"\"),"
         " (0, \"\", c.far.test, u3, \"********\", 3600, \"\"))",
         rpopServerAdministrator, &VRPOP::HiddenPasswordError},
        {"((0, \"\", a.far.test, u1, \"********\", 3600, \"\"), (0, \"\", d.far.test, u4, \"********\", 3600, \"\"))",
         rpopAccountUser, &VRPOP::HiddenPasswordError},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(set("ann", c.records, c.editor), c.error) << c.records;
        EXPECT_EQ(list(nullptr), before) << c.records;
        EXPECT_EQ(domain->writes, writes) << c.records;
    }
    // The domain's limit binds its administrators, not the server's.
    VSettings* settings = domain->settings().copySettingsObject();
    ZBRef<VSettings> changed = ZBRef<VSettings>::adopt(new VSettings(*settings));
    ZTObject::release(settings);
    changed->addInt(3, &VDomain::keyRPOPLimit);
    ASSERT_EQ(domain->setSettings(changed.get()), nullptr);
    const char* four = "((0, \"\", a.far.test, u1, p, 3600, \"\"), (0, \"\", b.far.test, u2, p, 3600, \"\"),"
                       " (0, \"\", c.far.test, u3, p, 3600, \"\"), (0, \"\", d.far.test, u4, p, 3600, \"\"))";
    EXPECT_EQ(set("ann", four, rpopDomainAdministrator), &VRPOP::TooManyDomainRecordsError);
    // The server administrator may name any port and this server itself.
    EXPECT_EQ(set("ann", four, rpopServerAdministrator), nullptr);
    EXPECT_EQ(set("ann", "((0, \"\", \"127.0.0.2:25\", u5, p, 3600, \"\"))", rpopServerAdministrator), nullptr);
    // A literal with its port inside the brackets, as the resolver reads it.
    EXPECT_EQ(set("ann", "((0, \"\", \"[198.51.100.7:995]\", u5, p, 3600, \"\"))", rpopServerAdministrator), nullptr);
    EXPECT_EQ(VRPOP::recordsInDomain(domain), 1);
}

TEST_F(RPOPRecordsTest, RestoredRecordsAreClampedAndBadOnesSkipped)
{
    kerneltest::theLog->clear();
    ZBRef<ZTArray> stored = parse(
        "((0, ann, a.far.test, u1, p, 0, \"\"), (0, ann, b.far.test), (0, ann, c.far.test, u3, p, -1, LEAVE),"
        " (0, \"\", d.far.test, u4, p, 60, \"\"), notarecord, (0, ann, \"e\\010f\", u5, p, 60, \"\"))");
    VRPOP::restoreRecords(domain, stored.get());
    EXPECT_EQ(list(nullptr), "((0,ann,a.far.test,u1,\"********\",60,\"\"),(0,ann,c.far.test,u3,\"********\",604800,Leave))");
    for (int n : {2, 4, 5, 6})
        EXPECT_EQ(kerneltest::theLog->count("failed to parse rpop.test RPOP record #" + std::to_string(n)), 1) << n;
}

TEST_F(RPOPRecordsTest, FailuresDelayTheRecordAndEveryRecordOfTheHost)
{
    ASSERT_EQ(set(nullptr,
                  "((0, ann, pop.far.test, u1, p, 3600, \"\"), (0, bob, POP.far.test, u2, p, 3600, \"\"),"
                  " (0, ann, other.far.test, u3, p, 3600, \"\"))",
                  rpopServerAdministrator),
              nullptr);
    uint32_t now = ZTGMTNonExactTime();
    VRPOP::delayHost("pop.FAR.test", "connection refused");
    {
        ZBLockHolder hold(RPOPRecords.lock);
        for (hostAccount* record : RPOPRecords.recordsOf(domain)) {
            bool ofHost = record->host != "other.far.test";
            EXPECT_EQ(record->lastError != nullptr, ofHost) << record->host;
            if (ofHost) {
                EXPECT_GE(record->nextPoll, now + 180) << record->host;
                EXPECT_LE(record->nextPoll, now + 182) << record->host;
            }
        }
        // The record of the other host comes first now.
        EXPECT_EQ((*RPOPRecords.idle.begin())->host, "other.far.test");
    }
    hostAccount* record = first();
    activate(record);
    VRPOP::accountDone(record, "negative response on PASS");
    EXPECT_EQ(list("ann", true).find("negative response on PASS") != std::string::npos, true);
    {
        ZBLockHolder hold(RPOPRecords.lock);
        EXPECT_GE(record->delayedUntil, now + 900);
    }
    // A later failure never shortens a delay.
    VRPOP::delayHost("other.far.test", "host unknown");
    EXPECT_NE(list("ann", true).find("negative response on PASS"), std::string::npos);
}

// 28 March 2027, 01:30 GMT: half an hour after Berlin went from +0100 to +0200.
void afterSpringChange(unsigned int* seconds, unsigned int* microseconds)
{
    *seconds = 1806197400;
    if (microseconds != nullptr) *microseconds = 0;
}

TEST_F(RPOPRecordsTest, TheLastPollIsShownInTheOffsetOfItsOwnTime)
{
    ASSERT_EQ(set("ann", "((0, \"\", pop.far.test, u1, p, 3600, \"\"))", rpopServerAdministrator), nullptr);
    hostAccount* record = first();
    {
        ZBLockHolder hold(RPOPRecords.lock);
        record->lastPoll = 1806193800; // 00:30 GMT, 01:30 on the Berlin clock of the time
    }
    const char* oldZone = getenv("TZ");
    std::string saved = oldZone != nullptr ? oldZone : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    ZTSetClockSource(afterSpringChange);
    ZTNonExactTimeTick();
    std::string shown = list("ann", true);
    ZTSetClockSource(nullptr);
    ZTNonExactTimeTick();
    if (oldZone != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    EXPECT_NE(shown.find(",\"01:30:00\")"), std::string::npos) << shown;
}

// A step that lands between the look for a step and the clock read after it: the time made
// from that read is on the new clock already and must not be moved by the step once more
// (a poll two hours late after a step ahead, a host's delay gone after a step back).
TEST_F(RPOPRecordsTest, AStepBetweenTheStepLookAndTheClockReadMovesNoTimeTwice)
{
    struct Case {
        long long step;
        bool polled;  // the poll succeeded; else the host failed
    };
    for (const Case& c : {Case{7200, true}, Case{-7200, false}}) {
        ASSERT_EQ(set(nullptr, "((0, ann, pop.far.test, u1, p, 3600, \"\"))", rpopServerAdministrator), nullptr);
        hostAccount* record = first();
        uint32_t now = 0, next = 0;
        {
            // This thread's second read is on the stepped clock.
            testsupport::SteppedClock clock(c.step, 1, testsupport::SteppedClock::Counted::ownThread, true);
            if (c.polled) {
                activate(record);
                VRPOP::pollSucceeded(record);
                {
                    // The poller looks at the clock while the job ends.
                    ZBLockHolder hold(RPOPRecords.lock);
                    (void)RPOPRecords.followClockStep();
                }
                VRPOP::accountDone(record, nullptr);
            } else {
                VRPOP::delayHost("pop.far.test", "connection refused");
            }
            ZBLockHolder hold(RPOPRecords.lock);
            now = RPOPRecords.followClockStep();
            next = record->nextPoll;
        }
        uint32_t wait = c.polled ? 3600 : 180;
        EXPECT_GE(next + 2, now + wait) << c.step;
        EXPECT_LE(next, now + wait + 2) << c.step;
        {
            ZBLockHolder hold(RPOPRecords.lock);
            (void)RPOPRecords.followClockStep();
        }
        ASSERT_EQ(set(nullptr, "()", rpopServerAdministrator), nullptr);
    }
}

TEST_F(RPOPRecordsTest, RecordsFollowTheirAccountAndGoWithTheDomain)
{
    ASSERT_EQ(set(nullptr,
                  "((0, ann, a.far.test, u1, p, 3600, \"\"), (0, Ann, b.far.test, u2, p, 3600, \"\"),"
                  " (0, bob, c.far.test, u3, p, 3600, \"\"))",
                  rpopServerAdministrator),
              nullptr);
    ASSERT_EQ(VRPOP::renameAddressAccounts("ANN", "eve", domain), nullptr);
    EXPECT_EQ(show(domain->stored.get()),
              "((0,eve,a.far.test,u1,p,3600,\"\"),(0,eve,b.far.test,u2,p,3600,\"\"),(0,bob,c.far.test,u3,p,3600,\"\"))");
    // One being polled leaves the listings at once and goes when its job ends.
    hostAccount* polled = first();
    activate(polled);
    ASSERT_EQ(VRPOP::removeAddressAccounts("eve", domain), nullptr);
    EXPECT_EQ(list(nullptr), "((0,bob,c.far.test,u3,\"********\",3600,\"\"))");
    EXPECT_EQ(VRPOP::recordsInDomain(domain), 2);
    VRPOP::accountDone(polled, nullptr);
    EXPECT_EQ(VRPOP::recordsInDomain(domain), 1);
    // The domain goes: a record being polled is freed by its job's end, and names no domain.
    hostAccount* last = first();
    activate(last);
    VRPOP::dropDomainRecords(domain);
    EXPECT_EQ(VRPOP::recordsInDomain(domain), 0);
    EXPECT_EQ(last->domain, nullptr);
    VRPOP::accountDone(last, nullptr);
    ZBRef<ZTArray> serverWide = ZBRef<ZTArray>::adopt(VRPOP::listRecords(nullptr, nullptr, false));
    EXPECT_EQ(serverWide->count(), 0);
}

TEST_F(RPOPRecordsTest, FetchedIdentifiersSurviveARestoreAndATornLine)
{
    std::string path;
    hostAccount* record = leavingRecordWith({"uid-1", "uid 2", "uid-3"}, path);
    ASSERT_EQ(RPOPUIDs::remove(record, path, {"uid-3"}), nullptr);
    VRPOP::accountDone(record, nullptr);
    {
        std::ofstream torn(path, std::ios::app);
        torn << "(\"+\", ann, a.far.test, u1, \"uid-";  // cut off by a crash
    }
    // A restart: the same records, restored from the stored list, find their identifiers.
    ZBRef<ZTArray> stored = domain->stored;
    VRPOP::dropDomainRecords(domain);
    VRPOP::restoreRecords(domain, stored.get());
    ZBLockHolder hold(RPOPRecords.lock);
    std::vector<hostAccount*> records = RPOPRecords.recordsOf(domain);
    ASSERT_EQ(records.size(), 2u);
    for (hostAccount* r : records) {
        if (r->host == "a.far.test") EXPECT_EQ(r->uids, (std::unordered_set<std::string>{"uid-1", "uid 2"}));
        else EXPECT_TRUE(r->uids.empty());
    }
    // The load rewrote the file without the torn line.
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("uid-\n"), std::string::npos);
    EXPECT_EQ(text.find("uid-3"), std::string::npos);
}

TEST_F(RPOPRecordsTest, AnUnreadableIdentifierFileIsKeptAndHoldsThePollsThatLeaveMail)
{
    std::string path;
    hostAccount* record = leavingRecordWith({"uid-1", "uid-2"}, path);
    VRPOP::accountDone(record, nullptr);
    ASSERT_EQ(RPOPUIDs::compact(domain, path), nullptr);
    auto contents = [&] {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string kept = contents();
    ASSERT_NE(kept.find("uid-2"), std::string::npos);

    // Root reads through permissions: the restart's read and the first retry run as another user.
    const bool root = geteuid() == 0;
    auto unreadable = [&](bool on) {
        if (root && !on) {
            ASSERT_EQ(seteuid(0), 0);
        }
        ASSERT_EQ(chmod(path.c_str(), on ? 0 : 0600), 0);
        if (root && on) {
            ASSERT_EQ(seteuid(65534), 0);
        }
    };
    ZBRef<ZTArray> stored = domain->stored;
    VRPOP::dropDomainRecords(domain);
    ASSERT_NO_FATAL_FAILURE(unreadable(true));
    VRPOP::restoreRecords(domain, stored.get());
    std::vector<hostAccount*> records;
    {
        ZBLockHolder hold(RPOPRecords.lock);
        records = RPOPRecords.recordsOf(domain);
    }
    ASSERT_EQ(records.size(), 2u);
    for (hostAccount* r : records) {
        RPOPJob job;
        job.leave = r->leave;
        EXPECT_EQ(RPOPUIDs::ready(r, job), !r->leave) << r->host;
    }
    ASSERT_NO_FATAL_FAILURE(unreadable(false));
    // Rewrites asked for meanwhile leave the file as it was.
    ASSERT_EQ(RPOPUIDs::compact(domain, path), nullptr);
    EXPECT_EQ(contents(), kept);
    // The next poll reads it and starts from what it holds.
    for (hostAccount* r : records) {
        if (!r->leave) continue;
        RPOPJob job;
        job.leave = true;
        EXPECT_TRUE(RPOPUIDs::ready(r, job));
        EXPECT_EQ(job.uids, (std::unordered_set<std::string>{"uid-1", "uid-2"}));
    }
}

}  // namespace
