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
#include "kernel/VClusterSecret.h"
#include "kernel/VStreamLogin.h"

// domains and accounts
#include "accounts/VAccount.h"
#include "domains/VDomain.h"

// admin
#include "admin/VAdminCommander.h"

// cluster
#include "cluster/VCluster.h"

// pwd
#include "pwd/VCLICommands.h"
#include "pwd/VPWD.h"
#include "pwd/VPWDInput.h"

// kernel test fixtures
#include "../kernel/KernelTestSupport.h"

namespace {

using kerneltest::theLog;

// A name and a password that together run past 300 bytes.
const std::string longName = "long" + std::string(60, 'n');
const std::string longPassword(240, 'q');

// "far", the long name and "astray" live on another member (127.0.0.2, where this same port
// answers): the relayed login arrives there with the full address, which opens the first two
// and sends "astray" on.
VLoginAccount* openTestAccount(const char* name, ZTError& error, unsigned int*,
                               char (*accountAddress)[255], char (*)[255], unsigned int* backend)
{
    std::string n = name;
    if (n == "far" || n == longName || n == "astray" || n == "astray@example.test") {
        if (backend != nullptr) *backend = 0x7F000002u;
        if (accountAddress != nullptr) std::snprintf(*accountAddress, sizeof *accountAddress, "%s@example.test",
                                                     n.substr(0, n.find('@')).c_str());
        error = &VDomain::AccountShouldProxy;
        return nullptr;
    }
    if (n == "far@example.test" || n == longName + "@example.test") n = n.substr(0, n.find('@'));
    const char* password = n == "postmaster" ? "pass word with blanks"
                           : n == "user"     ? "secret"
                           : n == "far"      ? "far and away"
                           : n == longName   ? longPassword.c_str()
                                             : nullptr;
    if (password == nullptr) {
        error = &VAccount::AccountNotFoundError;
        return nullptr;
    }
    VAccount* account = new VAccount(n.c_str(), "example.test");
    account->setPassword(password);
    account->domainAccessModes().enableAll();
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    settings->setCStringForKey("YES", VAccount::keyCanModifyPassword.cString());
    account->installSettings(settings.get());
    error = nullptr;
    return account;
}

constinit const VStreamLogin::AccountOpener testOpener{
    openTestAccount, &VDomain::BadAccountNameError, &VDomain::AccountShouldProxy,
    &VDomain::AccountHasMovedError};

// postmaster holds "Master"; user holds nothing. Both count as main-domain accounts.
ZBRef<ZTArray> testRights(VAccount* account, bool& mainDomain)
{
    mainDomain = true;
    if (std::string(account->getName()) != "postmaster") return nullptr;
    ZBRef<ZTArray> rights = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
    rights->addCString("Master");
    return rights;
}

class PWDPort : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        VIPLists::init();
        VModule::init();
        if (DefaultServerStrings == nullptr)
            DefaultServerStrings =
                ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
        SetClusterZoneInfo("example.test");
        VStreamLogin::setAccountOpener(&testOpener);
        VAdminCommander::setRightsReader(testRights);
        VAdminCommander::setCommandTables(VCLICommandTables);
        VLoginFailures::setDelayUnit(50);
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
        // The port is known before it is bound: the clients connect once it accepts.
        ASSERT_TRUE(kerneltest::eventually([] {
            return module->getListener(nullptr)->getFirstPort(false) == port &&
                   theLog->count("accepting connections on port " + std::to_string(port) + "(") == 1;
        }));
    }
    static void TearDownTestSuite()
    {
        module->shutdown();
        module->close();
        VStreamLogin::setAccountOpener(nullptr);
        VAdminCommander::setRightsReader(nullptr);
        VAdminCommander::setCommandTables(nullptr);
    }

    // Runs one scenario of the Python client; its output, "OK" when every check held.
    static std::string client(const char* scenario)
    {
        std::string command = std::string("python3 ") + PELUM_TEST_DIR + "/pwd_client.py " +
                              std::to_string(port) + " " + PELUM_SOURCE_DIR + "/tests/pylib " +
                              scenario + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        std::string out;
        char buffer[512];
        while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        pclose(pipe);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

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
    EXPECT_GE(theLog->count("inp: USER"), 1);
    expectNoSecretsLogged();
}

TEST_F(PWDPort, FailedLoginsWaitLongerAndEndTheConnection)
{
    EXPECT_EQ(client("failures"), "OK");
    EXPECT_GE(theLog->count("too many failed logins"), 1);
    expectNoSecretsLogged();
}

TEST_F(PWDPort, CommandFamiliesBothFormsAndRights)
{
    EXPECT_EQ(client("commands"), "OK");
    EXPECT_GE(theLog->count("User postmaster has updated the PWD module settings"), 1);
    expectNoSecretsLogged();
}

bool everyPeer(unsigned int) { return true; }

// A PWD login for an account another member holds goes on to that member's PWD port with the
// relayed login, and the session then carries the client's lines there and back.
TEST_F(PWDPort, LoginForAnotherMemberIsRelayed)
{
    VStreamLogin::setClusterPeerTest(everyPeer);
    VClusterSecret::setForTesting("0123456789abcdef0123456789abcdef");
    VCluster::setBackendPWDPort(port);
    auto session = [](const std::string& user, const std::string& password) {
        // The port may still be changing hands from the suite's set-up: a greeting shows it settled.
        int fd = -1;
        std::vector<std::string> replies;
        EXPECT_TRUE(kerneltest::eventually([&] {
            if (fd >= 0) ::close(fd);
            fd = kerneltest::connectTo(port);
            replies = {kerneltest::readLine(fd)};
            return replies[0].rfind("200 ", 0) == 0;
        }));
        kerneltest::sendAll(fd, "USER " + user + "\r\n");
        replies.push_back(kerneltest::readLine(fd));
        kerneltest::sendAll(fd, "PASS " + password + "\r\n");
        replies.push_back(kerneltest::readLine(fd));
        return std::pair{fd, replies};
    };

    // A long name and password reach the member whole, and its session there logs in with them.
    auto [whole, lines] = session(longName, longPassword);
    EXPECT_EQ(lines[2], "200 connected to backend server\r\n");
    kerneltest::sendAll(whole, "QUIT\r\n");
    EXPECT_EQ(kerneltest::readLine(whole).substr(0, 4), "200 ");
    ::close(whole);

    auto [fd, replies] = session("far", "far and away");
    EXPECT_EQ(replies[2], "200 connected to backend server\r\n");
    // Lines now reach the session on the member, logged in as far there.
    kerneltest::sendAll(fd, "HELP\r\nNOOP\r\nQUIT\r\n");
    // The member's session is logged in: its HELP goes on to the CLI's words.
    EXPECT_EQ(kerneltest::readLine(fd).rfind("200 Valid commands: QUIT, NOOP, NEWPASS, HELP, SHUTDOWN, ", 0), 0u);
    EXPECT_EQ(kerneltest::readLine(fd), "200 cool\r\n");
    EXPECT_EQ(kerneltest::readLine(fd).substr(0, 4), "200 ");
    EXPECT_EQ(kerneltest::readLine(fd), "");
    ::close(fd);
    EXPECT_TRUE(kerneltest::eventually([] { return theLog->count("'far@example.test' linked from [127.0.0.1] to [127.0.0.2]") == 1; }));
    EXPECT_EQ(theLog->count("'far@example.test' connected from [127.0.0.1] via [127.0.0.1]"), 1);

    // The member's refusal of the password comes back as the backend's refusal; an account the
    // member sends on again ends, after the retries, as one that lives elsewhere.
    const struct {
        const char* user;
        const char* password;
        const char* reply;
    } refusals[] = {
        {"far", "wrong", "500 negative response from the backend server\r\n"},
        {"astray", "any", "400 account should be opened on another server\r\n"},
    };
    for (const auto& c : refusals) {
        auto [refused, lines] = session(c.user, c.password);
        EXPECT_EQ(lines[2], c.reply) << c.user;
        kerneltest::sendAll(refused, "QUIT\r\n");
        EXPECT_EQ(kerneltest::readLine(refused).substr(0, 4), "200 ") << c.user;
        ::close(refused);
    }
    // The relayed line carries the password only inside the MAC-proved answer, never logged.
    expectNoSecretsLogged();
    for (const std::string& line : theLog->snapshot()) EXPECT_EQ(line.find("far and away"), std::string::npos) << line;
    VCluster::setBackendPWDPort(106);
    VClusterSecret::setForTesting(nullptr);
    VStreamLogin::setClusterPeerTest(nullptr);
}

}  // namespace
