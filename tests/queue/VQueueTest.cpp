// Per-host queues: deadlines and processor limits, batch and host delays with their maximum
// ages in 64-bit arithmetic, and the outcomes they report.

// system
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// foundation
#include "foundation/ZBLinkFields.h"
#include "foundation/ZBLock.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/VConcreteLog.h"

// queue
#include "queue/VMessagePrivate.h"

// this folder
#include "QueueRig.h"

namespace {

// Counts the waits of the queue's processors: each logs the first host's delay before it sleeps.
class WaitCounter : public VLog {
public:
    void log(const char*, const char*, int, const char* format, ZTLogArgs) override
    {
        if (std::strstr(format, "is first in queue") != nullptr) waits++;
    }
    std::atomic<int> waits{0};
};

class TestModule : public VModule {
public:
    TestModule() : VModule("QTEST") {}
};

class VQueueTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ZTThread::init(); }
    void SetUp() override
    {
        ZBAutoreleasePool pool;
        char pattern[] = "/tmp/pelum-hosts-XXXXXX";
        base = mkdtemp(pattern);
        SettingsDirectoryName =
            ZBRef<ZTString>::adopt(new ZTString(base.c_str(), ZTObject::plainObject));
        VModule::init();
        module = new TestModule();
        queue = new VHostsQueue(module);
        VMessage::init();
    }
    void TearDown() override
    {
        queue->stop();
        queue->close();
        queue->release();
        VMessage::retire();
        VModule::retire();
        SettingsDirectoryName = nullptr;
        RemoveTree(base);
    }
    // A queued message with n recipients in one batch for host.
    messageBatch* enqueue(const char* host, int n)
    {
        messageBatch* batch = makeBatch(n);
        queue->enqueueMessageToHost(host, batch);
        return batch;
    }
    // The same batch, not yet filed.
    messageBatch* makeBatch(int n)
    {
        ZBRef<VMessage> message = ZBRef<VMessage>::adopt(new VMessage(VMessageID(++lastID), 100));
        message->setKeepFile();
        AppendMessageToQueue(message);
        addressOptions options{false, false, false, false};
        VAddress* first = nullptr;
        VAddress* last = nullptr;
        for (int i = 0; i < n; i++) {
            VAddress* address = new VAddress(message.get(), "<r@h>", 0, 0, false, options, nullptr);
            ZBLinkAppend<&VAddress::previousInMessage, &VAddress::nextInMessage>(message->firstActive,
                                                                                 message->lastActive, address);
            ZBLinkAppend<&VAddress::previousInBatch, &VAddress::nextInBatch>(first, last, address);
        }
        return new messageBatch(message.get(), first, last, nullptr);
    }
    static int waitForFailures(int expected)
    {
        for (int i = 0; i < 500 && VMessage::nFailedRecipients.load() < expected; i++) usleep(10000);
        return VMessage::nFailedRecipients.load();
    }

    std::string base;
    VModule* module;
    VHostsQueue* queue;
    uint32_t lastID = 0;
};

TEST_F(VQueueTest, DeadlinesAndProcessorLimits)
{
    enqueue("a.test", 1);
    VHostsQueue::NoHost why = VHostsQueue::NoHost::Refused;
    EXPECT_EQ(queue->getWaitingHost(ZTGMTTime(), &why), nullptr);  // a deadline already here
    EXPECT_EQ(why, VHostsQueue::NoHost::TimedOut);
    why = VHostsQueue::NoHost::Refused;
    EXPECT_EQ(queue->getWaitingHostWithin(0, &why), nullptr);
    EXPECT_EQ(why, VHostsQueue::NoHost::TimedOut);
    queue->setMaxProcessors(0);
    EXPECT_EQ(queue->getWaitingHost(ZTGMTTime() + 5, &why), nullptr);
    EXPECT_EQ(why, VHostsQueue::NoHost::Refused);
    queue->setMaxProcessors(4);
    VHost* host = queue->getWaitingHost(ZTGMTTime() + 5);
    ASSERT_NE(host, nullptr);
    EXPECT_STREQ(host->getName(), "a.test");
    EXPECT_EQ(queue->getNumberOfActiveHosts(), 1);
    EXPECT_EQ(queue->rejectWaitingHost("a.test", nullptr), 0);  // active hosts are not taken
    host->doneBatches(VDeliveryOutcome::Delivered, nullptr);
    queue->releaseActiveHost(host);
    EXPECT_EQ(queue->getNumberOfWaitingHosts(), 0);
}

// For ever is no time ahead: a batch filed due in it is on hold, and a wait that long ends only
// with a host.
TEST_F(VQueueTest, ForEverIsNoTimeAhead)
{
    queue->enqueueMessageToHostIn("hold.test", makeBatch(1), QueueForeverSeconds);
    VHostShown shown;
    ASSERT_TRUE(queue->showHost("hold.test", shown));
    EXPECT_EQ(shown.effectiveDelay, QueueForever);
    std::thread arrival([this] {
        usleep(300000);
        enqueue("now.test", 1);
    });
    VHost* host = queue->getWaitingHostWithin(QueueForeverSeconds);
    arrival.join();
    ASSERT_NE(host, nullptr);
    EXPECT_STREQ(host->getName(), "now.test");
    for (VHost* taken : {host, queue->getWaitingHostIgnoringDelay("hold.test")}) {
        ASSERT_NE(taken, nullptr);
        taken->doneBatches(VDeliveryOutcome::Delivered, nullptr);
        queue->releaseActiveHost(taken);
    }
}

// A reject made from a page that listed only the older message fails nothing while a newer one
// waits; made from the page that lists both, it fails both.
TEST_F(VQueueTest, ARejectOfWhatWasShownLeavesNewerMail)
{
    int before = VMessage::nFailedRecipients.load();
    enqueue("a.test", 1);
    uint32_t shown = lastID;
    enqueue("a.test", 2);
    bool newer = false;
    EXPECT_EQ(queue->rejectWaitingHostSeen("a.test", nullptr, shown, newer), 0);
    EXPECT_TRUE(newer);
    VHostShown host;
    ASSERT_TRUE(queue->showHost("a.test", host));
    EXPECT_EQ(host.batchCount, 2);
    newer = false;
    EXPECT_EQ(queue->rejectWaitingHostSeen("a.test", nullptr, lastID, newer), 2);
    EXPECT_FALSE(newer);
    EXPECT_EQ(waitForFailures(before + 3), before + 3);
    EXPECT_FALSE(queue->showHost("a.test", host));
}

// The hosts of one domain fail together, except the one a processor holds.
TEST_F(VQueueTest, WaitingHostsFailByTheirNames)
{
    int before = VMessage::nFailedRecipients.load();
    enqueue("ann@b.test", 1);
    enqueue("ann@b.test", 2);
    enqueue("cat@b.test", 1);
    enqueue("held@b.test", 1);
    enqueue("ann@c.test", 1);
    enqueue("ann", 1);
    VHost* held = queue->getWaitingHostIgnoringDelay("held@b.test");
    ASSERT_NE(held, nullptr);
    auto inB = [](const char* name, const void*) { return std::strstr(name, "@b.test") != nullptr; };
    EXPECT_EQ(queue->rejectWaitingHosts(inB, nullptr, nullptr), 3);
    EXPECT_EQ(waitForFailures(before + 4), before + 4);
    std::vector<VHostShown> left;
    queue->showWaitingHosts(left);
    std::vector<std::string> names;
    for (const VHostShown& host : left) names.push_back(host.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ann", "ann@c.test"}));
    held->doneBatches(VDeliveryOutcome::Delivered, nullptr);
    queue->releaseActiveHost(held);
}

// A settings change that comes during the stop does not let the processors wait again.
TEST_F(VQueueTest, AStoppedQueueKeepsRefusingWaits)
{
    queue->stop();
    queue->setMaxProcessors(4);
    VHostsQueue::NoHost why = VHostsQueue::NoHost::TimedOut;
    EXPECT_EQ(queue->getWaitingHost(ZTGMTTime() + 5, &why), nullptr);
    EXPECT_EQ(why, VHostsQueue::NoHost::Refused);
}

// A host handed back by its deliverer after the stop (its mail still there) goes out with the
// closing, which leaves the lock at rest.
TEST_F(VQueueTest, AHostHandedBackAfterTheStopIsClosedAtRest)
{
    enqueue("a.test", 2);
    VHost* host = queue->getWaitingHost(ZTGMTTime() + 5);
    ASSERT_NE(host, nullptr);
    queue->stop();
    queue->releaseActiveHost(host);
    EXPECT_EQ(queue->getNumberOfWaitingHosts(), 1);
    queue->close();
    EXPECT_EQ(queue->getNumberOfWaitingHosts(), 0);
    EXPECT_EQ(queue->getLock().getCondition(), 0);
}

TEST_F(VQueueTest, MaximumAgesAreComputedWithoutWrapping)
{
    int failedBefore = VMessage::nFailedRecipients.load();
    // A maximum age near the top of 32 bits: arrival + age overflows 32-bit arithmetic.
    messageBatch* kept = enqueue("b.test", 1);
    VHost* host = queue->getWaitingHost(ZTGMTTime() + 5);
    ASSERT_NE(host, nullptr);
    kept->setDelayAndRejectOld(nullptr, 60, 0xFFFFFF00u, 0, 0);
    EXPECT_GT(kept->retryTime, ZTGMTTime());
    EXPECT_FALSE(kept->isEmpty());
    // A host put on hold for ever keeps batches whose maximum age is for ever too.
    host->setDelayAndRejectOld(nullptr, QueueForeverSeconds, QueueForeverSeconds, 0, 0);
    EXPECT_EQ(host->getEffectiveDelay(), QueueForever);
    EXPECT_EQ(host->queueSize(nullptr), 1);
    // And fails them at once with a finite maximum age.
    host->setDelayAndRejectOld(VReportText::made("on hold"), QueueForeverSeconds, 3600, 0, 0);
    EXPECT_EQ(host->queueSize(nullptr), 0);
    queue->releaseActiveHost(host);
    EXPECT_EQ(waitForFailures(failedBefore + 1), failedBefore + 1);
}

TEST_F(VQueueTest, NewBatchesMoveADelayedHostForward)
{
    messageBatch* first = enqueue("c.test", 1);
    VHost* host = queue->getWaitingHost(ZTGMTTime() + 5);
    ASSERT_NE(host, nullptr);
    first->setDelay(ZTGMTTime() + 3600, nullptr);
    queue->releaseActiveHost(host);
    EXPECT_EQ(queue->getWaitingHost(ZTGMTTime() + 1), nullptr);  // delayed
    enqueue("c.test", 2);  // due now: goes first and makes the host ready
    host = queue->getWaitingHost(ZTGMTTime() + 5);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->firstBatch()->calcAddresses(), 2);
    host->doneBatches(VDeliveryOutcome::Delivered, nullptr);
    queue->releaseActiveHost(host);
}

// The cached clock lags the exact one that ends a processor's sleep by up to a tick: the
// processor waking for a delayed host takes it then, not spinning until the cache catches up.
TEST_F(VQueueTest, AProcessorSleepsUntilADelayedHostIsDue)
{
    ZTInitNonExactTime();
    auto* counter = new WaitCounter;
    VLog* before = SystemLog.exchange(counter);
    module->setLogLevel(5);
    messageBatch* batch = enqueue("d.test", 1);
    VHost* host = queue->getWaitingHost(ZTGMTTime() + 5);
    ASSERT_NE(host, nullptr);
    batch->setDelay(ZTGMTTime() + 2, nullptr);
    queue->releaseActiveHost(host);
    counter->waits = 0;
    host = queue->getWaitingHost(ZTGMTTime() + 10);
    int waits = counter->waits.load();
    SystemLog.store(before);
    ZTRetireNonExactTime();
    counter->release();
    ASSERT_NE(host, nullptr);
    EXPECT_LE(waits, 5);
    host->doneBatches(VDeliveryOutcome::Delivered, nullptr);
    queue->releaseActiveHost(host);
}

// The monitor pages' copies and the operator's removal: one message with two recipients on
// a.test and one on b.test, and another message on b.test.
TEST_F(VQueueTest, ShownCopiesAndTheOperatorsRemoval)
{
    messageBatch* onA = enqueue("a.test", 2);
    VMessage* message = onA->message;
    // Held here: once its last recipient is done the dequeuer frees it, and the last removal
    // below is asked of it after that.
    message->retain();
    addressOptions options{false, false, false, false};
    VAddress* third = new VAddress(message, "<third@b.test>", 0, 0, false, options, nullptr);
    third->previousInMessage = message->lastActive;
    message->lastActive->nextInMessage = third;
    message->lastActive = third;
    messageBatch* onB = new messageBatch(message, third, third, nullptr);
    queue->enqueueMessageToHost("b.test", onB);
    messageBatch* other = enqueue("b.test", 1);

    std::vector<VHostShown> hosts;
    queue->showWaitingHosts(hosts);
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0].name, "a.test");
    EXPECT_EQ(hosts[0].batchCount, 1);
    EXPECT_EQ(hosts[0].first.recipients, 2);
    EXPECT_EQ(hosts[1].batchCount, 2);
    VHostShown shown;
    ASSERT_TRUE(queue->showHost("b.test", shown));
    ASSERT_EQ(shown.batches.size(), 2u);
    EXPECT_EQ(shown.batches[1].message, other->message->getID().numericValue());
    EXPECT_FALSE(queue->showHost("none.test", shown));

    // A host a processor holds is "Processing"; a postponed batch "Suspended" with its wait.
    VHost* active = queue->getWaitingHost(ZTGMTTime() + 5);
    ASSERT_STREQ(active->getName(), "a.test");
    onB->setDelay(ZTGMTNonExactTime() + 600, nullptr);
    std::vector<VRecipientShown> recipients;
    VHostsQueue::showRecipients(message, recipients);
    ASSERT_EQ(recipients.size(), 3u);
    EXPECT_EQ(recipients[0].module, "QTEST");
    EXPECT_STREQ(recipients[0].state, "Processing");
    EXPECT_EQ(recipients[2].address, "<third@b.test>");
    EXPECT_EQ(recipients[2].host, "b.test");
    EXPECT_STREQ(recipients[2].state, "Suspended");
    EXPECT_GT(recipients[2].until, ZTGMTNonExactTime());

    // The removal fails what waits and leaves what is being delivered; the other message stays.
    int failedBefore = VMessage::nFailedRecipients.load();
    int busy = 0;
    EXPECT_EQ(VHostsQueue::rejectMessage(message, &VHostsQueue::ManualRejectError, busy), 1);
    EXPECT_EQ(busy, 2);
    EXPECT_EQ(waitForFailures(failedBefore + 1), failedBefore + 1);
    ASSERT_TRUE(queue->showHost("b.test", shown));
    ASSERT_EQ(shown.batches.size(), 1u);
    EXPECT_EQ(shown.batches[0].message, other->message->getID().numericValue());
    active->doneBatches(VDeliveryOutcome::Delivered, nullptr);
    queue->releaseActiveHost(active);
    EXPECT_EQ(VHostsQueue::rejectMessage(message, nullptr, busy), 0);
    EXPECT_EQ(busy, 0);
    message->release();
}

// The wall clock as an operator or NTP steps it: the true time plus clockStep seconds, while
// the monotonic clock runs on. On the calling thread the readsToStep-th read is the first one
// stepped by readStep, to land a step between two reads of the code under test.
std::atomic<long long> clockStep{0};
thread_local int readsToStep = 0;
thread_local long long readStep = 0;
void steppedClock(unsigned int* seconds, unsigned int* microseconds)
{
    if (readsToStep > 0 && --readsToStep == 0) clockStep += readStep;
    timeval now{};
    gettimeofday(&now, nullptr);
    *seconds = unsigned(now.tv_sec + clockStep.load());
    *microseconds = unsigned(now.tv_usec);
}

// The stepped clock for one test; the true clock again at its end.
struct SteppedClockScope {
    SteppedClockScope() { ZTSetClockSource(steppedClock, true); }
    ~SteppedClockScope()
    {
        ZTSetClockSource(nullptr);
        clockStep = 0;
        (void)ZTNonExactTimeTick();
    }
    SteppedClockScope(const SteppedClockScope&) = delete;
    SteppedClockScope& operator=(const SteppedClockScope&) = delete;
};

// A processor waits with the given deadline while the clock is stepped half a second in; a
// wait that would outlast the test is ended by the queue's stop (why: Refused).
struct StepDuringWait {
    VHost* host = nullptr;
    VHostsQueue::NoHost why = VHostsQueue::NoHost::Refused;
};
StepDuringWait waitAcrossStep(VHostsQueue* queue, uint32_t wait, long long step)
{
    StepDuringWait result;
    std::atomic<bool> returned{false};
    std::thread processor([&] {
        result.host = queue->getWaitingHost(ZTGMTTime() + wait, &result.why);
        returned = true;
    });
    usleep(500000);
    clockStep += step;
    for (int i = 0; i < 300 && !returned; i++) usleep(100000);
    if (!returned) queue->stop();
    processor.join();
    return result;
}

// Delays are lengths of time: a host delayed for seconds is taken after them when the clock
// goes back two hours meanwhile, and one delayed for an hour stays so when it goes two hours
// ahead; a processor's own idle wait is not stretched by the step back either.
TEST_F(VQueueTest, DelaysKeepTheirLengthAcrossClockSteps)
{
    SteppedClockScope clock;
    messageBatch* batch = enqueue("e.test", 1);
    VHost* host = queue->getWaitingHost(ZTGMTTime() + 5);
    ASSERT_NE(host, nullptr);
    batch->setDelay(ZTGMTTime() + 3, nullptr);
    queue->releaseActiveHost(host);

    StepDuringWait back = waitAcrossStep(queue, 60, -7200);
    ASSERT_NE(back.host, nullptr);
    back.host->firstBatch()->setDelay(ZTGMTTime() + 3600, nullptr);
    queue->releaseActiveHost(back.host);

    StepDuringWait idle = waitAcrossStep(queue, 3, -7200);
    EXPECT_EQ(idle.host, nullptr);
    EXPECT_EQ(idle.why, VHostsQueue::NoHost::TimedOut);

    clockStep += 2 * 7200;
    VHostsQueue::NoHost why = VHostsQueue::NoHost::Refused;
    EXPECT_EQ(queue->getWaitingHost(ZTGMTTime() + 1, &why), nullptr);
    EXPECT_EQ(why, VHostsQueue::NoHost::TimedOut);
    std::vector<VHostShown> hosts;
    queue->showWaitingHosts(hosts);
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_GT(hosts[0].effectiveDelay, ZTGMTTime() + 3000);

    host = queue->getWaitingHostIgnoringDelay("e.test");
    ASSERT_NE(host, nullptr);
    host->doneBatches(VDeliveryOutcome::Delivered, nullptr);
    queue->releaseActiveHost(host);
}

// A wait counted before a step back that the queue has already followed is filed as its
// length from now, not at the old clock's time, two hours off.
TEST_F(VQueueTest, AWaitFiledAfterAFollowedStepKeepsItsLength)
{
    SteppedClockScope clock;
    messageBatch* waiting = makeBatch(1);
    clockStep -= 7200;
    enqueue("g.test", 1);
    queue->enqueueMessageToHostIn("h.test", waiting, 10);
    std::vector<VHostShown> hosts;
    queue->showWaitingHosts(hosts);
    uint32_t current = ZTGMTTime();
    ASSERT_EQ(hosts.size(), 2u);
    for (const VHostShown& host : hosts) {
        if (host.name != "h.test") continue;
        EXPECT_GE(host.effectiveDelay, current + 8);
        EXPECT_LE(host.effectiveDelay, current + 10);
    }
    for (const char* name : {"g.test", "h.test"}) {
        VHost* host = queue->getWaitingHostIgnoringDelay(name);
        ASSERT_NE(host, nullptr);
        host->doneBatches(VDeliveryOutcome::Delivered, nullptr);
        queue->releaseActiveHost(host);
    }
}

// A wait the queue files (a batch's or a host's delay, a batch filed due in seconds) keeps its
// length when the clock is stepped at any of the reads the filing makes: a time made from a
// read on one side of the step and filed on the other would be off by the step's two hours.
TEST_F(VQueueTest, AStepDuringAFilingLeavesTheWaitItsLength)
{
    SteppedClockScope clock;
    enum class Filing { BatchDelay, HostDelay, DueIn };
    for (Filing filing : {Filing::BatchDelay, Filing::HostDelay, Filing::DueIn}) {
        for (long long step : {7200LL, -7200LL}) {
            for (int read = 1; read <= 6; read++) {
                SCOPED_TRACE(testing::Message() << "filing " << int(filing) << " step " << step << " read " << read);
                messageBatch* batch = filing == Filing::DueIn ? makeBatch(1) : enqueue("s.test", 1);
                VHost* host = nullptr;
                if (filing != Filing::DueIn) {
                    host = queue->getWaitingHost(ZTGMTTime() + 5);
                    ASSERT_NE(host, nullptr);
                }
                readStep = step;
                readsToStep = read;
                if (filing == Filing::BatchDelay) batch->setDelayAndRejectOld(nullptr, 60, QueueForeverSeconds, 0, 0);
                else if (filing == Filing::HostDelay) host->setDelayAndRejectOld(nullptr, 60, QueueForeverSeconds, 0, 0);
                else queue->enqueueMessageToHostIn("s.test", batch, 60);
                readsToStep = 0;
                VHostShown shown;
                ASSERT_TRUE(queue->showHost("s.test", shown));
                uint32_t current = ZTGMTTime();
                ASSERT_EQ(shown.batches.size(), 1u);
                uint32_t until = filing == Filing::HostDelay ? shown.delay : shown.batches[0].retryTime;
                EXPECT_GE(int64_t(until) - int64_t(current), 57);
                EXPECT_LE(int64_t(until) - int64_t(current), 60);
                if (host == nullptr) host = queue->getWaitingHostIgnoringDelay("s.test");
                ASSERT_NE(host, nullptr);
                host->doneBatches(VDeliveryOutcome::Delivered, nullptr);
                queue->releaseActiveHost(host);
            }
        }
    }
}

// A processor's wait for a host within seconds, the clock stepped by step at its read-th clock
// read; a wait that outlasts bound seconds is ended by the queue's stop (why: Refused).
struct SteppedTake {
    VHost* host = nullptr;
    VHostsQueue::NoHost why = VHostsQueue::NoHost::Refused;
    double seconds = 0;
};
SteppedTake takeSteppedAt(VHostsQueue* queue, uint32_t within, long long step, int read, int bound)
{
    SteppedTake result;
    std::atomic<bool> returned{false};
    std::thread processor([&] {
        auto start = std::chrono::steady_clock::now();
        readStep = step;
        readsToStep = read;
        result.host = queue->getWaitingHostWithin(within, &result.why);
        readsToStep = 0;
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        returned = true;
    });
    for (int i = 0; i < bound * 10 && !returned; i++) usleep(100000);
    if (!returned) queue->stop();
    processor.join();
    return result;
}

// A step at any clock read of a processor's wait neither hands it a host delayed for an hour
// (ahead) nor ends the wait early (ahead) or late (back) by the step; a host due in a second is
// taken then, not the step's length late (back) or before it is due (ahead).
TEST_F(VQueueTest, AStepDuringATakeLeavesDelaysAndTheDeadlineTheirLength)
{
    SteppedClockScope clock;
    struct Case {
        long long step;
        uint32_t delay;
        // Ahead the wait is long enough to tell a full one from one cut; back only its end counts.
        uint32_t within;
        int reads;
    };
    const Case cases[] = {{7200, 3600, 2, 14}, {-7200, 3600, 1, 14}, {-7200, 1, 5, 10}, {7200, 1, 5, 10}};
    for (const Case& c : cases) {
        messageBatch* batch = enqueue("t.test", 1);
        for (int read = 1; read <= c.reads; read++) {
            SCOPED_TRACE(testing::Message() << "step " << c.step << " delay " << c.delay << " read " << read);
            VHost* host = queue->getWaitingHostIgnoringDelay("t.test");
            ASSERT_NE(host, nullptr);
            batch->setDelayAndRejectOld(nullptr, c.delay, QueueForeverSeconds, 0, 0);
            queue->releaseActiveHost(host);
            SteppedTake take = takeSteppedAt(queue, c.within, c.step, read, 10);
            if (c.delay < c.within) {
                ASSERT_NE(take.host, nullptr);
                EXPECT_LE(take.seconds, c.delay + 1.5);
                queue->releaseActiveHost(take.host);
                continue;
            }
            EXPECT_EQ(take.host, nullptr);
            if (take.host != nullptr) queue->releaseActiveHost(take.host);
            ASSERT_EQ(take.why, VHostsQueue::NoHost::TimedOut);
            EXPECT_GE(take.seconds, c.within - 1.0);
            EXPECT_LE(take.seconds, c.within + 2.0);
            std::vector<VHostShown> hosts;
            queue->showWaitingHosts(hosts);
            ASSERT_EQ(hosts.size(), 1u);
            EXPECT_GT(hosts[0].effectiveDelay, ZTGMTTime() + 3500);
        }
        VHost* host = queue->getWaitingHostIgnoringDelay("t.test");
        ASSERT_NE(host, nullptr);
        host->doneBatches(VDeliveryOutcome::Delivered, nullptr);
        queue->releaseActiveHost(host);
    }
}

// Whether a host is due is judged by the clock its times are on: after a step back a host due
// now is due, after a step ahead one delayed an hour is not, before any take followed the step.
TEST_F(VQueueTest, AHostIsDueByTheClockAsStepped)
{
    SteppedClockScope clock;
    for (long long step : {-7200LL, 7200LL}) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        messageBatch* batch = enqueue("due.test", 1);
        VHost* host = queue->getWaitingHost(ZTGMTTime() + 5);
        ASSERT_NE(host, nullptr);
        batch->setDelayAndRejectOld(nullptr, step < 0 ? 1 : 3600, QueueForeverSeconds, 0, 0);
        queue->releaseActiveHost(host);
        if (step < 0) usleep(1100000);
        clockStep += step;
        queue->lock();
        bool due = queue->hostDue();
        queue->unlock();
        EXPECT_EQ(due, step < 0);
        host = queue->getWaitingHostIgnoringDelay("due.test");
        ASSERT_NE(host, nullptr);
        host->doneBatches(VDeliveryOutcome::Delivered, nullptr);
        queue->releaseActiveHost(host);
    }
}

// A pass takes what was due when it began, across a step: after a step back the batch it
// postponed is not taken again (the old start would see it due and spin on it), after a step
// ahead the one still due is taken (the old start would leave it).
TEST_F(VQueueTest, APassTakesTheBatchesDueAtItsStartAcrossClockSteps)
{
    SteppedClockScope clock;
    for (long long step : {-7200LL, 7200LL}) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        messageBatch* filed[2] = {enqueue("pass.test", 1), enqueue("pass.test", 1)};
        for (messageBatch* batch : filed) batch->setDelay(ZTGMTTime(), nullptr);
        VHost* host = queue->getWaitingHost(ZTGMTTime() + 5);
        ASSERT_NE(host, nullptr);
        VHostPass pass(host);
        messageBatch* postponed = pass.next();
        ASSERT_NE(postponed, nullptr);
        postponed->setDelayAndRejectOld(nullptr, 300, QueueForeverSeconds, 0, 0);
        clockStep += step;
        messageBatch* other = pass.next();
        EXPECT_TRUE(other != nullptr && other != postponed);
        if (other != nullptr && other != postponed) other->done(VDeliveryOutcome::Delivered, nullptr);
        EXPECT_EQ(pass.next(), nullptr);
        host->doneBatches(VDeliveryOutcome::Delivered, nullptr);
        queue->releaseActiveHost(host);
    }
}

// A host's delay left on the old clock at the stop would be remembered two hours long.
TEST_F(VQueueTest, AHostDelayIsRememberedByTheClockAsStepped)
{
    SteppedClockScope clock;
    enqueue("c.test", 1);
    VHost* host = queue->getWaitingHost(ZTGMTTime() + 5);
    ASSERT_NE(host, nullptr);
    host->setDelayAndRejectOld(nullptr, 600, QueueForeverSeconds, 0, 0);
    queue->releaseActiveHost(host);
    clockStep -= 7200;
    queue->stop();
    queue->close();
    const ZTString* reason = nullptr;
    uint32_t remembered = module->getRememberedDelay("c.test", reason);
    uint32_t current = ZTGMTTime();
    EXPECT_GE(int64_t(remembered) - int64_t(current), 590);
    EXPECT_LE(int64_t(remembered) - int64_t(current), 600);
}

// A message's age is the time it has waited: a step of the wall clock neither bounces it at
// once nor keeps it young; the time a queue file gives (a restart) still counts.
TEST_F(VQueueTest, MessageAgesKeepTheirLengthAcrossClockSteps)
{
    SteppedClockScope clock;
    int failedBefore = VMessage::nFailedRecipients.load();
    messageBatch* batch = enqueue("f.test", 1);
    VHost* host = queue->getWaitingHost(ZTGMTTime() + 5);
    ASSERT_NE(host, nullptr);
    VMessage* message = batch->message;
    clockStep += 4 * 86400;
    (void)ZTNonExactTimeTick();
    EXPECT_LT(message->age(), 60u);
    batch->setDelayAndRejectOld(nullptr, 60, 3 * 86400, 0, 0);
    EXPECT_FALSE(batch->isEmpty());
    host->setDelayAndRejectOld(nullptr, 60, 3 * 86400, 0, 0);
    EXPECT_EQ(host->queueSize(nullptr), 1);
    // Read from a file four days old, then the clock set back five days: it is still old.
    message->setFileTime(ZTGMTNonExactTime() - 4 * 86400);
    clockStep -= 5 * 86400;
    (void)ZTNonExactTimeTick();
    EXPECT_GE(message->age(), 4u * 86400);
    host->setDelayAndRejectOld(VReportText::made("too old"), 60, 3 * 86400, 0, 0);
    EXPECT_EQ(host->queueSize(nullptr), 0);
    queue->releaseActiveHost(host);
    EXPECT_EQ(waitForFailures(failedBefore + 1), failedBefore + 1);
}

}  // namespace
