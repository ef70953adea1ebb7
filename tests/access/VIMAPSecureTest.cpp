// Secure IMAP by the address a client connects to: a domain with its own certificate serves it
// on its address, every other address gets the server's (the SSL 3.0 peer's -showcerts shows
// which); STARTTLS on the plain port switches and the session goes on over SSL 3.0.

// system
#include <arpa/inet.h>

// foundation
#include "foundation/ZTArray.h"

// crypto
#include "crypto/BERCertificate.h"
#include "crypto/CRYTLS.h"
#include "kernel/VCryptography.h"

// kernel
#include "kernel/VIPLists.h"
#include "kernel/VListener.h"
#include "kernel/VStreamLogin.h"

// access
#include "access/VIMAPInput.h"

// tests
#include "tests/TestPeers.h"
#include "tests/domains/DomainTestSupport.h"
#include "tests/support/CommandOutput.h"

namespace {

using namespace domaintest;
using kerneltest::eventually;
using kerneltest::freePort;
using kerneltest::theLog;

// The added redirection binds to the last command of a pipeline only: client() gets both output
// streams of s_client, while an openssl ahead of a base64 keeps its stderr out of the captured
// text.
std::string shell(const std::string& command) { return testsupport::commandOutput(command + " 2>&1"); }

// The address of the host other than loopback, 0 when it has none.
unsigned int otherLocalAddress()
{
    unsigned int address = VIPLists::firstLocalIP();
    return address == 0x7F000001 ? 0 : address;
}

std::string dotted(unsigned int address)
{
    in_addr a{htonl(address)};
    return inet_ntoa(a);
}

class IMAPSecure : public DomainsFixture {
protected:
    // Static because the suite's set-up is: one key pair serves the whole suite. key and cert hold
    // Base64 of the DER forms, ready to be stored as domain settings.
    static inline std::string folder, key, cert;
    static inline kerneltest::TestModule* module = nullptr;

    static void SetUpTestSuite()
    {
        DomainsFixture::SetUpTestSuite();
        ZBAutoreleasePool pool;
        VIPLists::init();
        BERCertificate::init();
        VTLSSession::init();
        VCryptography::init();
        module = new kerneltest::TestModule("IMAP");
        // mkdtemp() replaces the X's in place, so the pattern has to be a writable array and not a
        // literal.
        char pattern[] = "/tmp/imapsecure.XXXXXX";
        folder = mkdtemp(pattern);
        shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + folder + "/k.pem");
        shell("openssl req -x509 -new -key " + folder + "/k.pem -subj /CN=own.domain.test -days 2 -out " +
              folder + "/k.crt");
        // -w0 leaves out line breaks, so the setting is one unbroken string. When openssl fails
        // its message is dropped and base64 encodes nothing; the test's check for an empty key
        // then catches it.
        key = shell("openssl rsa -in " + folder + "/k.pem -traditional -outform DER 2>/dev/null | base64 -w0");
        cert = shell("openssl x509 -in " + folder + "/k.crt -outform DER | base64 -w0");
    }
    static void TearDownTestSuite()
    {
        // Retired in the reverse of the order in which the set-up started them.
        VCryptography::retire();
        VTLSSession::retire();
        module->release();
        (void)std::system(("rm -rf " + folder).c_str());
    }

    // The input passes through the shell's printf inside single quotes: callers write \\n for a
    // line end, and a quote or a percent sign in it would change the command. The sleep holds the
    // pipe open after the last line, -ign_eof keeps s_client reading past the end of its input
    // until the server closes, and the timeout bounds a session that never ends. Hence each input
    // finishes with LOGOUT.
    std::string client(const std::string& address, unsigned short port, const std::string& extra,
                       const std::string& input)
    {
        return shell("(printf '" + input + "'; sleep 1) | timeout 20 " + testpeers::ssl3Peer() +
                     " s_client -provider legacy -provider default -connect " + address + ":" +
                     std::to_string(port) + " -ssl3 -cipher 'RC4-SHA:@SECLEVEL=0' -ign_eof -showcerts " + extra);
    }
};

TEST_F(IMAPSecure, EachAddressGetsItsDomainsCertificate)
{
    unsigned int own = otherLocalAddress();
    if (own == 0) GTEST_SKIP() << "the host has no address besides loopback";
    ASSERT_FALSE(key.empty());
    ZBRef<ZTArray> addresses = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
    addresses->addCString(dotted(own).c_str());
    ZBRef<ZTDictionary> changes = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    changes->setCStringForKey(key.c_str(), &VDomain::keyPrivateKey);
    changes->setCStringForKey(cert.c_str(), &VDomain::keyCertificate);
    changes->setCStringForKey("Custom", &VDomain::keyCertificateType);
    changes->setCStringForKey(VDomain::ipManual, &VDomain::keyIPMode);
    changes->setObjectForKey(addresses.get(), &VDomain::keyIPAddresses);
    // modifySettings() answers with an error object, so null means that the pair and the address
    // were accepted.
    ASSERT_EQ(one->modifySettings(changes.get()), nullptr);

    unsigned short plain = freePort(), secure = freePort();
    ZBRef<VListener> listener = ZBRef<VListener>::adopt(new VListener(module, &VIMAPInput::generator));
    ASSERT_TRUE(listener->setDefaultSettings(4, plain, secure));
    ASSERT_TRUE(eventually([&] {
        // The "(" ends the number, so a line about port 44301 can't be counted for port 4430.
        return theLog->count("accepting connections on port " + std::to_string(secure) + "(") == 1;
    }));

    std::string there = client(dotted(own), secure, "", "a1 CAPABILITY\\na2 LOGOUT\\n");
    // The subject comes from s_client's report on the handshake, the next two texts from the IMAP
    // session; together they show that the right certificate was sent and that commands worked
    // after it.
    EXPECT_NE(there.find("CN = own.domain.test"), std::string::npos) << there;
    EXPECT_NE(there.find("* OK "), std::string::npos) << there;
    EXPECT_NE(there.find("a2 OK completed"), std::string::npos) << there;

    std::string elsewhere = client("127.0.0.1", secure, "", "a1 LOGOUT\\n");
    EXPECT_EQ(elsewhere.find("own.domain.test"), std::string::npos) << elsewhere;
    // The server's own pair, issued by the server's identity.
    EXPECT_NE(elsewhere.find("OU = Pelandorium Vym"), std::string::npos) << elsewhere;
    EXPECT_NE(elsewhere.find("a1 OK completed"), std::string::npos) << elsewhere;

    // STARTTLS on the plain port: the domain's certificate again, then commands over SSL 3.0.
    std::string upgraded = client(dotted(own), plain, "-starttls imap", "a1 NOOP\\na2 LOGOUT\\n");
    EXPECT_NE(upgraded.find("CN = own.domain.test"), std::string::npos) << upgraded;
    EXPECT_NE(upgraded.find("a1 OK completed"), std::string::npos) << upgraded;
    listener->shutdown();
    listener->close();
}

}  // namespace
