// A module with a listener: its settings file gives the ports, restoring opens them with their
// restrictions, the module stores them back, the built-in defaults apply without a file (and
// the built-in limit to ports named alone), a "Listener" that is no dictionary leaves the
// ports alone, and shutdown closes them.

// system
#include <fstream>
#include <sstream>

// foundation
#include "foundation/ZTArray.h"

// kernel
#include "kernel/VListener.h"
#include "kernel/VSettings.h"

// this folder
#include "KernelTestSupport.h"

// tests
#include "tests/TestFiles.h"

namespace {

using namespace kerneltest;

// What a protocol module does to listen: one factory line in its constructor.
class ListeningModule : public TestModule {
public:
    ListeningModule(const char* name, ListenerDefaults defaults) : TestModule(name)
    {
        listener = ZBRef<VListener>::adopt(new VListener(this, EchoSession::make));
        listenerDefaults = defaults;
    }
    std::string settingsFile() const
    {
        ZBAutoreleasePool pool;
        return settingsPath()->cString();
    }
};

using testfiles::readFile;

class VModuleListener : public ::testing::Test {
protected:
    unsigned short p1 = freePort(), p2 = freePort(), p3 = freePort(), p4 = freePort();
    ZBRef<ListeningModule> module;

    void SetUp() override { theLog->clear(); }
    void TearDown() override
    {
        if (module) {
            module->shutdown();
            module->close();
            std::remove(module->settingsFile().c_str());
        }
    }
    void make(const char* name, VModule::ListenerDefaults defaults, const std::string& file)
    {
        module = ZBRef<ListeningModule>::adopt(new ListeningModule(name, defaults));
        if (!file.empty()) std::ofstream(module->settingsFile()) << file;
    }
    bool accepting(unsigned short port)
    {
        return eventually([&] {
            return theLog->count("accepting connections on port " + std::to_string(port) + "(") >= 1;
        });
    }
};

TEST_F(VModuleListener, SettingsFileOpensPortsWithRestrictionsAndShutdownClosesThem)
{
    auto entry = [](unsigned short port, const char* rest) {
        return "{ PortNumber = " + std::to_string(port) + "; " + rest + " }";
    };
    make("LISTENA", {5, 0, 0},
         "{ LogLevel = 5; Listener = { MaxInputChannels = 3; Ports = ( " + entry(p1, "") + ", " +
             entry(p2, "RestrictionType = Deny; RestrictionData = \"127.0.0.1\";") + ", " +
             entry(p3, "RestrictionType = Grant; RestrictionData = \"127.0.0.1\";") + ", " +
             entry(p4, "RestrictionType = Grant; RestrictionData = \"10.0.0.0-10.255.255.255\";") +
             " ); }; }");
    ASSERT_TRUE(module->restoreSettings());
    for (unsigned short port : {p1, p2, p3, p4}) ASSERT_TRUE(accepting(port)) << port;
    ASSERT_NE(module->getListener(nullptr), nullptr);
    EXPECT_EQ(module->getListener(nullptr)->getDispatcher()->getMaxStreams(), 3);
    EXPECT_TRUE(echoes(p1));
    EXPECT_FALSE(echoes(p2));  // denied
    EXPECT_TRUE(echoes(p3));   // granted
    EXPECT_FALSE(echoes(p4));  // not in the grant list
    EXPECT_TRUE(eventually([&] { return theLog->count(" denied") == 2; }));

    // Stored back: the same ports and restrictions under "Listener".
    ASSERT_EQ(module->updateSettings(nullptr), nullptr);
    ZBAutoreleasePool pool;
    ZBRef<ZTString> path = ZBRef<ZTString>::adopt(new ZTString(module->settingsFile().c_str(), ZTObject::plainObject));
    VSettings* stored = VSettings::settingsWithFile(path.get(), ZTObject::autoreleasedObject);
    VSettings* sub = nullptr;
    ASSERT_TRUE(stored->getSubOptions(&sub, &VListener::keyListener));
    ASSERT_NE(sub, nullptr) << readFile(module->settingsFile());
    ZTArray* ports = sub->arrayForKey("Ports");
    ASSERT_NE(ports, nullptr);
    ASSERT_EQ(ports->count(), 4);
    EXPECT_STREQ(ports->dictionaryAtIndex(1)->cStringForKey("RestrictionType"), "Deny");
    EXPECT_STREQ(ports->dictionaryAtIndex(2)->cStringForKey("RestrictionType"), "Grant");
    EXPECT_STREQ(ports->dictionaryAtIndex(3)->cStringForKey("RestrictionData"), "10.0.0.0-10.255.255.255");
    int channels = 0;
    EXPECT_TRUE(sub->getInt(&channels, 0, 5000, &VListener::keyMaxInputChannels));
    EXPECT_EQ(channels, 3);

    // Restoring the stored file again changes nothing and opens no socket twice.
    ASSERT_TRUE(module->restoreSettings());
    ZTThread::delayInMilliseconds(100);
    EXPECT_EQ(theLog->count("accepting connections on port " + std::to_string(p1) + "("), 1);

    module->shutdown();
    for (unsigned short port : {p1, p2, p3, p4}) EXPECT_EQ(connectTo(port), -1) << port;
    EXPECT_EQ(theLog->count("listener thread finished"), 4);
}

TEST_F(VModuleListener, WithoutFileTheBuiltInDefaultsListen)
{
    make("LISTENB", {2, p1, p2}, "");
    ASSERT_TRUE(module->restoreSettings());
    ASSERT_TRUE(accepting(p1));
    ASSERT_TRUE(accepting(p2));
    VListener* listener = module->getListener(nullptr);
    EXPECT_EQ(listener->getFirstPort(false), p1);
    EXPECT_EQ(listener->getFirstPort(true), p2);
    EXPECT_EQ(listener->getDispatcher()->getMaxStreams(), 2);
    EXPECT_TRUE(echoes(p1));
    EXPECT_EQ(theLog->count("stored settings have incorrect values"), 0);

    // A sub-dictionary without "Ports" listens on its own port number, else the default port.
    std::ofstream(module->settingsFile()) << "{ Listener = { MaxInputChannels = 1; }; }";
    ASSERT_TRUE(module->restoreSettings());
    EXPECT_EQ(listener->portCount(), 1);
    EXPECT_EQ(listener->getFirstPort(false), p1);
    EXPECT_EQ(listener->getFirstPort(true), 0);
    EXPECT_EQ(listener->getDispatcher()->getMaxStreams(), 1);
}

// An administrator's file that names the ports alone listens there with the module's own
// limit; a limit it names is kept as given, and a running listener keeps its own.
TEST_F(VModuleListener, PortsAloneKeepTheBuiltInChannelLimit)
{
    make("LISTEND", {4, 0, 0}, "{ Listener = { Ports = ( { PortNumber = " + std::to_string(p1) + "; } ); }; }");
    ASSERT_TRUE(module->restoreSettings());
    ASSERT_TRUE(accepting(p1));
    VListener* listener = module->getListener(nullptr);
    EXPECT_EQ(listener->getDispatcher()->getMaxStreams(), 4);
    EXPECT_TRUE(echoes(p1));

    std::ofstream(module->settingsFile()) << "{ Listener = { MaxInputChannels = 0; Ports = ( { PortNumber = " +
                                                 std::to_string(p1) + "; } ); }; }";
    ASSERT_TRUE(module->restoreSettings());
    EXPECT_EQ(listener->getDispatcher()->getMaxStreams(), 0);
    std::ofstream(module->settingsFile()) << "{ Listener = { Ports = ( { PortNumber = " + std::to_string(p1) +
                                                 "; } ); }; }";
    ASSERT_TRUE(module->restoreSettings());
    EXPECT_EQ(listener->getDispatcher()->getMaxStreams(), 0);
}

TEST_F(VModuleListener, ListenerThatIsNoDictionaryLeavesThePortsAlone)
{
    make("LISTENC", {2, p1, 0}, "");
    ASSERT_TRUE(module->restoreSettings());
    ASSERT_TRUE(accepting(p1));
    std::ofstream(module->settingsFile()) << "{ LogLevel = 4; Listener = \"" + std::to_string(p2) + "\"; }";
    EXPECT_FALSE(module->restoreSettings());
    EXPECT_EQ(theLog->count("stored settings have incorrect values"), 1);
    EXPECT_EQ(module->getLogLevel(), 4);
    EXPECT_EQ(module->getListener(nullptr)->portCount(), 1);
    EXPECT_TRUE(echoes(p1));
}

TEST(VModuleListenerDefaults, TableOfTheModules)
{
    struct Case {
        const char* name;
        int channels;
        unsigned short port, securePort;
    } cases[] = {
        {"ACAP", 10, 674, 0}, {"IMAP", 50, 143, 993}, {"LDAP", 10, 389, 636}, {"POP", 50, 110, 0},
        {"PWD", 5, 106, 0},   {"SMTP", 50, 25, 0},    {"UUCP", 0, 540, 0},    {"LOCAL", 0, 0, 0},
    };
    for (const Case& c : cases) {
        VModule::ListenerDefaults d = VModule::listenerDefaultsFor(c.name);
        EXPECT_EQ(d.maxChannels, c.channels) << c.name;
        EXPECT_EQ(d.port, c.port) << c.name;
        EXPECT_EQ(d.securePort, c.securePort) << c.name;
    }
}

} // namespace
