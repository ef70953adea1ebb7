// The cluster settings: a table of settings dictionaries with the values they leave in force,
// the file setSettings stores and the result; the address look-ups and the named backends.

// system
#include <gtest/gtest.h>

#include <string>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"
#include "tests/kernel/KernelTestSupport.h"

// access
#include "access/VACAPInput.h"
#include "access/VIMAPInput.h"
#include "access/VPOPInput.h"

// web
#include "web/VHTTPInput.h"

// cluster
#include "cluster/VCluster.h"

namespace {

// The starting point of each test. It has to name the keys outright, since a key absent from a
// dictionary leaves the value in force as it was, and the cluster settings are static and outlive
// a test.
const char defaults[] =
        "{BackendAddresses=\"\";FrontendAddresses=\"\";BackendNames={};LogLevel=1;"
        "ClusterPort=106;DeliveryPort=25;POPPort=110;IMAPPort=143;ACAPPort=674;PWDPort=106;"
        "HTTPUserPort=8100;HTTPAdminPort=8010;DeliveryCache=10;AdminCache=5;"
        "FrontendAdmin=YES;DirectoryCluster=NO;}";

// Parses the text into a dictionary and builds the settings from it. The dictionary is only a step
// on the way and is released here; the returned reference owns the settings.
ZBRef<VSettings> settingsFrom(const char* text)
{
    const char* cursor = text;
    ZTError error = nullptr;
    ZTDictionary* read = ZTDictionary::readFromCString(&cursor, error, ZTObject::plainObject);
    EXPECT_NE(read, nullptr) << text;
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(*read, ZTObject::plainObject));
    ZTObject::release(read);
    return settings;
}

// Gives values of different kinds, such as strings and nested dictionaries, one comparable form. A
// null object becomes a marker, so that a missing key can be expected like a value.
std::string textOf(const ZTObject* object)
{
    if (object == nullptr) return "<absent>";
    ZBMutableData out;
    object->dumpAsText(out);
    return std::string(out.bytes(), out.length());
}

// Every key of expected holds the same value in actual.
void expectValues(const char* expected, VSettings* actual, const char* what, const char* label)
{
    ZBRef<VSettings> wanted = settingsFrom(expected);
    for (unsigned int i = 0; i < wanted->count(); i++) {
        const char* key = wanted->keyAtIndex(i);
        const char* plain = wanted->cStringAtIndex(i);
        // An expected string "<absent>" means the key must be missing. It is taken as it stands,
        // not through dumpAsText, so that it equals the marker textOf returns for null. Nested
        // dictionaries such as BackendNames go through the dump on both sides.
        std::string expect = plain != nullptr && std::string(plain) == "<absent>"
                                     ? "<absent>"
                                     : textOf(wanted->objectAtIndex(i));
        EXPECT_EQ(textOf(actual->objectForKey(key)), expect) << label << ": " << what << " " << key;
    }
}

unsigned int address(const char* text) { return ZTStringToInetAddress(text); }

class ClusterSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must precede init, which takes the flag into account: a flag left on would hold the log
        // level at 5 whatever the defaults say.
        LogEverything = false;
        VCluster::init();
        ZBRef<VSettings> reset = settingsFrom(defaults);
        // Comes after init, so the defaults replace whatever init left in force.
        ASSERT_EQ(VCluster::restoreSettings(reset.get()), nullptr);
    }
    void TearDown() override
    {
        LogEverything = false;
        VCluster::retire();
        // init reads this file, so one left behind would carry its settings into the next test or
        // table case.
        std::remove(storedPath().c_str());
    }
    static std::string storedPath()
    {
        return std::string(SettingsDirectoryName->cString()) + "/Cluster.settings";
    }
    ZBAutoreleasePool pool;
};

TEST_F(ClusterSettings, TableOfSettings)
{
    // One row of the table: the state before, the dictionary given to setSettings, and what must
    // come of it. Both value lists are subsets, so a row names only the keys it is about.
    struct Case {
        const char* label;
        // Applied first, then the settings of the case.
        const char* before;
        const char* settings;
        // Runs the row as if the server had been started with "--LogAll": LogLevel 9 is then
        // stored without an error, while 5 stays in force.
        bool logAll;
        // Text of the returned error, null for success. An error doesn't mean that nothing was
        // applied: in "ports out of range" the valid PWDPort=65535 and ACAPPort=1 take effect
        // beside the refused ports.
        const char* result;
        // Values in force afterwards, and values of the stored file (a subset each).
        const char* inForce;
        // The file holds what the case itself set, not all that is in force. A refused value is
        // stored as the one that stayed in force: POPPort=0 is written as 110.
        const char* stored;
    } cases[] = {
        {"all valid", nullptr,
         "{BackendAddresses=\"10.0.0.1\\n10.0.1.0-10.0.1.9 ; rack two\";"
         "FrontendAddresses=\"10.1.0.1\";BackendNames={b1=\"10.0.0.1\";};LogLevel=4;"
         "POPPort=1110;IMAPPort=1143;ACAPPort=1674;HTTPUserPort=18100;HTTPAdminPort=18010;"
         "DeliveryPort=1025;DeliveryCache=0;PWDPort=1106;ClusterPort=2106;AdminCache=250;"
         "FrontendAdmin=NO;DirectoryCluster=YES;}",
         false, nullptr,
         "{LogLevel=4;POPPort=1110;IMAPPort=1143;ACAPPort=1674;HTTPUserPort=18100;"
         "HTTPAdminPort=18010;DeliveryPort=1025;DeliveryCache=0;PWDPort=1106;ClusterPort=2106;"
         "AdminCache=250;FrontendAdmin=NO;DirectoryCluster=YES;BackendNames={b1=10.0.0.1;};}",
         "{LogLevel=4;POPPort=1110;FrontendAdmin=NO;}"},
        {"empty changes nothing", "{POPPort=1110;}", "{}", false, nullptr, "{POPPort=1110;}",
         "{POPPort=\"<absent>\";}"},
        {"a bad third line keeps the old list", "{BackendAddresses=\"10.9.9.9\";}",
         "{BackendAddresses=\"10.0.0.1\\n10.0.0.2\\nnot an address\\n10.0.0.4\";POPPort=1110;}",
         false, "Illegal Parameter Value", "{BackendAddresses=\"10.9.9.9\";POPPort=1110;}",
         "{BackendAddresses=\"10.9.9.9\";POPPort=1110;}"},
        {"ports out of range", nullptr,
         "{POPPort=0;IMAPPort=70000;HTTPUserPort=x;ClusterPort=0;PWDPort=65535;ACAPPort=1;}",
         false, "Illegal Parameter Value",
         "{POPPort=110;IMAPPort=143;HTTPUserPort=8100;ClusterPort=106;PWDPort=65535;ACAPPort=1;}",
         "{POPPort=110;IMAPPort=143;HTTPUserPort=8100;ClusterPort=106;PWDPort=65535;}"},
        {"AdminCache 0 is a size", "{AdminCache=7;}", "{AdminCache=0;}", false, nullptr,
         "{AdminCache=0;}", "{AdminCache=0;}"},
        {"AdminCache absent leaves the size", "{AdminCache=7;}", "{DeliveryCache=3;}", false,
         nullptr, "{AdminCache=7;DeliveryCache=3;}", "{AdminCache=\"<absent>\";}"},
        {"pool sizes above 250", nullptr, "{AdminCache=251;DeliveryCache=-1;}", false,
         "Illegal Parameter Value", "{AdminCache=5;DeliveryCache=10;}",
         "{AdminCache=5;DeliveryCache=10;}"},
        {"LogLevel refused", nullptr, "{LogLevel=6;}", false, "Illegal Parameter Value",
         "{LogLevel=1;}", "{LogLevel=1;}"},
        {"--LogAll ignores LogLevel", nullptr, "{LogLevel=9;}", true, nullptr, "{LogLevel=5;}",
         "{LogLevel=9;}"},
        {"other kinds of lists and names are ignored", "{BackendNames={b1=\"10.0.0.1\";};}",
         "{BackendAddresses=(\"10.0.0.1\");BackendNames=\"b1\";}", false, nullptr,
         "{BackendAddresses=\"\";BackendNames={b1=10.0.0.1;};}", "{}"},
        {"booleans read the first character", nullptr, "{FrontendAdmin=no;DirectoryCluster=1;}",
         false, nullptr, "{FrontendAdmin=NO;DirectoryCluster=YES;}", "{}"},
    };
    for (const Case& c : cases) {
        // The fixture's SetUp and TearDown surround the whole table, not a row, so they are called
        // again here to start every row from the defaults and without a stored file.
        SetUp();
        if (c.before != nullptr) {
            // Goes through restoreSettings, which puts values in force without storing them. That
            // is why POPPort=1110 from this step is expected to be absent from the file in "empty
            // changes nothing".
            ASSERT_EQ(VCluster::restoreSettings(settingsFrom(c.before).get()), nullptr) << c.label;
        }
        if (c.logAll) {
            LogEverything = true;
            // The flag alone changes nothing yet; init has to run again to act on it.
            VCluster::init();
        }
        ZTError error = VCluster::setSettings(settingsFrom(c.settings).get(), "admin");
        EXPECT_STREQ(error != nullptr ? error->cString() : "(null)", c.result != nullptr ? c.result : "(null)") << c.label;
        ZBRef<VSettings> now = ZBRef<VSettings>::adopt(VCluster::getSettings());
        expectValues(c.inForce, now.get(), "in force", c.label);
        ZBRef<ZTString> path = ZBRef<ZTString>::adopt(new ZTString(storedPath().c_str(), ZTObject::plainObject));
        // Read back from disk, so the check covers what a restart would find and not what is in
        // memory.
        ZBRef<VSettings> stored = ZBRef<VSettings>::adopt(VSettings::settingsWithFile(path.get(), ZTObject::plainObject));
        expectValues(c.stored, stored.get(), "stored", c.label);
        // What was stored restores without a refusal.
        if (!c.logAll) {
            // Left out for the "--LogAll" row, whose stored LogLevel 9 is above the highest level
            // of 5.
            EXPECT_EQ(VCluster::restoreSettings(stored.get()), nullptr) << c.label;
        }
        TearDown();
    }
}

TEST_F(ClusterSettings, LookUpsFollowTheLists)
{
    // The names b2, bad and name probe the parsing: a leading space is accepted, while trailing
    // text or a host name gives no address. Neither makes restoreSettings return an error.
    ASSERT_EQ(VCluster::restoreSettings(settingsFrom(
                      "{BackendAddresses=\"10.0.0.1-10.0.0.3\";FrontendAddresses=\"10.1.0.1\";"
                      "BackendNames={b1=\"10.0.0.1\";b2=\" 10.0.0.2\";bad=\"10.0.0.3x\";"
                      "name=\"b1.example.test\";};}").get()),
              nullptr);
    EXPECT_TRUE(VCluster::isClusterAddress(address("10.0.0.2")));
    EXPECT_TRUE(VCluster::isClusterAddress(address("10.1.0.1")));
    EXPECT_FALSE(VCluster::isClusterAddress(address("10.0.0.4")));
    EXPECT_TRUE(VCluster::enabledClusterAdminAddress(address("10.0.0.3")));
    EXPECT_TRUE(VCluster::enabledClusterAdminAddress(address("10.1.0.1")));
    ASSERT_EQ(VCluster::restoreSettings(settingsFrom("{FrontendAdmin=NO;}").get()), nullptr);
    EXPECT_FALSE(VCluster::enabledClusterAdminAddress(address("10.1.0.1")));
    EXPECT_TRUE(VCluster::isClusterAddress(address("10.1.0.1")));
    EXPECT_TRUE(VCluster::enabledClusterAdminAddress(address("10.0.0.1")));

    EXPECT_EQ(VCluster::staticMemberAddress("b1"), address("10.0.0.1"));
    // Names are matched without regard to case.
    EXPECT_EQ(VCluster::staticMemberAddress("B1"), address("10.0.0.1"));
    EXPECT_EQ(VCluster::staticMemberAddress("b2"), address("10.0.0.2"));
    // 0 stands for "no such address", whether the text can't be read, the name is unknown or the
    // name is null.
    EXPECT_EQ(VCluster::staticMemberAddress("bad"), 0u);
    EXPECT_EQ(VCluster::staticMemberAddress("name"), 0u);
    EXPECT_EQ(VCluster::staticMemberAddress("b3"), 0u);
    EXPECT_EQ(VCluster::staticMemberAddress(nullptr), 0u);
}

TEST_F(ClusterSettings, RelaysTakeTheBackendPorts)
{
    // The ports are kept in static members of the input classes, so the test reads them there to
    // show that a restore reaches each relay.
    ASSERT_EQ(VCluster::restoreSettings(settingsFrom("{POPPort=2110;IMAPPort=2143;ACAPPort=2674;"
                                                     "HTTPUserPort=2100;HTTPAdminPort=2010;}").get()),
              nullptr);
    EXPECT_EQ(VPOPInput::backendPort.load(), 2110);
    EXPECT_EQ(VIMAPInput::backendPort.load(), 2143);
    EXPECT_EQ(VACAPInput::backendPort.load(), 2674);
    EXPECT_EQ(VHTTPInput::backendUserPort.load(), 2100);
    EXPECT_EQ(VHTTPInput::backendAdminPort.load(), 2010);
    ASSERT_NE(VCluster::restoreSettings(settingsFrom("{POPPort=0;}").get()), nullptr);
    // A refused port leaves the last accepted value, 2110, and doesn't fall back to the default
    // 110.
    EXPECT_EQ(VPOPInput::backendPort.load(), 2110);
}

TEST_F(ClusterSettings, StartUpReadsTheFileAndLogsARefusal)
{
    // Written by hand rather than through setSettings, which would have replaced the bad port
    // before storing it.
    FILE* f = std::fopen(storedPath().c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("{POPPort = 3110; IMAPPort = 99999; FrontendAddresses = \"10.2.0.1\";}\n", f);
    std::fclose(f);
    // Emptied just before init, so the count below covers this start-up alone.
    kerneltest::theLog->clear();
    VCluster::init();
    EXPECT_EQ(VPOPInput::backendPort.load(), 3110);
    // 99999 is above 65535, so the port of the defaults stays. The keys around it are still
    // applied: one refused value doesn't end the restore.
    EXPECT_EQ(VIMAPInput::backendPort.load(), 143);
    EXPECT_TRUE(VCluster::isClusterAddress(address("10.2.0.1")));
    EXPECT_EQ(kerneltest::theLog->count(
                      "SYSTEM||0|failed to restore Cluster settings. Error Code=Illegal Parameter Value"),
              1);
}

}  // namespace
