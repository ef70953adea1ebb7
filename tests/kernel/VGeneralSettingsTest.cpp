// The server-wide settings: defaults without a file, a wrong value stopping the server, values
// reaching the resolver, the SNMP agent and the external authenticator, saving without losing
// the keys of other subsystems, server strings and the server-wide rules.

// system
#include <fstream>
#include <sstream>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"

// accounts
#include "accounts/VAccount.h"
#include "accounts/VAccountLocal.h"

// kernel
#include "kernel/VDNR.h"
#include "kernel/VExternalPrograms.h"
#include "kernel/VGeneralSettings.h"
#include "kernel/VSNMP.h"
#include "kernel/VSettings.h"

// queue
#include "queue/VMessage.h"
#include "queue/VTempFile.h"

// this folder
#include "KernelTestSupport.h"

namespace {

std::string settingsFile(const char* name)
{
    return std::string(SettingsDirectoryName->cString()) + "/" + name;
}

void writeFile(const char* name, const std::string& text)
{
    std::ofstream(settingsFile(name), std::ios::trunc) << text;
}

std::string readFile(const char* name)
{
    std::ifstream in(settingsFile(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class GeneralSettings : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (DefaultServerStrings == nullptr)
            DefaultServerStrings =
                ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
        VGeneralSettings::registerDefaultString("POPPrompt", "Pelandorium Vym POP3 Server ^0 ready");
        VDNR::init();
        VSNMP::init();
        VExternalAuthenticator::init();
        VAccount::init();
        // What the queue adds at start-up.
        VGeneralSettings::addMainSettingsPart(VMessage::setQueueSettings, VMessage::getQueueSettings);
        VGeneralSettings::addMainSettingsPart(VMessage::setEnqueuerSettings, VMessage::getEnqueuerSettings);
        VGeneralSettings::addMainSettingsPart(VMessage::setDequeuerSettings, VMessage::getDequeuerSettings);
        VGeneralSettings::addMainSettingsPart(VTempFile::setSettings, VTempFile::getSettings);
    }
    static void TearDownTestSuite()
    {
        VSNMP::retire();
        VDNR::stop();
        VDNR::retire();
        VGeneralSettings::retire();
        VAccount::retire();
    }
    void SetUp() override
    {
        for (const char* name : {"Main.settings", "Strings.data", "Rules.settings"})
            std::remove(settingsFile(name).c_str());
        endFlag = false;
        abnormalTermination = false;
        theServerLogLevel = 5;
        kerneltest::theLog->clear();
    }
    void TearDown() override
    {
        endFlag = false;
        abnormalTermination = false;
        theServerLogLevel = 5;
    }
};

TEST_F(GeneralSettings, MissingFileGivesDefaults)
{
    SetClusterZoneInfo("host.example.test");
    VGeneralSettings::restoreSettings();
    EXPECT_FALSE(endFlag.load());
    EXPECT_EQ(theServerLogLevel.load(), 5);  // unchanged when the key is missing
    char domain[255];
    GetClusterZoneInfo(&domain);
    EXPECT_STREQ(domain, "host.example.test");
    EXPECT_TRUE(VAccountLocal::accountInfoConservativeUpdate.load());
    EXPECT_EQ(kerneltest::theLog->count("failed"), 0);
    // The rules start empty, never null; the strings file is written back.
    ZBRef<ZTArray> rules = VGeneralSettings::getServerRules();
    EXPECT_EQ(rules->count(), 0);
    EXPECT_NE(readFile("Strings.data"), "");
}

TEST_F(GeneralSettings, WrongValueStopsTheServer)
{
    const char* wrong[] = {"{LogLevel = 9;}", "{DNRMaxRequests = 0;}", "{QueueLogLevel = 7;}",
                           "{DequeuerReject = sometimes;}", "{SNMPPortNumber = 70000;}"};
    for (const char* text : wrong) {
        endFlag = false;
        kerneltest::theLog->clear();
        writeFile("Main.settings", text);
        VGeneralSettings::restoreSettings();
        EXPECT_TRUE(endFlag.load()) << text;
        EXPECT_EQ(kerneltest::theLog->count("failed to restore the main settings"), 1) << text;
    }
}

TEST_F(GeneralSettings, ValuesReachTheSubsystemsAndSurviveASave)
{
    writeFile("Main.settings",
              "{LogLevel = 4; DomainName = mail.example.org; SaveInfoUpdates = NO;"
              " DNRMaxRequests = 25; DNRLogLevel = 2; SNMPLogLevel = 4; SNMPPassword = s3cret;"
              " ExternalAuthenticatorLog = 4; UseExternalAuthenticator = NO;"
              " QueueLogLevel = 4; DequeuerWaitTime = 30s; TLSTimeToLive = 2m;}");
    VGeneralSettings::restoreSettings();
    ASSERT_FALSE(endFlag.load());
    EXPECT_EQ(theServerLogLevel.load(), 4);
    char domain[255];
    GetClusterZoneInfo(&domain);
    EXPECT_STREQ(domain, "mail.example.org");
    EXPECT_FALSE(VAccountLocal::accountInfoConservativeUpdate.load());
    EXPECT_EQ(VDNR::getLogLevel(), 2);
    EXPECT_EQ(VSNMP::logLevel.load(), 4);
    EXPECT_EQ(VExternalAuthenticator::logLevel.load(), 4);
    EXPECT_EQ(VMessage::queueLogLevel.load(), 4);

    ASSERT_EQ(VGeneralSettings::updateServerSettings(), nullptr);
    ZBRef<VSettings> saved = ZBRef<VSettings>::adopt(VSettings::settingsWithFile(
        SettingsFilePath("Main", &SettingsExtension), ZTObject::plainObject));
    const struct {
        const char* key;
        const char* value;
    } expected[] = {{"LogLevel", "4"},         {"DomainName", "mail.example.org"},
                    {"SaveInfoUpdates", "NO"}, {"DNRMaxRequests", "25"},
                    {"SNMPPassword", "s3cret"}, {"QueueLogLevel", "4"},
                    {"DequeuerWaitTime", "30s"}, {"TLSTimeToLive", "2m"},
                    {"UseExternalAuthenticator", "NO"}};
    for (const auto& e : expected) EXPECT_STREQ(saved->cStringForKey(e.key), e.value) << e.key;
    VAccountLocal::accountInfoConservativeUpdate = true;
}

TEST_F(GeneralSettings, ServerStrings)
{
    VGeneralSettings::restoreSettings();
    EXPECT_STREQ(ServerString("POPPrompt"), "Pelandorium Vym POP3 Server ^0 ready");
    EXPECT_STREQ(ServerString("NobodysKey"), "???");
    ZBRef<ZTDictionary> custom = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    ZBRef<ZTString> text = ZBRef<ZTString>::adopt(new ZTString("Welcome ^0", ZTObject::plainObject));
    custom->setObjectForKey(text.get(), "POPPrompt");
    ASSERT_EQ(VGeneralSettings::setServerStrings(custom.get()), nullptr);
    EXPECT_STREQ(ServerString("POPPrompt"), "Welcome ^0");
    // Custom strings come back at the next start.
    VGeneralSettings::restoreSettings();
    EXPECT_STREQ(ServerString("POPPrompt"), "Welcome ^0");
    ZBRef<ZTDictionary> empty = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    ASSERT_EQ(VGeneralSettings::setServerStrings(empty.get()), nullptr);
    EXPECT_STREQ(ServerString("POPPrompt"), "Pelandorium Vym POP3 Server ^0 ready");
    EXPECT_EQ(readFile("Strings.data").find("Welcome"), std::string::npos);
}

TEST_F(GeneralSettings, ServerRulesAreStoredAndRead)
{
    ZTError error = nullptr;
    const char* text = "((5, \"Spam\", ((Subject, is, \"*buy*\")), ((Discard))))";
    ZBRef<ZTObject> rules = ZBRef<ZTObject>::adopt(ZTObject::readFromCString(&text, error));
    ASSERT_NE(rules.get(), nullptr) << error;
    ASSERT_EQ(VGeneralSettings::setServerRules(static_cast<ZTArray*>(rules.get())), nullptr);
    EXPECT_NE(readFile("Rules.settings").find("Spam"), std::string::npos);
    VGeneralSettings::restoreServerRules();
    ZBRef<ZTArray> copy = VGeneralSettings::getServerRules();
    ASSERT_EQ(copy->count(), 1);
    EXPECT_NE(copy.get(), VGeneralSettings::serverRules());

    writeFile("Rules.settings", "(unterminated");
    VGeneralSettings::restoreServerRules();
    EXPECT_EQ(kerneltest::theLog->count("failed to read the Server-Wide Rules."), 1);
    copy = VGeneralSettings::getServerRules();
    EXPECT_EQ(copy->count(), 0);
}

TEST_F(GeneralSettings, ServerRulesOverSeveralLinesReadBack)
{
    // A long rule set is stored over several lines, as a hand edit lays it out too.
    ZTError error = nullptr;
    const char* text =
        "((5, \"Spam\", ((Subject, is, \"*buy now, limited offer, act today*\")), ((Discard))),"
        " (3, \"Big\", ((\"Message Size\", \"greater than\", 500000)), ((Reject, \"too big\"))))";
    ZBRef<ZTObject> rules = ZBRef<ZTObject>::adopt(ZTObject::readFromCString(&text, error));
    ASSERT_NE(rules.get(), nullptr) << error;
    ASSERT_EQ(VGeneralSettings::setServerRules(static_cast<ZTArray*>(rules.get())), nullptr);
    ASSERT_NE(readFile("Rules.settings").find('\n'), std::string::npos);
    const std::string stored = readFile("Rules.settings");

    const std::string lf = "(\n  (\n    1,\n\t\"Hand\",\n    ((Subject, is, x)),\n    ((Discard))\n  )\n)\n";
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const struct {
        const char* name;
        std::string text;
        const char* firstName;
    } cases[] = {
        {"as stored", stored, "Spam"},
        {"LF, a TAB", lf, "Hand"},
        {"CR LF", crlf, "Hand"},
        {"BOM", "\xEF\xBB\xBF" + lf, "Hand"},
        {"no final newline", lf.substr(0, lf.size() - 1), "Hand"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kerneltest::theLog->clear();
        writeFile("Rules.settings", c.text);
        VGeneralSettings::restoreServerRules();
        EXPECT_EQ(kerneltest::theLog->count("failed to read the Server-Wide Rules."), 0);
        ZBRef<ZTArray> copy = VGeneralSettings::getServerRules();
        ASSERT_GE(copy->count(), 1);
        const ZTArray* first = copy->arrayAtIndex(0);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(first->stringAtIndex(1), nullptr);
        EXPECT_STREQ(first->stringAtIndex(1)->cString(), c.firstName);
    }
}

}  // namespace
