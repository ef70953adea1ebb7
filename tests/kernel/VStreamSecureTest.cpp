// Sessions over SSL 3.0 end to end: a real listener with a secure port and a plain port whose
// session switches on "STARTTLS", spoken to by the independent openssl SSL 3.0 client (full
// and resumed handshakes, RC4-MD5 and RC4-SHA, data both ways), bytes pipelined after
// STARTTLS, and the traces of a secured session.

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

class VStreamSecure : public ::testing::Test {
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

    ZBRef<TestModule> module = ZBRef<TestModule>::adopt(new TestModule("SECURE"));
    VListener* listener = nullptr;
    unsigned short plainPort = freePort();
    unsigned short securePort = freePort();

    void SetUp() override
    {
        ASSERT_NE(VCryptography::serverKeyAndCert, nullptr);
        theLog->clear();
        {
            std::lock_guard<std::mutex> guard(SecureSession::mutex);
            SecureSession::secureLines.clear();
        }
        SecureSession::switched = 0;
        listener = new VListener(module.get(), SecureSession::make);
        ASSERT_TRUE(listener->setDefaultSettings(4, plainPort, securePort));
        for (unsigned short port : {plainPort, securePort}) {
            ASSERT_TRUE(eventually([&] {
                return theLog->count("accepting connections on port " + std::to_string(port) + "(") == 1;
            }));
        }
    }
    void TearDown() override
    {
        listener->close();
        listener->release();
    }

    std::string client(unsigned short port, const std::string& cipher, const std::string& extra,
                       const std::string& input)
    {
        return sslClient(port, cipher, extra, input);
    }
    bool idle()
    {
        return eventually([&] { return listener->getDispatcher()->getBusyChannels() == 0; });
    }
    // No trace line of the session shows what went over TLS.
    void expectNotLogged(const std::string& text)
    {
        for (const std::string& line : theLog->snapshot())
            EXPECT_EQ(line.find(text), std::string::npos) << line;
    }
    std::vector<std::string> securedLines()
    {
        std::lock_guard<std::mutex> guard(SecureSession::mutex);
        return SecureSession::secureLines;
    }
};

TEST_F(VStreamSecure, SecurePortFullAndResumedHandshakesCarryData)
{
    for (const std::string cipher : {"RC4-MD5", "RC4-SHA"}) {
        SCOPED_TRACE(cipher);
        theLog->clear();
        std::string output = client(securePort, cipher, "", "secretping\\nQUIT\\n");
        EXPECT_NE(output.find("Protocol  : SSLv3"), std::string::npos) << output;
        EXPECT_NE(output.find("Cipher is " + cipher), std::string::npos) << output;
        EXPECT_NE(output.find("echo secretping"), std::string::npos) << output;
        EXPECT_NE(output.find("221 bye"), std::string::npos) << output;
        ASSERT_TRUE(idle());
        EXPECT_EQ(theLog->count("secure connection accepted"), 1);
        EXPECT_EQ(theLog->count("TLS connection is closing"), 1);

        theLog->clear();
        output = client(securePort, cipher, "-reconnect", "resumedping\\nQUIT\\n");
        EXPECT_NE(output.find("Reused, SSLv3, Cipher is " + cipher), std::string::npos) << output;
        EXPECT_NE(output.find("echo resumedping"), std::string::npos) << output;
        ASSERT_TRUE(idle());
        // One full handshake, then the client's reconnections resume it.
        EXPECT_EQ(theLog->count("secure connection accepted"), 6);
        EXPECT_EQ(theLog->count("session resumed"), 5);
        expectNotLogged("secretping");
        expectNotLogged("resumedping");
        expectNotLogged("221 bye");
    }
    std::vector<std::string> lines = securedLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "secretping"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "resumedping"), 2);
}

TEST_F(VStreamSecure, StartTLSSwitchesAPlainSession)
{
    for (const std::string cipher : {"RC4-MD5", "RC4-SHA"}) {
        SCOPED_TRACE(cipher);
        theLog->clear();
        std::string output = client(plainPort, cipher, "-starttls smtp", "EHLO again\\nswitchedping\\nQUIT\\n");
        EXPECT_NE(output.find("Cipher is " + cipher), std::string::npos) << output;
        EXPECT_NE(output.find("250 test"), std::string::npos) << output;
        EXPECT_NE(output.find("echo switchedping"), std::string::npos) << output;
        ASSERT_TRUE(idle());
        // The plain part of the session is traced; nothing after the switch is.
        EXPECT_GE(theLog->count("inp: STARTTLS"), 1);
        EXPECT_GE(theLog->count("out: 220 please start a TLS connection"), 1);
        expectNotLogged("switchedping");
        expectNotLogged("EHLO again");
        expectNotLogged("250 test\r");
    }
    EXPECT_EQ(SecureSession::switched.load(), 2);
    std::vector<std::string> lines = securedLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "switchedping"), 2);
}

// Bytes a client sends behind STARTTLS came before the negotiation: the handshake fails with an
// unexpected_message alert and they are never read as protected data or as commands.
TEST_F(VStreamSecure, BytesPipelinedAfterStartTLSFailTheHandshake)
{
    int fd = connectTo(plainPort);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(readLine(fd), "220 test ready\r\n");
    ASSERT_TRUE(sendAll(fd, "STARTTLS\r\nNOOP smuggled\r\n"));
    EXPECT_EQ(readLine(fd), "220 please start a TLS connection\r\n");
    unsigned char alert[7] = {};
    size_t got = 0;
    while (got < sizeof alert) {
        ssize_t n = ::recv(fd, alert + got, sizeof alert - got, 0);
        if (n <= 0) break;
        got += size_t(n);
    }
    ASSERT_EQ(got, sizeof alert);
    const unsigned char expected[7] = {21, 3, 0, 0, 2, 2, 10};
    EXPECT_EQ(std::memcmp(alert, expected, sizeof alert), 0);
    EXPECT_EQ(readLine(fd), "");  // closed, no reply to the smuggled line
    ::close(fd);
    ASSERT_TRUE(idle());
    EXPECT_EQ(theLog->count("data received before the TLS negotiation"), 1);
    EXPECT_EQ(theLog->count("echo NOOP"), 0);
    EXPECT_EQ(SecureSession::switched.load(), 0);
}

// A client that never speaks SSL on the secure port: the handshake fails, the session ends
// without its own input processing and the port goes on serving.
TEST_F(VStreamSecure, PlainTextOnTheSecurePortEndsTheJob)
{
    int fd = connectTo(securePort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "EHLO plain\r\n\r\n\r\n\r\n"));
    std::string rest;
    char c;
    while (rest.size() < 64 && ::recv(fd, &c, 1, 0) == 1) rest += c;
    EXPECT_EQ(rest.find("220 test ready"), std::string::npos);
    ::close(fd);
    ASSERT_TRUE(idle());
    EXPECT_EQ(theLog->count("failed to accept a secure connection"), 1);
    std::string output = client(securePort, "RC4-SHA", "", "after\\nQUIT\\n");
    EXPECT_NE(output.find("echo after"), std::string::npos) << output;
}

} // namespace
