// The server key and test certificate, and secure connections between our own client and
// server through the session-side calls: data both ways, the name check, early data, the
// check for an own certificate and the TLS settings.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "crypto/BERCertificate.h"
#include "kernel/VCryptography.h"
#include "kernel/VTLS.h"
#include "foundation/ZTTime.h"
#include "kernel/Server.h"
#include "kernel/VSettings.h"
#include "tests/crypto/TLSTestTools.h"

using namespace tlstest;

namespace {

class VTLSTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string settings = cryptotest::path("Settings");
        cryptotest::run("mkdir -p " + settings);
        SettingsDirectoryName =
            ZBRef<ZTString>::adopt(new ZTString(settings.c_str(), ZTObject::plainObject));
        SetClusterZoneInfo("mail.test.example");
        VCryptography::init();
    }
    static void TearDownTestSuite() { VCryptography::retire(); }

    // Runs our server in a thread and our client here over a loopback connection.
    struct Connection {
        ZTError serverError = nullptr, clientError = nullptr;
        std::string serverGot, clientGot;
    };
    // early: what the server session holds unread when it accepts, followed by the first
    // helloBytes bytes of the client's hello, read here before the accept.
    static Connection connect(const char* serverName, const char* otherName, std::string early = "",
                              unsigned int helloBytes = 0)
    {
        Listener listener;
        Connection c;
        std::string big(100000, 'b');
        std::thread server([&] {
            int fd = listener.accept(10);
            SocketOwner owner(fd);
            VSecureStream* stream = nullptr;
            while (helloBytes > 0) {
                char byte;
                if (::recv(fd, &byte, 1, 0) != 1) break;
                early += byte;
                helloBytes--;
            }
            c.serverError = TLSAcceptSecure(&owner, stream, early.data(), unsigned(early.size()), 0x7F000001,
                                            0x7F000001, 10);
            if (stream == nullptr) return;
            char buffer[4096];
            unsigned int got = 0;
            while (c.serverGot.size() < big.size() && TLSReadSecure(*stream, buffer, sizeof buffer, 10, got) == nullptr)
                c.serverGot.append(buffer, got);
            (void)TLSWriteSecure(*stream, "thanks", 6, 10);
            TLSCloseSecure(&owner, stream, 5);
        });
        SocketOwner owner(connectTo(listener.port));
        VSecureStream* stream = nullptr;
        c.clientError = TLSStartSecure(&owner, stream, nullptr, 0, serverName, otherName, 0x7F000001, 10);
        if (stream != nullptr) {
            EXPECT_EQ(TLSWriteSecure(*stream, big.data(), (unsigned)big.size(), 10), nullptr);
            char buffer[64];
            unsigned int got = 0;
            if (TLSReadSecure(*stream, buffer, sizeof buffer, 10, got) == nullptr) c.clientGot.assign(buffer, got);
            TLSCloseSecure(&owner, stream, 5);
        } else {
            ::shutdown(owner.fd, SHUT_RDWR);
        }
        server.join();
        return c;
    }
};

}  // namespace

TEST_F(VTLSTest, ServerKeyIsMadeOnceAndKeptPrivate)
{
    std::string keyFile = cryptotest::path("Settings/ServerSecureKey.pem");
    struct stat info{};
    ASSERT_EQ(stat(keyFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(cryptotest::run("openssl rsa -check -noout -in " + keyFile).find("RSA key ok"), std::string::npos);

    ZBRef<VKeyAndCert> pair = ZBRef<VKeyAndCert>::adopt(VCryptography::copyServerKeyAndCert());
    ASSERT_NE(pair.get(), nullptr);
    std::string der = cryptotest::path("server.der");
    cryptotest::writeFile(der, {pair->certificate.bytesUnsigned(), pair->certificate.bytesUnsigned() + pair->certificate.length()});
    std::string text = cryptotest::run("openssl x509 -inform DER -noout -text -nameopt oneline -in " + der);
    EXPECT_NE(text.find("Subject: O = Quorvex Software Customer, OU = Beta-tester, CN = mail.test.example, "
                        "emailAddress = postmaster@mail.test.example"), std::string::npos) << text;
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
    std::string asn = cryptotest::run("openssl asn1parse -inform DER -in " + der);
    EXPECT_NE(asn.find("IA5STRING         :postmaster@mail.test.example"), std::string::npos) << asn;
    EXPECT_NE(asn.find("PRINTABLESTRING   :mail.test.example"), std::string::npos) << asn;

    // A restart reads the same key back.
    VCryptography::retire();
    VCryptography::init();
    ZBRef<VKeyAndCert> again = ZBRef<VKeyAndCert>::adopt(VCryptography::copyServerKeyAndCert());
    ASSERT_NE(again.get(), nullptr);
    EXPECT_TRUE(again->key.checkPublic(pair->key));
}

TEST_F(VTLSTest, CertificateIsRenewedBeforeItEnds)
{
    unsigned int now = ZTGMTNonExactTime();
    ZBRef<VKeyAndCert> before = ZBRef<VKeyAndCert>::adopt(VCryptography::copyServerKeyAndCert());
    ASSERT_NE(before.get(), nullptr);
    EXPECT_FALSE(VCryptography::renewIfDue(now));
    EXPECT_TRUE(VCryptography::renewIfDue(now + 25 * 86400));
    ZBRef<VKeyAndCert> after = ZBRef<VKeyAndCert>::adopt(VCryptography::copyServerKeyAndCert());
    EXPECT_NE(after.get(), before.get());
    EXPECT_TRUE(after->key.checkPublic(before->key));
}

TEST_F(VTLSTest, OurClientAndServerCarryDataBothWays)
{
    Connection c = connect("MAIL.test.example", nullptr);
    EXPECT_EQ(c.serverError, nullptr) << c.serverError->cString();
    EXPECT_EQ(c.clientError, nullptr) << c.clientError->cString();
    EXPECT_EQ(c.serverGot, std::string(100000, 'b'));
    EXPECT_EQ(c.clientGot, "thanks");
}

TEST_F(VTLSTest, ClientChecksTheCommonName)
{
    EXPECT_EQ(connect("other.example", nullptr).clientError, &TLSNameMismatchError);
    EXPECT_EQ(connect("other.example", "mail.test.example").clientError, nullptr);
    EXPECT_EQ(connect(nullptr, "nothing.example").clientError, nullptr);
}

TEST_F(VTLSTest, BytesBeforeTheSwitchAreTheStartOfTheHandshake)
{
    // The start of the hello read with the command that switched goes on as the handshake.
    Connection c = connect(nullptr, nullptr, "", 11);
    EXPECT_EQ(c.serverError, nullptr) << c.serverError->cString();
    EXPECT_EQ(c.clientError, nullptr) << c.clientError->cString();
    EXPECT_EQ(c.clientGot, "thanks");
    // Text there is no record: the handshake fails on it.
    c = connect(nullptr, nullptr, "NOOP\r\n");
    EXPECT_NE(c.serverError, nullptr);
    EXPECT_NE(c.clientError, nullptr);
}

TEST_F(VTLSTest, SecuredAndUncertifiedStatesAreRefused)
{
    MemoryOwner owner;
    EXPECT_EQ(TLSCheckSecurePossible(&owner, nullptr, 0x7F000001), &TLSNoCertificateError);
    EXPECT_NE(owner.log.all().find("cannot start TLS: domain mail.test.example has no certificate"), std::string::npos);
    VSecureStream* stream = new VSecureStream(&owner, nullptr, 0);
    EXPECT_EQ(TLSCheckSecurePossible(&owner, stream, 0), &TLSAlreadySecuredError);
    EXPECT_EQ(TLSAcceptSecure(&owner, stream, nullptr, 0, 0, 0, 1), &TLSAlreadySecuredError);
    TLSCloseSecure(&owner, stream, 1);
    EXPECT_EQ(stream, nullptr);
}

TEST_F(VTLSTest, SettingsKeepTheirRange)
{
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    settings->addTimeDelta(120, &keyTLSTimeToLive);
    settings->addInt(3, &keyTLSLogLevel);
    EXPECT_TRUE(TLSSetSecureSettings(settings.get()));
    EXPECT_EQ(VTLSSession::timeToLive, 120);
    EXPECT_EQ(VTLSSession::logLevel, 3);
    settings->addInt(10, &keyTLSTimeToLive);
    EXPECT_FALSE(TLSSetSecureSettings(settings.get()));
    EXPECT_EQ(VTLSSession::timeToLive, 120);
    ZBRef<VSettings> out = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    TLSGetSecureSettings(out.get());
    int live = 0;
    EXPECT_TRUE(out->getTimeDelta(&live, 15, 2147483647, &keyTLSTimeToLive));
    EXPECT_EQ(live, 120);
}

TEST_F(VTLSTest, CorruptedServerKeyLeavesNoPairAndIsKept)
{
    std::string keyFile = cryptotest::path("Settings/ServerSecureKey.pem");
    std::vector<unsigned char> good = cryptotest::readFile(keyFile);
    std::string bad = "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
    VCryptography::retire();
    cryptotest::writeFile(keyFile, std::vector<unsigned char>(bad.begin(), bad.end()));
    VCryptography::init();
    EXPECT_EQ(VCryptography::copyServerKeyAndCert(), nullptr);
    // The administrator's file is left for them to repair, not replaced.
    auto after = cryptotest::readFile(keyFile);
    EXPECT_EQ(std::string(after.begin(), after.end()), bad);
    MemoryOwner owner;
    VSecureStream* stream = nullptr;
    EXPECT_EQ(TLSAcceptSecure(&owner, stream, nullptr, 0, 0x7F000001, 0x7F000001, 1), &TLSNoCertificateError);
    EXPECT_EQ(stream, nullptr);

    VCryptography::retire();
    cryptotest::writeFile(keyFile, good);
    VCryptography::init();
    ZBRef<VKeyAndCert> pair = ZBRef<VKeyAndCert>::adopt(VCryptography::copyServerKeyAndCert());
    EXPECT_NE(pair.get(), nullptr);
}
