// Cycle tasks, delayed release and initialisation hooks.

// system
#include <gtest/gtest.h>
#include <string>

// foundation
#include "foundation/ZTThread.h"

// kernel
#include "kernel/ServerTasks.h"

namespace {

// Each test drives shared state through free functions and reads the outcome from a string or
// flag. Cycle tasks and hooks append to the trace, so one comparison checks both which ran and in
// what order, provided it is cleared first. Delayed release shows through a probe whose destructor
// sets a flag.
std::string trace;
void taskA() { trace += "A"; }
void taskB() { trace += "B"; }

TEST(CycleTasks, RunInOrderAndRemoveTheLatestOccurrence)
{
    InstallCycleTask(taskA);
    InstallCycleTask(taskB);
    InstallCycleTask(taskA);
    trace.clear();
    RunCycleTasks();
    EXPECT_EQ(trace, "ABA");

    // The list is A, B, A here; dropping the first A instead would leave "BA".
    RemoveCycleTask(taskA);
    trace.clear();
    RunCycleTasks();
    EXPECT_EQ(trace, "AB");

    RemoveCycleTask([] {});  // never installed
    EXPECT_EQ(CycleTaskCount(), 2);
    RemoveCycleTask(taskA);
    RemoveCycleTask(taskB);
    EXPECT_EQ(CycleTaskCount(), 0);
}

class Probe : public ZTObject {
public:
    explicit Probe(bool* destroyed) : ZTObject(plainObject), destroyed(destroyed) {}
    ~Probe() override { *destroyed = true; }

private:
    // Points at a local of the test, which must outlive the probe.
    bool* destroyed;
};

TEST(DelayedRelease, ObjectDiesAtTheSecondStepAfterTheHandOver)
{
    ZTThread::init();
    SetUpDelayedRelease();
    bool first = false, second = false;
    DelayedRelease(new Probe(&first));  // the caller's only reference
    DelayedReleaseStep();
    EXPECT_FALSE(first);
    // Handed over between steps: the next step is the second for the first probe but only the
    // first for this one.
    DelayedRelease(new Probe(&second));
    DelayedRelease(nullptr);
    DelayedReleaseStep();
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    DelayedReleaseStep();
    EXPECT_TRUE(second);

    bool atEnd = false, afterEnd = false;
    DelayedRelease(new Probe(&atEnd));
    EndDelayedRelease();
    EXPECT_TRUE(atEnd);
    // Once delayed release has ended, the hand-over itself destroys the object.
    DelayedRelease(new Probe(&afterEnd));
    EXPECT_TRUE(afterEnd);
}

// Records made in reverse of the order they run in, as the server body makes its hooks.
void initFirst() { trace += "i1"; }
void initSecond() { trace += "i2"; }
void retireFirst() { trace += "r1"; }
void retireSecond() { trace += "r2"; }
InitRetire secondHook(initSecond, retireSecond);
InitRetire firstHook(initFirst, retireFirst);

TEST(InitRetireHooks, BothWalksRunFromTheHead)
{
    trace.clear();
    InitRetire::initAll();
    InitRetire::retireAll();
    EXPECT_EQ(trace, "i1i2r1r2");
}

}  // namespace
