// The TLS members of the session between two session objects on a socket pair: our client
// and server handshake, lines both ways, a second switch refused, the hand-over of a secured
// connection to another session, bytes read past the record layer, the own-certificate check
// and the close.

// system
#include <poll.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

// foundation
#include "foundation/ZTSockets.h"

// crypto
#include "crypto/VSecureStream.h"

// kernel
#include "kernel/VCryptography.h"
#include "kernel/VStreamProxy.h"
#include "kernel/VTLS.h"

// this folder
#include "KernelTestSupport.h"
#include "SecureSuite.h"

namespace {

using kerneltest::theLog;
using kerneltest::TestModule;

class TLSSession : public kerneltest::SocketSession {
public:
    using SocketSession::SocketSession;
    ~TLSSession() override { (void)closeSecureConnection(1); }
    bool flag() const { return secureActive; }
    unsigned int written() const { return bytesWritten; }
    // The rest of the session relayed to the back-end listening on port (loopback).
    bool relayTo(unsigned short port)
    {
        backendConnection = ZBRef<VClientStream>::adopt(new VClientStream());
        if (backendConnection->openConnection(0x7F000001, port, 10) != nullptr) return false;
        doProxyJob();
        return true;
    }
};

class VStreamTLS : public securetest::SecureSuite {
protected:
    void SetUp() override
    {
        theLog->clear();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server = ZBRef<TLSSession>::adopt(new TLSSession(module.get(), fds[0]));
        client = ZBRef<TLSSession>::adopt(new TLSSession(module.get(), fds[1]));
    }
    void handshake()
    {
        ZTError serverError = &StreamAbortedError;
        std::thread side([&] { serverError = server->acceptSecureConnection(10); });
        ZTError clientError = client->startSecureConnection(nullptr, nullptr, 10);
        side.join();
        ASSERT_EQ(clientError, nullptr);
        ASSERT_EQ(serverError, nullptr);
    }

    ZBRef<TestModule> module = ZBRef<TestModule>::adopt(new TestModule("TLSTEST"));
    ZBRef<TLSSession> server, client;
};

// A relayed client whose records reach the relay several at once (held back on the way, then
// let go in one write, with the client's end right behind): the relay reads no more raw bytes
// than the record layer can hold, every byte reaches the back-end in order, and so does the end.
TEST_F(VStreamTLS, RelayTakesSeveralRecordsAtOnce)
{
    int near[2], far[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, near), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, far), 0);
    auto relayed = ZBRef<TLSSession>::adopt(new TLSSession(module.get(), far[0]));
    auto sender = ZBRef<TLSSession>::adopt(new TLSSession(module.get(), near[1]));
    // Between the two: bytes pass at once, but the client's are kept while holding is set.
    std::atomic<bool> holding{false}, release{false};
    std::string held;
    std::mutex heldLock;
    std::thread middle([&] {
        pollfd ends[2] = {{near[0], POLLIN, 0}, {far[1], POLLIN, 0}};
        char buffer[65536];
        auto letGo = [&] {
            std::lock_guard<std::mutex> guard(heldLock);
            (void)ZTWriteToSocket(far[1], held.data(), unsigned(held.size()), 10);
            held.clear();
        };
        for (int idle = 0; idle < 3000;) {
            if (release.exchange(false)) letGo();
            if (::poll(ends, 2, 10) <= 0) {
                idle++;
                continue;
            }
            idle = 0;
            for (int side = 0; side < 2; side++) {
                if (ends[side].revents == 0) continue;
                ssize_t n = ::read(ends[side].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    // The client's end goes on as the end of the far side.
                    if (side == 0) {
                        if (release.exchange(false)) letGo();
                        ::shutdown(far[1], SHUT_WR);
                    }
                    return;
                }
                if (side == 0 && holding) {
                    std::lock_guard<std::mutex> guard(heldLock);
                    held.append(buffer, size_t(n));
                } else {
                    (void)ZTWriteToSocket(side == 0 ? far[1] : near[0], buffer, unsigned(n), 10);
                }
            }
        }
    });
    ZTError serverError = &StreamAbortedError;
    std::thread side([&] { serverError = relayed->acceptSecureConnection(10); });
    ZTError clientError = sender->startSecureConnection(nullptr, nullptr, 10);
    side.join();
    int listener = -1;
    unsigned short port = kerneltest::freePort();
    std::promise<std::string> received;
    std::thread backend;
    std::thread relay;
    bool relayedAll = false;
    if (clientError == nullptr && serverError == nullptr &&
        ZTCreateListenerSocket(&listener, port, 0x7F000001) == nullptr) {
        backend = std::thread([&] {
            unsigned address;
            int fd = -1;
            std::string got;
            if (ZTAcceptConnectionOnSocket(listener, &address, &fd) == nullptr) {
                char buffer[65536];
                unsigned n = 0;
                while (ZTReadFromSocket(fd, buffer, sizeof buffer, 20, &n) == nullptr) got.append(buffer, n);
                ZTCloseSocket(&fd);
            }
            received.set_value(got);
        });
        relay = std::thread([&] { relayedAll = relayed->relayTo(port); });
    }
    // Five records of 16 KB, held and then let go together: 82 KB in one write.
    std::string sent(5 * 16384, 'r');
    holding = true;
    bool wrote = sender->writeData(sent.data(), unsigned(sent.size()), 10);
    for (int i = 0; i < 500; i++) {
        {
            std::lock_guard<std::mutex> guard(heldLock);
            if (held.size() > sent.size()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    holding = false;
    release = true;
    ::shutdown(near[1], SHUT_WR);
    std::future<std::string> result = received.get_future();
    bool done = backend.joinable() && result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!done) ::shutdown(listener, SHUT_RDWR);
    if (relay.joinable()) relay.join();
    if (backend.joinable()) backend.join();
    middle.join();
    ZTCloseListenerSocket(&listener);
    ::close(near[0]);
    ::close(far[1]);
    ASSERT_EQ(clientError, nullptr);
    ASSERT_EQ(serverError, nullptr);
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(relayedAll);
    ASSERT_TRUE(done);
    std::string got = result.get();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(theLog->count("failed to reread secure data"), 0);
    // The end, met inside the record layer, reached the back-end like a clear-text one.
    EXPECT_EQ(theLog->count("client has closed the connection"), 1);
}

// A secured client that pipelines megabytes of commands while it reads what comes, and a
// back-end that answers each piece with more than it read: the relay keeps reading both sides,
// so neither waits on the other's full buffers and everything arrives.
TEST_F(VStreamTLS, RelayCarriesPipelinedCommandsBothWaysAtOnce)
{
    constexpr size_t commands = 4 << 20;
    constexpr unsigned int piece = 4096, answerFactor = 4;
    handshake();
    int listener = -1;
    unsigned short port = kerneltest::freePort();
    ASSERT_EQ(ZTCreateListenerSocket(&listener, port, 0x7F000001), nullptr);
    // Small buffers on the back-end's side: its answers wait on the relay at once. Set on the
    // listener, so the connection's window is small from its start; shrunk after the accept,
    // the buffer drops segments of the window already offered, and the sender's backed-off
    // retransmissions stall the test for seconds.
    int small = 16384;
    ::setsockopt(listener, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::atomic<size_t> backendRead{0};
    std::thread backend([&] {
        unsigned address;
        int fd = -1;
        if (ZTAcceptConnectionOnSocket(listener, &address, &fd) != nullptr) return;
        std::string answer(piece * answerFactor, 'a');
        char buffer[piece];
        unsigned n = 0;
        while (ZTReadFromSocket(fd, buffer, piece, 20, &n) == nullptr) {
            backendRead += n;
            if (ZTWriteToSocket(fd, answer.data(), n * answerFactor, 10) != nullptr) break;
        }
        ZTCloseSocket(&fd);
    });
    bool relayed = false;
    std::thread relay([&] { relayed = server->relayTo(port); });

    // The client writes only what the socket takes at once and reads whatever has come.
    const int fd = client->socketNumber();
    std::string chunk(piece, 'c');
    size_t sent = 0, received = 0;
    ZTError failed = nullptr;
    std::vector<char> buffer(65536);
    // Ten seconds without a byte either way is the stall.
    for (int idle = 0; received < commands * answerFactor && failed == nullptr && idle < 10;) {
        pollfd end{fd, short(POLLIN | (sent < commands ? POLLOUT : 0)), 0};
        if (::poll(&end, 1, 1000) <= 0) {
            idle++;
            continue;
        }
        idle = 0;
        if (end.revents & POLLIN) {
            unsigned int count = 0;
            failed = ZTReadFromSocket(fd, buffer.data(), client->secureReadSize(unsigned(buffer.size())), 0,
                                      &count);
            while (failed == nullptr) {
                failed = client->rereadSecureData(buffer.data(), unsigned(buffer.size()), count);
                if (count == 0) break;
                received += count;
                count = 0;
            }
            if (failed == &ZTSocketReadingTimeoutError) failed = nullptr;
        }
        if ((end.revents & POLLOUT) && sent < commands && failed == nullptr) {
            if (!client->writeData(chunk.data(), piece, 10)) failed = &StreamAbortedError;
            sent += piece;
        }
    }
    ::shutdown(fd, SHUT_RDWR);
    relay.join();
    backend.join();
    ZTCloseListenerSocket(&listener);
    EXPECT_EQ(failed, nullptr);
    EXPECT_TRUE(relayed);
    EXPECT_EQ(backendRead.load(), commands);
    EXPECT_EQ(received, commands * answerFactor);
}

TEST_F(VStreamTLS, LinesBothWaysAndNoSecondSwitch)
{
    EXPECT_FALSE(server->isSecured());
    unsigned int plainWritten = server->written();
    handshake();
    EXPECT_TRUE(server->isSecured() && server->flag());
    EXPECT_TRUE(client->isSecured() && client->flag());
    EXPECT_GT(server->written(), plainWritten);  // the handshake's raw writes are counted

    ASSERT_TRUE(client->writeString("hidden hello\r\n", 5));
    ASSERT_TRUE(server->readResponse(5));
    EXPECT_EQ(server->line(), "hidden hello");
    // More than one record's worth, read back as a raw block.
    std::string big(100000, 'b');
    bool wrote = false;
    std::thread writer([&] { wrote = server->writeData(big.data(), unsigned(big.size()), 5); });
    std::string got(big.size(), '\0');
    EXPECT_EQ(client->readData(got.data(), unsigned(got.size()), 5), nullptr);
    writer.join();
    EXPECT_TRUE(wrote);
    EXPECT_EQ(got, big);

    EXPECT_EQ(server->acceptSecureConnection(5), &TLSAlreadySecuredError);
    EXPECT_EQ(server->checkSecureConnectionIsPossible(), &TLSAlreadySecuredError);
    EXPECT_EQ(client->startSecureConnection(nullptr, nullptr, 5), &TLSAlreadySecuredError);
    EXPECT_TRUE(server->isSecured());
    EXPECT_EQ(theLog->count("hidden hello"), 0);
    EXPECT_EQ(theLog->count("bbbb"), 0);
}

// The record layer follows the connection to the new session: it writes and reads on that
// session's socket, the old one is plain and has none.
TEST_F(VStreamTLS, HandOverMovesTheSecuredConnection)
{
    handshake();
    int spare[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, spare), 0);
    ::close(spare[1]);
    auto other = ZBRef<TLSSession>::adopt(new TLSSession(module.get(), spare[0]));
    server->passIOsubsystem(other.get());
    EXPECT_FALSE(server->isSecured());
    EXPECT_FALSE(server->flag());
    EXPECT_EQ(server->socketNumber(), -1);
    EXPECT_TRUE(other->isSecured() && other->flag());

    ASSERT_TRUE(other->writeString("moved\r\n", 5));
    ASSERT_TRUE(client->readResponse(5));
    EXPECT_EQ(client->line(), "moved");
    ASSERT_TRUE(client->writeString("back\r\n", 5));
    ASSERT_TRUE(other->readResponse(5));
    EXPECT_EQ(other->line(), "back");
}

// Records the caller read off the socket itself (the proxy path) come out as plain bytes once
// whole; a plain session leaves such bytes alone.
TEST_F(VStreamTLS, RereadTurnsRawRecordsIntoData)
{
    char plain[64] = "as is";
    unsigned int count = 5;
    EXPECT_EQ(server->rereadSecureData(plain, sizeof plain, count), nullptr);
    EXPECT_EQ(count, 5u);
    EXPECT_STREQ(plain, "as is");

    handshake();
    ASSERT_TRUE(client->writeString("proxied\r\n", 5));
    char raw[4096];
    unsigned int got = 0;
    ASSERT_EQ(ZTReadFromSocket(server->socketNumber(), raw, sizeof raw, 5, &got), nullptr);
    ASSERT_GT(got, 9u);  // a record: header, data, MAC
    // Fed in two pieces: nothing comes out of half a record.
    count = 3;
    ASSERT_EQ(server->rereadSecureData(raw, sizeof raw, count), nullptr);
    EXPECT_EQ(count, 0u);
    std::memmove(raw, raw + 3, got - 3);
    count = got - 3;
    ASSERT_EQ(server->rereadSecureData(raw, sizeof raw, count), nullptr);
    EXPECT_EQ(std::string(raw, count), "proxied\r\n");
    count = 0;
    ASSERT_EQ(server->rereadSecureData(raw, sizeof raw, count), nullptr);
    EXPECT_EQ(count, 0u);
}

TEST_F(VStreamTLS, CloseEndsTheSecureConnectionAndCheckNeedsAnOwnCertificate)
{
    // The server-wide pair serves secure ports and STARTTLS-like commands, but a domain
    // without a certificate of its own is not offered SMTP STARTTLS.
    EXPECT_EQ(server->checkSecureConnectionIsPossible(), &TLSNoCertificateError);
    EXPECT_EQ(theLog->count("cannot start TLS: domain mail.test.example has no certificate"), 1);

    handshake();
    EXPECT_EQ(server->closeSecureConnection(5), nullptr);
    EXPECT_FALSE(server->isSecured());
    EXPECT_FALSE(server->flag());
    EXPECT_EQ(theLog->count("TLS connection is closing"), 1);
    // The peer sees the close and no data.
    EXPECT_FALSE(client->readResponse(5));
    // Closing again is harmless.
    EXPECT_EQ(server->closeSecureConnection(5), nullptr);
}

} // namespace
