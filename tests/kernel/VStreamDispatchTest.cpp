// The session pool with prepared jobs: limits, thread reuse, job numbers, failures to make a
// session or a thread, the "--KillStreams" rule, shutdown and close.

// system
#include <condition_variable>

// kernel
#include "kernel/VStreamDispatch.h"

// this folder
#include "KernelTestSupport.h"

namespace {

using kerneltest::eventually;
using kerneltest::theLog;
using kerneltest::TestModule;

// A prepared job holds its session until the test releases it.
struct Gate {
    // Guards open and jobsSeen, which the workers and the test both change. The running count is
    // atomic and is polled without the lock.
    std::mutex mutex;
    std::condition_variable changed;
    // The number of jobs allowed to finish. Each job that ends this way uses up one, and an unused
    // one stays for the next job.
    int open = 0;
    std::vector<int> jobsSeen;
    std::atomic<int> running{0};
};

// Sessions are made by a plain function without arguments, so they reach the gate of the current
// test through this pointer. Each test sets it before making its pool and closes the pool before
// its gate goes away.
Gate* gate = nullptr;

class HeldSession : public VStream {
public:
    static VStream* make() { return new HeldSession(); }
    static VStream* makeNothing() { return nullptr; }
    const ZTString* classID() const override { return &ID; }
    void processOutput(void*) override
    {
        gate->running++;
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->jobsSeen.push_back(getJobID());
        // finishOne wakes all waiting jobs but allows only one to end; the others test the
        // condition again and go back to sleep. An abort ends the wait too, without an opening.
        gate->changed.wait(lock, [&] { return gate->open > 0 || aborted.load(); });
        // An aborted job may get here with nothing open, and the count must not go below zero.
        if (gate->open > 0) gate->open--;
        gate->running--;
    }
    static inline const ZTConstantString ID{"HeldSession"};
};

class VStreamDispatchJobs : public ::testing::Test {
protected:
    ZBRef<TestModule> module = ZBRef<TestModule>::adopt(new TestModule());
    VStreamDispatch* pool = nullptr;
    Gate ownGate;
    void SetUp() override
    {
        gate = &ownGate;
        theLog->clear();
        pool = new VStreamDispatch(module.get(), HeldSession::make);
    }
    void TearDown() override
    {
        // Closing waits for the threads, which still use the gate of this fixture. One test has
        // already closed the pool by itself, so a second close has to work.
        pool->close();
        EXPECT_EQ(pool->getTotalChannels(), 0);
        pool->release();
        KillStreams = false;
    }
    void finishOne()
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->open++;
        gate->changed.notify_all();
    }
    bool put() { return pool->putJob(-1, static_cast<void*>(nullptr), "job"); }
};

TEST_F(VStreamDispatchJobs, MaximumZeroRefusesEverything)
{
    // SetUp sets no maximum, and a new pool starts with zero.
    EXPECT_FALSE(put());
    EXPECT_EQ(pool->getTotalChannels(), 0);
}

TEST_F(VStreamDispatchJobs, LimitReuseAndJobNumbers)
{
    pool->setMaxStreams(2);
    ASSERT_TRUE(put());
    ASSERT_TRUE(put());
    ASSERT_TRUE(eventually([&] { return gate->running == 2; }));
    EXPECT_FALSE(pool->canAssignStream());
    EXPECT_FALSE(put());
    EXPECT_EQ(theLog->count("new VStream created"), 2);

    finishOne();
    // The session is still counted as busy for a moment after the job is let go. Putting the next
    // job before the count falls would meet the limit of 2 and be refused.
    ASSERT_TRUE(eventually([&] { return pool->getBusyChannels() == 1; }));
    ASSERT_TRUE(put());
    ASSERT_TRUE(eventually([&] { return gate->running == 2; }));
    // The idle thread took the job: no third session was made.
    EXPECT_EQ(theLog->count("new VStream created"), 2);
    EXPECT_EQ(pool->getTotalChannels(), 2);
    // Only accepted jobs take a number: four were put, one was refused, and the last number is 3.
    EXPECT_EQ(pool->getJobID(), 3);
    std::vector<int> seen;
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        seen = gate->jobsSeen;
    }
    // The first two jobs run on different threads, so the order in which they record themselves is
    // not fixed.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));

    // Lowering the maximum refuses new jobs until enough have finished.
    pool->setMaxStreams(1);
    // Two jobs are running under a maximum of 1. One finishing leaves 1 busy, which still fills
    // the limit; only at 0 is a job taken again.
    finishOne();
    ASSERT_TRUE(eventually([&] { return pool->getBusyChannels() == 1; }));
    EXPECT_FALSE(put());
    finishOne();
    ASSERT_TRUE(eventually([&] { return pool->getBusyChannels() == 0; }));
    EXPECT_TRUE(put());
    finishOne();
}

TEST_F(VStreamDispatchJobs, NoSessionOrNoThreadRefusesTheJob)
{
    pool->setMaxStreams(5);
    ZTThread::failNextCreationForTesting();
    EXPECT_FALSE(put());
    EXPECT_EQ(theLog->count("Failed to create a VStream thread, n=0. Error Code=Failed to create a thread"), 1);
    EXPECT_EQ(pool->getTotalChannels(), 0);

    // The function that makes sessions is fixed when a pool is built, so this case needs its own
    // pool, which the test must close and release itself.
    auto* empty = new VStreamDispatch(module.get(), HeldSession::makeNothing);
    empty->setMaxStreams(5);
    EXPECT_FALSE(empty->putJob(-1, static_cast<void*>(nullptr), "job"));
    EXPECT_EQ(theLog->count("Failed to create a VStream, n=0"), 1);
    empty->close();
    empty->release();
}

TEST_F(VStreamDispatchJobs, KillStreamsEndsThreadsBeyondAThirdIdle)
{
    KillStreams = true;
    pool->setMaxStreams(2);  // a third of 2 is 0: every thread ends after its job
    ASSERT_TRUE(put());
    ASSERT_TRUE(eventually([&] { return gate->running == 1; }));
    finishOne();
    ASSERT_TRUE(eventually([&] { return pool->getTotalChannels() == 0; }));
    ASSERT_TRUE(put());
    ASSERT_TRUE(eventually([&] { return gate->running == 1; }));
    // The first thread is gone, so the second job needs a new session, unlike the reuse tested
    // above where the count stays as it was.
    EXPECT_EQ(theLog->count("new VStream created"), 2);
    finishOne();
}

TEST_F(VStreamDispatchJobs, ShutdownAbortsBusySessionsAndCloseWaitsForAllThreads)
{
    pool->setMaxStreams(10);
    for (int i = 0; i < 4; i++) ASSERT_TRUE(put());
    ASSERT_TRUE(eventually([&] { return gate->running == 4; }));
    finishOne();
    ASSERT_TRUE(eventually([&] { return pool->getBusyChannels() == 3; }));
    pool->shutdown();
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        // The sessions sleep on the gate's own condition variable, so the test wakes them to make
        // them look at the abort flag. Holding the mutex means that none can be between testing
        // the condition and falling asleep.
        gate->changed.notify_all();
    }
    EXPECT_FALSE(put());
    pool->close();
    EXPECT_EQ(pool->getTotalChannels(), 0);
    EXPECT_EQ(gate->running, 0);
    // Four sessions exist, but the one that has finished its job is idle and gets no abort
    // request.
    EXPECT_EQ(theLog->count("abort request"), 3);
}

// A session kind that throws: with CatchExceptions the job ends, the thread serves the next one.
class ThrowingSession : public VStream {
public:
    static VStream* make() { return new ThrowingSession(); }
    const ZTString* classID() const override { return &ID; }
    void processOutput(void* job) override
    {
        if (job != nullptr) throw "boom";
        gate->running++;
    }
    static inline const ZTConstantString ID{"ThrowingSession"};
};

std::vector<std::string> consoleLines;
std::mutex consoleMutex;
void consoleSink(const char* text, unsigned int length)
{
    // Worker threads may write console lines while the test runs, so every access to the list
    // takes this mutex.
    std::lock_guard<std::mutex> guard(consoleMutex);
    consoleLines.emplace_back(text, length);
}

TEST(VStreamWorker, CaughtExceptionEndsOnlyTheJob)
{
    Gate local;
    gate = &local;
    theLog->clear();
    ZTSetConsoleSink(consoleSink);
    CatchExceptions = true;
    auto module = ZBRef<TestModule>::adopt(new TestModule());
    auto* pool = new VStreamDispatch(module.get(), ThrowingSession::make);
    pool->setMaxStreams(1);
    // Only the address matters: a job that is not null makes the session throw, and a null one
    // makes it count itself.
    static int marker = 0;
    ASSERT_TRUE(pool->putJob(-1, static_cast<void*>(&marker), "job"));
    // With a maximum of 1 the second job would be refused until the first has been let go.
    ASSERT_TRUE(eventually([&] { return theLog->count("releasing stream") == 1; }));
    ASSERT_TRUE(pool->putJob(-1, static_cast<void*>(nullptr), "job"));
    EXPECT_TRUE(eventually([&] { return local.running == 1; }));
    EXPECT_EQ(theLog->count("TEST-00001||0|exception raised: boom"), 1);
    // Still one thread in all: the one that met the exception also served the second job.
    EXPECT_EQ(pool->getTotalChannels(), 1);
    pool->close();
    pool->release();
    CatchExceptions = false;
    ZTSetConsoleSink(nullptr);
    std::lock_guard<std::mutex> guard(consoleMutex);
    EXPECT_TRUE(std::any_of(consoleLines.begin(), consoleLines.end(), [](const std::string& line) {
        return line.find("ThrowingSession stream 1: exception boom raised") != std::string::npos;
    }));
}

// A job that autoreleases: the worker opens a pool for each step of a job, so nothing is
// leaked and no "no pool in place" line is written (LeakSanitizer checks the first part).
class AutoreleasingSession : public VStream {
public:
    static VStream* make() { return new AutoreleasingSession(); }
    void processOutput(void*) override
    {
        // The session opens no pool of its own, so these strings depend on the one that the worker
        // provides.
        for (int i = 0; i < 100; i++) (void)new ZTString("autoreleased", ZTObject::autoreleasedObject);
        gate->running++;
    }
};

TEST(VStreamWorker, EachJobRunsInsideAnAutoreleasePool)
{
    Gate local;
    gate = &local;
    {
        // The list is shared with the test above, whose lines must not be searched here.
        std::lock_guard<std::mutex> guard(consoleMutex);
        consoleLines.clear();
    }
    ZTSetConsoleSink(consoleSink);
    auto module = ZBRef<TestModule>::adopt(new TestModule());
    auto* pool = new VStreamDispatch(module.get(), AutoreleasingSession::make);
    pool->setMaxStreams(2);
    // Three jobs meet a maximum of 2, so the third may be refused until a session is free. The
    // call is repeated until it succeeds once, which puts each job exactly once.
    for (int i = 0; i < 3; i++) ASSERT_TRUE(eventually([&] { return pool->putJob(-1, static_cast<void*>(nullptr), "job"); }));
    EXPECT_TRUE(eventually([&] { return local.running == 3; }));
    pool->close();
    pool->release();
    ZTSetConsoleSink(nullptr);
    std::lock_guard<std::mutex> guard(consoleMutex);
    EXPECT_FALSE(std::any_of(consoleLines.begin(), consoleLines.end(), [](const std::string& line) {
        return line.find("no pool in place") != std::string::npos;
    }));
}

} // namespace
