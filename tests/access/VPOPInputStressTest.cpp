// POP sessions on one INBOX at once: each retrieves the first messages, deletes one and quits,
// which removes messages under the other sessions' views while they read them.

// system
#include <string>
#include <thread>
#include <vector>

// tests
#include "tests/access/POPSessionRig.h"

namespace {

using namespace poptest;

TEST_F(POPSession, SessionsRetrieveAndRemoveTheSameMessagesAtOnce)
{
    constexpr int messages = 40, sessions = 6, rounds = 5;
    for (int i = 0; i < messages; i++) append(inbox.get(), "Subject: m\n\nbody\n");
    std::vector<std::thread> clients;
    for (int c = 0; c < sessions; c++)
        clients.emplace_back([&] {
            for (int round = 0; round < rounds; round++) {
                int fd = loggedIn();
                // Each RETR gets the message or the reply for one another session removed.
                for (int n = 1; n <= 3; n++) {
                    std::string reply = ask(fd, "RETR " + std::to_string(n));
                    if (reply.rfind("+OK", 0) == 0)
                        EXPECT_EQ(body(fd), "Subject: m\r\n\r\nbody\r\n");
                    else
                        EXPECT_TRUE(reply == "-ERR message has been deleted\r\n" ||
                                    reply == "-ERR no such message\r\n") << reply;
                }
                std::string reply = ask(fd, "DELE 1");
                EXPECT_TRUE(reply == "+OK marked deleted\r\n" || reply.rfind("-ERR", 0) == 0) << reply;
                EXPECT_EQ(ask(fd, "QUIT").rfind("+OK", 0), 0u);
                ::close(fd);
            }
        });
    for (std::thread& t : clients) t.join();
    int fd = loggedIn();
    std::string stat = ask(fd, "STAT");
    EXPECT_EQ(stat.rfind("+OK ", 0), 0u) << stat;
    EXPECT_GE(messages - std::stoi(stat.substr(4)), 1);
    ::close(fd);
}

}  // namespace
