// Per-host queues: deadlines and processor limits, batch and host delays with their maximum
// ages in 64-bit arithmetic, and the outcomes they report.

// system
#include <gtest/gtest.h>

// foundation
#include "foundation/ZBLinkFields.h"
#include "foundation/ZTString.h"

// queue
#include "queue/VMessagePrivate.h"

// this folder
#include "QueueRig.h"

namespace {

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
        SettingsDirectoryName = new ZTString(base.c_str(), ZTObject::plainObject);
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
        ZTObject::release(SettingsDirectoryName);
        SettingsDirectoryName = nullptr;
        RemoveTree(base);
    }
    // A queued message with n recipients in one batch for host.
    messageBatch* enqueue(const char* host, int n)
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
        messageBatch* batch = new messageBatch(message.get(), first, last, nullptr);
        queue->enqueueMessageToHost(host, batch);
        return batch;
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
    EXPECT_EQ(queue->getWaitingHost(ZTGMTTime()), nullptr);  // a deadline already here
    queue->setMaxProcessors(0);
    EXPECT_EQ(queue->getWaitingHost(ZTGMTTime() + 5), nullptr);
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

}  // namespace
