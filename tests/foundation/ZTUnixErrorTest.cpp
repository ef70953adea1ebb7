// Error-number objects and the operating-system account checks; crypt is checked against hashes
// made by an independent tool (mkpasswd from the whois package).

// system
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTObject.h"
#include "foundation/ZTString.h"
#include "foundation/ZTUnixError.h"

namespace {

TEST(ZTUnixError, TableAndUnlistedCodes)
{
    EXPECT_EQ(ZTUnixError(0), nullptr);
    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {
        {ENOENT, "file is not found"},     {EACCES, "access denied"},
        {EEXIST, "file already exists"},   {EAGAIN, "locked resource"},
        {EPIPE, "broken connection"},      {ENOSPC, "disk is full"},
        {EADDRINUSE, "network address (port) is already in use"},
        {EPERM, "operation is not permitted"},    {EROFS, "read-only file system"},
    };
    for (const Case& c : cases) {
        ASSERT_NE(ZTUnixError(c.code), nullptr);
        EXPECT_STREQ(ZTUnixError(c.code)->cString(), c.text);
    }
    EXPECT_EQ(ZTUnixError(13), ZTUnixError(13));
    EXPECT_EQ(ZTUnixError(EWOULDBLOCK), ZTUnixError(EAGAIN));

    ZTError first = ZTUnixError(71);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->cString(), "Linux error #71");
    EXPECT_EQ(ZTUnixError(71), first);
    EXPECT_NE(ZTUnixError(72), first);
    EXPECT_STREQ(ZTUnixError(-5)->cString(), "Linux error #-5");
}

// Process end frees the heap constants; a thread still running then (a listener whose accept
// fails as its socket closes) must get a valid text, and no text may be left unreferenced.
TEST(ZTUnixError, UnlistedTextsOutliveTheConstantsRelease)
{
    EXPECT_EXIT(
        {
            ZTError made = ZTUnixError(4321);
            ZTObject::releaseConstObjects();
            ZTError again = ZTUnixError(4321);
            std::_Exit(again == made && std::strcmp(again->cString(), "Linux error #4321") == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ZTUnixError, BrokenConnectionDoesNotKillTheProcess)
{
    ZTInitUnix();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    errno = 0;
    EXPECT_LT(write(pair[0], "x", 1), 0);
    EXPECT_EQ(ZTUnixError(errno), ZTUnixError(EPIPE));
    close(pair[0]);
    ZTRetireUnix();
}

TEST(ZTUnixAccounts, UserInfo)
{
    int uid = 77, gid = 77;
    char home[4] = "zz";
    EXPECT_EQ(ZTGetUnixUserInfo("no-such-user-here", &uid, &gid, home, sizeof home), &ZTUserNotFoundError);
    EXPECT_EQ(uid, 77);
    EXPECT_STREQ(home, "zz");
    ASSERT_EQ(ZTGetUnixUserInfo("root", &uid, &gid, home, sizeof home), nullptr);
    EXPECT_EQ(uid, 0);
    EXPECT_EQ(gid, 0);
    const passwd* root = getpwnam("root");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(std::string(home), std::string(root->pw_dir).substr(0, 3));
    EXPECT_EQ(ZTGetUnixUserInfo("root", nullptr, nullptr, nullptr, 0), nullptr);
}

std::string mkpasswd(const char* method, const char* salt, const char* password)
{
    std::string command = std::string("mkpasswd -m ") + method + " -S '" + salt + "' '" + password + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    char line[256] = "";
    if (fgets(line, sizeof line, pipe) == nullptr) line[0] = 0;
    pclose(pipe);
    line[std::strcspn(line, "\n")] = 0;
    return line;
}

TEST(ZTUnixAccounts, CryptMatchesAnIndependentTool)
{
    ZTInitUnix();
    struct Case {
        const char* method;
        const char* salt;
    };
    const Case cases[] = {{"descrypt", "ab"}, {"md5crypt", "saltsalt"}, {"sha512crypt", "saltsaltsalt"},
                          {"yescrypt", ""}};
    for (const Case& c : cases) {
        std::string stored = mkpasswd(c.method, c.salt, "Secret pass 1");
        ASSERT_FALSE(stored.empty()) << "mkpasswd -m " << c.method;
        char out[ZTUnixCryptOutputSize] = "";
        ZTUnixCrypt("Secret pass 1", stored.c_str(), out, sizeof out);  // the whole hash as salt
        EXPECT_EQ(std::string(out), stored) << c.method;
        ZTUnixCrypt("Wrong", stored.c_str(), out, sizeof out);
        EXPECT_NE(std::string(out), stored) << c.method;
    }
    char small[1] = {'x'};
    ZTUnixCrypt("pw", "ab", small, sizeof small);
    EXPECT_EQ(small[0], 0);
    char untouched[20] = "keep";
    ZTUnixCrypt("pw", "$9$unknown$", untouched, sizeof untouched);  // crypt fails
    EXPECT_STREQ(untouched, "keep");
    // A stored hash that asks for hours of work is refused at once; a bounded cost still runs.
    for (const char* costly : {"$6$rounds=999999999$saltsalt$", "$5$rounds=1000001$saltsalt$", "$2b$31$abcdefghijklmnopqrstuv",
                               "$y$jzT$v5RytYmVnbDs64MlfcIsn1$", "$7$zU..../....KwWyHEDFa2SghBwcn6Zqg.$", "_zzzzsalt"}) {
        ZTUnixCrypt("pw", costly, untouched, sizeof untouched);
        EXPECT_STREQ(untouched, "keep") << costly;
    }
    char bounded[ZTUnixCryptOutputSize] = "";
    ZTUnixCrypt("pw", "$6$rounds=6000$saltsalt$", bounded, sizeof bounded);
    EXPECT_EQ(std::string(bounded).rfind("$6$rounds=6000$saltsalt$", 0), 0u) << bounded;
    ZTRetireUnix();
}

TEST(ZTUnixAccounts, PasswordChecks)
{
    ZTInitUnix();
    EXPECT_EQ(ZTCheckUnixPassword("no-such-user-here", "x"), &ZTUserNotFoundError);
    // Root's hash lives in the shadow data; no guess matches whatever it holds.
    EXPECT_EQ(ZTCheckUnixPassword("root", "surely not the password"), &ZTIncorrectPasswordError);
    ZTRetireUnix();
}

TEST(ZTUnixAccounts, SystemAccountWithAShadowHash)
{
    // Needs a real account: made for the test with a hash from the independent tool.
    if (geteuid() != 0 || system("command -v useradd >/dev/null && command -v userdel >/dev/null") != 0)
        GTEST_SKIP() << "needs root and useradd";
    ZTInitUnix();
    std::string name = "ztpw" + std::to_string(getpid());
    std::string hash = mkpasswd("sha512crypt", "ztsaltztsalt", "right one");
    ASSERT_FALSE(hash.empty());
    ASSERT_EQ(system(("useradd -M -N -s /bin/false -p '" + hash + "' " + name).c_str()), 0);
    ZTError right = ZTCheckUnixPassword(name.c_str(), "right one");
    ZTError wrong = ZTCheckUnixPassword(name.c_str(), "right one ");
    ZTError empty = ZTCheckUnixPassword(name.c_str(), "");
    // Without permission to read the shadow data the answer says so.
    pid_t pid = fork();
    if (pid == 0) {
        const passwd* nobody = getpwnam("nobody");
        if (nobody == nullptr || setgroups(0, nullptr) != 0) _exit(2);
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(2);
        ZTError result = ZTCheckUnixPassword(name.c_str(), "right one");
        _exit(result == &ZTShadowNotFoundError ? 0 : result == &ZTIncorrectPasswordError ? 4 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(system(("userdel " + name).c_str()), 0);
    EXPECT_EQ(right, nullptr);
    EXPECT_EQ(wrong, &ZTIncorrectPasswordError);
    EXPECT_EQ(empty, &ZTIncorrectPasswordError);
    ZTRetireUnix();
}

} // namespace
