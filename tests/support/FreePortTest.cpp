// FreePort's claims beside another claimer: one that meets a stale claim while another process
// is replacing it (holding the claims folder's lock, as the Python tests' claimer does too)
// waits for it, then finds the fresh claim and draws nothing.

// system
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

// tests
#include "tests/support/FreePort.h"

namespace {

TEST(FreePortClaims, AStaleClaimAnotherClaimerIsReplacingIsLeftToIt)
{
    const char* before = std::getenv("TMPDIR");
    std::string saved = before != nullptr ? before : "";
    std::string made = (saved.empty() ? std::string("/tmp") : saved) + "/freeport.XXXXXX";
    char* folder = ::mkdtemp(made.data());
    ASSERT_NE(folder, nullptr);
    ::setenv("TMPDIR", folder, 1);
    std::string claims = std::string(folder) + "/pelum-test-ports";
    ASSERT_EQ(::mkdir(claims.c_str(), 0777), 0);
    std::string path = claims + "/20000";
    int file = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
    ASSERT_GE(file, 0);
    ::close(file);
    timespec old[2] = {{std::time(nullptr) - testsupport::freeport::claimAge - 60, 0}, {}};
    old[1] = old[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    struct stat stale;
    ASSERT_EQ(::stat(path.c_str(), &stale), 0);

    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte;
        ::close(go[1]);
        if (::read(go[0], &byte, 1) != 1) ::_exit(2);
        ::_exit(testsupport::freeport::claim(20000) ? 0 : 1);
    }
    ::close(go[0]);
    // Locked after the fork, so that the claimer holds no copy of the lock.
    int lock = ::open(claims.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    ::usleep(300000);
    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    using testsupport::freeport::ClaimIdentity;
    EXPECT_TRUE(ClaimIdentity(status) == ClaimIdentity(stale)) << "the claimer did not wait for the lock";
    // The other claimer's part: the stale claim goes, its own comes.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    file = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
    ASSERT_GE(file, 0);
    struct stat fresh;
    ASSERT_EQ(::fstat(file, &fresh), 0);
    ::close(file);
    ::close(lock);

    int code = -1;
    ASSERT_EQ(::waitpid(child, &code, 0), child);
    EXPECT_TRUE(WIFEXITED(code));
    EXPECT_EQ(WEXITSTATUS(code), 1) << "both claimers took the port";
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_TRUE(ClaimIdentity(status) == ClaimIdentity(fresh));

    if (before != nullptr) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
    (void)std::system(("rm -rf " + std::string(folder)).c_str());
}

}  // namespace
