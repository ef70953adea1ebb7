// The PWD port driven by an independent Python client: logins by every method, the delay and
// cut-off of failed logins, command results in both forms, refused rights; no password of any
// line reaches the log. Accounts come from a test opener, as the account store would give them.

// system
#include <cstdio>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTPropertyList.h"

// kernel
#include "kernel/VSettings.h"

// kernel
#include "kernel/VGeneralSettings.h"
#include "kernel/VIPLists.h"
#include "kernel/VListener.h"
#include "kernel/VLoginFailures.h"
#include "kernel/VStreamLogin.h"

// domains and accounts
#include "accounts/VAccount.h"
#include "domains/VDomain.h"

// admin
#include "admin/VAdminCommander.h"
#include "admin/VPWD.h"
#include "admin/VPWDInput.h"

// kernel test fixtures
#include "../kernel/KernelTestSupport.h"

namespace {

using kerneltest::theLog;

// Knows two accounts. A null password marks any other name, which ends in AccountNotFoundError and
// no account. On success the error is cleared and a new account is returned.
VLoginAccount* openTestAccount(const char* name, ZTError& error, unsigned int*, char (*)[255],
                               char (*)[255], unsigned int*)
{
    std::string n = name;
    const char* password = n == "postmaster" ? "pass word with blanks" : n == "user" ? "secret" : nullptr;
    if (password == nullptr) {
        error = &VAccount::AccountNotFoundError;
        return nullptr;
    }
    VAccount* account = new VAccount(name, "example.test");
    account->setPassword(password);
    account->domainAccessModes().enableAll();
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    // Value first, then key: the account is allowed to change its own password.
    settings->setCStringForKey("YES", VAccount::keyCanModifyPassword.cString());
    account->installSettings(settings.get());
    error = nullptr;
    return account;
}

// Handed over by address, so it must live as long as the server uses it. constinit makes it ready
// before any dynamic initialization runs.
constinit const VStreamLogin::AccountOpener testOpener{
    openTestAccount, &VDomain::BadAccountNameError, &VDomain::AccountShouldProxy,
    &VDomain::AccountHasMovedError};

// postmaster holds "Master"; user holds nothing. Both count as main-domain accounts.
ZTArray* testRights(VAccount* account, bool& mainDomain)
{
    // Set before the name is looked at, so it also holds for an account that gets no rights, for
    // which the result is nullptr.
    mainDomain = true;
    if (std::string(account->getName()) != "postmaster") return nullptr;
    ZTArray* rights = new ZTArray(1, ZTObject::plainObject);
    rights->addCString("Master");
    return rights;
}

// The server is started once for the suite, so the three tests share one module and one port.
class PWDPort : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        VIPLists::init();
        VModule::init();
        // Strings that are already installed in this process are kept.
        if (DefaultServerStrings == nullptr)
            DefaultServerStrings =
                ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
        SetClusterZoneInfo("example.test");
        VStreamLogin::setAccountOpener(&testOpener);
        VAdminCommander::setRightsReader(testRights);
        VLoginFailures::setDelayUnit(50);
        // The module has to be installed before it can be found by name, and the opener and the
        // rights reader are in place before its port opens.
        InstallPWD();
        module = VModule::findModuleByName("PWD");
        ASSERT_NE(module, nullptr);
        ZBAutoreleasePool pool;
        ZTError error = nullptr;
        ZBRef<ZTObject> read = ZBRef<ZTObject>::adopt(ZTPropertyList::readFromCStringWhole("{LogLevel = 5;}", error));
        ASSERT_TRUE(module->setSettings(VSettings::Of(static_cast<ZTDictionary*>(read.get()))));
        port = kerneltest::freePort();
        VListener* listener = module->getListener(nullptr);
        ASSERT_TRUE(listener->setDefaultSettings(5, port, 0));
        // The listener takes up its new port on its own time. Without the wait the first client
        // could connect too early.
        ASSERT_TRUE(kerneltest::eventually([] { return module->getListener(nullptr)->getFirstPort(false) == port; }));
    }
    static void TearDownTestSuite()
    {
        // The module is stopped first, while the opener and the rights reader it calls are still
        // set.
        module->shutdown();
        module->close();
        VStreamLogin::setAccountOpener(nullptr);
        VAdminCommander::setRightsReader(nullptr);
    }

    // Runs one scenario of the Python client; its output, "OK" when every check held.
    static std::string client(const char* scenario)
    {
        // Error output is joined to the normal output, so a Python traceback becomes the returned
        // text and shows up in the failed comparison with "OK".
        std::string command = std::string("python3 ") + PELUM_TEST_DIR + "/pwd_client.py " +
                              std::to_string(port) + " " + PELUM_SOURCE_DIR + "/tests/pylib " +
                              scenario + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        std::string out;
        char buffer[512];
        while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        // The exit status isn't used; the output alone decides. Trailing line ends are then
        // dropped, so a printed "OK" compares equal.
        pclose(pipe);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // Searches the whole log for a piece of each test account's password, so no other log line may
    // contain those words either.
    static void expectNoSecretsLogged()
    {
        for (const std::string& line : theLog->snapshot()) {
            EXPECT_EQ(line.find("pass word"), std::string::npos) << line;
            EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        }
    }

    static inline VModule* module = nullptr;
    static inline unsigned short port = 0;
};

TEST_F(PWDPort, LoginsByEveryMethod)
{
    EXPECT_EQ(client("logins"), "OK");
    // Proves that the logins did reach the log; on an empty log the search for passwords would
    // pass without showing anything.
    EXPECT_GE(theLog->count("inp: USER"), 1);
    expectNoSecretsLogged();
}

TEST_F(PWDPort, FailedLoginsWaitLongerAndEndTheConnection)
{
    EXPECT_EQ(client("failures"), "OK");
    // The client sees the connection end, and this line shows that the failed logins were the
    // reason.
    EXPECT_GE(theLog->count("too many failed logins"), 1);
    expectNoSecretsLogged();
}

TEST_F(PWDPort, CommandFamiliesBothFormsAndRights)
{
    EXPECT_EQ(client("commands"), "OK");
    // The log names the account behind a settings change, here the one that holds the Master
    // right.
    EXPECT_GE(theLog->count("User postmaster has updated the PWD module settings"), 1);
    expectNoSecretsLogged();
}

}  // namespace
