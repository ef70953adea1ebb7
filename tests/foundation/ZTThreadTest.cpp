// Thread objects: the current thread in each thread, descriptions, creation failure, sleeps,
// and retire waiting for the last detached thread.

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

    ASSERT_EQ(ZTThread::detachThread(recordCurrent, nullptr, 65536), nullptr);
    for (int i = 0; i < 2000 && seenInThread == nullptr; i++) ZTThread::delayInMilliseconds(1);
    EXPECT_NE(seenInThread.load(), nullptr);
    EXPECT_NE(seenInThread.load(), main);

    // A refused creation reports the error and leaves the count alone.
    int before = ZTThread::liveThreads();
    ZTThread::failNextCreationForTesting();
    EXPECT_EQ(ZTThread::detachThread(recordCurrent, nullptr, 0), &ZTThread::ThreadCreationError);
    EXPECT_STREQ(ZTThread::ThreadCreationError.cString(), "Failed to create a thread");
    EXPECT_EQ(ZTThread::liveThreads(), before);

    // retire returns only after the last detached thread has finished its function.
    ASSERT_EQ(ZTThread::detachThread(slowBody, nullptr, 0), nullptr);
    for (int i = 0; i < 2000 && ZTThread::liveThreads() == 0 && !slowDone; i++) ZTThread::delayInMilliseconds(1);
    ZTThread::retire();
    EXPECT_TRUE(slowDone);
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

TEST(ZTThread, Delays)
{
    auto start = std::chrono::steady_clock::now();
    ZTThread::delayInMilliseconds(0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
    start = std::chrono::steady_clock::now();
    ZTThread::delayInMilliseconds(1500);
    auto slept = std::chrono::steady_clock::now() - start;
    EXPECT_GE(slept, 1450ms);
    EXPECT_LT(slept, 3000ms);
    ZTThread::yieldToSystem();
}

} // namespace
