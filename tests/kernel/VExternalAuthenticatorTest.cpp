// The external authentication program against a script that plays the program: answers,
// refusals, garbled replies, slow answers, crashes and a program that floods its error output.

// system
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

// accounts
#include "accounts/VAccount.h"

// kernel
#include "kernel/VExternalPrograms.h"
#include "kernel/VSettings.h"

// this folder
#include "KernelTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/SteppedClock.h"

namespace {

using Auth = VExternalAuthenticator;

constinit const ZTConstantString keyProgram{"ExternalAuthenticator"};
constinit const ZTConstantString keyUse{"UseExternalAuthenticator"};

class ExternalAuth : public ::testing::Test {
protected:
    void SetUp() override
    {
        Auth::init();
        VAccount::init();
        Auth::setTimingsForTesting(60, 1);
        kerneltest::theLog->clear();
        char dir[] = "/tmp/k3auth.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        folder = dir;
        requests = folder + "/requests";
        account = new VAccount("user", "example.test");
    }
    void TearDown() override
    {
        Auth::setExternalProgram(nullptr);
        VAccount::retire();
        Auth::retire();
        account->release();
        (void)std::system(("rm -rf " + folder).c_str());
    }
    // Applies the settings the way the server-wide settings do.
    bool configure(bool use)
    {
        std::string command = "/usr/bin/python3 " + std::string(PELUM_TEST_DIR) +
                              "/extauth/authenticator.py " + requests;
        ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
        settings->addString(command.c_str(), &keyProgram);
        settings->addBoolean(use, &keyUse);
        return Auth::setSettings(settings.get());
    }
    std::vector<std::string> seen()
    {
        std::ifstream in(requests);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string folder, requests;
    VAccount* account = nullptr;
};

TEST_F(ExternalAuth, OffMeansNotRunning)
{
    ASSERT_TRUE(configure(false));
    EXPECT_EQ(Auth::verifyPassword(account, "secret"), &Auth::NotRunningCode);
}

TEST_F(ExternalAuth, RepliesDecideTheCheck)
{
    ASSERT_TRUE(configure(true));
    const struct {
        const char* password;
        ZTError result;
    } cases[] = {
        {"secret", nullptr},
        {"wrong", &VAccount::IncorrectPasswordError},
        {"okay", &VAccount::IncorrectPasswordError},
        {"lower-ok", nullptr},
        // A reply carrying the previous number fails this check only.
        {"stale", &Auth::FailedCode},
        {"secret", nullptr},
        // A second answer to one request is no answer to the next ones.
        {"twice", nullptr},
        {"secret", nullptr},
        {"wrong", &VAccount::IncorrectPasswordError},
    };
    for (const auto& c : cases) EXPECT_EQ(Auth::verifyPassword(account, c.password), c.result) << c.password;
    std::vector<std::string> lines = seen();
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], "1 VRFY user@example.test secret");
    EXPECT_EQ(lines[5], "6 VRFY user@example.test secret");
    EXPECT_EQ(kerneltest::theLog->count("out: 1 VRFY user@example.test \n"), 0);
}

TEST_F(ExternalAuth, FieldsCannotShiftOrBeCut)
{
    ASSERT_TRUE(configure(true));
    // A blank or a marker in a password is sent whole, quoted, and the extra text stays last.
    EXPECT_EQ(Auth::checkSASLPassword(account, "CRAM-MD5", "pass ^2 word", "<1.2@x>"),
              &VAccount::IncorrectPasswordError);
    // Refused without reaching the program: a line end, or a line that would have to be cut.
    EXPECT_EQ(Auth::verifyPassword(account, "a\r\nb"), &VAccount::IncorrectPasswordError);
    EXPECT_EQ(Auth::verifyPassword(account, std::string(300, 's').c_str()),
              &VAccount::IncorrectPasswordError);
    std::vector<std::string> lines = seen();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "1 SASL(CRAM-MD5) user@example.test \"pass ^2 word\" <1.2@x>");
    // No password reaches the log.
    for (const std::string& line : kerneltest::theLog->snapshot())
        EXPECT_EQ(line.find("pass ^2"), std::string::npos) << line;
}

TEST_F(ExternalAuth, SlowOrCrashedProgramIsRestarted)
{
    // The reply time-out leaves a loaded machine time to start the interpreter, and the slow
    // answer stays well beyond it.
    Auth::setTimingsForTesting(4, 1);
    ASSERT_TRUE(configure(true));
    EXPECT_EQ(Auth::verifyPassword(account, "slow"), &Auth::FailedCode);
    EXPECT_EQ(Auth::getStatus(), &Auth::FailedCode);
    // The restart comes with the next check.
    EXPECT_EQ(Auth::verifyPassword(account, "secret"), nullptr);

    EXPECT_EQ(Auth::verifyPassword(account, "crash"), &Auth::FailedCode);
    // A program gone at the end of its output is logged as it always was.
    EXPECT_EQ(kerneltest::theLog->count("failed to read data. Error Code=task has not been started"), 1);
    EXPECT_EQ(Auth::verifyPassword(account, "secret"), nullptr);
    EXPECT_EQ(kerneltest::theLog->count("launched"), 3);
}

// No child of this process is still running (an ended one waits as a zombie).
bool noChildRunning()
{
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    bool running = false;
    while (dirent* entry = readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) continue;
        std::istringstream fields(text.substr(text.rfind(')') + 1));
        char state = 0;
        long parent = 0;
        fields >> state >> parent;
        if (parent == long(getpid()) && state != 'Z') running = true;
    }
    closedir(proc);
    return !running;
}

TEST_F(ExternalAuth, ProgramThatEndedWhileIdleIsStartedForTheNextCheck)
{
    ASSERT_TRUE(configure(true));
    EXPECT_EQ(Auth::verifyPassword(account, "last"), nullptr);
    ASSERT_TRUE(testsupport::eventually(noChildRunning, std::chrono::seconds(20)));
    // The check that finds it gone is answered by its successor, not failed.
    EXPECT_EQ(Auth::verifyPassword(account, "secret"), nullptr);
    EXPECT_EQ(Auth::verifyPassword(account, "wrong"), &VAccount::IncorrectPasswordError);
    EXPECT_EQ(kerneltest::theLog->count("launched"), 2);
}

TEST_F(ExternalAuth, ProgramThatNeverRunsIsRetriedWithPauses)
{
    Auth::setTimingsForTesting(1, 2);
    ZTString* missing = new ZTString("/nonexistent/authenticator", ZTObject::plainObject);
    Auth::useIt = true;
    Auth::setExternalProgram(missing);
    missing->release();
    EXPECT_EQ(Auth::verifyPassword(account, "secret"), &Auth::FailedCode);
    EXPECT_EQ(Auth::verifyPassword(account, "secret"), &Auth::FailedCode);
    int launches = kerneltest::theLog->count("launched");
    // Inside the pause the program is not started again.
    EXPECT_EQ(Auth::verifyPassword(account, "secret"), &Auth::FailedCode);
    EXPECT_EQ(kerneltest::theLog->count("launched"), launches);
    Auth::useIt = false;
}

// A clock step while a reply is awaited neither stretches the wait to the slow answer nor ends
// it before the prompt one; nor does a step back hold a failed program's restart.
TEST_F(ExternalAuth, ClockStepsKeepReplyWaitAndRestartPause)
{
    Auth::setTimingsForTesting(4, 1);
    ASSERT_TRUE(configure(true));
    ASSERT_EQ(Auth::verifyPassword(account, "secret"), nullptr);
    const struct {
        long step;
        const char* password;
        ZTError result;
    } cases[] = {
        {-3600, "slow", &Auth::FailedCode},
        {-86400, "secret", nullptr},
        {3600, "secret", nullptr},
        {86400, "secret", nullptr},
    };
    for (const auto& c : cases) {
        testsupport::SteppedClock clock(c.step, 1);
        EXPECT_EQ(Auth::verifyPassword(account, c.password), c.result) << c.step << " " << c.password;
    }

    Auth::setTimingsForTesting(1, 1);
    ZTString* missing = new ZTString("/nonexistent/authenticator", ZTObject::plainObject);
    Auth::setExternalProgram(missing);
    missing->release();
    EXPECT_EQ(Auth::verifyPassword(account, "secret"), &Auth::FailedCode);
    int launches = kerneltest::theLog->count("launched");
    testsupport::SteppedClock back(-3600, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(Auth::verifyPassword(account, "secret"), &Auth::FailedCode);
    EXPECT_GT(kerneltest::theLog->count("launched"), launches);
    Auth::useIt = false;
}

TEST_F(ExternalAuth, ChattyErrorOutputDoesNotBlock)
{
    ASSERT_TRUE(configure(true));
    for (int i = 0; i < 3; i++) EXPECT_EQ(Auth::verifyPassword(account, "noisy"), nullptr);
}

TEST_F(ExternalAuth, SameCommandLineKeepsTheProgram)
{
    ASSERT_TRUE(configure(true));
    EXPECT_EQ(Auth::verifyPassword(account, "secret"), nullptr);
    kerneltest::theLog->clear();
    ASSERT_TRUE(configure(true));
    EXPECT_EQ(kerneltest::theLog->count("launched"), 0);
    // The sequence goes on in the same program.
    EXPECT_EQ(Auth::verifyPassword(account, "secret"), nullptr);
    EXPECT_EQ(seen().back(), "2 VRFY user@example.test secret");
}

}  // namespace
