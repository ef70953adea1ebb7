// The transfer tool's connections.

// system
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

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

// A server that sends a byte now and then, each within the read time-out, is cut off once the
// answer has taken longer than its bytes allow; an answer that comes at a fair rate is read.
TEST(MbxConnection, AnAnswerTricklingInPastItsTimeIsCutOff)
{
    struct Case {
        const char* name;
        size_t pieceBytes;
        int pieces;
        const char* expected;
    };
    const Case cases[] = {
        {"trickle", 1, 100, SlowAnswerError},
        {"steady", 1000, 20, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        MbxConnection connection;
        connection.socket = ends[0];
        connection.answerGraceMillis = 1000;
        connection.answerMinimumRate = 1000;  // a byte a millisecond
        SendTextOrExit(connection, "a1 NOOP\r\n", "a1 NOOP");
        std::thread server([&] {
            // Every 50 ms: the trickle's 100 bytes earn 0.1 s and would take 5 s; the steady
            // answer's 20 000 bytes earn 20 s and take 1 s.
            std::string piece(c.pieceBytes, 'x');
            for (int i = 0; i < c.pieces; i++) {
                if (send(ends[1], piece.data(), piece.size(), MSG_NOSIGNAL) < 0) return;
                usleep(50000);
            }
            (void)send(ends[1], "\r\n", 2, MSG_NOSIGNAL);
        });
        std::string line;
        const char* error = ReadResponseLine(connection, line, 100000);
        EXPECT_EQ(error, c.expected) << (error != nullptr ? error : "read");
        if (c.expected == nullptr) {
            EXPECT_EQ(line.size(), c.pieceBytes * c.pieces);
        }
        shutdown(ends[0], SHUT_RDWR);
        server.join();
        close(ends[0]);
        close(ends[1]);
    }
}
