// A message piped into a program that misbehaves: one that never reads its input, one that
// writes more than a pipe holds once its input is closed, one that leaves a process holding its
// error output. Each ends within the time-out with the result its behaviour earns.

// system
#include <chrono>
#include <string>

// googletest
#include <gtest/gtest.h>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTData.h"
#include "foundation/ZTReadableSource.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTask.h"
#include "foundation/ZTUnixTask.h"

// queue
#include "queue/VRedirect.h"

#include "tests/support/SteppedClock.h"

namespace {

struct Outcome {
    ZTError result = nullptr;
    double seconds = 0;
    std::string errors;
};

// The message goes to "/bin/sh -c script", with a time-out of one second.
Outcome RunScript(const char* script, const std::string& message)
{
    ZBAutoreleasePool pool;
    std::string line = std::string("/bin/sh -c \"") + script + "\"";
    ZBRef<ZTString> command = ZBRef<ZTString>::adopt(new ZTString(line.c_str(), ZTObject::plainObject));
    ZTReadableMemory source(message.data(), unsigned(message.size()), "\n");
    ZBMutableData errors(1024);
    auto start = std::chrono::steady_clock::now();
    Outcome run;
    run.result = SendingMessageToTask(command.get(), &source, nullptr, &errors, 1, nullptr, "/");
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.errors.assign(errors.bytes(), errors.length());
    return run;
}

TEST(SendingMessageToTask, MisbehavingProgramsEndWithinTheTimeOut)
{
    // More than a pipe holds, so that a program that does not read blocks the writer.
    std::string message = "Subject: big\n\n" + std::string(512 * 1024, 'x') + "\n";
    struct Case {
        const char* script;
        ZTError result;
    } cases[] = {
        {"exec sleep 8", &TaskTimedOutError},
        {"cat >/dev/null; sleep 8", &TaskTimedOutError},
        {"cat >/dev/null; echo ok >&2", nullptr},
        {"cat >/dev/null; exit 75", &TaskAskedToRetryError},
        {"cat >/dev/null; exit 3", &ZTTask::taskCompletedWithError},
        // A chatty program is read while it runs, and only the start of its error output kept.
        {"cat >/dev/null; yes | head -c 300000 >&2", nullptr},
        {"cat >/dev/null; yes | head -c 300000", nullptr},
        // What a program leaves running behind it may hold its outputs open: the program's
        // own exit decides.
        {"cat >/dev/null; echo queued >&2; sleep 8 &", nullptr},
        {"cat >/dev/null; sleep 8 & exit 75", &TaskAskedToRetryError},
    };
    for (const Case& c : cases) {
        Outcome run = RunScript(c.script, message);
        EXPECT_EQ(run.result, c.result) << c.script << ": " << (run.result ? run.result->cString() : "null");
        EXPECT_LT(run.seconds, 6) << c.script;
        EXPECT_LE(run.errors.size(), 4097u) << c.script;
    }
}

// A program that echoes what it reads, fed more than the task keeps of an output it has not
// yet been asked for: the output nobody collects is let go as it comes, so the program is never
// left blocked on it with its input unread.
TEST(SendingMessageToTask, AnEchoOfAMessageLargerThanTheOutputKeptDoesNotStall)
{
    std::string message = "Subject: echo\n\n" + std::string(ZTUnixTask::MaxBufferedOutput + (1 << 20), 'x');
    for (const char* script : {"exec cat", "exec cat >&2"}) {
        Outcome run = RunScript(script, message);
        EXPECT_EQ(run.result, nullptr) << script << ": " << (run.result ? run.result->cString() : "null");
        EXPECT_LE(run.errors.size(), 4097u) << script;
    }
}

// A clock step while the program runs: a step back still ends a hung one at its second, a
// step forward does not end a working one at once.
TEST(SendingMessageToTask, TimeOutHoldsAcrossClockSteps)
{
    const struct {
        long step;
        const char* script;
        ZTError result;
    } cases[] = {
        {-3600, "cat >/dev/null; sleep 8", &TaskTimedOutError},
        {-86400, "cat >/dev/null; sleep 8", &TaskTimedOutError},
        {3600, "cat >/dev/null; sleep 0.3", nullptr},
        {86400, "cat >/dev/null; sleep 0.3", nullptr},
    };
    for (const auto& c : cases) {
        testsupport::SteppedClock clock(c.step, 1);
        Outcome run = RunScript(c.script, "Subject: step\n\nbody\n");
        EXPECT_EQ(run.result, c.result) << c.step << ": " << (run.result ? run.result->cString() : "null");
        EXPECT_LT(run.seconds, 6) << c.step;
    }
}

}  // namespace
