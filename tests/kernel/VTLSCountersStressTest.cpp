// The agent reads the TLS session cache's counters while connections make and end sessions.

// system
#include <atomic>
#include <thread>

// crypto
#include "crypto/BERPacker.h"
#include "crypto/CRYTLS.h"
#include "crypto/VTLSSession.h"

// kernel
#include "kernel/VSNMP.h"
#include "kernel/VTLS.h"

// this folder
#include "KernelTestSupport.h"

namespace {

TEST(VTLSCountersStress, TheAgentReadsTheCountersWhileSessionsComeAndGo)
{
    {
        ZBAutoreleasePool pool;
        SetClusterZoneInfo("mail.test.example");
        TLSSessionCacheInit();
    }
    std::atomic<bool> done{false};
    std::thread sessions([&] {
        for (int i = 0; i < 2000; i++) {
            auto* session = new VTLSSession(&CRYCipherSuites[1], 0, nullptr);
            if (i % 2 == 0) session->enterCache();
            session->close(nullptr);
        }
        done = true;
    });
    int answers = 0;
    for (int i = 0; i < 100000 && !done; i++) {
        for (unsigned int object : {1u, 2u, 10u}) {
            unsigned int oid[16] = {1, 3, 6, 1, 4, 1, VSNMP::enterpriseNumber, 2, 1, 4, object, 0};
            unsigned int length = 12;
            BERPacker varbinds;
            if (VSNMP::performGetRequest(oid, length, 16, varbinds, false) == 0) answers++;
        }
    }
    sessions.join();
    EXPECT_GT(answers, 0);
    TLSSessionCacheRetire();
}

}  // namespace
