// Process set-up pieces: program path, environment, option removal, daemonising, the
// open-files limit, low ports and the crash-recovery handler.

// system
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTProcessInfo.h"
#include "foundation/ZTString.h"

// this folder
#include "DestructionProbe.h"

namespace {

// Tests process set-up, keeping what would disturb the test program in forked children:
// daemonising and changed limits are tried there and reported back through pipes. Crash recovery
// is tested in place by raising a real SIGSEGV inside runRecoverable and expecting a thrown text,
// with a console sink catching the log. Recovery leaves the faulting frames without running their
// destructors, so the later tests look at the autorelease pools and the held-lock count as well.
std::string cwd()
{
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) ? buffer : "";
}

TEST(ZTProcessInfo, ProgramPathIsAbsolute)
{
    std::string start = cwd();
    char dir[] = "/tmp/ztprocXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string bin = std::string(dir) + "/bin";
    // Only the folder is made, no server file in it: the path is worked out without the program
    // having to exist.
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    ASSERT_EQ(chdir(dir), 0);
    // Both relative paths depend on the current folder, so they are asked for before changing
    // back. The bare name gives a path directly in dir, the other one in dir/bin.
    ZTString* viaFolder = ZTProcessInfo::programPath("./bin/server");
    ZTString* viaSearch = ZTProcessInfo::programPath("server");
    ASSERT_EQ(chdir(start.c_str()), 0);
    ZTString* absolute = ZTProcessInfo::programPath((bin + "/server").c_str());
    EXPECT_EQ(cwd(), start);  // back where it started
    ASSERT_NE(viaFolder, nullptr);
    EXPECT_STREQ(viaFolder->cString(), (bin + "/server").c_str());
    EXPECT_STREQ(viaSearch->cString(), (std::string(dir) + "/server").c_str());
    EXPECT_STREQ(absolute->cString(), (bin + "/server").c_str());
    viaFolder->release();
    viaSearch->release();
    absolute->release();
    rmdir(bin.c_str());
    rmdir(dir);
}

TEST(ZTProcessInfo, EnvironmentDictionary)
{
    // Names of 100 bytes are left out and names of 99 are kept, so these two entries sit on either
    // side of the limit.
    std::string longName(100, 'N');
    std::string longEntry = longName + "=x";
    std::string okName(99, 'K');
    std::string okEntry = okName + "=y";
    char* envp[] = {const_cast<char*>("A=1"),     const_cast<char*>("EMPTY="),
                    const_cast<char*>("=nameless"), const_cast<char*>("NOEQUALS"),
                    const_cast<char*>("A=2=3"),   longEntry.data(),
                    okEntry.data(),               nullptr};
    ZTDictionary* env = ZTProcessInfo::environmentDictionary(envp);
    // Seven entries go in and four come out: A, EMPTY, the empty name and the 99-byte name. The
    // two A entries share a key, while the entry without "=" and the 100-byte name are dropped.
    EXPECT_EQ(env->count(), 4u);
    auto value = [env](const char* key) -> std::string {
        ZTObject* found = env->objectForKey(key);
        return found ? static_cast<ZTString*>(found)->cString() : "<none>";
    };
    EXPECT_EQ(value("A"), "2=3");  // the later entry wins, split at the first "="
    EXPECT_EQ(value("EMPTY"), "");
    EXPECT_EQ(value(""), "nameless");
    EXPECT_EQ(value("NOEQUALS"), "<none>");
    EXPECT_EQ(value(longName.c_str()), "<none>");
    EXPECT_EQ(value(okName.c_str()), "y");
    env->release();
}

TEST(ZTProcessInfo, OptionsAreTakenOutOnceInAnyCase)
{
    ZBAutoreleasePool pool;
    ZTArray* parameters = new ZTArray(0, ZTObject::autoreleasedObject);
    for (const char* word : {"a", "--daemon", "--NoObjReleaseCheck", "b", "--DAEMON"})
        parameters->addCString(word);
    // Case is ignored both ways, and only the first match goes: "--daemon" is taken although
    // "--DAEMON" further on matches exactly.
    EXPECT_TRUE(ZTProcessInfo::takeOption(parameters, "--DAEMON"));
    EXPECT_TRUE(ZTProcessInfo::takeOption(parameters, "--noobjreleasecheck"));
    EXPECT_FALSE(ZTProcessInfo::takeOption(parameters, "--NoObjAutoReleaseCheck"));
    ASSERT_EQ(parameters->count(), 3);
    EXPECT_STREQ(parameters->cStringAtIndex(0), "a");
    EXPECT_STREQ(parameters->cStringAtIndex(1), "b");
    EXPECT_STREQ(parameters->cStringAtIndex(2), "--DAEMON");  // a second one stays
}

bool isDevNull(int fd)
{
    struct stat a, b;
    // Compares the device behind the descriptor, so it does not matter how it was opened. The
    // character-device test rules out an ordinary file whose device field happens to match.
    return fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev &&
           S_ISCHR(a.st_mode);
}

TEST(ZTProcessInfo, DaemonizeDetachesFromTheTerminal)
{
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t launcher = fork();
    ASSERT_GE(launcher, 0);
    // The child plays the launcher, since daemonize ends the process that calls it and only the
    // daemon comes back from the call with 0.
    if (launcher == 0) {
        close(report[0]);
        // _exit skips the exit handlers and buffered output copied from the test program. Status 3
        // sets a failed daemonize apart from the launcher's own 0 or 1.
        if (ZTProcessInfo::daemonize() != 0) _exit(3);
        // Until it reports its start, the daemon's console goes to the waiting launcher.
        ZTProcessInfo::reportStarted();
        char line[8] = "";
        // S means the daemon leads its own session, N that all three standard descriptors are
        // /dev/null; a dash marks whichever failed.
        line[0] = getsid(0) == getpid() ? 'S' : '-';
        line[1] = (isDevNull(0) && isDevNull(1) && isDevNull(2)) ? 'N' : '-';
        ssize_t ignored = write(report[1], line, 2);
        (void)ignored;
        _exit(0);
    }
    // The parent has to drop its copy of the write end, or the read below would wait forever if
    // the daemon died without reporting.
    close(report[1]);
    int status = -1;
    ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);  // the launcher exits 0 once the daemon has started
    char line[3] = "";
    ssize_t n = read(report[0], line, 2);  // the daemon's report; the pipe ends with it
    close(report[0]);
    EXPECT_EQ(n, 2);
    EXPECT_STREQ(line, "SN");
}

// A daemon that ends before it reports its start: the launcher copies what it printed and
// exits 1, so a failed background start is not taken for a success.
TEST(ZTProcessInfo, DaemonThatFailsMakesTheLauncherFail)
{
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    pid_t launcher = fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
        close(output[0]);
        // The launcher copies the daemon's output to its standard error, so that is pointed at the
        // pipe before daemonize is called.
        dup2(output[1], 2);
        if (ZTProcessInfo::daemonize() != 0) _exit(3);
        ssize_t ignored = write(2, "lock is held\n", 13);
        (void)ignored;
        // Ends without reportStarted, which is what the launcher takes as a failed start, whatever
        // the exit status.
        _exit(255);
    }
    close(output[1]);
    int status = -1;
    ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    char text[32] = "";
    // The launcher has already ended, so all it wrote is waiting in the pipe and one read gets it.
    ssize_t n = read(output[0], text, sizeof text - 1);
    close(output[0]);
    EXPECT_EQ(std::string(text, n > 0 ? size_t(n) : 0), "lock is held\n");
}

// Works in a child because an ordinary process cannot raise a hard limit again once lowered.
// Returns the child's result, -2 if the limits could not be set, or -1 if the pipe or the report
// failed; after is written only on a complete report.
int limitInChild(rlim_t soft, rlim_t hard, rlim_t* after)
{
    int channel[2];
    if (pipe(channel) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        struct rlimit limit = {soft, hard};
        long result = setrlimit(RLIMIT_NOFILE, &limit) == 0 ? ZTProcessInfo::maxOpenedFiles() : -2;
        // Read after maxOpenedFiles, so it shows the soft limit that call left in force, not the
        // one set above.
        struct rlimit now;
        getrlimit(RLIMIT_NOFILE, &now);
        long values[2] = {result, long(now.rlim_cur)};
        ssize_t ignored = write(channel[1], values, sizeof values);
        (void)ignored;
        _exit(0);
    }
    close(channel[1]);
    long values[2] = {-1, -1};
    ssize_t n = read(channel[0], values, sizeof values);
    close(channel[0]);
    waitpid(child, nullptr, 0);
    if (n != sizeof values) return -1;
    *after = rlim_t(values[1]);
    return int(values[0]);
}

TEST(ZTProcessInfo, OpenFilesLimit)
{
    rlim_t after = 0;
    // The soft limit rises from 1024 to 4046, 50 under the hard 4096. With a hard limit of 1050
    // the same margin would give 1000, below the current soft limit, and the full 1050 is used.
    EXPECT_EQ(limitInChild(1024, 4096, &after), 4046);
    EXPECT_EQ(after, 4046u);
    EXPECT_EQ(limitInChild(1024, 1050, &after), 1050);
    EXPECT_EQ(after, 1050u);
}

TEST(ZTProcessInfo, SystemPorts)
{
    EXPECT_TRUE(ZTProcessInfo::canUseSystemPort(1024));
    // As a short, 65535 is -1; compared signed, it would look like a low port.
    EXPECT_TRUE(ZTProcessInfo::canUseSystemPort(short(65535)));  // high ports as unsigned
    EXPECT_EQ(ZTProcessInfo::canUseSystemPort(25), geteuid() == 0);
    EXPECT_EQ(ZTProcessInfo::getProcessID(), int(getpid()));
}

std::string console;
void capture(const char* text, unsigned length)
{
    console.append(text, length);
}

TEST(ZTProcessInfo, CrashRecoveryThrowsToTheWorker)
{
    // Returns the previous setting: false here, true on the second call. The first result relies
    // on the other tests switching recovery off again when they end.
    EXPECT_FALSE(ZTProcessInfo::catchExceptions(true));
    EXPECT_TRUE(ZTProcessInfo::catchExceptions(true));
    ZTSetConsoleSink(capture);
    console.clear();
    std::string caught;
    try {
        ZTProcessInfo::runRecoverable([] { raise(SIGSEGV); });
    } catch (const char* text) {
        caught = text;
    }
    bool finished = false;
    // A second run after a recovered fault shows that the recovery point can be used again.
    ZTProcessInfo::runRecoverable([&finished] { finished = true; });  // no fault: runs through
    EXPECT_TRUE(finished);
    ZTSetConsoleSink(nullptr);
    EXPECT_TRUE(ZTProcessInfo::catchExceptions(false));
    EXPECT_EQ(caught, "hardware exception");
    EXPECT_EQ(console.rfind("Exception signal: 11, trying to recover\nException in", 0), 0u)
        << console;
}

// A fault two pools deep inside the work: the pools it opened end (their objects released,
// innermost first), the caller's pool is current again and takes new objects, and it pops
// cleanly at its end instead of walking into the abandoned frames.
TEST(ZTProcessInfo, RecoveredFaultLeavesThePoolChainWhole)
{
    ZTProcessInfo::catchExceptions(true);
    ZTSetConsoleSink(capture);
    // Must outlive the outer pool, since the probes still write their numbers here when that pool
    // ends.
    std::vector<int> destroyed;
    std::string caught;
    {
        ZBAutoreleasePool outer;
        (new Probe(destroyed, 1))->autorelease();
        try {
            ZTProcessInfo::runRecoverable([&destroyed] {
                ZBAutoreleasePool first;
                (new Probe(destroyed, 2))->autorelease();
                (new Probe(destroyed, 3))->autorelease();
                ZBAutoreleasePool second;
                (new Probe(destroyed, 4))->autorelease();
                raise(SIGSEGV);
            });
        } catch (const char* text) {
            caught = text;
        }
        EXPECT_EQ(ZBAutoreleasePool::currentPool(), &outer);
        EXPECT_EQ(destroyed, (std::vector<int>{4, 3, 2}));
        EXPECT_EQ(outer.count(), 1);
        (new Probe(destroyed, 5))->autorelease();
        EXPECT_EQ(outer.count(), 2);
    }
    ZTSetConsoleSink(nullptr);
    ZTProcessInfo::catchExceptions(false);
    EXPECT_EQ(caught, "hardware exception");
    // 4, 3 and 2 died during recovery. The outer pool then releases newest first: 5, added after
    // the fault, and 1 from before it.
    EXPECT_EQ(destroyed, (std::vector<int>{4, 3, 2, 5, 1}));
    EXPECT_EQ(ZBAutoreleasePool::currentPool(), nullptr);
}

// Deeper nesting than the handler's fixed record merges the outer pools; the order of release
// stays innermost first, newest first.
void nestPools(std::vector<int>& destroyed, int depth, int deepest)
{
    ZBAutoreleasePool pool;
    (new Probe(destroyed, depth))->autorelease();
    // The signal comes while the pools of every depth are still open: a deepest of 40 leaves 40
    // pools for the handler to end.
    if (depth == deepest) raise(SIGSEGV);
    else nestPools(destroyed, depth + 1, deepest);
}

TEST(ZTProcessInfo, RecoveryFromDeeplyNestedPoolsReleasesInOrder)
{
    ZTProcessInfo::catchExceptions(true);
    ZTSetConsoleSink(capture);
    std::vector<int> destroyed;
    {
        ZBAutoreleasePool outer;
        EXPECT_THROW(ZTProcessInfo::runRecoverable([&destroyed] { nestPools(destroyed, 1, 40); }),
                     const char*);
        EXPECT_EQ(ZBAutoreleasePool::currentPool(), &outer);
    }
    ZTSetConsoleSink(nullptr);
    ZTProcessInfo::catchExceptions(false);
    std::vector<int> expected;
    for (int depth = 40; depth >= 1; depth--) expected.push_back(depth);
    EXPECT_EQ(destroyed, expected);
}

// Recovery would leave the lock held for good: the handler logs and aborts instead.
TEST(ZTProcessInfoDeathTest, FaultWhileHoldingALockAborts)
{
    // This style starts the test program afresh for the statement, so the child does not inherit
    // the state left by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The lock is taken before runRecoverable is entered and still counts: the handler looks at
    // what the thread holds, not at where it was locked.
    EXPECT_DEATH(
        {
            ZTProcessInfo::catchExceptions(true);
            ZBLock lock("probe");
            lock.lock();
            ZTProcessInfo::runRecoverable([] { raise(SIGSEGV); });
        },
        "Exception while holding 1 lock\\(s\\): cannot recover, aborting");
}

// Shared holds count too; a lock given up before the fault leaves the thread recoverable.
TEST(ZTProcessInfo, HeldLocksAreCountedPerThread)
{
    ZBLock lock("count");
    EXPECT_EQ(ZBLock::heldByThread(), 0);
    // lock, Slock and Xlock each add one and their matching unlocks take it off, so each pair
    // starts from 0 again.
    lock.lock();
    EXPECT_EQ(ZBLock::heldByThread(), 1);
    lock.unlock();
    lock.Slock();
    EXPECT_EQ(ZBLock::heldByThread(), 1);
    lock.Sunlock();
    lock.Xlock();
    EXPECT_EQ(ZBLock::heldByThread(), 1);
    lock.Xunlock();
    EXPECT_EQ(ZBLock::heldByThread(), 0);
}

}  // namespace
