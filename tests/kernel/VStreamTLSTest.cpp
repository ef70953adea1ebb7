// The TLS members of the session between two session objects on a socket pair: our client
// and server handshake, lines both ways, a second switch refused, the hand-over of a secured
// connection to another session, bytes read past the record layer, the own-certificate check
// and the close.

// system
#include <thread>

// foundation
#include "foundation/ZTSockets.h"

// crypto
#include "crypto/VSecureStream.h"

// kernel
#include "kernel/VCryptography.h"
#include "kernel/VTLS.h"

// this folder
#include "KernelTestSupport.h"

namespace {

using kerneltest::theLog;
using kerneltest::TestModule;

class TLSSession : public kerneltest::SocketSession {
public:
    using SocketSession::SocketSession;
    ~TLSSession() override { (void)closeSecureConnection(1); }
    bool flag() const { return secureActive; }
    unsigned int written() const { return bytesWritten; }
};

class VStreamTLS : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ZBAutoreleasePool pool;
        SetClusterZoneInfo("mail.test.example");
        VTLSSession::init();
        VCryptography::init();
    }
    static void TearDownTestSuite()
    {
        VCryptography::retire();
        VTLSSession::retire();
    }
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
