// External programs: large input and output at once, exit codes and signals, time-outs,
// programs that ignore SIGTERM, descriptor inheritance and zombies.

// system
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTask.h"
#include "foundation/ZTUnixError.h"

#include "tests/support/SteppedClock.h"

namespace {

constexpr unsigned NoDeadline = 0xFFFFFFFFu;

// Measures on the steady clock, which setting the wall clock does not move.
double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A task and its command line; the task dies with the fixture.
struct Task {
    ZBRef<ZTTask> task = ZBRef<ZTTask>::adopt(ZTTask::newTask(ZTObject::plainObject));

    ZTError launch(const char* commandLine)
    {
        ZBRef<ZTString> text =
            ZBRef<ZTString>::adopt(new ZTString(commandLine, ZTObject::plainObject));
        return task->launch(text.get());
    }

    // Everything on standard output up to its end (or the first error, which is stored).
    std::string readAllOutput(int timeout = 30)
    {
        std::string text;
        for (;;) {
            ZTError error = nullptr;
            ZBRef<ZTData> piece = ZBRef<ZTData>::adopt(task->readOutput(error, timeout));
            // Stored on every turn, so after the return it is null if the output simply ended, or
            // holds the error that stopped the reading. Text read before an error is still
            // returned.
            lastError = error;
            if (!piece) return text;
            // A piece holds at most 1024 bytes, so the ten-megabyte test goes round this loop at
            // least 10240 times.
            EXPECT_LE(piece->length(), 1024u);
            text.append(piece->bytes(), piece->length());
        }
    }

    int waitForExit()
    {
        // No program in these tests ends with 12345, so a code that waitTask left unset shows up
        // in the caller's comparison.
        int code = 12345;
        EXPECT_TRUE(task->waitTask(NoDeadline, code));
        return code;
    }

    ZTError lastError = nullptr;
};

// No child of this process is left, reaped or not.
bool noChildrenLeft()
{
    errno = 0;
    // WNOHANG gives 0 for a child that still runs and the process number for a zombie, so both
    // make this false. A zombie found here is reaped by the call itself.
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

} // namespace

TEST(ZTTask, CatEchoesTenMegabytesWrittenBeforeAnyRead)
{
    std::string input(10u << 20, '\0');
    // The fixed seed gives the same bytes on each run. They include zeros and values above 127, so
    // handling the data as text would show.
    std::mt19937 random(7);
    for (char& c : input) c = static_cast<char>(random());

    Task t;
    ASSERT_EQ(t.launch("/bin/cat"), nullptr);
    // All the input goes in before the owner reads a byte: far more than both pipes hold.
    ASSERT_EQ(t.task->writeInput(input.data(), static_cast<unsigned>(input.size()), 30), nullptr);
    t.task->closeInput();
    std::string output = t.readAllOutput();
    EXPECT_EQ(t.lastError, nullptr);
    EXPECT_EQ(output.size(), input.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both ten-megabyte strings.
    EXPECT_TRUE(output == input);
    EXPECT_EQ(t.waitForExit(), 0);
}

TEST(ZTTask, ExitCodesAndSignals)
{
    struct Case {
        const char* commandLine;
        // One number carries three outcomes: the exit status (3), the negated signal number (-9),
        // or the errno of a program that could not be executed (ENOENT).
        int code;
    } cases[] = {
        {"/bin/sh -c \"exit 3\"", 3},
        {"/bin/true", 0},
        {"/bin/sh -c \"kill -9 $$\"", -9},
        {"/bin/sh -c \"kill -15 $$\"", -15},
        {"/nonexistent/program", ENOENT},
        {"/etc/passwd", EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commandLine);
        Task t;
        // launch succeeds even for the path that does not exist; the failure to execute it arrives
        // later as the exit code.
        ASSERT_EQ(t.launch(c.commandLine), nullptr);
        EXPECT_EQ(t.waitForExit(), c.code);
        // The first wait has already reaped the process, and the kernel reports an exit status
        // once, so the second answer has to come from the task itself.
        int again = 0;
        EXPECT_TRUE(t.task->waitTask(NoDeadline, again));
        EXPECT_EQ(again, c.code);
    }
    EXPECT_TRUE(noChildrenLeft());
}

TEST(ZTTask, TerminateKillsAProgramThatIgnoresTerm)
{
    Task t;
    ASSERT_EQ(t.launch("/usr/bin/python3 -c \"import signal, time\n"
                       "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                       "print('ready', flush=True)\ntime.sleep(120)\""),
              nullptr);
    // The program prints this line after it has set SIGTERM to be ignored. Terminating it earlier
    // could end it by SIGTERM, with code -15 and no grace period. The loop gathers pieces because
    // a line may arrive in parts.
    std::string ready;
    while (ready.find('\n') == std::string::npos) {
        ZTError error = nullptr;
        ZBRef<ZTData> piece = ZBRef<ZTData>::adopt(t.task->readOutput(error, 30));
        ASSERT_TRUE(piece) << (error ? error->cString() : "end of output");
        ready.append(piece->bytes(), piece->length());
    }
    EXPECT_EQ(ready, "ready\n");

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(t.task->terminate(), nullptr);
    double took = secondsSince(start);
    EXPECT_GE(took, 4.0);  // the grace period after SIGTERM comes first
    // SIGKILL cannot be ignored, so the code is -9 rather than -15.
    EXPECT_EQ(t.waitForExit(), -SIGKILL);
    EXPECT_TRUE(noChildrenLeft());
}

TEST(ZTTask, WaitDeadlinePassesThenKill)
{
    Task t;
    ASSERT_EQ(t.launch("/bin/sleep 60"), nullptr);
    int code = 12345;
    // The deadline is a point in time, not a duration. When it passes, waitTask returns false,
    // leaves code untouched and lets the program run on, which is why the kill below still finds
    // it.
    EXPECT_FALSE(t.task->waitTask(static_cast<unsigned>(time(nullptr)) + 1, code));
    EXPECT_EQ(code, 12345);
    EXPECT_EQ(t.task->kill(), nullptr);
    EXPECT_EQ(t.waitForExit(), -SIGKILL);
    EXPECT_EQ(t.task->kill(), nullptr); // nothing left to signal
    EXPECT_TRUE(noChildrenLeft());
}

// The clock stepped back or forward while a task is awaited: the wait still lasts its two
// seconds, neither the length of the step more nor nothing at all.
TEST(ZTTask, WaitDeadlineHoldsAcrossClockSteps)
{
    for (long step : {-3600L, -86400L, 3600L, 86400L}) {
        Task t;
        ASSERT_EQ(t.launch("/bin/sleep 30"), nullptr);
        int code = 12345;
        auto start = std::chrono::steady_clock::now();
        {
            testsupport::SteppedClock clock(step, 1);
            EXPECT_FALSE(t.task->waitTask(static_cast<unsigned>(time(nullptr)) + 2, code)) << step;
        }
        double took = secondsSince(start);
        // The deadline counts whole seconds, so the wait may fall short of two: started at 10.9
        // the time reads 10, and the deadline of 12 comes 1.1 seconds later. The upper bound
        // leaves room for a slow machine, yet lies far below the smallest step of 3600.
        EXPECT_GE(took, 1.0) << step;
        EXPECT_LT(took, 10.0) << step;
        EXPECT_EQ(t.task->kill(), nullptr);
        EXPECT_EQ(t.waitForExit(), -SIGKILL);
    }
    EXPECT_TRUE(noChildrenLeft());
}

// Running and not a zombie (a container's first process may never reap it).
bool processRuns(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // A process that is gone has no stat file, so reading the line fails.
    if (!std::getline(stat, text)) return false;
    // The state letter follows the program name, which stands in parentheses and may itself
    // contain spaces or parentheses, hence the search from the end. In "42 (sleep) S 1" the last
    // ')' is at 9 and the state at 11.
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(ZTTask, KillEndsWhatTheProgramStarted)
{
    Task t;
    // The shell prints the number of its background sleep and then stays in wait, so both
    // processes are alive when the kill comes.
    ASSERT_EQ(t.launch("/bin/sh -c \"sleep 60 & echo $!; wait\""), nullptr);
    std::string line;
    while (line.find('\n') == std::string::npos) {
        ZTError error = nullptr;
        ZBRef<ZTData> piece = ZBRef<ZTData>::adopt(t.task->readOutput(error, 30));
        ASSERT_TRUE(piece) << (error ? error->cString() : "end of output");
        line.append(piece->bytes(), piece->length());
    }
    pid_t child = static_cast<pid_t>(std::stol(line));
    ASSERT_TRUE(processRuns(child));
    EXPECT_EQ(t.task->kill(), nullptr);
    EXPECT_EQ(t.waitForExit(), -SIGKILL);
    // The sleep is the shell's child, not this process's, so waitpid cannot await it. Its state is
    // polled instead, up to 100 times 50 ms, or about five seconds.
    for (int i = 0; i < 100 && processRuns(child); i++) usleep(50000);
    EXPECT_FALSE(processRuns(child));
    // Reached with a living process when the expectation above has failed; otherwise the sleep
    // would outlast the test.
    if (processRuns(child)) ::kill(child, SIGKILL);
}

TEST(ZTTask, ReleasingARunningTaskKillsAndReapsIt)
{
    {
        Task t;
        ASSERT_EQ(t.launch("/bin/sleep 60"), nullptr);
    }
    // Leaving the block destroyed the fixture and its reference to the task. Killing without
    // reaping would leave a zombie, which this check also finds.
    EXPECT_TRUE(noChildrenLeft());
}

TEST(ZTTask, ChildSeesOnlyTheStandardDescriptors)
{
    // Descriptors the server opened without close-on-exec must not reach the program.
    int stray = open("/dev/null", O_RDONLY);
    int strayPipe[2];
    ASSERT_EQ(pipe(strayPipe), 0);
    ASSERT_GE(stray, 0);

    Task t;
    ASSERT_EQ(t.launch("/bin/ls /proc/self/fd"), nullptr);
    std::istringstream lines(t.readAllOutput());
    // A set, because the order in which ls lists the names does not matter here.
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) seen.insert(line);
    EXPECT_EQ(t.waitForExit(), 0);
    // 0, 1 and 2, and the descriptor ls reads the directory through.
    EXPECT_EQ(seen, (std::set<std::string>{"0", "1", "2", "3"}));
    close(stray);
    close(strayPipe[0]);
    close(strayPipe[1]);
}

TEST(ZTTask, ArgumentsAreSplitWithoutAShell)
{
    // printf repeats its format for each further argument, so the brackets show where the words
    // were divided: "a b" and c print as [a b][c]. $HOME and the semicolon come out unchanged
    // because no shell reads the line, and \065 is decimal 65, the letter A.
    struct Case {
        const char* commandLine;
        const char* output;
    } cases[] = {
        {"/usr/bin/printf [%s] \"a b\" c", "[a b][c]"},
        {"/usr/bin/printf \t[%s]  $HOME;ls  \"\\\"q\\\"\"", "[$HOME;ls][\"q\"]"},
        // Quoted parts with only white space between them make one word; escapes are decimal.
        {"/usr/bin/printf [%s] \"tab\\there\" \"\\065\" x", "[tab\thereA][x]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commandLine);
        Task t;
        ASSERT_EQ(t.launch(c.commandLine), nullptr);
        EXPECT_EQ(t.readAllOutput(), c.output);
        EXPECT_EQ(t.waitForExit(), 0);
    }
    // These two lines cannot be split into words, so launch itself returns the error, unlike a
    // missing program, which shows in the exit code. The second holds nothing but white space.
    Task bad;
    ZTError error = bad.launch("/bin/echo \"unterminated");
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->cString(), "failed to read a string: non-text data");
    Task empty;
    error = empty.launch(" \t ");
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->cString(), "failed to read an unquoted string: non a/n data");
}

TEST(ZTTask, StatusObjectsBeforeAndAfter)
{
    Task t;
    // Status objects are compared by address, so the expectation asks for this very object and not
    // for equal text.
    EXPECT_EQ(t.task->writeInput("x", 1, 5), &ZTTask::hasNotBeenStartedCode);
    ZTError error = nullptr;
    EXPECT_EQ(t.task->readOutput(error, 1), nullptr);
    EXPECT_EQ(error, &ZTTask::hasNotBeenStartedCode);
    int code = 0;
    // Waiting for a task that was not started returns true with the code -97 instead of blocking,
    // even without a deadline.
    EXPECT_TRUE(t.task->waitTask(NoDeadline, code));
    EXPECT_EQ(code, -97);

    ASSERT_EQ(t.launch("/bin/cat"), nullptr);
    EXPECT_EQ(t.launch("/bin/cat"), &ZTTask::isRunningCode);
    t.task->closeInput();
    // Once the input is closed, a write is refused with the same status object that a second
    // launch gets.
    EXPECT_EQ(t.task->writeInput("x", 1, 5), &ZTTask::isRunningCode);
    EXPECT_EQ(t.readAllOutput(), "");
    EXPECT_EQ(t.lastError, nullptr);
    EXPECT_EQ(t.waitForExit(), 0);
}

TEST(ZTTask, ReadTimeOutThenEndOfOutput)
{
    // The program writes only once the test removes the marker, after the time-out.
    char marker[] = "/tmp/zttaskXXXXXX";
    int fd = mkstemp(marker);
    ASSERT_GE(fd, 0);
    close(fd);
    Task t;
    // The shell looks for the marker every 0.05 seconds and gives up after 1200 turns, a minute or
    // so, so it ends by itself even if the test stops before removing the file.
    std::string command = std::string("/bin/sh -c \"n=0; while [ -e ") + marker +
                          " ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done; echo late\"";
    ASSERT_EQ(t.launch(command.c_str()), nullptr);
    ZTError error = nullptr;
    auto start = std::chrono::steady_clock::now();
    // The time-out returns null with an error but does not spoil the task: the reads after the
    // unlink still deliver "late" and a clean end.
    EXPECT_EQ(t.task->readOutput(error, 2), nullptr);
    EXPECT_EQ(error, &TaskReadingTimeoutError);
    EXPECT_GE(secondsSince(start), 1.9);
    unlink(marker);
    EXPECT_EQ(t.readAllOutput(), "late\n");
    EXPECT_EQ(t.lastError, nullptr);
    EXPECT_EQ(t.waitForExit(), 0);
}

TEST(ZTTask, WritesToAProgramThatDoesNotReadTimeOut)
{
    Task t;
    ASSERT_EQ(t.launch("/bin/sleep 60"), nullptr);
    // 1 MiB is far more than a pipe holds by default (64 KiB on Linux), and sleep does not read
    // its input, so the write cannot finish within its second.
    std::string input(1u << 20, 'z');
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(t.task->writeInput(input.data(), static_cast<unsigned>(input.size()), 1),
              &TaskWritingTimeoutError);
    double took = secondsSince(start);
    EXPECT_GE(took, 0.9);
}

TEST(ZTTask, WritingToAProgramThatHasEndedIsBrokenConnection)
{
    // With the default action, a SIGPIPE raised by the write would end the whole test process
    // instead of giving an error.
    signal(SIGPIPE, SIG_DFL);
    Task t;
    ASSERT_EQ(t.launch("/bin/true"), nullptr);
    // Waiting first makes sure that the reading end of the pipe is gone; a write before that could
    // still succeed.
    EXPECT_EQ(t.waitForExit(), 0);
    EXPECT_EQ(t.task->writeInput("data", 4, 5), ZTUnixError(EPIPE));
}

TEST(ZTTask, AProgramGetsTheSignalsTheServerIgnoresBack)
{
    ZTInitUnix();
    // An ignored signal stays ignored across execve: the server ignores SIGHUP as well.
    signal(SIGHUP, SIG_IGN);
    signal(SIGUSR2, SIG_IGN);
    Task t;
    ASSERT_EQ(t.launch("/bin/cat /proc/self/status"), nullptr);
    std::string status = t.readAllOutput();
    EXPECT_EQ(t.waitForExit(), 0);
    size_t at = status.find("SigIgn:");
    ASSERT_NE(at, std::string::npos) << status;
    // SigIgn is a hexadecimal mask in which signal n has bit n - 1, so an ignored SIGHUP (1) alone
    // would read as 1. The offset 7 skips "SigIgn:", and stoull skips the white space after it.
    unsigned long long ignored = std::stoull(status.substr(at + 7), nullptr, 16);
    EXPECT_EQ(ignored, 0u) << status;
    // Signal actions belong to the whole process, so they are reset for the tests that follow.
    for (int sig : {SIGPIPE, SIGXFSZ, SIGHUP, SIGUSR2}) signal(sig, SIG_DFL);
}

TEST(ZTTask, EnvironmentAndErrorOutput)
{
    Task t;
    t.task->setEnvirPair("ONE", "1");
    // The last argument limits the length of the value, so of "2 and more" the program sees "2".
    // The exact output expected below also shows that nothing of this process's own environment is
    // passed on.
    t.task->setEnvirPair("TWO", "2 and more", 1);
    ASSERT_EQ(t.launch("/usr/bin/env"), nullptr);
    EXPECT_EQ(t.readAllOutput(), "ONE=1\nTWO=2\n");
    EXPECT_EQ(t.waitForExit(), 0);

    Task e;
    ASSERT_EQ(e.launch("/bin/sh -c \"echo oops >&2; exit 1\""), nullptr);
    ZTError error = nullptr;
    ZBRef<ZTData> piece = ZBRef<ZTData>::adopt(e.task->readErrors(error, 10));
    ASSERT_TRUE(piece);
    EXPECT_EQ(std::string(piece->bytes(), piece->length()), "oops\n");
    EXPECT_EQ(e.waitForExit(), 1);
}

namespace {

// Launches "id -u" with a user set; true when the program ran as the calling process's user.
bool userSettingIgnored()
{
    Task t;
    t.task->setUser("root");
    if (t.launch("/usr/bin/id -u") != nullptr) return false;
    std::string output = t.readAllOutput();
    int code = -1;
    return t.task->waitTask(NoDeadline, code) && code == 0 &&
           output == std::to_string(getuid()) + "\n";
}

} // namespace

TEST(ZTTask, UserIsIgnoredWithoutRoot)
{
    if (getuid() != 0) {
        EXPECT_TRUE(userSettingIgnored());
        return;
    }
    // As root, check it from a child that has given up root first.
    passwd* daemonUser = getpwnam("daemon");
    if (!daemonUser) GTEST_SKIP() << "no daemon account";
    pid_t child = fork();
    if (child == 0) {
        // The group goes first: after setuid the process is no longer root and may not change it.
        // Status 2 means that root could not be given up, 1 that the setting took effect.
        if (setgid(daemonUser->pw_gid) != 0 || setuid(daemonUser->pw_uid) != 0) _exit(2);
        // _exit leaves the forked copy without running the exit handlers or flushing the buffers
        // it shares in content with the test process.
        _exit(userSettingIgnored() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ZTTask, RunsAsTheUserWhenRoot)
{
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    passwd* daemonUser = getpwnam("daemon");
    if (!daemonUser) GTEST_SKIP() << "no daemon account";
    // Expects user and group numbers on one line and the home folder on the next, so the program
    // must also have been started in that folder.
    std::string expected = std::to_string(daemonUser->pw_uid) + " " +
                           std::to_string(daemonUser->pw_gid) + "\n" + daemonUser->pw_dir + "\n";
    Task t;
    t.task->setUser("daemon");
    ASSERT_EQ(t.launch("/bin/sh -c \"echo $(id -u) $(id -g); pwd\""), nullptr);
    EXPECT_EQ(t.readAllOutput(), expected);
    EXPECT_EQ(t.waitForExit(), 0);

    // A home folder that does not exist ends the child with that error number.
    passwd* nobody = getpwnam("nobody");
    // Runs just where the account's home folder is missing, since that is the case under test.
    if (nobody && access(nobody->pw_dir, F_OK) != 0) {
        Task n;
        n.task->setUser("nobody");
        ASSERT_EQ(n.launch("/usr/bin/id -u"), nullptr);
        EXPECT_EQ(n.waitForExit(), ENOENT);
    }

    Task unknown;
    unknown.task->setUser("no-such-user-f3");
    // An unknown name is found by launch itself, so no exit code has to be awaited.
    EXPECT_EQ(unknown.launch("/usr/bin/id -u"), &ZTUserNotFoundError);
}
