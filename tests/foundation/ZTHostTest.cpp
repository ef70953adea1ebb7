// The local host: platform names from uname, accounts, name and interface addresses.

// system
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTHost.h"
#include "foundation/ZTStringConv.h"

namespace {

// Checks the host object against what the operating system itself reports through uname, the
// password database and the interface list. The fixture runs init before each test, so each one
// starts with a current host. Expected values are read at run time, so the checks follow the
// machine they run on. The name-server test works in a forked child and hands its verdict back as
// an exit status.
struct HostFixture : ::testing::Test {
    void SetUp() override { ZTHost::init(); }
};

} // namespace

TEST_F(HostFixture, InitTwiceKeepsTheFirstHost)
{
    ZTHost* first = ZTHost::currentHost();
    ASSERT_NE(first, nullptr);
    ZTHost::init();
    EXPECT_EQ(ZTHost::currentHost(), first);
    EXPECT_STREQ(first->classID()->cString(), "ZTHost");
}

TEST_F(HostFixture, PlatformNamesComeFromThisMachine)
{
    utsname system{};
    ASSERT_EQ(uname(&system), 0);
    ZTHost* host = ZTHost::currentHost();
    // The name objects are compared by address, so an equal text held in another object would
    // fail. On other systems this check is left out.
    if (std::string(system.sysname) == "Linux") {
        EXPECT_EQ(host->operatingSystemName(), &ZTOperatingSystemLinux);
    }
    std::string machine = system.machine;
    // Searching backwards from position 0 makes rfind a prefix test: "armv7l" matches "arm" below,
    // but a name with "arm" further in does not.
    if (machine == "x86_64" || machine.rfind("i686", 0) == 0) {
        EXPECT_EQ(host->processorTypeName(), &ZTProcessorTypeIntel);
    }
    if (machine == "aarch64" || machine.rfind("arm", 0) == 0) {
        EXPECT_EQ(host->processorTypeName(), &ZTProcessorTypeARM);
    }
    EXPECT_NE(host->processorTypeName(), nullptr);
    EXPECT_EQ(std::string(host->machineName()), machine);

    // A host made from a name gets the unknown constants and an empty machine name, not a null
    // one, while its name and addresses are null.
    ZTHost other("another");
    EXPECT_EQ(other.operatingSystemName(), &ZTUnknownString);
    EXPECT_EQ(other.processorTypeName(), &ZTUnknownString);
    EXPECT_STREQ(other.machineName(), "");
    EXPECT_EQ(other.name(), nullptr);
    EXPECT_EQ(other.addresses(), nullptr);
}

TEST_F(HostFixture, Accounts)
{
    ZTHost* host = ZTHost::currentHost();
    passwd* me = getpwuid(getuid());
    ASSERT_NE(me, nullptr);
    // The name is copied because getpwuid returns storage that a later password lookup may
    // overwrite.
    std::string myName = me->pw_name;
    EXPECT_EQ(host->getUserID(myName.c_str()), static_cast<int>(getuid()));
    EXPECT_EQ(host->getUserGID(myName.c_str()), static_cast<int>(me->pw_gid));
    EXPECT_EQ(host->getUserID("no-such-user-f3"), -1);
    EXPECT_EQ(host->getUserGID("no-such-user-f3"), -1);
    EXPECT_FALSE(host->checkPassword("no-such-user-f3", "x", "POP"));
    EXPECT_FALSE(host->checkPassword(myName.c_str(), "surely not the password", nullptr));
    EXPECT_EQ(host->changePassword(myName.c_str(), "a", "b", "PWD"),
              &ZTOSPasswordUpdateNotSupportedError);
    EXPECT_STREQ(ZTOSPasswordUpdateNotSupportedError.cString(),
                 "OS password updating is not supported");
}

TEST_F(HostFixture, NameAndAddresses)
{
    ZBAutoreleasePool pool;
    ZTHost* host = ZTHost::currentHost();
    ZTString* name = host->name();
    ASSERT_NE(name, nullptr);
    EXPECT_GT(name->length(), 0u);

    ZTArray* addresses = host->addresses();
    ASSERT_NE(addresses, nullptr);
    std::set<std::string> seen;
    for (int i = 0; i < addresses->count(); ++i) {
        const char* text = addresses->cStringAtIndex(i);
        ASSERT_NE(text, nullptr);
        EXPECT_NE(ZTStringToInetAddress(text), 0u) << text;
        EXPECT_STRNE(text, "127.0.0.1");
        EXPECT_TRUE(seen.insert(text).second) << "twice: " << text;
    }
    // The same set as the system's own interface list gives.
    std::set<std::string> expected;
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface may have no address at all, so the null test must come before the family is
        // read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
        // The address is in network byte order and is converted before the comparison with
        // 127.0.0.1. Only that one loopback address is left out, as in the loop above.
        if (a.s_addr == 0 || ntohl(a.s_addr) == 0x7F000001) continue;
        // inet_ntoa reuses one buffer, so the text has to be copied into the set before the next
        // call.
        expected.insert(inet_ntoa(a));
    }
    freeifaddrs(list);
    EXPECT_EQ(seen, expected);
}

// A name server that takes every query and answers none: the host's name must not wait for it.
// In a child with network, mount and host-name namespaces of its own (root only).
TEST_F(HostFixture, NameDoesNotWaitForANameServerThatNeverAnswers)
{
    const char* shortName = "pelum-nowhere";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports by exit status: 77 for a refused setup, 1 for a wrong name, 2 for a slow
    // answer, 0 for success. _exit keeps it from running the exit handlers and flushing the stdio
    // buffers it inherited from the test process.
    if (child == 0) {
        // Mounts are made private after the unshare, as a new mount namespace keeps the old
        // propagation and the bind mount below could otherwise reach the machine's own tree.
        if (unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(77);
        int control = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq loopback{};
        strcpy(loopback.ifr_name, "lo");
        loopback.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
        // Loopback starts out down in a new network namespace; queries would then fail at once
        // instead of going unanswered.
        if (ioctl(control, SIOCSIFFLAGS, &loopback) != 0) _exit(77);
        int sink = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Nothing reads this socket. Holding port 53 makes queries vanish into its queue, where a
        // closed port would refuse them and end the lookup early.
        if (bind(sink, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) _exit(77);
        char conf[] = "/tmp/pelum-resolv-XXXXXX";
        int fd = mkstemp(conf);
        const char line[] = "nameserver 127.0.0.1\n";
        if (fd < 0 || write(fd, line, sizeof line - 1) != ssize_t(sizeof line - 1)) _exit(77);
        close(fd);
        bool mounted = mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
        // The bind mount keeps the file alive, so its name in /tmp can go at once, whether or not
        // the mount worked.
        unlink(conf);
        if (!mounted || sethostname(shortName, strlen(shortName)) != 0) _exit(77);
        auto started = std::chrono::steady_clock::now();
        ZBAutoreleasePool pool;
        ZTString* name = ZTHost::currentHost()->name();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        _exit(name == nullptr || std::string(name->cString()) != shortName ? 1 : seconds < 5 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no namespaces here";
    EXPECT_NE(WEXITSTATUS(status), 1) << "not the short name";
    EXPECT_NE(WEXITSTATUS(status), 2) << "waited for the name server";
}

TEST_F(HostFixture, RetireForgetsTheHost)
{
    ZTHost::retire();
    EXPECT_EQ(ZTHost::currentHost(), nullptr);
    ZTHost::init();
    EXPECT_NE(ZTHost::currentHost(), nullptr);
}
