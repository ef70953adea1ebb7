// A SIGTERM that arrives during initialisation: the remaining initialisation still runs, no
// module is installed, the server never says "started", the shutdown runs without "is
// shutting down", and the exit code is 0.

// system
#include <signal.h>
#include <unistd.h>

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

bool hookRetired = false;
void interruptDuringInit() { raise(SIGTERM); }
void noteRetired() { hookRetired = true; }
InitRetire interruptingHook(interruptDuringInit, noteRetired);

TEST(ServerInterruptedStart, ShutsDownWithoutModules)
{
    char pattern[] = "/tmp/pelum-intr-XXXXXX";
    std::string work = mkdtemp(pattern);
    std::string base = work + "/base";
    const char* argv[] = {"mailserver", "--PelumBase", base.c_str(), "--LogAll", nullptr};
    char* envp[] = {nullptr};
    ZTProcessInfo::init(4, const_cast<char* const*>(argv), envp);

    EXPECT_EQ(RunMailServer(), 0);
    EXPECT_TRUE(hookRetired);

    std::string text = SystemLogText(base);
    EXPECT_NE(text.find(" stopped under "), std::string::npos) << text;
    for (const char* absent : {" started under ", "restoring settings", "initiated",
                               "is shutting down", "closing 12 Modules", "Interrupt signal"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    EXPECT_NE(access((base + "/ProcessID").c_str(), F_OK), 0);
    TempFolder::removeTree(work);
}

}  // namespace
