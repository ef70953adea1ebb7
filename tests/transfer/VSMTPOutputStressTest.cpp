// SMTP delivery under load, for ThreadSanitizer: the enqueuer files batches into hosts whose
// jobs are running while several channels per host take them (the 50-batch backlog starts
// parallel channels mid-text); every message reaches its sink exactly once.

// system
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>

// foundation
#include "foundation/ZTHost.h"
#include "foundation/ZTLock.h"

// kernel
#include "kernel/VDNR.h"
#include "kernel/VIPLists.h"
#include "kernel/VSettings.h"

// transfer
#include "transfer/VSMTP.h"
#include "transfer/VSMTPOutput.h"

// tests
#include "tests/queue/QueueRig.h"
#include "tests/transfer/ScriptedSink.h"

namespace {

constexpr int domains = 4;
constexpr int perDomain = 120;
sinktest::ScriptedSink* sinks[domains];

ZTError noMX(const char*, dnsMXSearchResult*, unsigned int) { return &DNRNoMXDataError; }

// "dN.example" is sink N.
ZTError sinkAddress(const char* name, unsigned int* addresses, int, int* port)
{
    int n = -1;
    if (std::sscanf(name, "d%d.example", &n) != 1 || n < 0 || n >= domains) return &HostUnknownError;
    addresses[0] = 0x7F000001;
    addresses[1] = 0;
    *port = sinks[n]->port;
    return nullptr;
}

const VSMTPOutput::Resolver resolver{noMX, sinkAddress};

}  // namespace

TEST(SMTPDeliveryStress, EveryMessageArrivesOnceWithParallelChannels)
{
    ZTThread::init();
    ZTHost::init();
    ZTInitNonExactTime();
    ZBAutoreleasePool pool;
    signal(SIGPIPE, SIG_IGN);
    quickMonitorLock = new ZTLock("quick monitor");
    char folder[] = "/tmp/smtpstress.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string base = folder;
    VSMTPOutput::setResolver(&resolver);
    auto* rig = new QueueRig(base + "/base", 1, nullptr, [] {
        VIPLists::init();
        new VSMTP();
    });
    ASSERT_TRUE(rig->started);
    for (auto& sink : sinks) {
        sink = new sinktest::ScriptedSink();
        sink->setScript(sinktest::Script{});
    }
     // Held until every batch is queued, so that each host starts with a backlog.
    const char* text = "{ ChannelsPerHost = 4; MaxOutputChannels = 20; HoldHosts = (d0.example, d1.example, "
                       "d2.example, d3.example); }";
    const char* cursor = text;
    ZTError error = nullptr;
    auto* dictionary = static_cast<ZTDictionary*>(ZTDictionary::readFromCString(&cursor, error, ZTObject::plainObject));
    ASSERT_NE(dictionary, nullptr);
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(*dictionary, ZTObject::plainObject));
    dictionary->release();
    ASSERT_TRUE(VSMTPOutput::setSettings(settings.get()));

    // Bodies long enough that the backlog check runs between their blocks.
    std::string filler;
    for (int i = 0; i < 300; i++) filler += "filler line " + std::to_string(i) + "\n";
    for (int i = 0; i < domains * perDomain; i++) {
        std::string recipient = "u" + std::to_string(i) + "@d" + std::to_string(i % domains) + ".example";
        ASSERT_NE(rig->submit({recipient}, "Subject: n" + std::to_string(i) + "\n\n" + filler, "<>"), 0u);
    }
    auto queued = [] {
        int batches = 0;
        VHostsQueue* queue = VSMTPOutput::hostsQueue();
        for (VHost* host = queue->lockAndScanWaitingHosts(); host != nullptr; host = host->nextInQueue())
            batches += host->queueSize(nullptr);
        queue->unlock();
        return batches;
    };
    for (int i = 0; i < 6000 && queued() < domains * perDomain; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(queued(), domains * perDomain);
    for (int n = 0; n < domains; n++)
        EXPECT_EQ(VSMTPOutput::wakeupDomain(("d" + std::to_string(n) + ".example").c_str()), perDomain);
    EXPECT_TRUE(rig->waitUntilEmpty(180));
    std::map<std::string, int> seen;
    for (int n = 0; n < domains; n++) {
        // A backlog of 50 batches starts another channel while the first sends a text.
        EXPECT_GT(sinks[n]->mostActive(), 1) << n;
        for (const std::string& body : sinks[n]->bodies()) {
            size_t at = body.find("Subject: n");
            ASSERT_NE(at, std::string::npos);
            int number = std::atoi(body.c_str() + at + 10);
            EXPECT_EQ(number % domains, n);
            seen["n" + std::to_string(number)]++;
        }
    }
    EXPECT_EQ(int(seen.size()), domains * perDomain);
    for (const auto& [subject, count] : seen) EXPECT_EQ(count, 1) << subject;

    delete rig;
    for (auto& sink : sinks) delete sink;
    VSMTPOutput::setResolver(nullptr);
    (void)std::system(("rm -rf " + base).c_str());
}
