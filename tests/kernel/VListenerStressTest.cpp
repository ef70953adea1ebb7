// Many clients against one listener while another thread replaces its restriction and channel
// limit, then a shutdown with sessions still busy, with the acceptor alone and with serving
// acceptors beside it: run under ThreadSanitizer in CI.

// kernel
#include "kernel/VListener.h"
#include "kernel/VSettings.h"

// this folder
#include "KernelTestSupport.h"

namespace {

using namespace kerneltest;

ZBRef<VSettings> portSettings(unsigned short port, int max, bool restricted)
{
    auto entry = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    entry->setCStringForKey(std::to_string(port).c_str(), "PortNumber");
    if (restricted) {
        entry->setCStringForKey("Deny", "RestrictionType");
        entry->setCStringForKey("10.0.0.0-10.255.255.255", "RestrictionData");
    }
    auto ports = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
    ports->addObject(entry.get());
    auto settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    settings->setCStringForKey(std::to_string(max).c_str(), "MaxInputChannels");
    settings->setObjectForKey(ports.get(), "Ports");
    return settings;
}

class VListenerStress : public ::testing::TestWithParam<int> {};

TEST_P(VListenerStress, ClientsSettingsChangesAndShutdown)
{
    auto module = ZBRef<TestModule>::adopt(new TestModule());
    module->setLevel(2);
    auto* listener = new VListener(module.get(), EchoSession::make);
    listener->setServingAcceptors(GetParam());
    unsigned short port = freePort();
    ASSERT_TRUE(listener->setSettings(portSettings(port, 20, false).get(), 0));
    ASSERT_TRUE(eventually([&] { return echoes(port); }));

    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 12; t++) {
        clients.emplace_back([&] {
            while (!stop.load()) {
                int fd = connectTo(port);
                if (fd < 0) continue;
                if (sendAll(fd, "line\r\n") && readLine(fd) == "line\r\n") served++;
                (void)sendAll(fd, "QUIT\r\n");
                ::close(fd);
            }
        });
    }
    for (int round = 0; round < 30; round++) {
        (void)listener->setSettings(portSettings(port, 5 + round % 20, round % 2 == 0).get(), 0);
        ZBRef<VSettings> shown = ZBRef<VSettings>::adopt(listener->getSettings());
        ZTThread::delayInMilliseconds(20);
    }
    // Sessions that hold their connection open are aborted by the shutdown.
    std::vector<int> held;
    for (int i = 0; i < 3; i++) held.push_back(connectTo(port));
    // Let the held sessions start (the other clients may still hold channels as well).
    (void)eventually([&] { return listener->getDispatcher()->getBusyChannels() >= 3; }, std::chrono::seconds(2));
    listener->close();
    stop = true;
    for (auto& client : clients) client.join();
    for (int fd : held) {
        if (fd >= 0) ::close(fd);
    }
    EXPECT_GT(served.load(), 0);
    EXPECT_EQ(listener->getDispatcher()->getTotalChannels(), 0);
    listener->release();
}

INSTANTIATE_TEST_SUITE_P(ServingAcceptors, VListenerStress, ::testing::Values(0, 4));

} // namespace
