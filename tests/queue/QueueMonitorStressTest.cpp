// The monitor pages' copies and the operator's removal while the queue works (also run under
// ThreadSanitizer): a thread walks the queue, copies each message's recipients and removes some
// messages while processors deliver; every recipient ends once, delivered or failed.

// system
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

// this folder
#include "QueueRig.h"

namespace {

class QueueMonitorStressTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ZTThread::init(); }
    void SetUp() override
    {
        char pattern[] = "/tmp/pelum-monitor-XXXXXX";
        base = mkdtemp(pattern);
    }
    void TearDown() override { RemoveTree(base); }

    std::string base;
};

constinit const ZTConstantString RemovedText{"removed by the operator"};

TEST_F(QueueMonitorStressTest, CopiesAndRemovalsBesideTheProcessors)
{
    QueueRig rig(base, 2, nullptr);
    ASSERT_TRUE(rig.started);
    int failedBefore = VMessage::nFailedRecipients.load();
    std::atomic<bool> done{false};
    std::atomic<int> removed{0}, shown{0};
    std::thread monitor([&] {
        int turn = 0;
        while (!done.load()) {
            ZBAutoreleasePool pool;
            std::vector<uint32_t> ids;
            VMessage::scanQueue([&](VMessage* message) {
                int waiting = 0, reported = 0;
                char first[50];
                message->calcAddresses(&waiting, &reported, first, sizeof first);
                ids.push_back(message->getID().numericValue());
            });
            for (uint32_t id : ids) {
                ZBRef<VMessage> message = ZBRef<VMessage>::adopt(VMessage::findRetainedMessage(VMessageID(id)));
                if (!message) continue;
                std::vector<VRecipientShown> recipients;
                VHostsQueue::showRecipients(message.get(), recipients);
                shown += int(recipients.size());
                int busy = 0;
                if (++turn % 4 == 0) removed += VHostsQueue::rejectMessage(message.get(), &RemovedText, busy);
            }
        }
    });
    // No return path: the removals make no reports of their own. Forty at once, then one at a
    // time until the monitor has copied some beside the processors: a loaded machine can
    // deliver the first forty before the monitor's thread first runs.
    int submitted = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (submitted < 40 || (shown.load() == 0 && submitted < 400 && std::chrono::steady_clock::now() < until)) {
        if (submitted >= 40) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_NE(rig.submit({"<a@one.test>", "<b@two.test>", "<c@one.test>"}, "Subject: hi\r\n\r\nbody\r\n", "<>"), 0u);
        submitted++;
    }
    bool empty = rig.waitUntilEmpty(60);
    done = true;
    monitor.join();
    ASSERT_TRUE(empty);
    EXPECT_GT(shown.load(), 0);
    // Each recipient went once: to the module, or failed by the removal.
    EXPECT_EQ(rig.module->handedOff.load() + removed.load(), 3 * submitted);
    EXPECT_EQ(VMessage::nFailedRecipients.load() - failedBefore, removed.load());
}

}  // namespace
