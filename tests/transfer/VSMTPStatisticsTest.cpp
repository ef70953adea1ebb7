// The SNMP objects of the mail modules' byte totals, read as a manager reads them.

// system
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

// crypto
#include "crypto/BERPacker.h"

// kernel
#include "kernel/VSNMP.h"

// access
#include "access/VPOP.h"

// tests
#include "tests/TestPeers.h"
#include "tests/kernel/SNMPRequests.h"

// this folder
#include "transfer/VSMTPInput.h"
#include "transfer/VSMTPOutput.h"
#include "transfer/VSMTPStatistics.h"

namespace {

// The value of a Get of the module group's object group.object.0, in hex.
std::string valueOf(unsigned int group, unsigned int object)
{
    unsigned int oid[20] = {1, 3, 6, 1, 4, 1, VSNMP::enterpriseNumber, 2, 1, 1, group, object, 0};
    unsigned int length = 13;
    BERPacker packer;
    if (VSNMP::performGetRequest(oid, length, 20, packer, false) != 0 || !packer.packData()) return "none";
    std::string hex = snmptest::hexOf(packer);
    // The binding's value follows its identifier, which ends in object.0.
    char end[8];
    snprintf(end, sizeof end, "%02x00", object);
    size_t at = hex.find(end, 2 * 15);
    return at == std::string::npos ? hex : hex.substr(at + 4);
}

// A busy server moves 2 GiB within days: its byte totals are Counter32s, which go on past 2^31
// and wrap at 2^32, where an INTEGER read negative from there on.
TEST(ModuleStatistics, ByteTotalsAreCounter32s)
{
    VSMTPStatistics::install();
    VSNMP::addModuleGroup(VPOP::snmpSubtree());
    struct Case {
        const char* name;
        unsigned int group, object;
        std::atomic<int>* total;
    } cases[] = {
        {"smtpInputMessageBytesReceived", 1, 11, &VSMTPInput::totalBytes},
        {"smtpOutputMessageBytesSent", 2, 11, &VSMTPOutput::totalBytes},
        {"popTotalRetrievedBytes", 3, 14, &VPOP::counters.retrievedBytes},
    };
    struct Value {
        uint32_t count;
        const char* ber;
    } values[] = {{200, "410200c8"}, {0x80000000u, "41050080000000"}, {0xFFFFFFFFu, "410500ffffffff"}, {0, "410100"}};
    for (const Case& c : cases) {
        for (const Value& v : values) {
            c.total->store(int(v.count));
            EXPECT_EQ(valueOf(c.group, c.object), v.ber) << c.name << " " << v.count;
        }
        c.total->store(0);
    }
    VSNMP::removeModuleGroup(VPOP::snmpSubtree());
    VSMTPStatistics::remove();
}

// The MIB text that WebAdmin offers, with the modules' groups in it, passes smilint: a group node
// is an OBJECT IDENTIFIER, which takes no SYNTAX clause, whatever its descriptor carries.
TEST(ModuleStatistics, TheMIBWithTheModuleGroupsPassesSmilint)
{
    if (access("/usr/bin/smilint", X_OK) != 0) GTEST_SKIP() << "smilint (smitools) is missing";
    VSMTPStatistics::install();
    VSNMP::addModuleGroup(VPOP::snmpSubtree());
    ZBMutableData text;
    VSNMP::appendSystemMIB(text);
    VSNMP::removeModuleGroup(VPOP::snmpSubtree());
    VSMTPStatistics::remove();
    std::string mib(text.bytes(), text.length());
    ASSERT_NE(mib.find("smtpOutputMessageBytesSent OBJECT-TYPE"), std::string::npos);
    char folder[] = "/tmp/pelum-mib-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string path = std::string(folder) + "/PelumVym-MIB";
    std::ofstream(path, std::ios::binary) << mib;
    std::string mibs = std::string(PELUM_SOURCE_DIR) + "/tests/kernel/snmp/mibs";
    EXPECT_EQ(testpeers::run("SMIPATH=" + mibs + " /usr/bin/smilint -l 3 " + path), "");
    testpeers::run(std::string("rm -rf ") + folder);
}

}  // namespace
