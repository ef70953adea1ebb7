// The queue end to end in one process with all its threads at work (also run under
// ThreadSanitizer): submission (also before the enqueuer starts), enqueuing, hand-off to a
// module, outcomes written back, delivery reports and removal of finished messages.

// system
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// this folder
#include "QueueRig.h"

namespace {

class QueueFlowStressTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ZTThread::init(); }
    void SetUp() override
    {
        char pattern[] = "/tmp/pelum-queue-XXXXXX";
        base = mkdtemp(pattern);
    }
    void TearDown() override { RemoveTree(base); }

    std::string base;
};

std::string MessageText(VMessage* message)
{
    ReadableQueueMessage source(message);
    ZBMutableData data;
    if (source.read(0, data, 0, source.size()) != nullptr) return {};
    return std::string(data.bytes(), data.length());
}

TEST_F(QueueFlowStressTest, EveryRecipientIsHandedOffOnceAndTheFilesGo)
{
    std::mutex mutex;
    std::multiset<std::string> seen;
    {
        QueueRig rig(base, 2, [&](VMessage* message, VAddress* address) {
            std::lock_guard<std::mutex> guard(mutex);
            seen.insert(std::to_string(message->getID().numericValue()) + address->getAddress());
        });
        ASSERT_TRUE(rig.started);
        std::set<uint32_t> ids;
        for (int i = 0; i < 30; i++) {
            uint32_t id = rig.submit({"<a@one.test>", "<b@two.test>"}, "Subject: hi\r\n\r\nbody\r\n");
            ASSERT_NE(id, 0u);
            ids.insert(id);
        }
        EXPECT_EQ(ids.size(), 30u);  // no number is handed out twice
        ASSERT_TRUE(rig.waitUntilEmpty(30));
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_EQ(seen.size(), 60u);
        for (const std::string& key : seen) EXPECT_EQ(seen.count(key), 1u) << key;
    }
    EXPECT_TRUE(FolderNames(base + "/Queue", "msg").empty());
}

TEST_F(QueueFlowStressTest, AFailedRecipientGetsAReportThatPythonReadsAsDeliveryStatus)
{
    std::mutex mutex;
    std::string report;
    {
        QueueRig rig(base, 1, [&](VMessage* message, VAddress* address) {
            if (std::string(address->getAddress()) != "<sender@back.test>") return;
            std::lock_guard<std::mutex> guard(mutex);
            report = MessageText(message);
        });
        ASSERT_NE(rig.submit({"<fail@x.test>", "<ok@x.test>"},
                             "Subject: the subject\nFrom: s@back.test\n\nbody line\n",
                             "<sender@back.test>"),
                  0u);
        ASSERT_TRUE(rig.waitUntilEmpty(60));
    }
    ASSERT_FALSE(report.empty());
    EXPECT_NE(report.find("Subject: Undeliverable mail: the subject"), std::string::npos);
    EXPECT_NE(report.find("Failed to deliver to '<fail@x.test>'"), std::string::npos);
    std::string path = base + "/report.eml";
    std::ofstream(path) << report;
    std::string command = "python3 " PELUM_TEST_DIR "/check_dsn.py " + path + " fail@x.test";
    EXPECT_EQ(std::system(command.c_str()), 0) << report;
}

// A report file that refuses writes partway (as one passing 4 GB would): a returned copy it
// cannot hold is left out whole, and a report whose own lines are refused is not sent, where
// a piece was dropped and the rest sent as if the report were whole.
TEST_F(QueueFlowStressTest, AReportTheQueueFileCannotHoldIsSentWithoutTheCopyOrNotAtAll)
{
    std::string headers = "Subject: big\n";
    for (int i = 0; i < 420; i++) headers += "X-Pad: " + std::string(72, 'p') + "\n";
    headers += "X-Tail: the last field\n";
    struct Case {
        uint32_t limit;
        bool reported;
    };
    const Case cases[] = {{8000, true}, {300, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        struct Restore {
            ~Restore() { VTempFile::setWriteLimitForTests(VTempFile::maxFileSize); }
        } restore;
        std::mutex mutex;
        std::string report;
        bool reported = false;
        {
            QueueRig rig(base, 1, [&](VMessage* message, VAddress* address) {
                std::string to = address->getAddress();
                // The message is written: only what comes after it (the report) is limited.
                if (to == "<ok@x.test>") VTempFile::setWriteLimitForTests(c.limit);
                if (to != "<sender@back.test>") return;
                std::lock_guard<std::mutex> guard(mutex);
                reported = true;
                report = MessageText(message);
            });
            ASSERT_NE(rig.submit({"<ok@x.test>", "<fail@x.test>"}, headers + "\nbody\n", "<sender@back.test>"), 0u);
            ASSERT_TRUE(rig.waitUntilEmpty(60));
        }
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_EQ(reported, c.reported) << report;
        if (!reported) continue;
        EXPECT_NE(report.find("Failed to deliver to '<fail@x.test>'"), std::string::npos) << report;
        EXPECT_NE(report.find("Content-Type: message/delivery-status"), std::string::npos) << report;
        EXPECT_EQ(report.find("rfc822-headers"), std::string::npos) << report;
        EXPECT_EQ(report.find("X-Tail"), std::string::npos) << report;
        EXPECT_EQ(report.substr(report.size() - 3), "--\n") << report;
    }
    EXPECT_TRUE(FolderNames(base + "/Queue", "msg").empty());
}

namespace {
void SetDequeuerWaitTime(int seconds)
{
    ZBAutoreleasePool pool;
    ZTConstantString waitKey{"DequeuerWaitTime"};
    VSettings* settings = new VSettings(ZTObject::autoreleasedObject);
    settings->addTimeDelta(seconds, &waitKey);
    (void)VMessage::setDequeuerSettings(settings);
}

// A delivery that holds <held@slow.test> until the report to <sender@back.test> has come.
struct HeldDelivery {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false, reported = false;

    void deliver(VAddress* address)
    {
        std::string to = address->getAddress();
        std::unique_lock<std::mutex> lock(mutex);
        if (to == "<sender@back.test>") {
            reported = true;
            changed.notify_all();
        } else if (to == "<held@slow.test>") {
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
        }
    }
    // Whether the report came within the seconds; the held recipient goes on either way.
    bool reportWithin(int seconds)
    {
        std::unique_lock<std::mutex> lock(mutex);
        bool came = changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return reported; });
        released = true;
        changed.notify_all();
        return came;
    }
};
}  // namespace

// A failure beside a recipient still in delivery waits for the wait time, not for that
// recipient: on a quiet server nothing else would wake the dequeuer to send the report.
TEST_F(QueueFlowStressTest, AFailureBesideARecipientInDeliveryIsReportedAfterTheWaitTime)
{
    HeldDelivery held;
    {
        QueueRig rig(base, 2, [&](VMessage*, VAddress* address) { held.deliver(address); });
        ASSERT_TRUE(rig.started);
        SetDequeuerWaitTime(1);
        // The threads woken by the settings go back to sleep on empty queues first.
        usleep(200000);
        // The outcomes right behind the failure come faster than a sleeping thread takes the lock.
        std::vector<std::string> recipients = {"<held@slow.test>", "<fail@x.test>"};
        for (int i = 0; i < 30; i++) recipients.push_back("<ok" + std::to_string(i) + "@x.test>");
        ASSERT_NE(rig.submit(recipients, "Subject: s\n\nbody\n", "<sender@back.test>"), 0u);
        EXPECT_TRUE(held.reportWithin(10)) << "the report waited for the held recipient";
        ASSERT_TRUE(rig.waitUntilEmpty(30));
        SetDequeuerWaitTime(15);
    }
    EXPECT_TRUE(FolderNames(base + "/Queue", "msg").empty());
}

// The exact clock that ends a dequeuer's timed wait runs ahead of the cached one the dequeuer
// works its deadlines out by (a timer tick, more under load; here 3 s on its threads alone): a
// delayed report is waited for asleep, not in a loop that turns until the cached clock catches up.
namespace {
std::atomic<long> dequeuerLead{0};
void clockAheadOnDequeuers(unsigned int* seconds, unsigned int* microseconds)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    ZTThread* thread = ZTThread::currentThread();
    bool dequeuer = thread != nullptr && std::strcmp(thread->getName(), "Dequeuer") == 0;
    *seconds = static_cast<unsigned int>(tv.tv_sec + (dequeuer ? dequeuerLead.load() : 0));
    *microseconds = static_cast<unsigned int>(tv.tv_usec);
}
double processSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
}  // namespace

TEST_F(QueueFlowStressTest, ADelayedReportIsWaitedForAsleepWhileTheCachedClockLags)
{
    HeldDelivery held;
    ZTInitNonExactTime();
    dequeuerLead = 3;
    ZTSetClockSource(clockAheadOnDequeuers);
    double used = 0;
    {
        QueueRig rig(base, 2, [&](VMessage*, VAddress* address) { held.deliver(address); });
        ASSERT_TRUE(rig.started);
        SetDequeuerWaitTime(5);
        usleep(200000);
        double before = processSeconds();
        ASSERT_NE(rig.submit({"<held@slow.test>", "<fail@x.test>"}, "Subject: s\n\nbody\n", "<sender@back.test>"), 0u);
        EXPECT_TRUE(held.reportWithin(30)) << "the failure was never reported";
        used = processSeconds() - before;
        EXPECT_TRUE(rig.waitUntilEmpty(30));
        SetDequeuerWaitTime(15);
    }
    ZTSetClockSource(nullptr);
    ZTRetireNonExactTime();
    // Asleep, the five seconds cost milliseconds; turning, the last three took a whole core.
    EXPECT_LT(used, 1.0) << "CPU seconds while the report waited";
}

// The listeners open before the enqueuer starts: a message acknowledged in that window waits
// for the enqueuer and is handed off in the same run, not left in the queue folder until the
// next start.
TEST_F(QueueFlowStressTest, AMessageSubmittedBeforeTheEnqueuerStartsIsHandedOff)
{
    std::atomic<int> handed{0};
    uint32_t early = 0;
    {
        QueueRig rig(base, 1, [&](VMessage*, VAddress*) { handed++; },
                     [&] { early = QueueRig::submit({"<early@start.test>"}, "Subject: early\r\n\r\nbody\r\n"); });
        ASSERT_TRUE(rig.started);
        ASSERT_NE(early, 0u);
        ASSERT_NE(rig.submit({"<late@start.test>"}, "Subject: late\r\n\r\nbody\r\n"), 0u);
        EXPECT_TRUE(rig.waitUntilEmpty(30));
        EXPECT_EQ(handed.load(), 2);
    }
    EXPECT_TRUE(FolderNames(base + "/Queue", "msg").empty());
}

TEST_F(QueueFlowStressTest, AnEnqueuerThatCannotStartStopsTheServerAsAnError)
{
    {
        // The enqueuer's is the next thread made after the modules are installed.
        QueueRig rig(base, 1, nullptr, [] { ZTThread::failNextCreationForTesting(); });
        // Taken mail would otherwise wait in the queue, unseen, until the next start.
        EXPECT_TRUE(endFlag.load());
        EXPECT_TRUE(abnormalTermination.load());
    }
    endFlag.store(false);
    abnormalTermination.store(false);
}

TEST_F(QueueFlowStressTest, RecipientsNobodyRoutesAreFailedWithoutAModule)
{
    std::atomic<int> handed{0};
    QueueRig rig(base, 1, [&](VMessage*, VAddress*) { handed++; });
    ASSERT_NE(rig.submit({"<x@nowhere.invalid>", "<null@main.example>", "<y@good.test>"}, "\nbody\n", "<>"), 0u);
    ASSERT_TRUE(rig.waitUntilEmpty(30));
    EXPECT_EQ(handed.load(), 1);
    EXPECT_GE(VMessage::nFailedRecipients.load(), 1);
}

}  // namespace
