// A client that says nothing in time is told why before the connection goes: the untagged BYE
// of the autologout, then the close. The wait of a session not yet logged in is shortened to a
// second here, so the test need not wait a minute.

// tests
#include "tests/access/IMAPModuleTestSupport.h"

namespace {

using namespace imaptest;

class Autologout : public IMAPModuleTest {
protected:
    void SetUp() override
    {
        MailboxTest::SetUp();
        start("mbox");
        VStream::loginTimeout = 1;
    }
    void TearDown() override
    {
        VStream::loginTimeout = 60;
        IMAPModuleTest::TearDown();
    }
    TestOwner& owner() override { return mailboxOwner; }
    TestOwner mailboxOwner;
};

// Everything the connection gives until the server closes it (or 30 s pass).
std::string untilClosed(int fd)
{
    timeval wait{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string got;
    char buffer[4096];
    for (int i = 0; i < 100; i++) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, size_t(n));
    }
    return got;
}

TEST_F(Autologout, SilenceBeforeTheLoginEndsWithABye)
{
    // Silent from the start, and silent after a command was answered (the wait starts again).
    for (const char* said : {"", "a CAPABILITY\r\n"}) {
        int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, said) || *said == 0);
        std::string got = untilClosed(fd);
        ::close(fd);
        EXPECT_EQ(got.find("* OK "), 0u) << got;
        EXPECT_NE(got.find("\r\n* BYE autologout, idle for too long\r\n"), std::string::npos) << got;
        // The BYE is the last thing said.
        EXPECT_EQ(got.size() - got.rfind("* BYE"), std::string("* BYE autologout, idle for too long\r\n").size())
            << got;
    }
}

}  // namespace
