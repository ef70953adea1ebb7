// File handles: positioned transfers and their end-of-file rules, locks against other open files
// and other processes (util-linux flock as the independent party), the process-ID lock file,
// close-on-exec descriptors.

// system
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTUnixError.h"

// this folder
#include "TempFolderTest.h"

namespace {

// Checks file handles from three sides: through the handle itself, through a second handle or a
// forked process, and through the flock command. makeFile prepares the contents, and run gives the
// tool's verdict. Handles are requested as plain objects, so the tests release them by hand, and
// several checks depend on that release to drop a lock. Forked children report only through their
// exit status, which the parent collects before it goes on.
class FileHandleTest : public TempFolderTest {
protected:
    std::string makeFile(const char* name, const std::string& contents)
    {
        std::string p = path(name);
        // EXPECT is used because ASSERT needs a function returning void, and this one returns the
        // path.
        EXPECT_EQ(ZTFileManager::rewrite(p.c_str(), contents.data(), static_cast<unsigned>(contents.size()),
                                         writeInPlace),
                  nullptr);
        return p;
    }

    // The result is the raw wait status, not the exit code, so callers compare it only with 0,
    // which means the command ran and succeeded.
    static int run(const std::string& command) { return std::system(command.c_str()); }
};

TEST_F(FileHandleTest, PositionedReadsAndTheirEndOfFileRules)
{
    std::string p = makeFile("hundred", std::string(100, 'x'));
    ZTError error = nullptr;
    ZTFileHandle* h = ZTFileHandle::fileHandleForUpdatingAtPath(p.c_str(), error, ZTObject::plainObject);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->size(), 100u);
    char buffer[16];
    EXPECT_EQ(h->readData(95, buffer, 0), nullptr);
    // 95 + 10 passes the end at 100, and this call reports end of file instead of a short read.
    // The zero-length read before it succeeds.
    EXPECT_EQ(h->readData(95, buffer, 10), &ZTEndOfFileError);

    // This variant clips the request to what is left: 100 - 95 = 5 bytes, with no error.
    ZTMutableData* clipped = h->readDataOfLength(95, 10, error, ZTObject::plainObject);
    ASSERT_NE(clipped, nullptr);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(clipped->length(), 5u);
    clipped->release();
    // Starting exactly at the end gives null while error stays null, so a null result alone does
    // not mean failure; callers must look at error as well.
    EXPECT_EQ(h->readDataOfLength(100, 10, error, ZTObject::plainObject), nullptr);
    EXPECT_EQ(error, nullptr);
    // Without the length check the same request that was clipped above fails as end of file.
    EXPECT_EQ(h->readDataOfLengthNoCheck(95, 10, error, ZTObject::plainObject), nullptr);
    EXPECT_EQ(error, &ZTEndOfFileError);

    ZBMutableData data;
    data.appendCString("old");
    // Even a zero-length read replaces what the buffer held: "old" is gone afterwards.
    EXPECT_EQ(h->readDataNoLengthCheck(data, 0, 0), nullptr);
    EXPECT_EQ(data.length(), 0u);

    EXPECT_EQ(h->writeData(200, "tail", 4), nullptr);  // past the end extends the file
    // 200 + 4 = 204, although the file ended at 100 before the write.
    EXPECT_EQ(h->size(), 204u);
    EXPECT_EQ(h->readData(200, buffer, 4), nullptr);
    EXPECT_EQ(std::memcmp(buffer, "tail", 4), 0);
    EXPECT_EQ(h->truncateAt(10), nullptr);
    EXPECT_EQ(h->size(), 10u);
    EXPECT_EQ(h->synchronize(), nullptr);

    h->closeFile();
    // Closing twice must do no harm. The object outlives its descriptor, and later calls on it
    // return errors until it is released.
    h->closeFile();
    EXPECT_EQ(h->readData(0, buffer, 1), ZTUnixError(EBADF));
    EXPECT_NE(h->truncateAt(0), nullptr);  // failures are reported
    EXPECT_NE(h->synchronize(), nullptr);
    h->release();
}

TEST_F(FileHandleTest, OpenersAndCreationMode)
{
    ZTError error = nullptr;
    std::string p = path("new");
    // With the umask at 0 the mode passed at creation shows unmasked. The umask belongs to the
    // whole process, so it is restored before any check can leave the test.
    mode_t old = umask(0);
    ZTFileHandle* h = ZTFileHandle::fileHandleForUpdatingNewAtPath(p.c_str(), error, ZTObject::plainObject);
    umask(old);
    ASSERT_NE(h, nullptr);
    struct stat status;
    ASSERT_EQ(stat(p.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0660u);
    // Close-on-exec, so that external programs inherit nothing.
    EXPECT_TRUE(fcntl(h->fileDescriptor(), F_GETFD) & FD_CLOEXEC);
    h->release();
    // This opener is for new files only: the path exists by now, so it fails with EEXIST and does
    // not open the file.
    EXPECT_EQ(ZTFileHandle::fileHandleForUpdatingNewAtPath(p.c_str(), error, ZTObject::plainObject), nullptr);
    EXPECT_EQ(error, ZTUnixError(EEXIST));
    EXPECT_STREQ(error->cString(), "file already exists");
    EXPECT_EQ(ZTFileHandle::fileHandleForReadingAtPath(path("missing").c_str(), error, ZTObject::plainObject),
              nullptr);
    EXPECT_STREQ(error->cString(), "file is not found");
}

TEST_F(FileHandleTest, WholeFileLocksBetweenOpenFiles)
{
    std::string p = makeFile("locked", "data");
    ZTError error = nullptr;
    ZTFileHandle* a = ZTFileHandle::fileHandleForReadingAtPath(p.c_str(), error, ZTObject::plainObject);
    // Two separate opens in one process count as two lock holders, which is why a and b can
    // conflict here.
    ZTFileHandle* b = ZTFileHandle::fileHandleForReadingAtPath(p.c_str(), error, ZTObject::plainObject);
    ASSERT_TRUE(a && b);
    // A real waiting time is turned down with its own error; the other calls pass noWait.
    EXPECT_EQ(a->lockFile(exclusiveFileLock, 5), &LockWaitingNotImplementedError);
    EXPECT_EQ(a->lockFile(sharedFileLock, ZTFileHandle::noWait), nullptr);
    EXPECT_EQ(b->lockFile(sharedFileLock, ZTFileHandle::noWait), nullptr);
    EXPECT_EQ(b->unlockFile(), nullptr);
    // b has given up its own shared lock, so the one held by a is what stands in the way.
    ZTError refused = b->lockFile(exclusiveFileLock, ZTFileHandle::noWait);
    EXPECT_EQ(refused, ZTUnixError(EAGAIN));
    EXPECT_STREQ(refused->cString(), "locked resource");
    // The independent tool sees our lock as well.
    EXPECT_NE(run("flock -n -x '" + p + "' true"), 0);
    // An exclusive request fails and a shared one succeeds, so what remains is a shared lock, and
    // the refused attempt by b left nothing behind.
    EXPECT_EQ(run("flock -n -s '" + p + "' true"), 0);
    a->release();  // closing drops the lock
    EXPECT_EQ(b->lockFile(exclusiveFileLock, ZTFileHandle::noWait), nullptr);
    b->release();
}

TEST_F(FileHandleTest, RegionLocksExcludeOtherProcesses)
{
    std::string p = makeFile("regions", std::string(300, 'r'));
    ZTError error = nullptr;
    ZTFileHandle* h = ZTFileHandle::fileHandleForUpdatingAtPath(p.c_str(), error, ZTObject::plainObject);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->lockRegion(0, 10, exclusiveFileLock, 7), &LockWaitingNotImplementedError);
    // An end below the start means no upper limit, so this pair covers byte 100 and everything
    // after it.
    ASSERT_EQ(h->lockRegion(100, 50, exclusiveFileLock, ZTFileHandle::noWait), nullptr);  // 100..end
    auto childTries = [&](unsigned from, unsigned to) {
        // The try runs in a separate process with its own handle. The child leaves by _exit, which
        // skips the parent's copied exit handlers, and its locks end with it, so one try cannot
        // affect the next.
        pid_t pid = fork();
        if (pid == 0) {
            ZTError e = nullptr;
            ZTFileHandle* c = ZTFileHandle::fileHandleForUpdatingAtPath(p.c_str(), e, ZTObject::plainObject);
            _exit(c != nullptr && c->lockRegion(from, to, exclusiveFileLock, ZTFileHandle::noWait) == nullptr ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    // The upper bound is exclusive: 0 to 100 stops at byte 99 and is granted, while 99 to 101
    // touches byte 100 and is refused.
    EXPECT_TRUE(childTries(0, 100));
    EXPECT_FALSE(childTries(5000, 5001));  // beyond the end of the file is covered too
    EXPECT_FALSE(childTries(99, 101));
    // Unlocking takes the same pair of numbers as the lock did.
    EXPECT_EQ(h->unlockRegion(100, 50), nullptr);
    EXPECT_TRUE(childTries(99, 101));
    h->release();
}

TEST_F(FileHandleTest, ProcessIDFileIsHeldAgainstOthers)
{
    std::string p = path("ProcessID");
    ZTError error = nullptr;
    ZTFileHandle* held = ZTFileHandle::fileHandleForProcessIDFile(p.c_str(), error, ZTObject::plainObject);
    ASSERT_NE(held, nullptr) << (error ? error->cString() : "");
    EXPECT_EQ(error, nullptr);
    ZBMutableData contents;
    ASSERT_EQ(ZTFileManager::readContentsOfFile(contents, p.c_str()), nullptr);
    // The file holds the decimal process number and a newline, nothing else.
    std::string want = std::to_string(getpid()) + "\n";
    EXPECT_EQ(std::string(contents.bytes(), contents.length()), want);

    // util-linux flock cannot take it while we run.
    EXPECT_NE(run("flock -n '" + p + "' true"), 0);
    // A second server process is refused and the file keeps our number.
    pid_t pid = fork();
    if (pid == 0) {
        ZTError e = nullptr;
        ZTFileHandle* second = ZTFileHandle::fileHandleForProcessIDFile(p.c_str(), e, ZTObject::plainObject);
        _exit(second == nullptr && e == ZTUnixError(EAGAIN) ? 0 : 1);
    }
    int status = 0;
    // The child inherited a copy of the held descriptor, and a flock lock lasts while any copy is
    // open. Waiting here makes sure that copy is gone before the release below is tested.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The refused opener must not have emptied or rewritten the file before it found the lock
    // taken.
    ASSERT_EQ(ZTFileManager::readContentsOfFile(contents, p.c_str()), nullptr);
    EXPECT_EQ(std::string(contents.bytes(), contents.length()), want);

    held->release();
    EXPECT_EQ(run("flock -n '" + p + "' true"), 0);
    // Once released, another process takes it and writes its own number.
    pid = fork();
    if (pid == 0) {
        ZTError e = nullptr;
        ZTFileHandle* second = ZTFileHandle::fileHandleForProcessIDFile(p.c_str(), e, ZTObject::plainObject);
        _exit(second != nullptr ? 0 : 1);
    }
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(ZTFileManager::readContentsOfFile(contents, p.c_str()), nullptr);
    // The child has ended, but its number stays in the file: the lock, not the contents, tells
    // whether a process is running.
    EXPECT_EQ(std::string(contents.bytes(), contents.length()), std::to_string(pid) + "\n");
}

TEST_F(FileHandleTest, ProcessIDFileRefusedWhileFlockHoldsIt)
{
    std::string p = makeFile("ProcessID", "");
    // An independent holder of an exclusive lock keeps us out with "locked resource". It holds
    // the lock until the marker file goes (or a minute has passed), however slow the machine.
    std::string marker = makeFile("holding", "");
    // The shell prints "ready" only after flock has the lock, then polls the marker up to 1200
    // times at 0.05 seconds, 60 seconds in all.
    FILE* holder = popen(("flock -x '" + p + "' sh -c 'echo ready; n=0; while [ -e \"" + marker +
                          "\" ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done'")
                             .c_str(),
                         "r");
    ASSERT_NE(holder, nullptr);
    char line[16];
    // Blocks until "ready" arrives, so the attempt below cannot run before the lock is held.
    ASSERT_NE(fgets(line, sizeof line, holder), nullptr);
    ZTError error = nullptr;
    EXPECT_EQ(ZTFileHandle::fileHandleForProcessIDFile(p.c_str(), error, ZTObject::plainObject), nullptr);
    EXPECT_EQ(error, ZTUnixError(EAGAIN));
    // The marker must go before pclose, which waits for the command to end and would otherwise sit
    // out the full minute.
    unlink(marker.c_str());
    pclose(holder);
}

} // namespace
