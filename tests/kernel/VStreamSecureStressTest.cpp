// Many SSL 3.0 clients at once on one secure port: full and resumed handshakes on parallel
// session threads share the session cache, and STARTTLS sessions run beside them.

// crypto
#include "crypto/VSecureStream.h"

// kernel
#include "kernel/VCryptography.h"
#include "kernel/VListener.h"

// this folder
#include "KernelTestSupport.h"
#include "SecureSessionSupport.h"

namespace {

using namespace kerneltest;
using namespace securetest;

TEST(VStreamSecureStress, ParallelClientsResumeAndSwitch)
{
    {
        ZBAutoreleasePool pool;
        SetClusterZoneInfo("mail.test.example");
        VTLSSession::init();
        VCryptography::init();
    }
    ASSERT_NE(VCryptography::serverKeyAndCert, nullptr);
    ZBRef<TestModule> module = ZBRef<TestModule>::adopt(new TestModule("STRESS"));
    module->setLevel(4);
    unsigned short plainPort = freePort();
    unsigned short securePort = freePort();
    VListener* listener = new VListener(module.get(), SecureSession::make);
    ASSERT_TRUE(listener->setDefaultSettings(16, plainPort, securePort));
    for (unsigned short port : {plainPort, securePort}) {
        // The listener starts asynchronously, so clients must wait for both log lines. The "("
        // ends the number: without it, port 2500 would also match a line for 25001.
        ASSERT_TRUE(eventually([&] {
            return theLog->count("accepting connections on port " + std::to_string(port) + "(") == 1;
        }));
    }

    constexpr int clients = 8;
    // Sized before the threads start and never resized, so each thread writes its own element
    // without a lock.
    std::vector<std::string> outputs(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++) {
        // The index is captured by value because the loop changes it while earlier threads still
        // run.
        threads.emplace_back([&, i] {
            std::string cipher = i % 2 == 0 ? "RC4-MD5" : "RC4-SHA";
            std::string line = "client" + std::to_string(i);
            // Clients 3 and 7 take STARTTLS, both with RC4-SHA; 0, 2, 4 and 6 reconnect with
            // RC4-MD5, 1 and 5 with RC4-SHA.
            if (i % 4 == 3)
                outputs[i] = sslClient(plainPort, cipher, "-starttls smtp", line + "\\nQUIT\\n");
            else
                outputs[i] = sslClient(securePort, cipher, "-reconnect", line + "\\nQUIT\\n");
        });
    }
    // The outputs are read only after every writer has been joined.
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < clients; i++) {
        SCOPED_TRACE(i);
        EXPECT_NE(outputs[i].find("echo client" + std::to_string(i) + "\r"), std::string::npos) << outputs[i];
        if (i % 4 != 3) {
            EXPECT_NE(outputs[i].find("Reused, SSLv3"), std::string::npos) << outputs[i];
        }
    }
    // A client can exit before its server session ends, so the totals below wait until no channel
    // is busy.
    EXPECT_TRUE(eventually([&] { return listener->getDispatcher()->getBusyChannels() == 0; }));
    // Six handshakes per reconnecting client, one per STARTTLS client; five resumed each.
    EXPECT_EQ(theLog->count("secure connection accepted"), 6 * 6 + 2);
    EXPECT_EQ(theLog->count("session resumed"), 6 * 5);
    EXPECT_EQ(SecureSession::switched.load(), 2);

    listener->close();
    listener->release();
    // Retired in the reverse order of their init, after the listener is closed and released.
    VCryptography::retire();
    VTLSSession::retire();
}

} // namespace
