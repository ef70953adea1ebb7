// New-mail notification: one pending request per address, a ring that holds 49, and the exact
// request a finger listener receives, sent by turns of the cycle task that never wait for it.

// system
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

// googletest
#include <gtest/gtest.h>

// queue
#include "queue/VNotifyMail.h"

namespace {

class VNotifyMailTest : public ::testing::Test {
protected:
    void SetUp() override { VNotifyMail::init(); }
    void TearDown() override { VNotifyMail::retire(); }
};

TEST_F(VNotifyMailTest, RingKeepsEachAddressOnceAndHoldsFortyNine)
{
    NotifyUserFinger(0);
    EXPECT_EQ(VNotifyMail::pendingCount(), 0);
    for (unsigned n = 1; n <= 60; n++) NotifyUserFinger(0x7F000100u + n);
    NotifyUserFinger(0x7F000101u);
    EXPECT_EQ(VNotifyMail::pendingCount(), 49);
    VNotifyMail::setPort(9);  // nobody listens on 127.0.1.x: each attempt is made once and dropped
    VNotifyMail::cycle();
    EXPECT_EQ(VNotifyMail::pendingCount(), 48);
    NotifyUserFinger(0x7F000100u + 60);
    EXPECT_EQ(VNotifyMail::pendingCount(), 49);
}

TEST_F(VNotifyMailTest, ListenerReceivesTheRequest)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    VNotifyMail::setPort(ntohs(address.sin_port));
    NotifyUserFinger(0x7F000001u);
    NotifyUserFinger(0x7F000001u);
    EXPECT_EQ(VNotifyMail::pendingCount(), 1);

    std::string received;
    for (int turn = 0; turn < 500 && received.size() < 15; turn++) {
        VNotifyMail::cycle();
        pollfd wait{listener, POLLIN, 0};
        if (poll(&wait, 1, 10) == 1) {
            int peer = accept(listener, nullptr, nullptr);
            ASSERT_GE(peer, 0);
            char buffer[64];
            for (int piece = 0; piece < 100 && received.size() < 15; piece++) {
                VNotifyMail::cycle();
                pollfd readable{peer, POLLIN, 0};
                if (poll(&readable, 1, 10) != 1) continue;
                ssize_t n = read(peer, buffer, sizeof buffer);
                if (n <= 0) break;
                received.append(buffer, size_t(n));
            }
            close(peer);
        }
    }
    close(listener);
    EXPECT_EQ(received, "nm_notifyuser\r\n");
    EXPECT_EQ(VNotifyMail::pendingCount(), 0);
    // One request for the two notifications of the same address.
    VNotifyMail::cycle();
    EXPECT_EQ(VNotifyMail::connectingCount(), 0);
}

}  // namespace
