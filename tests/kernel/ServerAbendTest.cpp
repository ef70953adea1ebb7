// AbendServer from a cycle task stops the running server in order and ends it with the
// abnormal exit code, so a supervisor can tell it from an orderly stop.

// system
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>
#include <string>

// foundation
#include "foundation/ZTProcessInfo.h"

// kernel
#include "kernel/Server.h"
#include "kernel/ServerTasks.h"

// the program
#include "server/MailServerParts.h"

// tests
#include "KernelTestTools.h"

namespace {

// The server takes its standard ports; as root they would be the machine's own, which another
// program may hold. A network of its own keeps them free (entered while the process has one
// thread). Without the privilege the server moves low ports up by 8000 as always.
bool enterPrivateNetwork()
{
    if (unshare(CLONE_NEWNET) != 0) return false;
    int control = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq loopback{};
    std::strcpy(loopback.ifr_name, "lo");
    loopback.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    bool up = control >= 0 && ioctl(control, SIOCSIFFLAGS, &loopback) == 0;
    if (control >= 0) close(control);
    return up;
}
const bool inPrivateNetwork = enterPrivateNetwork();

void abendOnce()
{
    RemoveCycleTask(abendOnce);
    AbendServer();
}

TEST(ServerAbend, StopsInOrderWithTheAbnormalExitCode)
{
    char pattern[] = "/tmp/pelum-abend-XXXXXX";
    std::string base = std::string(mkdtemp(pattern)) + "/base";
    const char* argv[] = {"mailserver", "--PelumBase", base.c_str(), "--LogAll", nullptr};
    char* envp[] = {nullptr};
    ZTProcessInfo::init(4, const_cast<char* const*>(argv), envp);
    InstallCycleTask(abendOnce);

    EXPECT_EQ(RunMailServer(), AbnormalExitCode);

    std::string text = SystemLogText(base);
    size_t abend = text.find(" 0 SYSTEM Abnormal termination initiated\n");
    size_t down = text.find(" is shutting down\n");
    size_t stopped = text.find(" 0 SYSTEM server 1.0 stopped under ");
    ASSERT_NE(abend, std::string::npos) << "own network: " << inPrivateNetwork << "\n" << text;
    EXPECT_LT(abend, down);
    EXPECT_LT(down, stopped);
    EXPECT_EQ(text.find("Interrupt signal"), std::string::npos);
    EXPECT_NE(access((base + "/ProcessID").c_str(), F_OK), 0);
    TempFolder::removeTree(base.substr(0, base.size() - 5));
}

}  // namespace
