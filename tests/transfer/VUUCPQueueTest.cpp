// A batch that reaches the UUCP module fails at once, and its sender gets a delivery report
// that Python's email package reads as RFC 3464, saying why. No route leads mail to the module,
// so the test gives it one.

// system
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

// foundation
#include "foundation/ZTData.h"

// transfer
#include "transfer/VUUCP.h"

// queue
#include "tests/queue/QueueRig.h"

namespace {

class RoutedUUCP : public VUUCP {
public:
    ZTError routeNonLocalAddress(char (*host)[255], char (*user)[255], bool* flag) override
    {
        size_t n = std::strlen(*host);
        if (n > 8 && std::strcmp(*host + n - 8, ".viauucp") == 0) return &RouteFoundCode;
        return VUUCP::routeNonLocalAddress(host, user, flag);
    }
};

std::string MessageText(VMessage* message)
{
    ReadableQueueMessage source(message);
    ZBMutableData data;
    if (source.read(0, data, 0, source.size()) != nullptr) return {};
    return std::string(data.bytes(), data.length());
}

TEST(VUUCPQueueTest, ABatchForTheModuleFailsAtOnceAndTheReportSaysWhy)
{
    ZTThread::init();
    char pattern[] = "/tmp/pelum-uucpq-XXXXXX";
    std::string base = mkdtemp(pattern);
    std::mutex mutex;
    std::string report;
    int handed = 0;
    {
        QueueRig rig(
            base, 1,
            [&](VMessage* message, VAddress* address) {
                std::lock_guard<std::mutex> guard(mutex);
                handed++;
                if (std::string(address->getAddress()) == "<sender@back.test>")
                    report = MessageText(message);
            },
            [] { new RoutedUUCP(); });
        ASSERT_NE(rig.submit({"<user@node.viauucp>", "<ok@x.test>"},
                             "Subject: by uucp\nFrom: sender@back.test\n\nbody\n",
                             "<sender@back.test>"),
                  0u);
        ASSERT_TRUE(rig.waitUntilEmpty(60));
    }
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(handed, 2);  // ok@x.test, then the report
    ASSERT_FALSE(report.empty());
    EXPECT_NE(report.find("UUCP does not carry mail"), std::string::npos) << report;
    std::string path = base + "/report.eml";
    std::ofstream(path) << report;
    std::string command = "python3 " PELUM_SOURCE_DIR "/tests/queue/check_dsn.py " + path +
                          " user@node.viauucp";
    EXPECT_EQ(std::system(command.c_str()), 0) << report;
    RemoveTree(base);
}

}  // namespace
