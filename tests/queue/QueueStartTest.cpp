// The listeners open before the enqueuer starts: a message acknowledged in that window waits
// for the enqueuer and is handed off in the same run, not left in the queue folder until the
// next start.

// system
#include <gtest/gtest.h>

#include <atomic>

// this folder
#include "QueueRig.h"

namespace {

class QueueStartTest : public ::testing::Test {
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

TEST_F(QueueStartTest, AMessageSubmittedBeforeTheEnqueuerStartsIsHandedOff)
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

}  // namespace
