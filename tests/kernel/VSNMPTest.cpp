// The SNMP agent read by net-snmp's snmpget and snmpwalk, and its answers to wrong
// communities, malformed datagrams and unknown objects.

// system
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// foundation
#include "foundation/ZTSockets.h"
#include "foundation/ZTTime.h"

// crypto
#include "crypto/BERPackedData.h"
#include "crypto/BERPacker.h"

// kernel
#include "kernel/VSNMP.h"
#include "kernel/VSettings.h"
#include "kernel/VTLS.h"

// this folder
#include "KernelTestSupport.h"
#include "SNMPRequests.h"
#include "tests/TestPeers.h"
#include "tests/support/SteppedClock.h"

namespace {

constinit const ZTConstantString keyPort{"SNMPPortNumber"};
constinit const ZTConstantString keyPassword{"SNMPPassword"};
constinit const ZTConstantString keyLevel{"SNMPLogLevel"};

using testpeers::run;


unsigned short freeUDPPort()
{
    int fd = -1;
    EXPECT_EQ(ZTCreateDatagramSocket(&fd, 0, 0x7F000001), nullptr);
    unsigned short port = 0;
    ZTSocketInetAddressAndPort(fd, nullptr, &port);
    ZTCloseSocket(&fd);
    return port;
}

class SNMPAgent : public ::testing::Test {
protected:
    static inline unsigned short port = 0;
    static void SetUpTestSuite()
    {
        StartTimeStamp = ZTGMTNonExactTime();
        StartMonotonicNanos = ZTMonotonicNowNanos();
        SetClusterZoneInfo("mail.example.test");
        // Its counters fill the server's own subtree.
        TLSSessionCacheInit();
        VSNMP::init();
        port = freeUDPPort();
        ASSERT_TRUE(apply(port, "public", 5));
    }
    static void TearDownTestSuite()
    {
        VSNMP::retire();
        TLSSessionCacheRetire();
    }
    static bool apply(int p, const char* password, int level)
    {
        ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
        settings->addInt(p, &keyPort);
        settings->addString(password, &keyPassword);
        settings->addInt(level, &keyLevel);
        return VSNMP::setSettings(settings.get());
    }
    std::string get(const std::string& tool, const std::string& community, const std::string& oids)
    {
        return run("/usr/bin/" + tool + " -On -m '' -t 5 -r 0 -v " + version + " -c " + community +
                   " 127.0.0.1:" + std::to_string(port) + " " + oids);
    }
    std::string version = "2c";
};

TEST_F(SNMPAgent, SystemGroupByGetAndWalk)
{
    ASSERT_TRUE(kerneltest::eventually([&] {
        return get("snmpget", "public", "1.3.6.1.2.1.1.1.0").find("Pelandorium Vym v") != std::string::npos;
    }));
    std::string out = get("snmpget", "public", "1.3.6.1.2.1.1.5.0 1.3.6.1.2.1.1.7.0 1.3.6.1.2.1.1.2.0");
    EXPECT_NE(out.find(".1.3.6.1.2.1.1.5.0 = STRING: \"mail.example.test\""), std::string::npos) << out;
    EXPECT_NE(out.find(".1.3.6.1.2.1.1.7.0 = INTEGER: 64"), std::string::npos) << out;
    EXPECT_NE(out.find(".1.3.6.1.2.1.1.2.0 = OID: .1.3.6.1.4.1.32473.2"), std::string::npos) << out;

    std::string walk = get("snmpwalk", "public", "1.3.6.1.2.1");
    // The table is walked column by column, then the SNMP counters follow.
    const char* order[] = {".1.3.6.1.2.1.1.1.0 ", ".1.3.6.1.2.1.1.3.0 = Timeticks",
                           ".1.3.6.1.2.1.1.9.1.1.1 = INTEGER: 1", ".1.3.6.1.2.1.1.9.1.1.2 = INTEGER: 2",
                           ".1.3.6.1.2.1.1.9.1.2.1 = OID", ".1.3.6.1.2.1.1.9.1.3.2 = STRING: \"The MIB module for SNMPv2 entities\"",
                           ".1.3.6.1.2.1.11.1.0 = Counter32", ".1.3.6.1.2.1.11.6.0 = Counter32"};
    size_t at = 0;
    for (const char* item : order) {
        size_t found = walk.find(item, at);
        ASSERT_NE(found, std::string::npos) << item << "\n" << walk;
        at = found;
    }
    EXPECT_EQ(walk.find("No Such"), std::string::npos) << walk;

    version = "1";
    out = get("snmpget", "public", "1.3.6.1.2.1.1.1.0 1.3.6.1.2.1.1.99.0 1.3.6.1.2.1.1.5.0");
    EXPECT_NE(out.find("noSuchName"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed object: .1.3.6.1.2.1.1.99.0"), std::string::npos) << out;
    out = get("snmpget", "public", "1.3.6.1.2.1.1.9.1.3.3");
    EXPECT_NE(out.find("noSuchName"), std::string::npos) << out;
    // A failed v1 GetNext echoes the names asked: snmpgetnext drops the failed one and asks
    // again with the rest, so an echoed next name would skip sysObjectID.
    out = get("snmpgetnext", "public", "1.3.6.1.2.1.1.1.0 1.3.6.1.9");
    EXPECT_NE(out.find("Failed object: .1.3.6.1.9"), std::string::npos) << out;
    EXPECT_NE(out.find(".1.3.6.1.2.1.1.2.0 = OID"), std::string::npos) << out;
    EXPECT_EQ(out.find(".1.3.6.1.2.1.1.3.0"), std::string::npos) << out;
}

TEST_F(SNMPAgent, WrongCommunityAndGarbageGetNoAnswer)
{
    int badNames = VSNMP::totalBadCommunityName;
    std::string out = get("snmpget", "private", "1.3.6.1.2.1.1.1.0");
    EXPECT_NE(out.find("Timeout"), std::string::npos) << out;
    EXPECT_TRUE(kerneltest::eventually([&] { return VSNMP::totalBadCommunityName == badNames + 1; }));

    int errors = VSNMP::totalASNParseErrors;
    int versions = VSNMP::totalInpBadVersion;
    int fd = -1;
    ASSERT_EQ(ZTCreateDatagramSocket(&fd, 0, 0), nullptr);
    const std::string garbage[] = {
        // Empty: the agent goes on at once, as after any other malformed request.
        std::string(),
        std::string("\x30\x82\xff\xff\x02\x01", 6),
        std::string("not BER at all"),
        // Version 3 framing.
        std::string("\x30\x0e\x02\x01\x03\x04\x06public\xa0\x01\x00", 16),
        // A binding whose identifier is empty: it cannot even be echoed.
        std::string("\x30\x34\x02\x01\x00\x04\x06public\xa0\x27\x02\x01\x01\x02\x01\x00"
                    "\x02\x01\x00\x30\x1c\x30\x0c\x06\x08\x2b\x06\x01\x02\x01\x01\x01\x02"
                    "\x01\x01\x30\x0c\x06\x00\x2b\x06\x01\x02\x01\x01\x63\x00\x05\x00", 54),
    };
    for (const std::string& datagram : garbage)
        ASSERT_EQ(ZTSendDatagramToSocket(fd, datagram.data(), unsigned(datagram.size()), 0x7F000001, port), nullptr);
    ZTCloseSocket(&fd);
    EXPECT_TRUE(kerneltest::eventually([&] { return VSNMP::totalASNParseErrors == errors + 5; }));
    EXPECT_EQ(VSNMP::totalInpBadVersion, versions + 1);
    // The agent goes on.
    out = get("snmpget", "public", "1.3.6.1.2.1.1.1.0");
    EXPECT_NE(out.find("Pelandorium"), std::string::npos) << out;
    // The community never reaches the log.
    for (const std::string& line : kerneltest::theLog->snapshot())
        EXPECT_EQ(line.find("7075626c6963"), std::string::npos) << line;
}

// The agent listens on every address; a manager asking at one of them with a connected socket
// (as stateful firewalls see it too) takes only an answer from that address.
TEST_F(SNMPAgent, AnswersComeFromTheAddressAsked)
{
    const unsigned int sysName[] = {1, 3, 6, 1, 2, 1, 1, 5, 0};
    BERPacker request;
    ASSERT_TRUE(snmptest::packRequest(request, 1, 0, 77, sysName, 9));
    for (unsigned int asked : {0x7F000001u, 0x7F000002u, 0x7F0A0B0Cu}) {
        SCOPED_TRACE(asked);
        int fd = testsupport::connectDatagram(asked, port, 1);
        ASSERT_GE(fd, 0);
        char answer[600];
        ssize_t got = -1;
        // The receiver may still be opening its socket for the suite's first request: a port
        // not open yet answers at once (connection refused), so each try waits a little.
        for (int attempt = 0; attempt < 10 && got <= 0; attempt++) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_EQ(::send(fd, request.getPacked(), request.getPackedLength(), 0),
                      (ssize_t)request.getPackedLength());
            got = ::recv(fd, answer, sizeof answer, 0);
        }
        EXPECT_GT(got, 0);
        EXPECT_NE(std::string(answer, got > 0 ? size_t(got) : 0).find("mail.example.test"), std::string::npos);
        ::close(fd);
    }
}

TEST_F(SNMPAgent, PortChangesRestartTheReceiver)
{
    unsigned short other = freeUDPPort();
    ASSERT_TRUE(apply(other, "anything", 5));
    unsigned short old = port;
    port = other;
    EXPECT_TRUE(kerneltest::eventually([&] {
        return get("snmpget", "anything", "1.3.6.1.2.1.1.1.0").find("Pelandorium") != std::string::npos;
    }));
    port = old;
    EXPECT_NE(get("snmpget", "anything", "1.3.6.1.2.1.1.1.0").find("Timeout"), std::string::npos);
    port = other;
    // An empty password lets nobody in.
    ASSERT_TRUE(apply(other, "", 5));
    EXPECT_NE(get("snmpget", "anything", "1.3.6.1.2.1.1.1.0").find("Timeout"), std::string::npos);
    EXPECT_NE(get("snmpget", "public", "1.3.6.1.2.1.1.1.0").find("Timeout"), std::string::npos);
    ASSERT_TRUE(apply(0, "public", 5));
    EXPECT_NE(get("snmpget", "public", "1.3.6.1.2.1.1.1.0").find("Timeout"), std::string::npos);
    EXPECT_FALSE(apply(70000, "public", 5));
    EXPECT_EQ(VSNMP::getPortNumber(), 0);
    port = old;
    ASSERT_TRUE(apply(old, "public", 5));
}

TEST(SNMPMIB, TextNamesTheServerSubtree)
{
    ZBMutableData text;
    VSNMP::appendSystemMIB(text);
    std::string mib(text.bytes(), text.length());
    EXPECT_EQ(mib.rfind("PelumVym-MIB DEFINITIONS ::= BEGIN\r\n", 0), 0u);
    EXPECT_NE(mib.find("pelandoriumVym OBJECT IDENTIFIER\r\n    ::= { quorvexMIB 2}\r\n"), std::string::npos) << mib;
    EXPECT_NE(mib.find("pelumVymSecurity OBJECT IDENTIFIER\r\n    ::= { pelumVymObject 4}\r\n"), std::string::npos);
    EXPECT_EQ(mib.substr(mib.size() - 5), "END\r\n");
}

// GetBulk walks what GetNext walks; Set is refused with each version's status; a v2c Get of a
// missing object is an exception value, not an error.
TEST_F(SNMPAgent, BulkSetAndMissingObjectsAreAnswered)
{
    ASSERT_TRUE(kerneltest::eventually([&] {
        return get("snmpget", "public", "1.3.6.1.2.1.1.1.0").find("Pelandorium Vym v") != std::string::npos;
    }));
    auto withoutCounters = [](const std::string& walk) {
        std::string kept;
        std::istringstream in(walk);
        for (std::string line; std::getline(in, line);)
            if (line.find("Timeticks") == std::string::npos && line.find("Counter32") == std::string::npos)
                kept += line + "\n";
        return kept;
    };
    std::string walk = get("snmpwalk", "public", "1.3.6.1");
    std::string bulk = get("snmpbulkwalk", "public", "1.3.6.1");
    EXPECT_NE(walk.find(".1.3.6.1.4.1.32473.2.1.4.10.0 = INTEGER"), std::string::npos) << walk;
    EXPECT_EQ(withoutCounters(bulk), withoutCounters(walk));
    std::string few = get("snmpbulkget -Cn1 -Cr3", "public", "1.3.6.1.2.1.1.1 1.3.6.1.2.1.11.5.0");
    for (const char* item : {".1.3.6.1.2.1.1.1.0 = STRING", ".1.3.6.1.2.1.11.6.0 = Counter32",
                             ".1.3.6.1.4.1.32473.2.1.4.1.0 = INTEGER", ".1.3.6.1.4.1.32473.2.1.4.2.0 = INTEGER"})
        EXPECT_NE(few.find(item), std::string::npos) << item << "\n" << few;
    EXPECT_NE(get("snmpbulkget -Cn0 -Cr5", "public", "1.3.6.1.4.1.32473.2.1.4.10.0")
                  .find("No more variables left in this MIB View"), std::string::npos);

    struct Case {
        const char* version;
        const char* oid;
        const char* expected;
    } cases[] = {
        {"2c", "1.3.6.1.2.1.1.5.0", "notWritable"},
        {"2c", "1.3.6.1.2.1.1.99.0", "notWritable"},
        {"1", "1.3.6.1.2.1.1.5.0", "noSuchName"},
        {"1", "1.3.6.1.2.1.1.99.0", "noSuchName"},
    };
    for (const Case& c : cases) {
        version = c.version;
        std::string out = get("snmpset", "public", std::string(c.oid) + " s changed");
        EXPECT_NE(out.find(c.expected), std::string::npos) << c.version << " " << c.oid << "\n" << out;
        EXPECT_EQ(out.find("Timeout"), std::string::npos) << out;
    }
    // An identifier deeper than any the agent serves (SMI allows 128 sub-identifiers) is answered.
    std::string deep;
    for (int i = 1; i <= 30; i++) deep += "." + std::to_string(i);
    struct Deep {
        const char* version;
        const char* tool;
        std::string asked, expected;
    } deepCases[] = {
        {"2c", "snmpget", "1.3.6.1.2.1.1.99" + deep, ".1.3.6.1.2.1.1.99" + deep + " = No Such Object"},
        {"1", "snmpget", "1.3.6.1.2.1.1.99" + deep, "noSuchName"},
        {"2c", "snmpgetnext", "1.3.6.1.2.1.1.5.0" + deep, ".1.3.6.1.2.1.1.6.0 = "},
    };
    for (const Deep& c : deepCases) {
        version = c.version;
        std::string out = get(c.tool, "public", c.asked);
        EXPECT_NE(out.find(c.expected), std::string::npos) << c.version << " " << c.tool << "\n" << out;
    }
    version = "2c";
    std::string out = get("snmpget", "public", "1.3.6.1.2.1.1.99.0 1.3.6.1.2.1.1.5.0");
    EXPECT_NE(out.find(".1.3.6.1.2.1.1.99.0 = No Such Object"), std::string::npos) << out;
    EXPECT_NE(out.find(".1.3.6.1.2.1.1.5.0 = STRING"), std::string::npos) << out;
}

// A Get answers instance names only: an object named without its instance, a row past the
// table or a name going on past an instance is noSuchInstance (v2c) or noSuchName (v1), and
// only a name under no object is noSuchObject.
TEST_F(SNMPAgent, GetOfAMissingInstanceIsNoSuchInstance)
{
    ASSERT_TRUE(kerneltest::eventually([&] {
        return get("snmpget", "public", "1.3.6.1.2.1.1.1.0").find("Pelandorium Vym v") != std::string::npos;
    }));
    struct Case {
        const char* oid;
        const char* v2;
    } cases[] = {
        {"1.3.6.1.2.1.1.1", "No Such Instance"},           // sysDescr without .0
        {"1.3.6.1.2.1.1.1.5", "No Such Instance"},
        {"1.3.6.1.2.1.1.1.0.0", "No Such Instance"},
        {"1.3.6.1.2.1.1.9.1.2", "No Such Instance"},       // sysORID without a row
        {"1.3.6.1.2.1.1.9.1.3", "No Such Instance"},
        {"1.3.6.1.2.1.1.9.1.3.3", "No Such Instance"},
        {"1.3.6.1.2.1.1.9.1.3.0", "No Such Instance"},
        {"1.3.6.1.2.1.1.9.1", "No Such Object"},           // sysOREntry, no value of its own
        {"1.3.6.1.2.1.1.99.0", "No Such Object"},
        {"1.3.6.1.2.1.1", "No Such Object"},
    };
    for (const Case& c : cases) {
        version = "2c";
        std::string out = get("snmpget", "public", c.oid);
        EXPECT_NE(out.find(std::string(".") + c.oid + " = " + c.v2), std::string::npos) << c.oid << "\n" << out;
        version = "1";
        out = get("snmpget", "public", c.oid);
        EXPECT_NE(out.find(std::string("Failed object: .") + c.oid), std::string::npos) << c.oid << "\n" << out;
    }
    version = "2c";
    std::string out = get("snmpget", "public", "1.3.6.1.2.1.1.9.1.2.2 1.3.6.1.2.1.1.7.0");
    EXPECT_NE(out.find(".1.3.6.1.2.1.1.9.1.2.2 = OID: .1.3.6.1.6.3.1"), std::string::npos) << out;
    EXPECT_NE(out.find(".1.3.6.1.2.1.1.7.0 = INTEGER: 64"), std::string::npos) << out;
}

// The BER value the agent gives for 1.3.6.1.2.1.1.3.0 (last 3) or 1.3.6.1.2.1.11.last.0, in hex.
std::string answerValue(unsigned int last)
{
    const unsigned int oid[] = {1, 3, 6, 1, 2, 1, last == 3 ? 1u : 11u, last, 0};
    BERPacker request;
    EXPECT_TRUE(snmptest::packRequest(request, 1, 0, 7, oid, 9));
    BERPacker response;
    EXPECT_EQ(VSNMP::processRequest(BERPackedData(request.getPackedUnsigned(), request.getPackedLength()),
                                    response), nullptr);
    std::string hex = snmptest::hexOf(response);
    // The value follows the identifier.
    char name[24];
    snprintf(name, sizeof name, "2b06010201%02x%02x00", oid[6], last);
    size_t at = hex.find(name);
    return at == std::string::npos ? hex : hex.substr(at + std::strlen(name));
}

// A response over the size bound is tooBig with index 0: v1 echoes the names asked with NULL
// values, v2c sends an empty bindings list.
TEST_F(SNMPAgent, TooBigEchoesTheNamesInV1Only)
{
    const unsigned int sysDescr[] = {1, 3, 6, 1, 2, 1, 1, 1, 0};
    for (int version : {0, 1}) {
        BERPacker request;
        ASSERT_TRUE(snmptest::packRequest(request, version, 0, 9, sysDescr, 9, 16));
        BERPacker response;
        ASSERT_EQ(VSNMP::processRequest(BERPackedData(request.getPackedUnsigned(), request.getPackedLength()),
                                        response), nullptr);
        BERPackedData message(response.getPackedUnsigned(), response.getPackedLength()), content, pdu, list;
        int echoedVersion = -1, id = 0, status = 0, index = -1;
        char community[20];
        char tag = 0;
        bool constructed = false;
        ASSERT_EQ(message.readSequence(content), nullptr);
        ASSERT_EQ(content.readInteger(echoedVersion), nullptr);
        ASSERT_EQ(content.readOctetString(community, sizeof community), nullptr);
        ASSERT_EQ(content.readChoiceCode(tag, pdu, constructed), nullptr);
        ASSERT_EQ(pdu.readInteger(id), nullptr);
        ASSERT_EQ(pdu.readInteger(status), nullptr);
        ASSERT_EQ(pdu.readInteger(index), nullptr);
        ASSERT_EQ(pdu.readSequence(list), nullptr);
        EXPECT_EQ(tag, 2);
        EXPECT_EQ(id, 9);
        EXPECT_EQ(status, 1) << "tooBig";
        EXPECT_EQ(index, 0);
        int bindings = 0;
        for (BERPackedData binding; !list.isEmpty() && list.readSequence(binding) == nullptr;) bindings++;
        EXPECT_EQ(bindings, version == 0 ? 16 : 0) << "version field " << version;
    }
}

// A Get naming more objects than one answer holds is refused with tooBig, whatever the size of
// its datagram or the count of its names: the manager then asks for fewer, where silence made it
// time out and retry the same request.
TEST_F(SNMPAgent, ManyNamesInOneGetAreTooBig)
{
    for (const char* v : {"1", "2c"}) {
        version = v;
        for (int names : {20, 45, 60, 120}) {
            std::string oids;
            for (int i = 0; i < names; i++) oids += " 1.3.6.1.2.1.1.1.0";
            std::string out = get("snmpget", "public", oids);
            EXPECT_NE(out.find("tooBig"), std::string::npos) << "v" << v << ", " << names << " names: " << out;
        }
        // The next request is answered as ever.
        EXPECT_NE(get("snmpget", "public", "1.3.6.1.2.1.1.1.0").find("Pelandorium"), std::string::npos);
    }
}

// Counter32 and TimeTicks are unsigned: from 2^31 on they take a leading zero byte, where a
// plain INTEGER would read as negative (sysUpTime after 248 days).
TEST_F(SNMPAgent, CountersAndTicksPastTwoToThe31AreUnsigned)
{
    auto answer = answerValue;
    // snmpInBadCommunityUses is never counted, so it can carry any value here.
    struct Case {
        uint32_t value;
        const char* ber;
    } counters[] = {
        {200, "410200c8"}, {0x7FFFFFFF, "41047fffffff"}, {0x80000000, "41050080000000"}, {0xFFFFFFFF, "410500ffffffff"},
    };
    for (const Case& c : counters) {
        VSNMP::totalBadCommunityUses = int(c.value);
        EXPECT_EQ(answer(5), c.ber) << c.value;
    }
    VSNMP::totalBadCommunityUses = 0;
    uint64_t started = StartMonotonicNanos;
    StartMonotonicNanos = ZTMonotonicNowNanos() - 250ull * 86400 * 1000000000;
    std::string ticks = answer(3);
    StartMonotonicNanos = started;
    EXPECT_EQ(ticks.substr(0, 8), "43050080") << ticks;
}

// The uptime counts the time the server has run: a step of the wall clock back or forward
// changes it by nothing, where the difference of two wall times would wrap or leap.
TEST_F(SNMPAgent, UptimeIgnoresClockSteps)
{
    for (long step : {-3600L, -86400L, 3600L, 86400L}) {
        testsupport::SteppedClock clock(step, 0);
        // The cached clock takes the step within its refresh.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        std::string ticks = answerValue(3);
        ASSERT_EQ(ticks.substr(0, 2), "43") << ticks;
        unsigned long length = std::stoul(ticks.substr(2, 2), nullptr, 16);
        ASSERT_LE(length, 4u) << ticks;
        unsigned long value = std::stoul(ticks.substr(4, 2 * length), nullptr, 16);
        EXPECT_LT(value, 30000u) << step << " " << ticks;
    }
}

// The MIB text passes smilint at level 3, and with it snmptranslate names every object the
// agent serves. The SMI base modules come from the test folder: Debian ships none.
TEST_F(SNMPAgent, MIBTextPassesSmilintAndNamesEveryServedObject)
{
    if (access("/usr/bin/smilint", X_OK) != 0) GTEST_SKIP() << "smilint (smitools) is missing";
    std::string mibs = std::string(PELUM_TEST_DIR) + "/snmp/mibs";
    char folder[] = "/tmp/pelum-mib-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    ZBMutableData text;
    VSNMP::appendSystemMIB(text);
    std::string path = std::string(folder) + "/PelumVym-MIB";
    std::ofstream(path, std::ios::binary).write(text.bytes(), text.length());
    EXPECT_EQ(run("SMIPATH=" + mibs + " /usr/bin/smilint -l 3 " + path), "");

    std::string walk = get("snmpwalk", "public", "1.3.6.1");
    std::istringstream lines(walk);
    int named = 0;
    for (std::string line; std::getline(lines, line);) {
        std::string oid = line.substr(0, line.find(' '));
        std::string name = run("/usr/bin/snmptranslate -M " + mibs + ":" + folder +
                               " -m PelumVym-MIB:SNMPv2-MIB " + oid);
        EXPECT_TRUE(name.rfind("PelumVym-MIB::", 0) == 0 || name.rfind("SNMPv2-MIB::", 0) == 0)
            << oid << " -> " << name;
        named++;
    }
    EXPECT_GT(named, 20);
    run(std::string("rm -rf ") + folder);
}

}  // namespace
