// A domain's own key and certificate: built from its settings (keys and certificates made by
// openssl), the key moved into an owner-only file and out of every settings read-out, the
// three certificate types, and the TLS layer's look-up by local address.

// system
#include <sys/stat.h>

// crypto
#include "crypto/BERCertificate.h"
#include "kernel/VCryptography.h"
#include "kernel/VTLS.h"

// tests
#include "tests/support/CommandOutput.h"

// this folder
#include "DomainTestSupport.h"

namespace {

using namespace domaintest;

using testsupport::commandOutput;

class DomainSecurity : public DomainsFixture {
protected:
    static inline std::string keyA, keyB, certA, folder;

    static void SetUpTestSuite()
    {
        DomainsFixture::SetUpTestSuite();
        BERCertificate::init();
        char pattern[] = "/tmp/domainkeys.XXXXXX";
        folder = mkdtemp(pattern);
        std::string f = folder;
        for (const char* k : {"a", "b"})
            commandOutput("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 -out " + f + "/" + k +
                  ".pem 2>/dev/null");
        commandOutput("openssl req -x509 -new -key " + f + "/a.pem -subj /CN=one.test -days 2 -out " + f +
              "/a.crt 2>/dev/null");
        keyA = commandOutput("openssl rsa -in " + f + "/a.pem -traditional -outform DER 2>/dev/null | base64 -w0");
        keyB = commandOutput("openssl rsa -in " + f + "/b.pem -traditional -outform DER 2>/dev/null | base64 -w0");
        certA = commandOutput("openssl x509 -in " + f + "/a.crt -outform DER | base64 -w0");
    }
    static void TearDownTestSuite() { (void)std::system(("rm -rf " + folder).c_str()); }

    ZTError apply(TestDomain* domain, const std::vector<std::pair<const ZTString*, std::string>>& values)
    {
        ZBRef<ZTDictionary> changes = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
        for (const auto& [key, value] : values) changes->setCStringForKey(value.c_str(), key);
        return domain->modifySettings(changes.get());
    }
    std::string keyFile(const char* name)
    {
        return std::string(SettingsDirectoryName->cString()) + "/DomainKeys/" + name + ".key";
    }
};

TEST_F(DomainSecurity, OwnPairFromSettingsWithTheKeyInAnOwnerOnlyFile)
{
    ASSERT_FALSE(keyA.empty());
    ASSERT_FALSE(certA.empty());
    EXPECT_EQ(apply(one, {{&VDomain::keyPrivateKey, keyA},
                          {&VDomain::keyCertificate, certA},
                          {&VDomain::keyCertificateType, "custom"}}),
              nullptr);
    EXPECT_TRUE(one->keys().hasActiveCert());
    ZBRef<VKeyAndCert> pair = ZBRef<VKeyAndCert>::adopt(one->keys().readKeyAndCert());
    ASSERT_TRUE(pair);
    EXPECT_GT(pair->certificate.length(), 100u);

    struct stat info{};
    ASSERT_EQ(stat(keyFile("one.test").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ZBRef<VSettings> readOut = ZBRef<VSettings>::adopt(one->settings().readSettings());
    EXPECT_EQ(readOut->objectForKey(&VDomain::keyPrivateKey), nullptr);
    EXPECT_NE(readOut->objectForKey(&VDomain::keyCertificate), nullptr);
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(one->settings().copySettingsObject());
    EXPECT_EQ(current->objectForKey(&VDomain::keyPrivateKey), nullptr);

    // Applying other settings later keeps the pair: the key stays in its file.
    EXPECT_EQ(apply(one, {{&VDomain::keyTrailerText, "x"}}), nullptr);
    EXPECT_TRUE(one->keys().hasActiveCert());
    // An empty key value takes the key away.
    EXPECT_EQ(apply(one, {{&VDomain::keyPrivateKey, ""}}), nullptr);
    EXPECT_FALSE(one->keys().hasActiveCert());
    EXPECT_NE(stat(keyFile("one.test").c_str(), &info), 0);
}

TEST_F(DomainSecurity, BadKeysAndCertificatesGiveNoPairAndTheirErrors)
{
    EXPECT_EQ(apply(one, {{&VDomain::keyPrivateKey, "bm90IGEga2V5"}, {&VDomain::keyCertificateType, "Custom"}}),
              &VDomainKeys::PrivateKeyCorruptedError);
    EXPECT_FALSE(one->keys().hasActiveCert());
    // A key alone: no pair, no error.
    EXPECT_EQ(apply(one, {{&VDomain::keyPrivateKey, keyA}}), nullptr);
    EXPECT_FALSE(one->keys().hasActiveCert());
    EXPECT_EQ(apply(one, {{&VDomain::keyCertificate, "Zm9v"}}), &VDomainKeys::CertificateCorruptedError);
    EXPECT_EQ(apply(one, {{&VDomain::keyPrivateKey, keyB}, {&VDomain::keyCertificate, certA}}),
              &VDomainKeys::CertificateKeyMismatchError);
    EXPECT_FALSE(one->keys().hasActiveCert());
    // Corrected, the pair exists.
    EXPECT_EQ(apply(one, {{&VDomain::keyPrivateKey, keyA}}), nullptr);
    EXPECT_TRUE(one->keys().hasActiveCert());
}

TEST_F(DomainSecurity, CertificateTypes)
{
    ASSERT_EQ(apply(two, {{&VDomain::keyPrivateKey, keyA}, {&VDomain::keyCertificate, certA}}), nullptr);
    ZBRef<VKeyAndCert> server = ZBRef<VKeyAndCert>::adopt(VCryptography::copyServerKeyAndCert());
    // The default type is "Server": the server's pair, not counted as the domain's own.
    EXPECT_FALSE(two->keys().hasActiveCert());
    ZBRef<VKeyAndCert> got = ZBRef<VKeyAndCert>::adopt(two->keys().readKeyAndCert());
    EXPECT_EQ(got.get(), server.get());
    ASSERT_EQ(apply(two, {{&VDomain::keyCertificateType, "No"}}), nullptr);
    EXPECT_FALSE(two->keys().hasActiveCert());
    EXPECT_EQ(two->keys().readKeyAndCert(), nullptr);
    ASSERT_EQ(apply(two, {{&VDomain::keyCertificateType, "Other"}}), nullptr);
    EXPECT_EQ(two->keys().readKeyAndCert(), nullptr);
    ASSERT_EQ(apply(two, {{&VDomain::keyCertificateType, "CUSTOM"}}), nullptr);
    EXPECT_TRUE(two->keys().hasActiveCert());
}

TEST_F(DomainSecurity, TheTLSLayerAsksTheDomainOfTheAddress)
{
    // Every local address belongs to the main domain here ("All Available").
    ASSERT_EQ(apply(main, {{&VDomain::keyPrivateKey, keyA},
                           {&VDomain::keyCertificate, certA},
                           {&VDomain::keyCertificateType, "Custom"}}),
              nullptr);
    char name[255] = "";
    ZTError error = nullptr;
    ZBRef<VKeyAndCert> pair = ZBRef<VKeyAndCert>::adopt(TLSDomainHooks.readKeyAndCert(0x7F000001, &name, error));
    ASSERT_TRUE(pair);
    EXPECT_EQ(error, nullptr);
    EXPECT_STREQ(name, "main.test");
    EXPECT_EQ(TLSDomainHooks.hasActiveCert(0x7F000001, &name), nullptr);
}

}  // namespace
