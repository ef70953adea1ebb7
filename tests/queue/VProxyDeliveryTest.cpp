// The delivery connection to a backend against a socket peer that checks the cluster proof:
// the idle probe after 30 seconds (test clock), a kept connection the backend closed left
// unused, QUIT only for connections the pool does not keep, and refusals of the proof and
// greeting. The STORE words as xtext.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTSockets.h"

// mailformats
#include "mailformats/MailUtils.h"
#include "mailformats/XText.h"

// kernel
#include "kernel/VClusterSecret.h"
#include "kernel/VStreamProxy.h"

// queue
#include "queue/VLocal.h"
#include "queue/VProxyDelivery.h"

#include "tests/kernel/KernelTestSupport.h"

namespace {

using kerneltest::freePort;
using kerneltest::readLineText;
using kerneltest::sendAll;

// SetUp installs this before a test body builds its Backend, so both ends start out signing with
// the same key.
const char* const secret = "0123456789abcdef0123456789abcdef";

std::string base64(const std::string& text)
{
    // The encoder's returned count, not a terminator, sets the length of the string.
    std::vector<char> out(Base64EncodedLength(unsigned(text.size())) + 1);
    return std::string(out.data(), EncodeBase64(text.data(), unsigned(text.size()), out.data(), unsigned(out.size())));
}

std::string unbase64(const std::string& text)
{
    // Decoding turns four characters into at most three bytes, so the encoded size is room enough.
    std::vector<char> out(text.size() + 1);
    return std::string(out.data(), DecodeBase64(text.data(), unsigned(text.size()), out.data(), unsigned(out.size())));
}

// A backend's SMTP port: greeting, AUTH CLUSTER checked against the secret, then every line
// kept and answered 250 (221 to QUIT).
class Backend {
public:
    // hangUp: the backend closes each connection after its first command, as one that
    // restarted or timed the idle connection out does.
    explicit Backend(const std::string& greeting = "220 backend ready", bool hangUp = false)
        : greeting(greeting), hangUp(hangUp)
    {
        // The secret in force now is the one the backend holds, whatever the client's becomes.
        char mac[VClusterSecret::macHexLength + 1];
        // The proof covers the label and the challenge, so it can be computed before a client
        // connects. The challenge is already set, as member initializers run before this body.
        EXPECT_TRUE(VClusterSecret::signHex({"smtp cluster", challenge}, mac));
        expected = mac;
        port = freePort();
        EXPECT_EQ(ZTCreateListenerSocket(&listening, port, 0x7F000001), nullptr);
        // Started last, since run() reads the listener and the expected proof. The port already
        // listens, so a client may connect before the thread reaches accept.
        thread = std::thread([this] { run(); });
    }
    // The shutdown makes a blocked accept fail, which ends run(). The join keeps the members alive
    // until the thread has stopped using them.
    ~Backend()
    {
        ::shutdown(listening, SHUT_RDWR);
        ::close(listening);
        thread.join();
    }
    std::vector<std::string> received()
    {
        // The serving thread appends to the lines meanwhile, so the caller gets a copy made under
        // the lock.
        std::lock_guard<std::mutex> guard(mutex);
        return lines;
    }
    unsigned short port = 0;
    std::atomic<int> accepted{0};

private:
    // Serves one connection at a time: a second client waits in the listen backlog until serve()
    // returns for the first.
    void run()
    {
        for (;;) {
            int fd = ::accept(listening, nullptr, nullptr);
            if (fd < 0) return;
            accepted++;
            serve(fd);
            ::close(fd);
        }
    }
    void serve(int fd)
    {
        // Bounds a read from a silent client to ten seconds, so that the destructor's join does
        // not hang on it.
        timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sendAll(fd, greeting + "\r\n");
        // A greeting such as "421 going away" ends the connection before any AUTH is read.
        if (greeting[0] != '2') return;
        if (readLineText(fd) != "AUTH CLUSTER") return;
        sendAll(fd, "334 " + base64(challenge) + "\r\n");
        std::string answer = unbase64(readLineText(fd));
        // The whole decoded answer must be the hex proof, with no name or other word beside it.
        bool proven = answer == expected;
        sendAll(fd, proven ? "235 cluster peer authenticated\r\n" : "535 authentication failed\r\n");
        // Leaves before the loop that records lines, so a refused client leaves received() empty.
        if (!proven) return;
        for (;;) {
            std::string line = readLineText(fd);
            if (line.empty()) return;
            {
                // Recorded before the answer goes out: a client that has its reply can rely on the
                // line being in received().
                std::lock_guard<std::mutex> guard(mutex);
                lines.push_back(line);
            }
            sendAll(fd, line == "QUIT" ? "221 bye\r\n" : "250 ok\r\n");
            if (line == "QUIT") return;
            if (hangUp) {
                // Sent after the 250, so the command itself succeeds and this line lies unread on
                // a connection the client then returns to its pool.
                sendAll(fd, "421 closing idle connection\r\n");
                return;
            }
        }
    }

    const std::string challenge = "<1.2@backend.test>";
    std::string greeting;
    bool hangUp = false;
    std::string expected;
    int listening = -1;
    std::thread thread;
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Runs on from test to test; the tests move it by differences and do not count on its value.
std::atomic<unsigned int> clockNow{1000000};
unsigned int testClock() { return clockNow.load(); }

class DeliveryConnections : public ::testing::Test {
protected:
    void SetUp() override
    {
        VClusterSecret::setForTesting(secret);
        VProxyDelivery::setClock(testClock);
    }
    void TearDown() override
    {
        // Both settings are static and would otherwise carry over into later tests of the process.
        VProxyDelivery::setClock(nullptr);
        VClusterSecret::setForTesting(nullptr);
    }
    // With keep 0 a freed connection is ended; with 10 it stays idle in the pool for the next
    // getStream.
    static ZBRef<VProxyDispatcher> pool(unsigned short port, int keep)
    {
        ZBRef<VProxyDispatcher> made = ZBRef<VProxyDispatcher>::adopt(new VProxyDispatcher("LOCAL", VProxyDelivery::generator));
        made->setPort(port);
        made->setMaxToKeep(keep);
        return made;
    }
};

TEST_F(DeliveryConnections, AnIdleConnectionIsProbedOnlyAfterThirtySeconds)
{
    Backend backend;
    ZBRef<VProxyDispatcher> dispatcher = pool(backend.port, 10);
    ZTError error = nullptr;
    VStreamProxy* first = dispatcher->getStream(0x7F000001, error);
    ASSERT_NE(first, nullptr) << (error ? error->cString() : "");
    first->free();
    clockNow += 20;
    VStreamProxy* again = dispatcher->getStream(0x7F000001, error);
    ASSERT_EQ(again, first);
    EXPECT_TRUE(backend.received().empty());
    again->free();
    // 20 idle seconds passed without a probe; 31 are past the limit of 30, so the same connection
    // comes back after a NOOP.
    clockNow += 31;
    again = dispatcher->getStream(0x7F000001, error);
    ASSERT_EQ(again, first);
    EXPECT_EQ(backend.received(), std::vector<std::string>{"NOOP"});
    again->free();
    dispatcher = nullptr;
}

TEST_F(DeliveryConnections, AKeptConnectionTheBackendClosedIsNotUsedAgain)
{
    Backend backend("220 backend ready", true);
    ZBRef<VProxyDispatcher> dispatcher = pool(backend.port, 10);
    ZTError error = nullptr;
    VStreamProxy* first = dispatcher->getStream(0x7F000001, error);
    ASSERT_NE(first, nullptr) << (error ? error->cString() : "");
    ZBMutableData line;
    line.appendCString("TARGET ann d.test\r\n");
    ASSERT_EQ(first->sendAndReadResponse(line, VProxyDelivery::commandTimeout), nullptr);
    first->free();
    ASSERT_EQ(dispatcher->idleCount(), 1);
    // Waits until the backend's 421 or its close has reached this socket; otherwise the next
    // getStream could run ahead of it and find the connection still quiet. Polling leaves the data
    // unread.
    pollfd closed{first->getSocket(), POLLIN, 0};
    ASSERT_EQ(::poll(&closed, 1, 5000), 1);
    // Well within the idle probe's time, yet a fresh connection is made.
    clockNow += 5;
    VStreamProxy* again = dispatcher->getStream(0x7F000001, error);
    ASSERT_NE(again, nullptr) << (error ? error->cString() : "");
    // Counted at the backend, because a new stream may be allocated at the address of a destroyed
    // one and comparing pointers would prove nothing.
    EXPECT_EQ(backend.accepted.load(), 2);
    // Emptied first, or the buffer would send the TARGET line for ann again before the one for
    // bob.
    line.setLength(0);
    line.appendCString("TARGET bob d.test\r\n");
    EXPECT_EQ(again->sendAndReadResponse(line, VProxyDelivery::commandTimeout), nullptr);
    // Adopted instead of freed, so the reference is dropped at the end of the scope and the
    // connection does not return to the pool.
    ZBRef<VStreamProxy> dropped = ZBRef<VStreamProxy>::adopt(again);
    dispatcher = nullptr;
}

TEST_F(DeliveryConnections, ANotKeptConnectionEndsWithQuit)
{
    Backend backend;
    ZBRef<VProxyDispatcher> dispatcher = pool(backend.port, 0);
    ZTError error = nullptr;
    VStreamProxy* connection = dispatcher->getStream(0x7F000001, error);
    ASSERT_NE(connection, nullptr);
    connection->free();
    EXPECT_EQ(dispatcher->idleCount(), 0);
    // free() gives no sign of when the backend has read the QUIT, so this polls for up to 100
    // times 10 ms, one second.
    for (int i = 0; i < 100 && backend.received().empty(); i++) usleep(10000);
    EXPECT_EQ(backend.received(), std::vector<std::string>{"QUIT"});
}

TEST_F(DeliveryConnections, RefusedGreetingsAndProofsAreBackendErrors)
{
    {
        Backend backend("421 going away");
        ZBRef<VProxyDispatcher> dispatcher = pool(backend.port, 10);
        ZTError error = nullptr;
        EXPECT_EQ(dispatcher->getStream(0x7F000001, error), nullptr);
        // The error is compared by address: it must be this very object, not one with the same
        // text.
        EXPECT_EQ(error, &BackendServerError);
    }
    {
        Backend backend;
        ZBRef<VProxyDispatcher> dispatcher = pool(backend.port, 10);
        // Changed after the Backend has computed its expected proof, so the client signs with a
        // different key. Set earlier, it would serve both ends and the proof would match.
        VClusterSecret::setForTesting("another-secret-another-secret-another");
        ZTError error = nullptr;
        EXPECT_EQ(dispatcher->getStream(0x7F000001, error), nullptr);
        EXPECT_EQ(error, &BackendServerError);
        EXPECT_TRUE(backend.received().empty());
    }
}

TEST(StoreWords, AreOneWordWhateverTheAddressHolds)
{
    // A plus sign and two hex digits stand for a byte that may not appear as itself: a space
    // becomes +20, CR LF becomes +0D+0A, and the plus sign itself +2B. Unencoded, a space would
    // split the word and a line break would begin a new command. The # stays as it is.
    const struct {
        const char* text;
        const char* word;
    } cases[] = {
        {"<ann@a.test>", "<ann@a.test>"},
        {"<\"a b\"@x.test>", "<\"a+20b\"@x.test>"},
        {"<\"x #INBOX\"@x.test>", "<\"x+20#INBOX\"@x.test>"},
        {"<a\r\nRCPT@x>", "<a+0D+0ARCPT@x>"},
        {"#My Box", "#My+20Box"},
        {"a+b=c", "a+2Bb+3Dc"},
    };
    for (const auto& c : cases) {
        std::string word;
        // Appends to the string it is given, hence a fresh word for each case.
        VProxyDelivery::appendStoreWord(word, c.text);
        EXPECT_EQ(word, c.word);
        std::string back;
        EXPECT_TRUE(DecodeXText(word, back));
        EXPECT_EQ(back, c.text);
    }
    std::string out;
    // Refused in turn: one hex digit, digits that are not hex, a bare space, a bare equals sign,
    // and a plus sign with nothing after it.
    for (const char* bad : {"a+2", "a+zz", "a b", "a=b", "+"}) EXPECT_FALSE(DecodeXText(bad, out)) << bad;
}

}  // namespace
