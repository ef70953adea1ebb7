// A domain's own key and certificate: built from its settings (keys and certificates made by
// openssl), the key moved into an owner-only file and out of every settings read-out, the
// three certificate types, and the TLS layer's look-up by local address.

// system
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

// crypto
#include "crypto/BERCertificate.h"
#include "kernel/VCryptography.h"
#include "kernel/VTLS.h"

// tests
#include "tests/TestFiles.h"
#include "tests/support/CommandOutput.h"

// this folder
#include "DomainTestSupport.h"

namespace {

using namespace domaintest;

using testsupport::commandOutput;

class DomainSecurity : public DomainsFixture {
protected:
    static inline std::string keyA, keyB, certA, certB, folder;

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
        for (const char* k : {"a", "b"})
            commandOutput("openssl req -x509 -new -key " + f + "/" + k + ".pem -subj /CN=one.test -days 2 -out " + f +
                          "/" + k + ".crt 2>/dev/null");
        keyA = commandOutput("openssl rsa -in " + f + "/a.pem -traditional -outform DER 2>/dev/null | base64 -w0");
        keyB = commandOutput("openssl rsa -in " + f + "/b.pem -traditional -outform DER 2>/dev/null | base64 -w0");
        certA = commandOutput("openssl x509 -in " + f + "/a.crt -outform DER | base64 -w0");
        certB = commandOutput("openssl x509 -in " + f + "/b.crt -outform DER | base64 -w0");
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
    // The settings of one with certificate as they would be read at a start.
    ZTError load(const std::string& certificate)
    {
        ZBRef<VSettings> s = ZBRef<VSettings>::adopt(one->settings().readSettings());
        s->addString(certificate.c_str(), &VDomain::keyCertificate);
        return one->settings().initDomainSettings(s.get());
    }
    void storePairA()
    {
        ASSERT_EQ(apply(one, {{&VDomain::keyPrivateKey, keyA},
                              {&VDomain::keyCertificate, certA},
                              {&VDomain::keyCertificateType, "Custom"}}),
                  nullptr);
        ASSERT_EQ(testfiles::readFile(keyFile("one.test")), keyA);
    }
    static void writeFile(const std::string& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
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
    EXPECT_EQ(apply(one, {{&VDomain::keyPrivateKey, keyA},
                          {&VDomain::keyCertificate, certA},
                          {&VDomain::keyCertificateType, "Custom"}}),
              nullptr);
    EXPECT_TRUE(one->keys().hasActiveCert());
}

// A change that brings a new key and is refused, or not stored, leaves the old settings in
// force and the old key in its file: key and certificate still match.
TEST_F(DomainSecurity, ARefusedOrUnstoredChangeKeepsTheOldKeyAndPair)
{
    storePairA();
    static constinit const ZTConstantString failed{"disk full"};
    struct Case {
        const char* label;
        std::string key, certificate;
        ZTError storeError, expected;
    };
    const Case cases[] = {
        {"a key the certificate does not match", keyB, certA, nullptr, &VDomainKeys::CertificateKeyMismatchError},
        {"a corrupted key", "bm90IGEga2V5", certA, nullptr, &VDomainKeys::PrivateKeyCorruptedError},
        {"a new pair not stored", keyB, certB, &failed, &failed},
        {"the key taken away, not stored", "", certA, &failed, &failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        one->storeError = c.storeError;
        EXPECT_EQ(apply(one, {{&VDomain::keyPrivateKey, c.key},
                              {&VDomain::keyCertificate, c.certificate},
                              {&VDomain::keyTrailerText, "new"}}),
                  c.expected);
        one->storeError = nullptr;
        EXPECT_EQ(testfiles::readFile(keyFile("one.test")), keyA);
        EXPECT_FALSE(std::filesystem::exists(keyFile("one.test") + ".new"));
        EXPECT_TRUE(one->keys().hasActiveCert());
        ZBRef<VSettings> current = ZBRef<VSettings>::adopt(one->settings().copySettingsObject());
        EXPECT_EQ(current->objectForKey(&VDomain::keyTrailerText), nullptr);
        EXPECT_STREQ(current->cStringForKey(&VDomain::keyCertificate), certA.c_str());
    }
    // Stored, the new pair is in place with nothing left beside it: the one the files give.
    auto certificateInForce = [&] {
        ZBRef<VKeyAndCert> pair = ZBRef<VKeyAndCert>::adopt(one->keys().readKeyAndCert());
        return pair ? std::string(pair->certificate.bytes(), pair->certificate.length()) : std::string();
    };
    const std::string before = certificateInForce();
    EXPECT_EQ(apply(one, {{&VDomain::keyPrivateKey, keyB}, {&VDomain::keyCertificate, certB}}), nullptr);
    EXPECT_EQ(testfiles::readFile(keyFile("one.test")), keyB);
    EXPECT_FALSE(std::filesystem::exists(keyFile("one.test") + ".new"));
    EXPECT_TRUE(one->keys().hasActiveCert());
    const std::string after = certificateInForce();
    EXPECT_FALSE(after.empty());
    EXPECT_NE(after, before);
    EXPECT_EQ(apply(one, {{&VDomain::keyTrailerText, "again"}}), nullptr);
    EXPECT_EQ(certificateInForce(), after);
}

// Where another server stores the settings (a cluster member), a key the pair would refuse is
// refused before the change leaves: it never replaces the key file.
TEST_F(DomainSecurity, AKeyThePairRefusesIsRefusedBeforeTheSettingsGo)
{
    storePairA();
    one->storedElsewhere = true;
    struct Case {
        const char* label;
        std::vector<std::pair<const ZTString*, std::string>> values;
        ZTError expected;
    };
    const Case cases[] = {
        {"a corrupted key", {{&VDomain::keyPrivateKey, "bm90IGEga2V5"}}, &VDomainKeys::PrivateKeyCorruptedError},
        {"a key the current certificate does not match", {{&VDomain::keyPrivateKey, keyB}},
         &VDomainKeys::CertificateKeyMismatchError},
        {"a key the new certificate does not match", {{&VDomain::keyPrivateKey, keyA}, {&VDomain::keyCertificate, certB}},
         &VDomainKeys::CertificateKeyMismatchError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::pair<const ZTString*, std::string>> values = c.values;
        values.emplace_back(&VDomain::keyTrailerText, "new");
        EXPECT_EQ(apply(one, values), c.expected);
        EXPECT_EQ(testfiles::readFile(keyFile("one.test")), keyA);
        EXPECT_FALSE(std::filesystem::exists(keyFile("one.test") + ".new"));
        EXPECT_TRUE(one->keys().hasActiveCert());
        ZBRef<VSettings> current = ZBRef<VSettings>::adopt(one->settings().copySettingsObject());
        EXPECT_EQ(current->objectForKey(&VDomain::keyTrailerText), nullptr);
    }
    EXPECT_EQ(apply(one, {{&VDomain::keyPrivateKey, keyB}, {&VDomain::keyCertificate, certB}}), nullptr);
    EXPECT_EQ(testfiles::readFile(keyFile("one.test")), keyB);
    EXPECT_TRUE(one->keys().hasActiveCert());
    one->storedElsewhere = false;
}

// Stopped between storing the settings and putting the new key in place: the key that matches
// the stored certificate wins, and a key beside that matches nothing is left alone.
TEST_F(DomainSecurity, AKeyCutShortBesideTheFileIsTakenUpWhenItMatches)
{
    storePairA();
    const std::string beside = keyFile("one.test") + ".new";
    writeFile(beside, keyB);
    ASSERT_EQ(load(certA), nullptr);
    EXPECT_TRUE(one->keys().hasActiveCert());
    EXPECT_EQ(testfiles::readFile(keyFile("one.test")), keyA);
    EXPECT_EQ(testfiles::readFile(beside), keyB);

    ASSERT_EQ(load(certB), nullptr);
    EXPECT_TRUE(one->keys().hasActiveCert());
    EXPECT_EQ(testfiles::readFile(keyFile("one.test")), keyB);
    EXPECT_FALSE(std::filesystem::exists(beside));
}

// A key file that exists but cannot be read now (here: a link, which is never followed, and a
// folder) is never replaced or removed; a matching key beside serves meanwhile.
TEST_F(DomainSecurity, AKeyFileThatDoesNotReadIsNeverReplaced)
{
    storePairA();
    const std::string path = keyFile("one.test"), beside = path + ".new";
    for (const char* kind : {"link", "folder"}) {
        SCOPED_TRACE(kind);
        std::filesystem::remove_all(path);
        if (kind[0] == 'l') ASSERT_EQ(::symlink("elsewhere.key", path.c_str()), 0);
        else ASSERT_TRUE(std::filesystem::create_directory(path));
        writeFile(beside, keyB);
        ASSERT_EQ(load(certB), nullptr);
        EXPECT_TRUE(one->keys().hasActiveCert());
        EXPECT_EQ(testfiles::readFile(beside), keyB);
        // A refused change leaves the key that serves beside.
        EXPECT_EQ(apply(one, {{&VDomain::keyPrivateKey, keyA}, {&VDomain::keyCertificate, certB}}),
                  &VDomainKeys::CertificateKeyMismatchError);
        EXPECT_EQ(testfiles::readFile(beside), keyB);
        EXPECT_TRUE(one->keys().hasActiveCert());
        EXPECT_EQ(kind[0] == 'l' ? std::filesystem::is_symlink(path) : std::filesystem::is_directory(path), true);
    }
}

// A change whose answer was lost (a cluster member's) keeps its key beside the file, for the
// certificate that may come in the controller's update.
TEST_F(DomainSecurity, AKeptChangeWaitsForItsCertificate)
{
    storePairA();
    static constinit const ZTConstantString lost{"no answer"};
    {
        VDomainKeys::KeyChange change(one->keys());
        ZBRef<VSettings> s = ZBRef<VSettings>::adopt(one->settings().readSettings());
        s->addString(keyB.c_str(), &VDomain::keyPrivateKey);
        s->addString(certB.c_str(), &VDomain::keyCertificate);
        ASSERT_EQ(one->keys().takePrivateKey(s.get()), nullptr);
        one->keys().keepStagedKey();
        change.finish(&lost);
    }
    EXPECT_TRUE(one->keys().hasActiveCert());
    EXPECT_EQ(testfiles::readFile(keyFile("one.test")), keyA);
    ASSERT_EQ(load(certB), nullptr);
    EXPECT_TRUE(one->keys().hasActiveCert());
    EXPECT_EQ(testfiles::readFile(keyFile("one.test")), keyB);
}

// A rename stopped after the new key beside moved and before the key did: run again, it takes
// the key along and keeps the new key where it went.
TEST_F(DomainSecurity, ARenameCutShortKeepsTheNewKeyThatMoved)
{
    const std::string from = keyFile("old.test"), to = keyFile("new.test");
    std::filesystem::create_directories(std::filesystem::path(from).parent_path());
    writeFile(from, keyA);
    writeFile(to + ".new", keyB);
    EXPECT_EQ(VDomainKeys::moveKeyFile("old.test", "new.test"), nullptr);
    EXPECT_EQ(testfiles::readFile(to), keyA);
    EXPECT_EQ(testfiles::readFile(to + ".new"), keyB);
    EXPECT_FALSE(std::filesystem::exists(from));
    EXPECT_EQ(VDomainKeys::moveKeyFile("new.test", nullptr), nullptr);
    EXPECT_FALSE(std::filesystem::exists(to) || std::filesystem::exists(to + ".new"));
}

// A stored removal takes a key left beside away too: the certificate that stays does not bring
// it back.
TEST_F(DomainSecurity, ARemovedKeyStaysRemoved)
{
    storePairA();
    writeFile(keyFile("one.test") + ".new", keyA);
    EXPECT_EQ(apply(one, {{&VDomain::keyPrivateKey, ""}}), nullptr);
    EXPECT_FALSE(std::filesystem::exists(keyFile("one.test")));
    EXPECT_FALSE(std::filesystem::exists(keyFile("one.test") + ".new"));
    ASSERT_EQ(load(certA), nullptr);
    EXPECT_FALSE(one->keys().hasActiveCert());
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
