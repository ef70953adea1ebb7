// The module base and registry: settings files, log levels, remembered delays and routing.

// system
#include <fstream>
#include <string>
#include <gtest/gtest.h>
#include <unistd.h>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/ServerParts.h"
#include "kernel/VModule.h"

// the program
#include "server/MailServerParts.h"

// tests
#include "KernelTestTools.h"

namespace {

// Runs the module registry and the base class against a stub module that claims every address it
// is finally offered. Constructing a module enrols it, so the tests keep only borrowed pointers,
// which must not be used after VModule::retire(). Each test runs between VModule::init() and
// retire(), reads and writes its files in a temporary folder and compares captured log lines as
// "name level text". A server restart is played by close(), retire(), init() and a new module of
// the same name, so that whatever survives must have gone through a file.
class TestModule : public VModule {
public:
    explicit TestModule(const char* name) : VModule(name) {}

    // Returns the address of the shared code, because callers tell a found route by that pointer
    // and not by a value; both buffers stay untouched.
    ZTError routeLocalAddressFinal(VDomain*, char (*)[255], char (*)[255], bool*) override
    {
        finalCalls++;
        return &RouteFoundCode;
    }
    int finalCalls = 0;
};

class VModuleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ZTThread::init(); }
    void SetUp() override { VModule::init(); }
    // The log levels are globals that single tests change, so they go back to their usual values
    // here or the next test would filter differently.
    void TearDown() override
    {
        VModule::retire();
        LogEverything = false;
        theServerLogLevel = 3;
    }
    // The unnamed stream is destroyed at the end of the statement, so the text is flushed and
    // closed before a module reads it. An earlier file of that name is replaced.
    void writeSettings(const char* name, const char* text)
    {
        std::ofstream(folder.file(name)) << text;
    }

    TempFolder folder;
    ZBRef<CapturingLog> log = ZBRef<CapturingLog>::adopt(new CapturingLog());
};

TEST_F(VModuleTest, FindsModulesByNameInAnyCase)
{
    new TestModule("LOCAL");
    VModule* smtp = new TestModule("SMTP");
    EXPECT_EQ(VModule::findModuleByName("smtp"), smtp);
    EXPECT_EQ(VModule::findModuleByName("uucp"), nullptr);
    EXPECT_EQ(VModule::moduleCount(), 2);
    EXPECT_EQ(smtp->retainCount(), 1);  // the list holds the only reference
}

TEST_F(VModuleTest, RestoreSettingsKeepsDefaultsAndReportsBadValues)
{
    // A level of 7 is refused: the call fails, the default 3 stays and a line is logged. A file
    // holding an array counts as no settings at all, which is a silent success. With logAll set,
    // the stored 1 gives way to 5.
    struct Case {
        const char* file;
        bool logAll;
        bool ok;
        int level;
        bool reported;
    } cases[] = {
        {nullptr, false, true, 3, false},
        {"{ LogLevel = 1; }", false, true, 1, false},
        {"{ loglevel = 7; }", false, false, 3, true},
        {"{ LogLevel = 1; }", true, true, 5, false},
        {"( not, a, dictionary )", false, true, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "no file");
        LogEverything = c.logAll;
        // Each row must see its own file or none, never the one left by the row before.
        unlink(folder.file("TEST.settings").c_str());
        if (c.file != nullptr) writeSettings("TEST.settings", c.file);
        VModule* module = new TestModule("TEST");
        EXPECT_EQ(module->restoreSettings(), c.ok);
        EXPECT_EQ(module->getLogLevel(), c.level);
        bool reported = false;
        // Taking the lines also empties the log, so the complaint from the row with level 7 cannot
        // count as reported in the next row.
        for (const std::string& line : log->taken())
            if (line == "TEST 0 stored settings have incorrect values") reported = true;
        EXPECT_EQ(reported, c.reported);
        // All rows use the name TEST, so the registry is emptied before the next module enrols
        // under it.
        VModule::retire();
        VModule::init();
        LogEverything = false;
    }
}

TEST_F(VModuleTest, SettingsRoundTripThroughTheFile)
{
    writeSettings("TEST.settings", "{ LogLevel = 4; }");
    VModule* module = new TestModule("TEST");
    ASSERT_TRUE(module->restoreSettings());
    // With the source file gone, the text read below can only have been written by
    // updateSettings().
    unlink(folder.file("TEST.settings").c_str());
    ASSERT_EQ(module->updateSettings("admin"), nullptr);
    std::ifstream in(folder.file("TEST.settings"));
    // The extra parentheses make this a variable; without them it would declare a function.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("LogLevel = 4;"), std::string::npos) << text;
    auto lines = log->taken();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "SYSTEM 2 User admin has updated the TEST module settings");
}

TEST_F(VModuleTest, EachSourceFiltersByItsOwnLevel)
{
    writeSettings("QUIET.settings", "{ LogLevel = 1; }");
    writeSettings("LOUD.settings", "{ LogLevel = 5; }");
    VModule* quiet = new TestModule("QUIET");
    VModule* loud = new TestModule("LOUD");
    quiet->restoreSettings();
    loud->restoreSettings();
    // Drops whatever restoring logged, since the comparison below is exact.
    log->taken();
    // A line passes when its number is at most the level of its source: QUIET at 1 drops 2 and
    // keeps 1, LOUD at 5 keeps 5, and the server at 3 drops 4 and keeps 3.
    quiet->log(2, "dropped");
    quiet->log(1, "kept %d", 1);
    loud->log(5, "kept %s", "too");
    ServerLog(4, "dropped");
    ServerLog(3, "server %s", "line");
    EXPECT_EQ(log->taken(), (std::vector<std::string>{"QUIET 1 kept 1", "LOUD 5 kept too",
                                                      "SYSTEM 3 server line"}));
    theServerLogLevel = 5;
    ServerLog(5, "now kept");
    EXPECT_EQ(log->taken(), std::vector<std::string>{"SYSTEM 5 now kept"});
}

TEST_F(VModuleTest, RememberedDelaysSurviveARestartAndEmptyOnesLeaveNoFile)
{
    std::string path = folder.file("SMTP.delayed");
    VModule* module = new TestModule("SMTP");
    module->rememberDelay(2000000000u, "mx.example.com");
    const ZTString* reason = nullptr;
    EXPECT_EQ(module->getRememberedDelay("MX.example.com", reason), 2000000000u);
    ASSERT_NE(reason, nullptr);
    EXPECT_STREQ(reason->cString(), "some pre-restart problem");
    // Closing writes the delays out, which the next line checks by the file's presence.
    module->close();
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    VModule::retire();
    VModule::init();

    module = new TestModule("SMTP");
    reason = nullptr;
    EXPECT_EQ(module->getRememberedDelay("mx.example.com", reason), 2000000000u);
    EXPECT_EQ(module->getRememberedDelay("other.example.com", reason), 0u);
    // Forgets every remembered delay, so the close() that follows must also remove the file the
    // first run left.
    VModule::oldQueueDone();
    EXPECT_EQ(module->rememberedDelayCount(), 0);
    module->close();
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    VModule::retire();
    VModule::init();

    // An entry that is no date reads as no delay: the answer is 0 and the reason pointer stays
    // null.
    writeSettings("SMTP.delayed", "{ host = \"not a date\"; }");
    module = new TestModule("SMTP");
    reason = nullptr;
    EXPECT_EQ(module->getRememberedDelay("host", reason), 0u);
    EXPECT_EQ(reason, nullptr);
}

std::atomic<unsigned int> steppedNow{0};
// Either pointer may be null when the caller wants only the other part.
void steppedClock(unsigned int* seconds, unsigned int* microseconds)
{
    if (seconds != nullptr) *seconds = steppedNow.load();
    if (microseconds != nullptr) *microseconds = 0;
}

// The hosts are made after the start: a step of the clock meanwhile must move the delays read
// at the start as it moves the queue's.
TEST_F(VModuleTest, RememberedDelaysMoveWithAStepOfTheClock)
{
    VModule* module = new TestModule("SMTP");
    module->rememberDelay(2000000000u, "mx.example.com");
    module->close();
    VModule::retire();
    VModule::init();
    // Starting at the real time keeps the switch to this clock from being a step itself.
    steppedNow = ZTGMTTime();
    ZTSetClockSource(steppedClock, true);
    module = new TestModule("SMTP");
    // The remembered time is absolute, so it shifts with the clock to keep the wait the same:
    // 2000000000 + 7200 = 2000007200, and the later step back by 10800 gives 1999996400.
    steppedNow += 7200;
    const ZTString* reason = nullptr;
    EXPECT_EQ(module->getRememberedDelay("mx.example.com", reason), 2000007200u);
    steppedNow -= 10800;
    EXPECT_EQ(module->getRememberedDelay("mx.example.com", reason), 1999996400u);
    // The clock source is global; left in place, later tests would run on a time that stands
    // still.
    ZTSetClockSource(nullptr);
}

TEST_F(VModuleTest, RememberedDelayValuesComeBackUnchangedAfterARestart)
{
    // 0xFFFFFFFF is "hold for ever": its date lies past the years the text form reads back
    const unsigned int delays[] = {0u, 2000000000u, 0xFFFFFFFFu};
    VModule* module = new TestModule("SMTP");
    // Each delay is filed under its own decimal text as the host name, so the loop below can look
    // it up from the value alone.
    for (unsigned int delay : delays) module->rememberDelay(delay, std::to_string(delay).c_str());
    module->close();
    VModule::retire();
    VModule::init();

    module = new TestModule("SMTP");
    for (unsigned int delay : delays) {
        const ZTString* reason = nullptr;
        EXPECT_EQ(module->getRememberedDelay(std::to_string(delay).c_str(), reason), delay);
        // A delay of 0 is the same as none, so it alone comes back without a reason.
        EXPECT_EQ(reason != nullptr, delay != 0) << delay;
    }
}

TEST_F(VModuleTest, EmptyLocalRouteListGoesStraightToTheLocalModule)
{
    TestModule* local = new TestModule("LOCAL");
    // Set by hand, because installAll() does not run here and an empty route list falls through to
    // this module.
    VModule::theLocalModule = local;
    char address[255] = "user", host[255] = "";
    VModule* answered = nullptr;
    EXPECT_EQ(VModule::routeLocalAddress(nullptr, &address, &host, answered, nullptr),
              &VModule::RouteFoundCode);
    EXPECT_EQ(answered, local);
    EXPECT_EQ(local->finalCalls, 1);

    // Nobody answers a non-local address when no module is registered for it.
    answered = nullptr;
    EXPECT_EQ(VModule::routeNonLocalAddress(&address, &host, answered, nullptr), nullptr);
    EXPECT_EQ(answered, nullptr);
}

// Joins the names in list order, so one string comparison checks members and order together. The
// cast needs a list that holds only modules.
std::string names(const ZBArray* list)
{
    std::string text;
    for (int i = 0; i < list->count(); i++)
        text += std::string(i ? " " : "") + static_cast<VModule*>(list->objectAtIndex(i))->getName();
    return text;
}

TEST_F(VModuleTest, InstallAllMakesTheTwelveModulesWithTheirRolesAndStrings)
{
    // the PIPE module makes its Submitted folder under the base, else under the current folder
    ZBRef<ZTString> previousBase = std::move(BaseDirectoryName);
    BaseDirectoryName =
        ZBRef<ZTString>::adopt(new ZTString(folder.path.c_str(), ZTObject::plainObject));
    // A fresh dictionary makes the count below cover just the strings this installation adds.
    DefaultServerStrings = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    RegisterMailServerParts();
    VModule::installAll();
    ClearServerParts();
    std::string all;
    for (int i = 0; i < VModule::moduleCount(); i++)
        all += std::string(i ? " " : "") + VModule::moduleAtIndex(i)->getName();
    EXPECT_EQ(all, "LOCAL HTTP POP IMAP PWD SMTP UUCP LIST RPOP PIPE LDAP ACAP");
    EXPECT_EQ(names(VModule::AccessModules), "HTTP POP IMAP PWD LDAP ACAP");
    EXPECT_EQ(names(VModule::LocalRouteModules), "SMTP LIST");
    EXPECT_EQ(names(VModule::NonLocalRouteModules), "LOCAL SMTP UUCP PIPE");
    EXPECT_EQ(VModule::theLocalModule, VModule::findModuleByName("LOCAL"));
    EXPECT_EQ(VModule::theSMTPModule, VModule::findModuleByName("SMTP"));
    EXPECT_EQ(DefaultServerStrings->count(), 29u);
    EXPECT_STREQ(DefaultServerStrings->cStringForKey("POPPrompt"),
                 "Pelandorium Vym POP3 Server ^0 ready");
    EXPECT_STREQ(DefaultServerStrings->cStringForKey("SMTPNeedsAUTH"),
                 "you should authenticate first");

    // Closing empties the three role lists but leaves the modules enrolled; the count of 1 below
    // shows that the lists gave their references back and only the registry still holds one.
    VModule::closeAll();
    EXPECT_EQ(VModule::AccessModules->count() + VModule::LocalRouteModules->count() +
                  VModule::NonLocalRouteModules->count(),
              0);
    for (int i = 0; i < VModule::moduleCount(); i++)
        EXPECT_EQ(VModule::moduleAtIndex(i)->retainCount(), 1);
    DefaultServerStrings = nullptr;
    // The folder turning up here shows that the PIPE module used the base directory set above.
    EXPECT_EQ(access(folder.file("Submitted").c_str(), F_OK), 0);
    BaseDirectoryName = std::move(previousBase);
}

}  // namespace
