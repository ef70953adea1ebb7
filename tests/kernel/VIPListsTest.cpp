// Address-list text, range tests, the server-wide client-address tests, temporary clients, RBL
// zones and the settings and data files of the lists.

// system
#include <cstdio>
#include <fstream>
#include <random>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTStringConv.h"

// kernel
#include "kernel/VIPLists.h"
#include "kernel/VSettings.h"

// this folder
#include "KernelTestSupport.h"
#include "tests/support/SteppedClock.h"

namespace {

using kerneltest::theLog;

unsigned int ip(const char* text)
{
    return ZTStringToInetAddress(text);
}

struct ListCase {
    const char* label;
    const char* text;
    bool ok;
    unsigned int errorOffset;
    const char* inside;
    const char* outside;
};

TEST(VIPList, ReadsAddressListText)
{
    const ListCase cases[] = {
        {"range", "10.0.0.1-10.0.0.5", true, 0, "10.0.0.3", "10.0.0.6"},
        {"range with blanks", "10.0.0.1 - 10.0.0.5\n", true, 0, "10.0.0.5", "10.0.0.0"},
        {"reversed range", "10.0.0.5-10.0.0.1", false, 9, nullptr, "10.0.0.3"},
        {"brackets", "[192.168.1.7]", true, 0, "192.168.1.7", "192.168.1.8"},
        {"zero address", "0.0.0.0", false, 0, nullptr, nullptr},
        {"trailing comment", "10.1.1.1   ; office\n10.1.1.2", true, 0, "10.1.1.2", "10.1.1.3"},
        {"word after address", "10.1.1.1 office", false, 9, "10.1.1.1", nullptr},
        {"comment lines", "% all\n- more\n;x\n10.2.0.1", true, 0, "10.2.0.1", nullptr},
        {"empty line", "10.0.0.1\n\n10.0.0.2", false, 9, "10.0.0.1", "10.0.0.2"},
        {"blank line", "10.0.0.1\n  \n10.0.0.2", false, 11, "10.0.0.1", "10.0.0.2"},
        {"CR LF", "10.0.0.1\r\n; x\r\n10.0.0.2 ; y\r\n", true, 0, "10.0.0.2", "10.0.0.3"},
        {"CR LF then an empty line", "10.0.0.1\r\n\r\n10.0.0.2", false, 10, "10.0.0.1", "10.0.0.2"},
        {"lone CR", "10.0.0.1\r10.0.0.2", false, 8, "10.0.0.1", "10.0.0.2"},
        {"empty text", "", true, 0, nullptr, "10.0.0.1"},
        {"whole range space", "0.0.0.1-255.255.255.255", true, 0, "255.255.255.255", nullptr},
        // Forms other address readers take: "010" is ten here, never octal eight; a prefix
        // length, a mask, a short form or a part above 255 stops the text where it is.
        {"leading zeros", "010.001.001.001", true, 0, "10.1.1.1", "8.1.1.1"},
        {"prefix length", "10.0.0.0/8", false, 8, "10.0.0.0", "10.0.0.1"},
        {"address and mask", "10.0.0.0 255.0.0.0", false, 9, "10.0.0.0", "10.1.0.0"},
        {"short form", "127.1", false, 0, nullptr, "127.0.0.1"},
        {"part above 255", "1.2.3.256", false, 0, nullptr, "1.2.3.0"},
        {"fifth part", "1.2.3.4.5", false, 7, "1.2.3.4", "1.2.3.5"},
        {"broadcast", "255.255.255.255", true, 0, "255.255.255.255", "255.255.255.254"},
        {"single address", "10.9.9.9", true, 0, "10.9.9.9", "10.9.9.10"},
        {"zero range end", "10.0.0.1-0.0.0.0", false, 9, nullptr, "10.0.0.1"},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.label);
        auto list = ZBRef<VIPList>::adopt(new VIPList());
        unsigned int offset = 12345;
        EXPECT_EQ(list->readFromString(c.text, &offset), c.ok);
        if (!c.ok) {
            EXPECT_EQ(offset, c.errorOffset);
        }
        if (c.inside != nullptr) {
            EXPECT_TRUE(list->isInList(ip(c.inside)));
        }
        if (c.outside != nullptr) {
            EXPECT_FALSE(list->isInList(ip(c.outside)));
        }
    }
}

// Long lists are searched through a sorted, merged index: it must agree with a plain scan.
TEST(VIPList, LongListsAgreeWithAPlainScan)
{
    std::mt19937 random(7);
    std::string text;
    std::vector<std::pair<unsigned int, unsigned int>> ranges;
    for (int i = 0; i < 300; i++) {
        unsigned int low = 0x0A000000u + (random() % 60000u);
        unsigned int high = low + random() % 300u;
        ranges.push_back({low, high});
        char line[64];
        snprintf(line, sizeof line, "%u.%u.%u.%u-%u.%u.%u.%u\n", low >> 24, (low >> 16) & 255,
                 (low >> 8) & 255, low & 255, high >> 24, (high >> 16) & 255, (high >> 8) & 255,
                 high & 255);
        text += line;
    }
    auto list = ZBRef<VIPList>::adopt(new VIPList());
    ASSERT_TRUE(list->readFromString(text.c_str(), nullptr));
    for (unsigned int address = 0x09FFFFF0u; address < 0x0A000000u + 60400u; address += 3) {
        bool expected = std::any_of(ranges.begin(), ranges.end(), [&](auto& r) {
            return r.first <= address && address <= r.second;
        });
        ASSERT_EQ(list->isInList(address), expected) << address;
    }
    EXPECT_FALSE(list->addPair(5, 4));
}

unsigned int fakeNow = 1000000;
unsigned int fakeClock() { return fakeNow; }

TEST(VTempClients, CountsSessionsLingersAndFillsUp)
{
    VTempClients::setClockForTesting(fakeClock);
    VIPLists::tempClientTime = 60;
    VTempClients::tableSize = 3;
    VTempClients::init();

    unsigned int a = ip("10.9.0.1");
    EXPECT_TRUE(VTempClients::addAddress(a));
    EXPECT_TRUE(VTempClients::addAddress(a));
    EXPECT_EQ(theLog->count("Address [10.9.0.1] is added to temp (counter=2)"), 1);
    VTempClients::removeAddress(a);
    VTempClients::removeAddress(a);
    // Lingers for tempClientTime after the last session.
    fakeNow += 59;
    EXPECT_TRUE(VTempClients::hasAddress(a));
    fakeNow += 2;
    EXPECT_FALSE(VTempClients::hasAddress(a));
    VTempClients::removeAddress(a);
    EXPECT_EQ(theLog->count("Failed to remove the address [10.9.0.1] from temp: not found"), 1);

    // The expired entry is reused before the table grows; then the table fills up.
    EXPECT_TRUE(VTempClients::addAddress(ip("10.9.0.2")));
    EXPECT_TRUE(VTempClients::addAddress(ip("10.9.0.3")));
    EXPECT_TRUE(VTempClients::addAddress(ip("10.9.0.4")));
    EXPECT_FALSE(VTempClients::addAddress(ip("10.9.0.5")));
    EXPECT_EQ(theLog->count("Failed to put the address [10.9.0.5] into temp: table is full"), 1);

    EXPECT_FALSE(VTempClients::hasAddress(a));

    // Shrinking keeps only the first entries.
    VTempClients::setSize(1);
    EXPECT_TRUE(VTempClients::hasAddress(ip("10.9.0.2")));
    EXPECT_FALSE(VTempClients::hasAddress(ip("10.9.0.3")));
    VTempClients::removeAddress(ip("10.9.0.2"));
    EXPECT_TRUE(VTempClients::hasAddress(ip("10.9.0.2")));
    fakeNow += 61;
    EXPECT_TRUE(VTempClients::addAddress(a));
    EXPECT_TRUE(VTempClients::hasAddress(a));
    EXPECT_FALSE(VTempClients::hasAddress(ip("10.9.0.2")));
    VTempClients::retire();
    VTempClients::setClockForTesting(nullptr);
}

// A step of the wall clock neither keeps a client trusted past its time nor ends its trust
// while it lingers.
TEST(VTempClients, ClockStepsKeepTheLingeringTime)
{
    VIPLists::tempClientTime = 2;
    VTempClients::tableSize = 8;
    VTempClients::init();
    unsigned int address = ip("10.9.1.0");
    for (long step : {-3600L, -86400L, 3600L, 86400L}) {
        SCOPED_TRACE(step);
        // Whole seconds: the trust lasts at least two seconds from the removal. A check that a
        // loaded machine held back past them shows nothing, and is made again.
        bool lingered = false, timely = false;
        for (int attempt = 0; attempt < 3 && !timely; attempt++) {
            ASSERT_TRUE(VTempClients::addAddress(++address));
            auto removed = std::chrono::steady_clock::now();
            VTempClients::removeAddress(address);
            testsupport::SteppedClock clock(step, 0);
            // The cached clock takes the step within its refresh.
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            lingered = VTempClients::hasAddress(address);
            timely = std::chrono::steady_clock::now() - removed < std::chrono::milliseconds(1900);
            if (!timely) continue;
            EXPECT_TRUE(lingered);
            // The trust lasts into the second after its last one.
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));
            EXPECT_FALSE(VTempClients::hasAddress(address));
        }
        EXPECT_TRUE(timely);
    }
    VTempClients::retire();
    VIPLists::tempClientTime = 60;
}

TEST(VIPLists, LocalTrustedAndClientsOnly)
{
    VIPLists::init();
    EXPECT_FALSE(VIPLists::isLocalIPAddress(0));
    EXPECT_FALSE(VIPLists::isTrustedAddress(0));
    EXPECT_TRUE(VIPLists::isLocalIPAddress(ip("127.0.0.1")));
    EXPECT_FALSE(VIPLists::isLocalIPAddress(ip("127.0.0.2")));
    EXPECT_NE(VIPLists::firstLocalIP(), 0u);

    ASSERT_TRUE(VIPLists::setClientHosts("192.0.2.0-192.0.2.255\n", nullptr, false));
    VIPLists::clientsOnly = true;
    VIPLists::tempClientsEnabled = true;
    unsigned int outsider = ip("198.51.100.9");
    EXPECT_EQ(VIPLists::canAccess(ip("192.0.2.77")), nullptr);
    EXPECT_EQ(VIPLists::canAccess(outsider), &AccessDeniedError);
    EXPECT_EQ(VIPLists::canAccess(0), &AccessDeniedError);
    EXPECT_FALSE(VIPLists::addTempIP(ip("192.0.2.77")));  // already a client host
    ASSERT_TRUE(VIPLists::addTempIP(outsider));
    // A temporary client is trusted, yet still refused by the clients-only rule.
    EXPECT_TRUE(VIPLists::isTrustedAddress(outsider));
    EXPECT_EQ(VIPLists::canAccess(outsider), &AccessDeniedError);
    VIPLists::clientsOnly = false;
    VIPLists::tempClientsEnabled = false;
    VIPLists::retire();
}

std::vector<std::string> rblQueries;
unsigned int rblAnswer = 0;
int fakeLookup(const char* name, unsigned int* addresses, int)
{
    rblQueries.push_back(name);
    if (rblAnswer == 0) return 0;
    addresses[0] = rblAnswer;
    return 1;
}

TEST(VIPLists, BlacklistAndRBLZones)
{
    VIPLists::init();
    ASSERT_TRUE(VIPLists::setBlackListed("203.0.113.5\n", nullptr, false));
    ZTString* zone = nullptr;
    EXPECT_TRUE(VIPLists::isBlackListedAddress(ip("203.0.113.5"), zone));
    EXPECT_EQ(zone, nullptr);

    VIPLists::setAddressLookup(fakeLookup);
    auto settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    ZTError error = nullptr;
    const char* zonesText = "(rbl.one.test, rbl.two.test)";
    auto zones = ZBRef<ZTArray>::adopt(ZTArray::readFromCString(&zonesText, error, ZTObject::plainObject));
    ASSERT_TRUE(zones);
    settings->setObjectForKey(zones.get(), "RBLDomain");
    settings->addBoolean(true, ZBRef<ZTString>::adopt(new ZTString("UseRBL", ZTObject::plainObject)).get());
    ASSERT_TRUE(VIPLists::setSettings(settings.get()));

    struct { unsigned int answer; bool listed; } answers[] = {
        {ip("127.0.0.1"), false}, {ip("127.0.0.2"), true}, {ip("127.0.0.255"), true},
        {ip("127.0.1.0"), false}, {0, false}};
    for (auto& a : answers) {
        rblQueries.clear();
        rblAnswer = a.answer;
        ZTString* found = nullptr;
        EXPECT_EQ(VIPLists::isBlackListedAddress(ip("198.51.100.20"), found), a.listed) << a.answer;
        ASSERT_FALSE(rblQueries.empty());
        EXPECT_EQ(rblQueries[0], "20.100.51.198.rbl.one.test");
        if (a.listed) {
            ASSERT_NE(found, nullptr);
            EXPECT_STREQ(found->cString(), "rbl.one.test");
            found->release();
        } else {
            EXPECT_EQ(found, nullptr);
            EXPECT_EQ(rblQueries.size(), 2u);  // every zone is asked
        }
    }
    VIPLists::setAddressLookup(nullptr);
    VIPLists::useRBL = false;
    VIPLists::retire();
}

std::string settingsPath(const char* name)
{
    return std::string(SettingsDirectoryName->cString()) + "/" + name;
}

TEST(VIPLists, SettingsAndDataFilesSurviveARestart)
{
    VIPLists::init();
    ASSERT_TRUE(VIPLists::setClientHosts("10.20.0.0-10.20.255.255\n", nullptr, true));
    VIPLists::tempClientTime = 120;
    VIPLists::clientsOnly = true;
    ASSERT_EQ(VIPLists::updateSettings("admin"), nullptr);
    EXPECT_EQ(theLog->count("User admin has updated the Restrictions settings"), 1);
    VIPLists::retire();
    VIPLists::tempClientTime = 60;
    VIPLists::clientsOnly = false;

    VIPLists::init();
    EXPECT_TRUE(VIPLists::isSpecifiedClientAddress(ip("10.20.3.4")));
    EXPECT_EQ(VIPLists::tempClientTime.load(), 120);
    EXPECT_TRUE(VIPLists::clientsOnly.load());
    VIPLists::retire();

    // A data file that does not parse keeps the old list and fails the restore.
    std::ofstream(settingsPath("BlackListed.data")) << "10.0.0.1\nnonsense\n";
    std::ofstream(settingsPath("IPAddresses.settings")) << "{ TempClientTime = 99999; }\n";
    VIPLists::tempClientTime = 60;
    VIPLists::init();
    EXPECT_FALSE(VIPLists::restoreSettings());
    EXPECT_GE(theLog->count("failed to read the black listed addresses"), 1);
    EXPECT_GE(theLog->count("Error Restriction settings file"), 1);
    EXPECT_EQ(VIPLists::tempClientTime.load(), 60);
    VIPLists::clientsOnly = false;
    VIPLists::retire();

    // An IPv6 entry among them (from a feed, by hand) costs only its own line: the IPv4 entries
    // around it stay in force, where an empty black list let every listed address in.
    std::ofstream(settingsPath("BlackListed.data"))
        << "::ffff:10.0.0.2\n10.0.0.1\n2001:db8::-2001:db8::ff ; feed\n10.9.0.0-10.9.255.255\n";
    std::remove(settingsPath("IPAddresses.settings").c_str());
    VIPLists::init();
    EXPECT_FALSE(VIPLists::restoreSettings());
    EXPECT_GE(theLog->count("failed to read the black listed addresses"), 1);
    ZTString* zone = nullptr;
    for (const char* listed : {"10.0.0.1", "10.9.1.1"}) {
        EXPECT_TRUE(VIPLists::isBlackListedAddress(ip(listed), zone)) << listed;
        EXPECT_EQ(zone, nullptr);
    }
    EXPECT_FALSE(VIPLists::isBlackListedAddress(ip("10.0.0.2"), zone));
    EXPECT_GE(theLog->count("IP List BlackListed: line left out: ::ffff:10.0.0.2"), 1);
    VIPLists::retire();

    // A file edited by hand, with an empty line and a line of blanks among the entries, and a
    // client list with a word in it: the entries around them stay in force.
    std::ofstream(settingsPath("BlackListed.data")) << "10.0.0.1\n\n10.9.0.0-10.9.255.255\n \t\n10.7.0.1\n";
    std::ofstream(settingsPath("ClientHosts.data")) << "10.20.0.1\n\noffice\n10.20.0.2";
    VIPLists::init();
    EXPECT_FALSE(VIPLists::restoreSettings());
    for (const char* listed : {"10.0.0.1", "10.9.1.1", "10.7.0.1"}) {
        EXPECT_TRUE(VIPLists::isBlackListedAddress(ip(listed), zone)) << listed;
    }
    EXPECT_TRUE(VIPLists::isSpecifiedClientAddress(ip("10.20.0.1")));
    EXPECT_TRUE(VIPLists::isSpecifiedClientAddress(ip("10.20.0.2")));
    EXPECT_GE(theLog->count("IP List ClientHosts: line left out: office"), 1);
    VIPLists::retire();
}

} // namespace
