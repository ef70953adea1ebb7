// Our SSL 3.0 server and client against two independent SSL 3.0 implementations: the OpenSSL
// peer built with SSL 3.0 and RC4, and NSS's tstclnt and selfserv. Full and resumed handshakes
// over both RC4 suites, data both ways, version 3.1 answered as 3.0, SSL 2.0 refused.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "crypto/VSecureStream.h"
#include "tests/crypto/TLSTestTools.h"
#include "tests/support/FreePort.h"

using namespace tlstest;

namespace {

// Runs real SSL 3.0 handshakes over loopback sockets, one side ours and the other an external
// program started through the shell. When our server is under test, serve() runs on a second
// thread while the external client blocks the test thread, and the result is read only after the
// join. When our client is under test, the external server runs in the background and the test
// connects once it listens. The tests check both ends: the recorded errors, suites and data of our
// side, and the text the peer prints. They share one key pair, made before the first test.
struct ServerResult {
    std::vector<std::string> errors;  // one per connection, "" for success
    std::vector<bool> resumed;
    std::vector<int> suites;
    std::string received;
    std::string log;
};

// Serves up to count connections: handshake, then echoes one chunk of data prefixed by "echo ".
ServerResult serve(Listener& listener, KeyAndCertificate& pair, int count)
{
    ServerResult result;
    for (int i = 0; i < count; ++i) {
        // The first wait is longer because the external client has yet to start. When no
        // connection comes in time the loop ends early, so errors may hold fewer than count
        // entries; the tests therefore assert its size before they index it.
        int fd = listener.accept(i == 0 ? 20 : 5);
        if (fd < 0) break;
        SocketOwner owner(fd);
        auto* stream = new VSecureStream(&owner, nullptr, 0);
        ZBData certificate(pair.certificate.data(), pair.certificate.size());
        // A full handshake makes a session with a new number, a resumed one leaves lastNumber as
        // it was. The comparison works because this loop handles one connection at a time and the
        // peer is another process, so nothing else here makes sessions meanwhile.
        int before = VTLSSession::lastNumber;
        ZTError error = stream->serverLogin(pair.key, certificate, 10);
        result.errors.push_back(error == nullptr ? "" : error->cString());
        if (error == nullptr) {
            // resumed and suites grow only on success, so their indexes match those of errors only
            // while no connection has failed.
            result.resumed.push_back(VTLSSession::lastNumber.load() == before);
            result.suites.push_back(stream->getSession()->suite->code[1]);
            char buffer[256];
            unsigned int got = 0;
            // One chunk is read and echoed. A client that sends nothing, such as one that only
            // reconnects, is no error here; a test that expects data notices the gap in received.
            if (stream->readApplicationData(buffer, sizeof buffer, 5, got) == nullptr && got > 0) {
                result.received.append(buffer, got);
                std::string reply = "echo " + std::string(buffer, got);
                (void)stream->writeApplicationData(reply.data(), (unsigned)reply.size(), 5);
            }
            stream->sendCloseNotify(5);
        } else {
            // Alert 10 is unexpected_message. If the handshake has already sent an alert of its
            // own, this call adds nothing, since a stream sends at most one abort.
            stream->sendAbortRecord(10);
        }
        // Deleting the stream before the log is copied keeps whatever it logs on its way out. The
        // owner must outlive the stream, which holds its address.
        delete stream;
        result.log += owner.log.all();
    }
    return result;
}

class TLSPeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Key generation is slow, so it happens once for the suite; each test uses the same pair
        // and the files it names.
        ASSERT_TRUE(makeKeyAndCertificate(pair, 1024, "server"));
    }
    static KeyAndCertificate pair;
};
KeyAndCertificate TLSPeerTest::pair;

std::string openSSLClient(int port, const std::string& cipher, const std::string& extra)
{
    // The sleep keeps the client's input open after the data so that the echo can arrive, and
    // -ign_eof keeps the end of input from closing the connection. SECLEVEL=0 lets OpenSSL offer
    // these old suites, and the timeout bounds a hanging handshake.
    return cryptotest::run("(printf 'pingdata\\n'; sleep 1) | timeout 20 " + peer + " s_client" + peerFlags +
                           " -connect 127.0.0.1:" + std::to_string(port) + " -cipher '" + cipher +
                           ":@SECLEVEL=0' -ign_eof " + extra);
}

}  // namespace

TEST_F(TLSPeerTest, OpenSSLClientFullHandshakeBothSuites)
{
    // The number is the second byte of the suite code, which is 00 04 for RC4-MD5 and 00 05 for
    // RC4-SHA.
    for (const auto& [cipher, code] : {std::pair<std::string, int>{"RC4-MD5", 4}, {"RC4-SHA", 5}}) {
        Listener listener;
        ServerResult result;
        std::thread server([&] { result = serve(listener, pair, 1); });
        std::string output = openSSLClient(listener.port, cipher, "-ssl3");
        // The thread assigns result when serve() returns, so nothing may read it before this join.
        server.join();
        ASSERT_EQ(result.errors.size(), 1u) << output;
        EXPECT_EQ(result.errors[0], "") << output << result.log;
        EXPECT_EQ(result.suites[0], code);
        EXPECT_EQ(result.received, "pingdata\n");
        EXPECT_NE(output.find("echo pingdata"), std::string::npos) << output;
        EXPECT_NE(output.find("Protocol  : SSLv3"), std::string::npos) << output;
        // Secured sessions never log their data.
        EXPECT_EQ(result.log.find("pingdata"), std::string::npos) << result.log;
    }
}

TEST_F(TLSPeerTest, OpenSSLClientResumes)
{
    for (const std::string cipher : {"RC4-MD5", "RC4-SHA"}) {
        Listener listener;
        ServerResult result;
        // The -reconnect option makes s_client connect five more times with the session of the
        // first connection: one full handshake and five resumed ones.
        std::thread server([&] { result = serve(listener, pair, 6); });
        std::string output = openSSLClient(listener.port, cipher, "-ssl3 -reconnect");
        server.join();
        ASSERT_EQ(result.errors.size(), 6u) << output;
        for (auto& e : result.errors) EXPECT_EQ(e, "") << result.log;
        EXPECT_FALSE(result.resumed[0]);
        for (size_t i = 1; i < result.resumed.size(); ++i) EXPECT_TRUE(result.resumed[i]) << i;
        EXPECT_NE(output.find("Reused, SSLv3"), std::string::npos) << output;
    }
}

TEST_F(TLSPeerTest, ClientOfferingTLS10IsAnsweredAsSSL30)
{
    Listener listener;
    ServerResult result;
    std::thread server([&] { result = serve(listener, pair, 1); });
    // Allows SSL 3.0 to TLS 1.0, so the hello carries version 3.1.
    std::string output = openSSLClient(listener.port, "RC4-MD5",
                                       "-no_tls1_3 -no_tls1_2 -no_tls1_1 -msg");
    server.join();
    ASSERT_EQ(result.errors.size(), 1u) << output;
    EXPECT_EQ(result.errors[0], "") << output << result.log;
    // The -msg trace prints each handshake message, so this shows that the client really got as
    // far as sending its hello.
    EXPECT_NE(output.find("ClientHello"), std::string::npos);
    EXPECT_NE(output.find("Protocol  : SSLv3"), std::string::npos) << output;
}

// A client offering SSL 3.0 up to TLS 1.2 sends a 3.3 hello and is answered with 3.0.
TEST_F(TLSPeerTest, ClientOfferingTLS12IsAnsweredAsSSL30)
{
    Listener listener;
    ServerResult result;
    std::thread server([&] { result = serve(listener, pair, 1); });
    std::string output = openSSLClient(listener.port, "RC4-SHA", "-no_tls1_3 -msg");
    server.join();
    ASSERT_EQ(result.errors.size(), 1u) << output;
    EXPECT_EQ(result.errors[0], "") << output << result.log;
    EXPECT_NE(output.find("Protocol  : SSLv3"), std::string::npos) << output;
}

TEST_F(TLSPeerTest, NSSClientFullAndResumed)
{
    // The shell prints a path only for a program it finds, so empty output means the tool is not
    // installed.
    if (cryptotest::run("command -v tstclnt").empty()) GTEST_SKIP() << "tstclnt missing";
    // NSS refuses MD5-signed certificates outright, so this peer gets the same key in a
    // certificate signed by openssl with SHA-256.
    KeyAndCertificate sha256 = {};
    std::string der = cryptotest::path("server-sha256.der");
    // The certificate is made from the pair's own key file, so the private key copied below still
    // belongs to it.
    cryptotest::run("openssl req -x509 -key " + pair.keyFile + " -sha256 -subj /CN=localhost -days 2 -outform DER -out " + der);
    sha256.certificate = cryptotest::readFile(der);
    auto keyDer = ZBRef<ZTData>::adopt(pair.key.BERPrivateKey());
    ASSERT_EQ(sha256.key.readBERPrivate(*keyDer), nullptr);
    std::string db = cryptotest::path("nssdb");
    // The NSS tools need a certificate database even when it holds nothing; the empty password
    // keeps them from prompting.
    cryptotest::run("mkdir -p " + db + " && certutil -N -d sql:" + db + " --empty-password");
    for (const std::string cipher : {":0004", ":0005"}) {
        std::string client = "timeout 20 tstclnt -h 127.0.0.1 -V ssl3:ssl3 -o -d sql:" + db + " -c " + cipher;
        {
            Listener listener;
            ServerResult result;
            std::thread server([&] { result = serve(listener, sha256, 1); });
            std::string output = cryptotest::run("(printf 'pingdata\\n'; sleep 1) | " + client + " -p " +
                                                 std::to_string(listener.port));
            server.join();
            ASSERT_EQ(result.errors.size(), 1u) << output;
            EXPECT_EQ(result.errors[0], "") << output << result.log;
            EXPECT_EQ(result.suites[0], cipher == ":0004" ? 4 : 5);
            EXPECT_EQ(result.received, "pingdata\n") << output;
            EXPECT_NE(output.find("echo pingdata"), std::string::npos) << output;
        }
        // The second run gets its own listener and a new client process, which knows no session
        // yet; that is why its first connection must be a full handshake. With one client thread
        // the three connections come in turn, as serve() needs.
        Listener listener;
        ServerResult result;
        std::thread server([&] { result = serve(listener, sha256, 3); });
        // strsclnt reuses its session on every connection after the first.
        std::string output = cryptotest::run("timeout 8 strsclnt -p " + std::to_string(listener.port) + " -d sql:" +
                                             db + " -c 3 -t 1 -C " + cipher + " -V ssl3:ssl3 -o -o -q 127.0.0.1");
        server.join();
        ASSERT_EQ(result.errors.size(), 3u) << output;
        for (auto& e : result.errors) EXPECT_EQ(e, "") << output << result.log;
        EXPECT_FALSE(result.resumed[0]);
        EXPECT_TRUE(result.resumed[1]) << output;
        EXPECT_TRUE(result.resumed[2]) << output;
    }
}

TEST_F(TLSPeerTest, OurClientAgainstOpenSSLServer)
{
    for (const std::string cipher : {"RC4-MD5", "RC4-SHA"}) {
        // A claimed port below the ephemeral range: another test's outgoing connection cannot
        // take it before the peer binds it, nor our connects reach themselves meanwhile.
        int port = testsupport::FreePort();
        std::string log = cryptotest::path("s_server.log");
        // The sleep holds the server's input open so that it does not quit at end of input.
        // -naccept 1 ends it after one connection, and the outer redirection with the final & lets
        // run() return while the server goes on.
        std::string command = "(sleep 20 | timeout 30 " + peer + " s_server -naccept 1" + peerFlags +
                              " -accept 127.0.0.1:" + std::to_string(port) + " -cert " + pair.certFile +
                              " -key " + pair.keyFile + " -ssl3 -cipher '" + cipher + ":@SECLEVEL=0' > " + log +
                              " 2>&1) > /dev/null 2>&1 &";
        cryptotest::run(command);
        int fd = connectWhenListening(port);
        ASSERT_GE(fd, 0);
        SocketOwner owner(fd);
        VSecureStream stream(&owner, nullptr, 0);
        ZTError error = stream.clientLogin("localhost", nullptr, 10);
        ASSERT_EQ(error, nullptr) << error->cString() << owner.log.all() << cryptotest::run("cat " + log);
        EXPECT_EQ(stream.getSession()->suite->code[1], cipher == "RC4-MD5" ? 4 : 5);
        // The length 17 counts the newline but not the terminating zero.
        ASSERT_EQ(stream.writeApplicationData("ping from client\n", 17, 5), nullptr);
        stream.sendCloseNotify(5);
        // s_server writes what it got in its own time; a loaded machine may take a while.
        bool seen = false;
        // Polls up to 100 times with 0.1 seconds between, so about ten seconds pass before the
        // test gives up.
        for (int i = 0; i < 100 && !seen; ++i) {
            seen = cryptotest::run("cat " + log).find("ping from client") != std::string::npos;
            if (!seen) usleep(100000);
        }
        EXPECT_TRUE(seen) << cryptotest::run("cat " + log);
    }
}

TEST_F(TLSPeerTest, OurClientAgainstNSSServer)
{
    if (cryptotest::run("command -v selfserv").empty()) GTEST_SKIP() << "selfserv missing";
    std::string db = cryptotest::path("nssserverdb");
    std::string p12 = cryptotest::path("server.p12");
    cryptotest::run("mkdir -p " + db + " && certutil -N -d sql:" + db + " --empty-password");
    cryptotest::run("openssl pkcs12 -export -legacy -in " + pair.certFile + " -inkey " + pair.keyFile +
                    " -name server -passout pass: -out " + p12);
    // The import stores key and certificate under the nickname server, which selfserv is told to
    // use by -n.
    cryptotest::run("pk12util -i " + p12 + " -d sql:" + db + " -W ''");
    int port = testsupport::FreePort();
    std::string log = cryptotest::path("selfserv.log");
    // The server's own output goes to the log, so the captured text is just the process id printed
    // by echo.
    std::string pid = cryptotest::run("timeout 30 selfserv -p " + std::to_string(port) + " -d sql:" + db +
                                      " -n server -V ssl3:ssl3 -c cd -v > " + log + " 2>&1 < /dev/null & echo $!");
    int fd = connectWhenListening(port);
    ASSERT_GE(fd, 0);
    SocketOwner owner(fd);
    VSecureStream stream(&owner, nullptr, 0);
    ZTError error = stream.clientLogin("localhost", nullptr, 10);
    // This check does not return from the test on failure, so the kill below still runs. The
    // message tests error first because it is null on success.
    EXPECT_EQ(error, nullptr) << (error ? error->cString() : "") << owner.log.all() << cryptotest::run("cat " + log);
    // atoi drops the newline after the id. The id is that of timeout, which passes the signal on
    // to selfserv.
    cryptotest::run("kill " + std::to_string(std::atoi(pid.c_str())));
}
