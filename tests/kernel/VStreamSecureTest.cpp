// Sessions over SSL 3.0 end to end: a real listener with a secure port and a plain port whose
// session switches on "STARTTLS", spoken to by the independent openssl SSL 3.0 client (full
// and resumed handshakes, RC4-MD5 and RC4-SHA, data both ways), bytes pipelined after
// STARTTLS, the traces of a secured session, and a secured session relayed to a back-end.

// system
#include <cstdio>
#include <thread>
#include <utility>

// foundation
#include "foundation/ZTSockets.h"

// crypto
#include "crypto/VSecureStream.h"

// kernel
#include "kernel/VCryptography.h"
#include "kernel/VListener.h"
#include "kernel/VTLS.h"

// this folder
#include "KernelTestSupport.h"
#include "SecureSessionSupport.h"
#include "SecureSuite.h"
#include "tests/crypto/TLSTestTools.h"

namespace {

using namespace kerneltest;
using namespace securetest;

class VStreamSecure : public securetest::SecureSuite {
protected:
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
// Our own client, whose hello goes out in one write behind "STARTTLS", and which reads the
// server's reply line before the records.
class PipeliningClient : public tlstest::SocketOwner {
public:
    using SocketOwner::SocketOwner;
    ZTError secureRawRead(char* buffer, unsigned int size, int timeout, unsigned int& got) override
    {
        while (reply.empty() || reply.back() != '\n') {
            char c;
            ZT_TRY(SocketOwner::secureRawRead(&c, 1, timeout, got));
            reply += c;
        }
        return SocketOwner::secureRawRead(buffer, size, timeout, got);
    }
    bool secureRawWrite(const void* bytes, unsigned int length, int timeout) override
    {
        std::string out = std::exchange(command, "") + std::string(static_cast<const char*>(bytes), length);
        return SocketOwner::secureRawWrite(out.data(), unsigned(out.size()), timeout);
    }
    std::string command = "STARTTLS\r\n", reply;
};

// What follows STARTTLS in the same packet is the start of the handshake: a hello there goes
// on to a secured session, text there fails the handshake with an alert and is never a command.
TEST_F(VStreamSecure, BytesPipelinedAfterStartTLSAreTheStartOfTheHandshake)
{
    {
        PipeliningClient peer(connectTo(plainPort));
        ASSERT_GE(peer.fd, 0);
        ASSERT_EQ(readLine(peer.fd), "220 test ready\r\n");
        VSecureStream* stream = nullptr;
        ZTError error = TLSStartSecure(&peer, stream, nullptr, 0, nullptr, nullptr, 0x7F000001, 10);
        ASSERT_EQ(error, nullptr) << error->cString();
        EXPECT_EQ(peer.reply, "220 please start a TLS connection\r\n");
        ASSERT_EQ(TLSWriteSecure(*stream, "EHLO again\r\n", 12, 10), nullptr);
        char buffer[64];
        unsigned int got = 0;
        ASSERT_EQ(TLSReadSecure(*stream, buffer, sizeof buffer, 10, got), nullptr);
        EXPECT_EQ(std::string(buffer, got), "250 test\r\n");
        TLSCloseSecure(&peer, stream, 5);
    }
    ASSERT_TRUE(idle());
    EXPECT_EQ(SecureSession::switched.load(), 1);
    EXPECT_EQ(securedLines(), std::vector<std::string>{"EHLO again"});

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
    // The handshake's own alert: no record starts with "NO".
    const unsigned char expected[7] = {21, 3, 0, 0, 2, 2, 40};
    EXPECT_EQ(std::memcmp(alert, expected, sizeof alert), 0);
    EXPECT_EQ(readLine(fd), "");  // closed, no reply to the smuggled line
    ::close(fd);
    ASSERT_TRUE(idle());
    EXPECT_EQ(theLog->count("failed to accept a secure connection"), 1);
    EXPECT_EQ(theLog->count("echo NOOP"), 0);
    EXPECT_EQ(SecureSession::switched.load(), 1);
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

// A secured client relayed to a plain back-end that answers in upper case: many records each
// way, the bytes behind RELAY first, every byte through in order, and nothing of it logged.
TEST_F(VStreamSecure, ASecuredSessionIsRelayedWhole)
{
    // 3,000 numbered lines, 150 KB: several full records and relay buffers.
    std::string input = "RELAY\nsecret behind relay\n", expected = "SECRET BEHIND RELAY\n";
    for (int i = 0; i < 3000; i++) {
        char line[64];
        std::snprintf(line, sizeof line, "line %05d of the relayed secured text, abcdefghij\n", i);
        input += line;
        for (char* p = line; *p != 0; p++) *p = char(toupper((unsigned char)*p));
        expected += line;
    }
    input += "last\n";
    expected += "LAST\n";
    char path[] = "/tmp/pelum-relay-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* file = fdopen(fd, "w");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(input.data(), 1, input.size(), file), input.size());
    ASSERT_EQ(std::fclose(file), 0);
    int backendListener = -1;
    unsigned short backendPort = freePort();
    ASSERT_EQ(ZTCreateListenerSocket(&backendListener, backendPort, 0x7F000001), nullptr);
    SecureSession::relayPort = backendPort;
    // The back-end closes once it has echoed the last line, which ends the relay.
    std::thread backend([&] {
        unsigned address;
        int fd = -1;
        if (ZTAcceptConnectionOnSocket(backendListener, &address, &fd) != nullptr) return;
        std::string seen;
        char buffer[4096];
        unsigned n = 0;
        while (seen.find("LAST\n") == std::string::npos &&
               ZTReadFromSocket(fd, buffer, sizeof buffer, 20, &n) == nullptr) {
            for (unsigned i = 0; i < n; i++) buffer[i] = char(toupper((unsigned char)buffer[i]));
            seen.append(buffer, n);
            if (ZTWriteToSocket(fd, buffer, n, 20) != nullptr) break;
        }
        ZTCloseSocket(&fd);
    });
    std::string output = run("(cat " + std::string(path) + "; sleep 1) | timeout 20 " + peer +
                             " s_client -provider legacy -provider default -connect 127.0.0.1:" +
                             std::to_string(securePort) + " -ssl3 -cipher 'RC4-SHA:@SECLEVEL=0' -ign_eof -quiet");
    ::unlink(path);
    // A back-end never reached is woken out of its accept.
    ::shutdown(backendListener, SHUT_RDWR);
    backend.join();
    ZTCloseListenerSocket(&backendListener);
    SecureSession::relayPort = 0;
    size_t at = output.find("SECRET BEHIND RELAY");
    ASSERT_NE(at, std::string::npos) << output.substr(0, 2000);
    EXPECT_TRUE(output.compare(at, expected.size(), expected) == 0) << output.size() << " bytes";
    ASSERT_TRUE(idle());
    EXPECT_EQ(theLog->count("server has closed the connection"), 1);
    expectNotLogged("secret behind");
    expectNotLogged("relayed secured");
}

} // namespace
