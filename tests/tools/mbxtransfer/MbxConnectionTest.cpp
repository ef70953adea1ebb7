// The transfer tool's connections.

// system
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

// tool
#include "tools/mbxtransfer/MbxConnection.h"

// An APPEND's message and its closing CR LF are written apart. Were small writes held back
// until acknowledged, the CR LF would wait out the server's delayed acknowledgement: about
// 40 ms a message behind a relay or a TLS tunnel.
TEST(MbxConnection, SendsCommandEndsWithoutWaitingForAcknowledgements)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    MbxConnection connection;
    ASSERT_EQ(ConnectToServer(connection, INADDR_LOOPBACK, ntohs(address.sin_port)), nullptr);
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(getsockopt(connection.socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0);
    CloseConnection(connection);
    close(listener);
}
