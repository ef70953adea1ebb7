// Thread objects: the current thread in each thread, descriptions, creation failure, sleeps,
// and retire waiting for the last detached thread. Order and outcome only: nothing here bounds
// how long a step may take.

// system
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

// foundation
#include "foundation/ZTLock.h"
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"

namespace {

using namespace std::chrono_literals;

std::atomic<ZTThread*> seenInThread{nullptr};
std::atomic<bool> slowDone{false};

void recordCurrent(ZTObject*) { seenInThread = ZTThread::currentThread(); }

// Slow on purpose, so that a retire that does not wait returns before it ends.
void slowBody(ZTObject*)
{
    ZTThread::delayInMilliseconds(300);
    slowDone = true;
}

TEST(ZTThread, LifecycleFromInitToRetire)
{
    EXPECT_EQ(ZTThread::currentThread(), nullptr);
    ZTThread::init();
    ZTThread* main = ZTThread::currentThread();
    ASSERT_NE(main, nullptr);
    ASSERT_NE(ZTThread::retainLock, nullptr);
    EXPECT_STREQ(ZTThread::retainLock->getName(), "retain");
    EXPECT_STREQ(ZTThread::threadsLock->getName(), "ZTThreadsLock");

    // A refused creation reports the error and leaves the count alone.
    EXPECT_EQ(ZTThread::liveThreads(), 0);
    ZTThread::failNextCreationForTesting();
    EXPECT_EQ(ZTThread::detachThread(recordCurrent, nullptr, 0), &ZTThread::ThreadCreationError);
    EXPECT_STREQ(ZTThread::ThreadCreationError.cString(), "Failed to create a thread");
    EXPECT_EQ(ZTThread::liveThreads(), 0);

    // A thread counts from its creation, before it first runs, so a retire straight after
    // detachThread still waits until both functions have finished.
    ASSERT_EQ(ZTThread::detachThread(recordCurrent, nullptr, 65536), nullptr);
    ASSERT_EQ(ZTThread::detachThread(slowBody, nullptr, 0), nullptr);
    EXPECT_GE(ZTThread::liveThreads(), 1);
    ZTThread::retire();
    EXPECT_TRUE(slowDone);
    EXPECT_NE(seenInThread.load(), nullptr);
    EXPECT_NE(seenInThread.load(), main);
    EXPECT_EQ(ZTThread::currentThread(), nullptr);
    EXPECT_EQ(ZTThread::retainLock, nullptr);
}

TEST(ZTThread, Description)
{
    ZBAutoreleasePool pool;
    ZTThread* thread = new ZTThread(nullptr, nullptr);
    std::string address = ZTString::stringWithAddress(thread)->cString();
    EXPECT_EQ(std::string(thread->description()->cString()), "<ZTThread " + address + ">");
    thread->setNameAndID("tcp acceptor", 0);
    EXPECT_EQ(std::string(thread->description()->cString()), "<ZTThread " + address + " tcp acceptor>");
    thread->setNameAndID("", 7);
    EXPECT_EQ(std::string(thread->description()->cString()), "<ZTThread " + address + " 7>");
    thread->setNameAndID("VSMTPInput", 3);
    EXPECT_EQ(std::string(thread->description()->cString()), "<ZTThread " + address + " VSMTPInput 3>");
    EXPECT_STREQ(thread->classID()->cString(), "ZTThread");
    thread->release();
}

// A delay sleeps at least as long as asked; 0 and negative delays return.
TEST(ZTThread, Delays)
{
    ZTThread::delayInMilliseconds(0);
    ZTThread::delayInMilliseconds(-5);
    auto start = std::chrono::steady_clock::now();
    ZTThread::delayInMilliseconds(300);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
    ZTThread::yieldToSystem();
}

} // namespace
