// The LOCAL module: its routing table, and mail from the queue into mailboxes of a fake
// account store (stored, direct mailboxes, transient delays and permanent failures).

// system
#include <ftw.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// googletest
#include <gtest/gtest.h>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTThread.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// domains
#include "domains/VDomain.h"

// accounts
#include "accounts/VAccount.h"

// queue
#include "queue/VLocal.h"
#include "queue/VLocalStore.h"
#include "queue/VPIPE.h"

// tests
#include "tests/support/Eventually.h"

// this folder
#include "QueueRig.h"

using namespace std::chrono_literals;

namespace {

constinit const ZTConstantString FakeBusyError{"mailbox is locked"};
constinit const ZTConstantString FakeRefusedError{"mailbox refused the message"};

struct StoredCopy {
    std::string account, mailbox, header, subject;
    bool direct;
    bool trusted = false;
};

class FakeStore : public VLocalStore {
public:
    ZTError accountOrAliasExists(VDomain*, const char* name, char (*realName)[255]) override
    {
        std::string lower = name;
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "joe.alias") lower = "joe";
        // A cluster member's account while its controller cannot be asked.
        if (lower == "away") return &AccountLookupUnavailableError;
        // A directory-stored domain's account while its LDAP server is down.
        if (lower == "dark") return &DirectoryUnreadableError;
        if (lower != "joe" && lower != "ann" && lower != "busy" && lower != "bad" && lower != "renamed" &&
            lower != "moved")
            return &VAccount::AccountNotFoundError;
        std::strcpy(*realName, lower.c_str());
        return nullptr;
    }
    ZTError checkMailEnabled(const char*, const char* account, unsigned int*) override
    {
        // Routed while they were there; renamed away (or their domain) before the deliverer came.
        if (std::strcmp(account, "renamed") == 0) return &VAccount::AccountNotFoundError;
        if (std::strcmp(account, "moved") == 0) return &VDomain::UnknownDomainNameError;
        if (std::strcmp(account, "away") != 0 && std::strcmp(account, "dark") != 0) return nullptr;
        (account[0] == 'a' ? awayChecks : darkChecks)++;
        return &AccountLookupUnavailableError;
    }
    int percentFull(const char*, const char*) override { return 0; }
    Outcome store(const char*, const char* account, const char* mailbox, bool direct,
                  VMessage* message, const char* header, ZTError& error, std::string*) override
    {
        std::unique_lock<std::mutex> guard(lock);
        attempts++;
        // Held: the messages queued meanwhile wait for this account together.
        if (holdFirst) released.wait_for(guard, std::chrono::seconds(20), [this] { return !holdFirst; });
        std::string subject = message->getSubject() != nullptr ? message->getSubject() : "";
        if (subject == "later") {
            error = &FakeBusyError;
            return Transient;
        }
        if (subject == "refuse") {
            error = &FakeRefusedError;
            return Permanent;
        }
        if (std::strcmp(account, "busy") == 0) {
            error = &FakeBusyError;
            return Transient;
        }
        if (std::strcmp(account, "bad") == 0) {
            error = &FakeRefusedError;
            return Permanent;
        }
        stored.push_back({account, mailbox, header, message->getSubject() ? message->getSubject() : "",
                          direct, message->fromTrustedSource});
        return Stored;
    }
    // One mailbox pass per group: recorded, then stored message by message as the default does.
    void storeBatch(const char* domain, const char* account, BatchItem* items, size_t count) override
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            std::vector<std::string> subjects;
            for (size_t i = 0; i < count; i++) subjects.push_back(items[i].message->getSubject());
            groups.push_back(subjects);
        }
        VLocalStore::storeBatch(domain, account, items, count);
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(lock);
        holdFirst = false;
        released.notify_all();
    }
    std::vector<StoredCopy> take()
    {
        std::lock_guard<std::mutex> guard(lock);
        return stored;
    }
    std::mutex lock;
    std::vector<StoredCopy> stored;
    std::vector<std::vector<std::string>> groups;
    std::atomic<int> attempts{0};
    std::atomic<int> awayChecks{0};
    std::atomic<int> darkChecks{0};
    bool holdFirst = false;
    std::condition_variable released;
};

class VLocalTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ZTThread::init(); }
    void SetUp() override
    {
        ZBAutoreleasePool pool;
        char pattern[] = "/tmp/pelum-local-XXXXXX";
        base = mkdtemp(pattern);
        VLocalStore::install(&store);
        // The module joins before the enqueuer starts walking the module list, as at start-up.
        rig = new QueueRig(base, 0, nullptr, [this] {
            VRouter::setDomains(nullptr);
            local = new VLocal();
        });
        VSettings* settings = new VSettings(ZTObject::autoreleasedObject);
        settings->addInt(2, &keyMaxChannels);
        ZTDictionary* aliases = new ZTDictionary(ZTObject::autoreleasedObject);
        aliases->setObjectForKey(new ZTString("boss@remote.example", ZTObject::autoreleasedObject), "chief");
        settings->setObjectForKey(aliases, "GlobalAliases");
        ASSERT_TRUE(local->setSettings(settings));
    }
    void TearDown() override
    {
        delete rig;
        VLocalStore::install(nullptr);
        RemoveTree(base);
    }
    std::string base;
    FakeStore store;
    QueueRig* rig = nullptr;
    VLocal* local = nullptr;
};

struct LocalRoute {
    const char* user;
    const char* host;  // the domain part given
    ZTError result;
    const char* routedHost;
    const char* routedUser;
    bool relay;
};

TEST_F(VLocalTest, RoutesLocalPartsAndSpecialDomains)
{
    const ZTError found = &VModule::RouteFoundCode;
    const ZTError retry = &VModule::RetryRoutingCode;
    std::string longName(250, 'a');
    const LocalRoute routes[] = {
        {"LoginPage", "main.example", found, "main.example", "LoginPage", false},
        {"CHIEF", "main.example", retry, "", "boss@remote.example", true},
        {"Joe", "main.example", found, "joe", "", false},
        {"joe.alias", "main.example", found, "joe", "", false},
        {"\"joe\"", "main.example", found, "joe", "", false},
        {"Work#joe", "main.example", found, "joe", "#Work", false},
        {"joe+tag", "main.example", &VAccount::AccountNotFoundError, nullptr, nullptr, false},
        {"all", "main.example", found, "*", "", false},
        {"alldomains", "main.example", found, "*@*", "", false},
        {"*x", "main.example", &VAccount::AccountNotFoundError, nullptr, nullptr, false},
        {"nobody", "main.example", &VAccount::AccountNotFoundError, nullptr, nullptr, false},
        // Not known to be missing: kept for local delivery under the name given.
        {"away", "main.example", found, "away", "", false},
        // Mail routing is told to come back later, with the route the queue keeps.
        {"dark", "main.example", &DirectoryUnreadableError, "dark", "", false},
    };
    for (const LocalRoute& route : routes) {
        char host[255], user[255];
        std::strcpy(host, route.host);
        std::strcpy(user, route.user);
        bool relay = false;
        EXPECT_EQ(local->routeLocalAddressFinal(nullptr, &host, &user, &relay), route.result) << route.user;
        if (route.routedHost != nullptr) {
            EXPECT_STREQ(host, route.routedHost) << route.user;
            EXPECT_STREQ(user, route.routedUser) << route.user;
        }
        EXPECT_EQ(relay, route.relay) << route.user;
    }
    // Routing to open an account (no relay flag) gets the route itself.
    char host[255] = "main.example", user[255] = "dark";
    EXPECT_EQ(local->routeLocalAddressFinal(nullptr, &host, &user, nullptr), found);
    EXPECT_STREQ(host, "dark");
    const LocalRoute nonLocal[] = {
        {"Ann", "Ann.LOCAL", found, "ann", "Ann", false},
        {"x", ".local", nullptr, nullptr, nullptr, false},
        {"ann", "Other.Domain", found, "ann@other", "ann", false},
        {"p%ann", "other.DOMAIN", found, "ann@other", "p", false},
        {"%ann", "other.domain", found, "%ann@other", "%ann", false},
        {longName.c_str(), "other.domain", &IncorrectUDWAAddressError, nullptr, nullptr, false},
        {"x", "remote.example", nullptr, nullptr, nullptr, false},
    };
    for (const LocalRoute& route : nonLocal) {
        char host[255], user[255];
        std::strcpy(host, route.host);
        std::strcpy(user, route.user);
        EXPECT_EQ(local->routeNonLocalAddress(&host, &user, nullptr), route.result) << route.host;
        if (route.routedHost != nullptr) {
            EXPECT_STREQ(host, route.routedHost) << route.host;
            EXPECT_STREQ(user, route.routedUser) << route.host;
        }
    }
}

TEST_F(VLocalTest, DeliversOneCopyPerAccountAndDirectMailboxes)
{
    ASSERT_NE(rig->submit({"joe@main.example", "Joe.Alias@main.example", "Work#ann@main.example",
                           "ann@main.example"},
                          "Subject: hello\n\nbody\n"),
              0u);
    ASSERT_TRUE(rig->waitUntilEmpty(20));
    std::vector<StoredCopy> stored = store.take();
    ASSERT_EQ(stored.size(), 3u);
    std::map<std::string, StoredCopy> byTarget;
    for (const StoredCopy& one : stored) byTarget[one.account + "/" + one.mailbox] = one;
    ASSERT_EQ(byTarget.count("joe/INBOX"), 1u);
    EXPECT_EQ(byTarget["joe/INBOX"].header, "X-Real-To: <joe@main.example>,<Joe.Alias@main.example>\n");
    EXPECT_EQ(byTarget["joe/INBOX"].subject, "hello");
    EXPECT_FALSE(byTarget["joe/INBOX"].direct);
    ASSERT_EQ(byTarget.count("ann/Work"), 1u);
    EXPECT_TRUE(byTarget["ann/Work"].direct);
    EXPECT_EQ(byTarget["ann/INBOX"].header, "X-Real-To: <ann@main.example>\n");
}

// A stored EnvelopeField that no header may carry is refused and the one in force stays, while
// the other values read with it still apply; a long name is cut to what the header holds.
TEST_F(VLocalTest, AnEnvelopeFieldThatIsNoFieldNameIsRefused)
{
    ZBAutoreleasePool pool;
    auto read = [&](const char* name, int percent) {
        VSettings* settings = new VSettings(ZTObject::autoreleasedObject);
        settings->addString(name, &keyEnvelopeField);
        settings->addInt(percent, &keyPercentFull);
        return local->setSettings(settings);
    };
    auto shown = [&] {
        ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(local->getSettings());
        char name[100] = "";
        EXPECT_TRUE(settings->getString(name, sizeof name, &keyEnvelopeField));
        return std::string(name);
    };
    int percent = 50;
    for (const char* bad : {"", " ", "X Real-To", "X-Real-To:", "X:To", "X\tTo", "X\x01", "X-R\xC3\xA9" "el"}) {
        EXPECT_FALSE(read(bad, ++percent)) << bad;
        EXPECT_EQ(shown(), "X-Real-To") << bad;
        EXPECT_STREQ(VAccount::envelopeHeaderFieldName, "X-Real-To") << bad;
        EXPECT_EQ(VLocal::percentFull.load(), percent) << bad;
    }
    ASSERT_NE(rig->submit({"joe@main.example"}, "Subject: kept\n\nbody\n"), 0u);
    ASSERT_TRUE(rig->waitUntilEmpty(20));
    std::vector<StoredCopy> stored = store.take();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].header, "X-Real-To: <joe@main.example>\n");

    EXPECT_TRUE(read(std::string(60, 'Y').c_str(), 100));
    EXPECT_EQ(shown(), std::string(49, 'Y'));
    EXPECT_TRUE(read("X-Real-To", 100));
}

TEST_F(VLocalTest, TransientFailuresWaitAndPermanentOnesFail)
{
    int failedBefore = VMessage::nFailedRecipients.load();
    ASSERT_NE(rig->submit({"bad@main.example"}, "Subject: x\n\nbody\n"), 0u);
    ASSERT_TRUE(rig->waitUntilEmpty(20));
    int failedAfter = VMessage::nFailedRecipients.load();
    EXPECT_GT(failedAfter, failedBefore);

    ASSERT_NE(rig->submit({"busy@main.example"}, "Subject: x\n\nbody\n"), 0u);
    for (int i = 0; i < 2000 && store.attempts.load() < 2; i++) usleep(10000);
    usleep(200000);
    EXPECT_EQ(store.attempts.load(), 2);
    EXPECT_EQ(VMessage::nFailedRecipients.load(), failedAfter);
    EXPECT_EQ(VMessage::nTotalMessages.load(), 1);
}

TEST_F(VLocalTest, MailForANameThatWentAfterRoutingFailsAtOnce)
{
    for (const char* name : {"renamed@main.example", "moved@main.example"}) {
        int failedBefore = VMessage::nFailedRecipients.load();
        ASSERT_NE(rig->submit({name}, "Subject: x\n\nbody\n"), 0u);
        EXPECT_TRUE(rig->waitUntilEmpty(20)) << name;
        EXPECT_GT(VMessage::nFailedRecipients.load(), failedBefore) << name;
    }
    EXPECT_EQ(store.attempts.load(), 0);
}

TEST_F(VLocalTest, MailForAnAccountThatCannotBeLookedUpWaitsAndIsTriedAgain)
{
    VLocal::setBackendRetryDelay(1);
    int failedBefore = VMessage::nFailedRecipients.load();
    // A cluster member without its controller, and a directory that does not answer.
    ASSERT_NE(rig->submit({"away@main.example", "dark@main.example"}, "Subject: x\n\nbody\n"), 0u);
    (void)testsupport::eventually([&] { return store.awayChecks.load() >= 2 && store.darkChecks.load() >= 2; });
    VLocal::setBackendRetryDelay(0);
    EXPECT_GE(store.awayChecks.load(), 2);
    EXPECT_GE(store.darkChecks.load(), 2);
    EXPECT_EQ(store.attempts.load(), 0);
    EXPECT_EQ(VMessage::nFailedRecipients.load(), failedBefore);
    EXPECT_EQ(VMessage::nTotalMessages.load(), 1);
}

// Batches waiting in the account's host (the one active host), or -1 when none is active.
int WaitingForActiveHost(VLocal* local)
{
    VHostsQueue* queue = local->hostsQueue();
    VHost* host = queue->lockAndScanActiveHosts();
    int count = host != nullptr ? host->queueSize(nullptr) : -1;
    queue->unlock();
    return count;
}

TEST_F(VLocalTest, MessagesWaitingForOneAccountAreStoredInOnePassAndReportedEach)
{
    store.holdFirst = true;
    int failedBefore = VMessage::nFailedRecipients.load();
    ASSERT_NE(rig->submit({"joe@main.example"}, "Subject: held\n\nbody\n"), 0u);
    for (int i = 0; i < 2000 && store.attempts.load() < 1; i++) usleep(10000);
    ASSERT_EQ(store.attempts.load(), 1);
    for (const char* subject : {"one", "refuse", "two", "later", "three"})
        ASSERT_NE(rig->submit({"joe@main.example"}, std::string("Subject: ") + subject + "\n\nbody\n"), 0u);
    for (int i = 0; i < 2000 && WaitingForActiveHost(local) < 6; i++) usleep(10000);
    ASSERT_EQ(WaitingForActiveHost(local), 6);
    store.release();
    for (int i = 0; i < 2000 && VMessage::nTotalMessages.load() > 1; i++) usleep(10000);
    usleep(100000);

    std::lock_guard<std::mutex> guard(store.lock);
    // The five that waited went in one pass, in the order they came.
    ASSERT_EQ(store.groups.size(), 1u);
    EXPECT_EQ(store.groups[0], (std::vector<std::string>{"one", "refuse", "two", "later", "three"}));
    std::vector<std::string> subjects;
    for (const StoredCopy& one : store.stored) subjects.push_back(one.subject);
    EXPECT_EQ(subjects, (std::vector<std::string>{"held", "one", "two", "three"}));
    EXPECT_EQ(store.stored[1].header, "X-Real-To: <joe@main.example>\n");
    // Each reported alone: the refused one failed (its report may fail too), the delayed one
    // stays queued.
    EXPECT_GT(VMessage::nFailedRecipients.load(), failedBefore);
    EXPECT_EQ(VMessage::nTotalMessages.load(), 1);
}

// The "LOCALStore" page's copy: each running deliverer, the one storing with its account and
// the messages waiting for it, the other idle.
TEST_F(VLocalTest, TheDeliverersShowTheirAccountsWhileTheyStore)
{
    ZTLock* own = quickMonitorLock == nullptr ? new ZTLock("quick monitor") : nullptr;
    if (own != nullptr) quickMonitorLock = own;
    store.holdFirst = true;
    ASSERT_NE(rig->submit({"ann@main.example"}, "Subject: held\n\nbody\n"), 0u);
    for (int i = 0; i < 2000 && store.attempts.load() < 1; i++) usleep(10000);
    ASSERT_NE(rig->submit({"ann@main.example"}, "Subject: waits\n\nbody\n"), 0u);
    for (int i = 0; i < 2000 && WaitingForActiveHost(local) < 2; i++) usleep(10000);
    // The second deliverer counts from its start, and shows once its thread runs.
    std::vector<VLocal::DelivererShown> shown;
    (void)testsupport::eventually([&] { return (shown = local->showDeliverers()).size() == 2; });
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].number + shown[1].number, 3);
    const VLocal::DelivererShown& busy = shown[0].host.empty() ? shown[1] : shown[0];
    const VLocal::DelivererShown& idle = shown[0].host.empty() ? shown[0] : shown[1];
    EXPECT_EQ(busy.host, "ann");
    EXPECT_STREQ(busy.status, "delivering");
    EXPECT_EQ(busy.batches, 2);
    EXPECT_GT(busy.size, 0u);
    EXPECT_STREQ(idle.status, "idle");
    store.release();
    ASSERT_TRUE(rig->waitUntilEmpty(20));
    if (own != nullptr) {
        quickMonitorLock = nullptr;
        own->release();
    }
}

bool WaitForStored(FakeStore& store, size_t count)
{
    return testsupport::eventually([&] { return store.take().size() >= count; }, 20s);
}

// The deliverers' idle time and the retry delay of an account that cannot be looked up,
// shortened for one test.
struct ShortTimes {
    ShortTimes(uint32_t idleSeconds, int retrySeconds)
        : idle(VLocal::delivererIdleSeconds.exchange(idleSeconds)), retry(VLocal::backendRetryDelay())
    {
        VLocal::setBackendRetryDelay(retrySeconds);
    }
    ~ShortTimes()
    {
        VLocal::delivererIdleSeconds.store(idle);
        VLocal::setBackendRetryDelay(int(retry));
    }
    const uint32_t idle;
    const uint32_t retry;
};

bool SetMaxChannels(VLocal* local, int count)
{
    ZBAutoreleasePool pool;
    VSettings* settings = new VSettings(ZTObject::autoreleasedObject);
    settings->addInt(count, &keyMaxChannels);
    return local->setSettings(settings);
}

bool WaitForDeliverers(VLocal* local, size_t count)
{
    return testsupport::eventually([&] { return local->showDeliverers().size() == count; });
}

// Deliverers come with the mail, up to MaxChannels, and all but one go once idle: three
// accounts held in their stores at once get three of them, a fourth account waits for one.
TEST_F(VLocalTest, DeliverersStartWithTheMailAndIdleOnesEnd)
{
    ASSERT_TRUE(SetMaxChannels(local, 3));
    ShortTimes times(1, 0);
    (void)testsupport::eventually([&] { return !local->showDeliverers().empty(); }, 5s);
    usleep(100000);
    EXPECT_EQ(local->showDeliverers().size(), 1u);
    store.holdFirst = true;
    for (const char* account : {"joe@main.example", "ann@main.example", "bad@main.example", "joe.alias@main.example"})
        ASSERT_NE(rig->submit({account}, "Subject: held\n\nbody\n"), 0u);
    ASSERT_NE(rig->submit({"busy@main.example"}, "Subject: fourth\n\nbody\n"), 0u);
    (void)testsupport::eventually([&] { return store.attempts.load() >= 3; }, 20s);
    usleep(200000);
    EXPECT_EQ(store.attempts.load(), 3);
    EXPECT_EQ(local->showDeliverers().size(), 3u);
    store.release();
    (void)WaitForStored(store, 3);
    EXPECT_EQ(store.take().size(), 3u);
    // The fourth account got its attempt (busy: delayed), then the extra deliverers ended.
    (void)testsupport::eventually([&] { return store.attempts.load() >= 5 && local->showDeliverers().size() <= 1; });
    EXPECT_GE(store.attempts.load(), 5);
    EXPECT_EQ(local->showDeliverers().size(), 1u);
}

// An account waiting out a delay is served when it falls due, though the deliverer that was
// waiting took another account into a long store meanwhile, and though the idle time of the
// one that waits for it has passed.
TEST_F(VLocalTest, ADelayedAccountIsServedWhileTheOtherDelivererStores)
{
    ShortTimes times(1, 3);
    ASSERT_NE(rig->submit({"away@main.example"}, "Subject: x\n\nbody\n"), 0u);
    (void)testsupport::eventually([&] { return store.awayChecks.load() >= 1; });
    ASSERT_EQ(store.awayChecks.load(), 1);
    store.holdFirst = true;
    ASSERT_NE(rig->submit({"joe@main.example"}, "Subject: held\n\nbody\n"), 0u);
    for (int i = 0; i < 1000 && store.awayChecks.load() < 2; i++) usleep(10000);
    EXPECT_GE(store.awayChecks.load(), 2);
    EXPECT_EQ(store.attempts.load(), 1);
    EXPECT_TRUE(store.take().empty());
    store.release();
    EXPECT_TRUE(WaitForStored(store, 1));
}

// Deliverers that end as MaxChannels is lowered leave no thread behind once others start:
// lowered to each value, then raised and filled with three held accounts again.
TEST_F(VLocalTest, LoweringMaxChannelsEndsDeliverersAndTheirThreads)
{
    for (int lowered : {1, 0, 2, 1}) {
        SCOPED_TRACE(lowered);
        ASSERT_TRUE(SetMaxChannels(local, 3));
        const int before = store.attempts.load();
        store.holdFirst = true;
        for (const char* account : {"joe@main.example", "ann@main.example", "bad@main.example"})
            ASSERT_NE(rig->submit({account}, "Subject: held\n\nbody\n"), 0u);
        (void)testsupport::eventually([&] { return store.attempts.load() >= before + 3; });
        EXPECT_EQ(store.attempts.load(), before + 3);
        EXPECT_EQ(local->showDeliverers().size(), 3u);
        EXPECT_EQ(local->delivererThreads(), 3u);
        store.release();
        ASSERT_TRUE(rig->waitUntilEmpty(20));
        ASSERT_TRUE(SetMaxChannels(local, lowered));
        EXPECT_TRUE(WaitForDeliverers(local, size_t(lowered)));
        usleep(100000);
        EXPECT_EQ(local->showDeliverers().size(), size_t(lowered));
    }
}

}  // namespace

namespace {

void DropSubmission(const std::string& folder, const std::string& name, const std::string& text)
{
    std::string temporary = folder + "/" + name + ".tmp";
    std::ofstream(temporary) << text;
    ASSERT_EQ(rename(temporary.c_str(), (folder + "/" + name).c_str()), 0);
}

TEST_F(VLocalTest, SubmittedFilesReachTheirMailboxes)
{
    new VPIPE();
    std::string folder = base + "/Submitted";
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ofstream(folder + "/left.tmp") << "To: joe@main.example\n\nbody\n";
    std::ofstream(folder + "/left.SUB") << "To: joe@main.example\n\nbody\n";
    DropSubmission(folder, "one.sub",
                   "To: joe@main.example\nBcc: ann@main.example\nSubject: first\n\nbody\n");
    DropSubmission(folder, "two.sub",
                   "Envelope-Ignore: joe@main.example\nTo: joe@main.example, Work#ann@main.example\n"
                   "Subject: second\n\nbody\n");
    DropSubmission(folder, "three.sub", "Subject: nobody\n\nbody\n");
    ASSERT_TRUE(WaitForStored(store, 3));
    ASSERT_TRUE(rig->waitUntilEmpty(20));
    std::map<std::string, StoredCopy> byTarget;
    for (const StoredCopy& one : store.take()) byTarget[one.account + "/" + one.mailbox + "/" + one.subject] = one;
    EXPECT_EQ(byTarget.size(), 3u);
    EXPECT_EQ(byTarget.count("joe/INBOX/first"), 1u);
    EXPECT_EQ(byTarget.count("ann/INBOX/first"), 1u);
    EXPECT_EQ(byTarget.count("ann/Work/second"), 1u);
    // Written by the server's own user: trusted.
    EXPECT_TRUE(byTarget["joe/INBOX/first"].trusted);
    EXPECT_EQ(access((folder + "/one.sub").c_str(), F_OK), -1);
    EXPECT_EQ(access((folder + "/three.bad").c_str(), F_OK), 0);
    EXPECT_EQ(access((folder + "/left.tmp").c_str(), F_OK), 0);
    EXPECT_EQ(access((folder + "/left.SUB").c_str(), F_OK), 0);
}

// Gives the process's files to an unprivileged user and makes it that user: the thread limit
// does not bind root.
void BecomeUnprivileged(const std::string& base)
{
    if (geteuid() != 0) return;
    constexpr uid_t outsider = 54321;
    (void)nftw(base.c_str(), [](const char* path, const struct stat*, int, FTW*) {
        return lchown(path, outsider, outsider) == 0 ? 0 : 1;
    }, 16, FTW_PHYS);
    if (setresgid(outsider, outsider, outsider) != 0 || setresuid(outsider, outsider, outsider) != 0) _exit(10);
}

bool ThreadCanStart()
{
    pthread_t probe;
    if (pthread_create(&probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0) return false;
    pthread_join(probe, nullptr);
    return true;
}

// The module started while the system refuses new threads: nothing aborts, and the reader and
// the deliverers start once the limit is lifted.
void RunPipeWithoutThreads(const std::string& base, FakeStore& store)
{
    // The death test's child made a base of its own in its set-up and never tears it down. The
    // queue's threads may still make a file in it while it goes: removed until it is gone.
    auto leave = [&](int code) {
        (void)testsupport::eventually([&] {
            RemoveTree(base);
            return access(base.c_str(), F_OK) != 0;
        }, 10s);
        _exit(code);
    };
    BecomeUnprivileged(base);
    rlimit before{};
    getrlimit(RLIMIT_NPROC, &before);
    rlimit none = before;
    none.rlim_cur = 1;
    setrlimit(RLIMIT_NPROC, &none);
    // Where the limit cannot be set, the fault cannot be shown here.
    if (ThreadCanStart()) leave(0);
    VPIPE* pipe = new VPIPE();
    ZBAutoreleasePool pool;
    VSettings* settings = new VSettings(ZTObject::autoreleasedObject);
    settings->addInt(2, &keyMaxChannels);
    (void)pipe->setSettings(settings);
    if (!pipe->showDeliverers().empty()) leave(11);
    DropSubmission(base + "/Submitted", "late.sub", "To: joe@main.example\nSubject: late\n\nbody\n");
    setrlimit(RLIMIT_NPROC, &before);
    (void)pipe->setSettings(settings);
    if (!WaitForStored(store, 1)) leave(12);
    if (!testsupport::eventually([&] { return pipe->showDeliverers().size() == 2; }, 20s)) leave(13);
    leave(0);
}

TEST_F(VLocalTest, PipeStartedWithoutThreadsStartsThemOnceItCan)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunPipeWithoutThreads(base, store), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

constinit const ZTConstantString keyProgramUser{"ProgramUser"};

TEST_F(VLocalTest, PipeRecipientsRunProgramsOfTheFolderOnly)
{
    std::string apps = base + "/apps";
    mkdir(apps.c_str(), 0755);
    // As root the programs run as an unprivileged account, which must reach the files.
    chmod(base.c_str(), 0755);
    std::string records = base + "/records";
    mkdir(records.c_str(), 0777);
    chmod(records.c_str(), 0777);
    std::string record = records + "/record";
    {
        std::ofstream script(apps + "/rec");
        script << "#!/bin/sh\nfor a in \"$@\"; do echo \"arg:$a\"; done > " << record
               << ".args\ncat > " << record << ".input\nenv > " << record << ".env\n";
        std::ofstream again(apps + "/later");
        again << "#!/bin/sh\ncat >/dev/null\nexit 75\n";
    }
    chmod((apps + "/rec").c_str(), 0755);
    chmod((apps + "/later").c_str(), 0755);
    VPIPE* pipe = new VPIPE();
    ZBAutoreleasePool pool;
    VSettings* settings = new VSettings(ZTObject::autoreleasedObject);
    settings->addString(apps.c_str(), &keyAppDirectory);
    settings->addString("daemon", &keyProgramUser);
    ASSERT_TRUE(pipe->setSettings(settings));

    // Hostile command lines: never routed, so nothing outside the folder can run.
    std::string longName(300, 'a');
    const char* hostile[] = {"../../bin/sh", "/bin/sh", ".hidden", "~root", "sub/rec", "a\\\\b", "", " "};
    for (const char* command : hostile) {
        char host[255] = "pipe", user[255];
        std::snprintf(user, sizeof user, "%s", command);
        EXPECT_EQ(pipe->routeNonLocalAddress(&host, &user, nullptr), &BadApplicationNameError) << command;
    }
    std::string composed;
    EXPECT_TRUE(VPIPE::composeCommand("/apps", "rec a;b $(x) `y` q\"", composed));
    EXPECT_EQ(composed, "/apps/rec a;b $(x) `y` q\"");
    EXPECT_FALSE(VPIPE::composeCommand("/apps", "rec \"q", composed));

    ASSERT_NE(rig->submit({"\"rec one; rm -rf x $(id) ../z\"@pipe"}, "Subject: piped\n\nthe body\n"), 0u);
    ASSERT_TRUE(rig->waitUntilEmpty(20));
    std::ifstream args(record + ".args");
    std::string all((std::istreambuf_iterator<char>(args)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "arg:one;\narg:rm\narg:-rf\narg:x\narg:$(id)\narg:../z\n");
    std::ifstream input(record + ".input");
    std::string text((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Subject: piped\n\nthe body\n"), std::string::npos);
    std::ifstream env(record + ".env");
    std::string environment((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    EXPECT_NE(environment.find("PATH=/usr/bin:/bin"), std::string::npos);
    EXPECT_EQ(environment.find("HOME="), std::string::npos);

    // Exit 75 is a temporary failure: the recipient waits in the queue.
    int failed = VMessage::nFailedRecipients.load();
    ASSERT_NE(rig->submit({"later@pipe"}, "Subject: later\n\nbody\n"), 0u);
    usleep(500000);
    EXPECT_EQ(VMessage::nTotalMessages.load(), 1);
    EXPECT_EQ(VMessage::nFailedRecipients.load(), failed);
}

}  // namespace
