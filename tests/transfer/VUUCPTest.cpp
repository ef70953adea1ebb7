// The UUCP module and its nodes: the node name rule, the nodes file (owner-only, digests only,
// clear passwords taken and rewritten), logins, busy marks, and the routing hook.

// system
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTDictionary.h"

// kernel
#include "kernel/VSettings.h"
#include "tests/kernel/KernelTestSupport.h"

// transfer
#include "transfer/VUUCP.h"

namespace {

// The nodes are static state of VUUCP, backed by one file, so they would carry over from test to
// test. Forgetting them and removing the file before each test makes every test start with no
// nodes, whatever ran before. The helpers look at the file directly, to tell what was stored from
// what is only in memory.
class UUCPNodesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VUUCP::forgetHosts();
        std::remove(path().c_str());
    }
    void TearDown() override { VUUCP::forgetHosts(); }

    static std::string path() { return std::string(SettingsDirectoryName->cString()) + "/UUCPHosts.data"; }
    // The default mode is wider than the owner-only mode the module must leave behind, so a
    // rewrite can be told by the mode too. The stream is a temporary that closes at the end of its
    // statement, so the text is on file before chmod and before any read.
    static void writeFile(const std::string& text, mode_t mode = 0644)
    {
        std::ofstream(path()) << text;
        ::chmod(path().c_str(), mode);
    }
    // A missing file reads as empty text, so finding a name in the result also proves that the
    // file exists.
    static std::string readFile()
    {
        std::ifstream in(path());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Gives 0 when the file is missing, which no test can mistake for 0600.
    static mode_t fileMode()
    {
        struct stat st{};
        return ::stat(path().c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
    }
    // Sets a node's login and password (in clear, as a page would hand them over).
    static void setNode(const char* name, const char* login, const char* password)
    {
        ZBRef<VUUCPHost> host = ZBRef<VUUCPHost>::adopt(VUUCP::findNode(name));
        ASSERT_TRUE(host);
        ZBRef<ZTDictionary> settings = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
        settings->setCStringForKey(login, &VUUCPHost::keyIncomingLogin);
        settings->setCStringForKey(password, &VUUCPHost::keyIncomingPassword);
        // setSettings() returns false for an empty password, yet the login is still stored: the
        // "nopass" node below is answered with a wrong password, not as an unknown login.
        EXPECT_EQ(host->setSettings(settings.get()), password[0] != '\0');
    }
    // Gives the node's name, or an empty string when the login fails; the reason is then in error,
    // which stays nullptr if no node has that login. The host is let go on return, so a call
    // leaves no session behind.
    static std::string login(const char* name, const char* password, ZTError& error)
    {
        ZBRef<VUUCPHost> host = ZBRef<VUUCPHost>::adopt(VUUCPHost::loginHost(name, password, error));
        return host ? host->getName() : "";
    }
};

TEST_F(UUCPNodesTest, NodeNamesFollowTheRule)
{
    // The order counts: the fourth row is refused only because the first created that node. Eleven
    // characters pass and twelve do not.
    struct Case {
        const char* name;
        ZTError result;
    } cases[] = {
        {"abc.DEF.123", nullptr},
        {"a-b", &VUUCP::IncorrectNodeNameError},
        {"abcdefghijkl", &VUUCP::IncorrectNodeNameError},
        {"abc.DEF.123", &VUUCP::HostExistsError},
        {"ABC.def.123", nullptr},  // names are case-sensitive
    };
    for (const Case& c : cases) EXPECT_EQ(VUUCP::createNode(c.name), c.result) << c.name;
    // Sorted by byte value, so capitals come before small letters. The full comparison also shows
    // that the refused names left nothing behind.
    EXPECT_EQ(VUUCP::nodeNames(), (std::vector<std::string>{"ABC.def.123", "abc.DEF.123"}));
}

TEST_F(UUCPNodesTest, AClearPasswordInTheFileIsTakenAndRewrittenAsADigest)
{
    writeFile("{ gate = { IncomingLogin = ugate; IncomingPassword = s3cret; }; }\n");
    VUUCP::restoreHosts();
    std::string text = readFile();
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    // "$6$" marks a SHA-512 crypt digest. The quote in front of it shows that the value starts
    // there.
    EXPECT_NE(text.find("\"$6$"), std::string::npos) << text;
    EXPECT_EQ(fileMode(), 0600u);
    ZTError error = nullptr;
    EXPECT_EQ(login("ugate", "s3cret", error), "gate");
    EXPECT_EQ(login("ugate", "s3cre", error), "");
    EXPECT_EQ(error, &VUUCP::WrongPasswordError);
    // The digest read back still verifies, and is not digested again.
    VUUCP::forgetHosts();
    VUUCP::restoreHosts();
    // Digesting again, even with only a new salt, would change the text, so equality shows that
    // the stored digest was kept as it was.
    EXPECT_EQ(readFile(), text);
    EXPECT_EQ(login("ugate", "s3cret", error), "gate");
}

TEST_F(UUCPNodesTest, RemovingAnUnknownNodeStillRewritesTheFile)
{
    ASSERT_EQ(VUUCP::createNode("kept"), nullptr);
    // With the file gone but the node still in memory, only a rewrite can bring "kept" back, and
    // the failed removal is the only call that could do it.
    std::remove(path().c_str());
    EXPECT_EQ(VUUCP::removeNode("gone"), &VUUCP::UnknownNodeNameError);
    EXPECT_NE(readFile().find("kept"), std::string::npos);
    EXPECT_EQ(VUUCP::removeNode("kept"), nullptr);
    EXPECT_EQ(readFile().find("kept"), std::string::npos);
}

TEST_F(UUCPNodesTest, TheFirstNodeInNameOrderOwnsALogin)
{
    // Created out of name order on purpose: "b" comes first here, so a login going to "a" shows
    // that the name decides and not the age of the node.
    for (const char* name : {"b", "a", "c", "d"}) ASSERT_EQ(VUUCP::createNode(name), nullptr);
    setNode("b", "same", "forb");
    setNode("a", "same", "fora");
    setNode("c", "", "forc");
    setNode("d", "nopass", "");
    struct Case {
        const char* login;
        const char* password;
        const char* node;
        ZTError error;
    } cases[] = {
        {"same", "fora", "a", nullptr},
        {"same", "forb", "", &VUUCP::WrongPasswordError},
        {"", "forc", "", nullptr},                           // an empty login never logs in
        {"nopass", "", "", &VUUCP::WrongPasswordError},      // nor a node without a password
        {"SAME", "fora", "", nullptr},                       // logins are case-sensitive
        {"unknown", "x", "", nullptr},
    };
    for (const Case& c : cases) {
        // Preset to an error no row expects, so a loginHost() that leaves it untouched fails, also
        // in the rows where nullptr is due.
        ZTError error = &VUUCP::HostBusyError;
        EXPECT_EQ(login(c.login, c.password, error), c.node) << c.login;
        EXPECT_EQ(error, c.error) << c.login;
    }
    // Removing "a" hands the login to "b".
    ASSERT_EQ(VUUCP::removeNode("a"), nullptr);
    ZTError error = nullptr;
    EXPECT_EQ(login("same", "forb", error), "b");
}

TEST_F(UUCPNodesTest, OneSessionHoldsANodeAndKeepsItWhenItIsRemoved)
{
    ASSERT_EQ(VUUCP::createNode("gate"), nullptr);
    setNode("gate", "ugate", "pw");
    ZTError error = nullptr;
    ZBRef<VUUCPHost> host = ZBRef<VUUCPHost>::adopt(VUUCPHost::loginHost("ugate", "pw", error));
    ASSERT_TRUE(host);
    // Only the addresses serve, as the identities of two sessions; the values are never read.
    int first = 0, second = 0;
    EXPECT_EQ(host->setBusy(&first), nullptr);
    EXPECT_EQ(host->setBusy(&second), &VUUCP::HostBusyError);
    // A session that does not hold the node cannot release it: the mark of the first one stays.
    host->done(&second);
    EXPECT_EQ(host->getBusyOwner(nullptr), &first);
    host->done(&first);
    EXPECT_EQ(host->setBusy(&second), nullptr);
    // Removed while a session holds it. The node can no longer be found by login, but the held
    // object keeps its name and can still be released.
    ASSERT_EQ(VUUCP::removeNode("gate"), nullptr);
    EXPECT_STREQ(host->getName(), "gate");
    host->done(&second);
    EXPECT_EQ(VUUCPHost::loginHost("ugate", "pw", error), nullptr);
}

TEST_F(UUCPNodesTest, TheRoutingHookStripsTheLocalNameInAnyCase)
{
    ZBRef<VUUCP> module = ZBRef<VUUCP>::adopt(new VUUCP());
    struct Case {
        const char* host;
        ZTError result;
        const char* after;
    } cases[] = {
        {"MyUucp", &VModule::RetryRoutingCode, ""},
        {"myuucp", &VModule::RetryRoutingCode, ""},
        {"myuucp.example", nullptr, "myuucp.example"},
        {"other", nullptr, "other"},
    };
    for (const Case& c : cases) {
        // The hook takes pointers to arrays of exactly 255 chars, so buffers of another size would
        // not compile. They are refilled for each row because a match empties the host in place.
        char host[255], user[255] = "user";
        std::snprintf(host, sizeof host, "%s", c.host);
        EXPECT_EQ(module->routeNonLocalAddress(&host, &user, nullptr), c.result) << c.host;
        EXPECT_STREQ(host, c.after);
        EXPECT_STREQ(user, "user");
    }
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    settings->addString("Gate.Way", &VUUCP::keyLocalName);
    EXPECT_TRUE(module->setSettings(settings.get()));
    char host[255] = "gate.way", user[255] = "u";
    EXPECT_EQ(module->routeNonLocalAddress(&host, &user, nullptr), &VModule::RetryRoutingCode);
    ZBRef<VSettings> stored = ZBRef<VSettings>::adopt(module->getSettings());
    // Matching ignores case, but the name is stored and returned as it was entered.
    EXPECT_STREQ(stored->cStringForKey(&VUUCP::keyLocalName), "Gate.Way");
    // The local name outlives this module object, so the one the table above relies on is put back
    // for the tests that follow.
    settings->addString("myuucp", &VUUCP::keyLocalName);
    EXPECT_TRUE(module->setSettings(settings.get()));
    module->close();
}

// The Shere greeting carries the name up to a blank or its NUL: a name it cannot carry is
// refused and the one in force stays; names other UUCP systems use ("-", "_") are taken.
TEST_F(UUCPNodesTest, ALocalNameTheShereCannotCarryIsRefused)
{
    ZBRef<VUUCP> module = ZBRef<VUUCP>::adopt(new VUUCP());
    // An empty name is allowed. The same word with an umlaut is tried as UTF-8 (C3 B6) and as a
    // single byte (F6), so bytes above 0x7F are refused in either form.
    struct Case {
        const char* name;
        bool taken;
    } cases[] = {
        {"gate-1_uucp", true}, {"", true},        {"elevenchars", true}, {"my uucp", false},
        {"tab\there", false}, {"kn\xc3\xb6tchen", false}, {"kn\xf6tchen", false},
    };
    for (const Case& c : cases) {
        ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
        // Every row starts from a known name, so a refused one must leave "before" in force and
        // not the name taken by the row above.
        settings->addString("before", &VUUCP::keyLocalName);
        ASSERT_TRUE(module->setSettings(settings.get()));
        settings->addString(c.name, &VUUCP::keyLocalName);
        EXPECT_EQ(module->setSettings(settings.get()), c.taken) << c.name;
        EXPECT_EQ(VUUCPHost::localHostName(), c.taken ? c.name : "before") << c.name;
    }
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    settings->addString("myuucp", &VUUCP::keyLocalName);
    EXPECT_TRUE(module->setSettings(settings.get()));
    module->close();
}

}  // namespace
