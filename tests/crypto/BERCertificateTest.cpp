// Certificates, requests, names and PEM, checked with Debian's openssl; PKCS#7 signedData made
// by openssl smime.

#include <gtest/gtest.h>

#include <cstring>

#include "crypto/BERCertificate.h"
#include "crypto/BERPKCS7.h"
#include "crypto/BERPacker.h"
#include "crypto/CRYRSA.h"
#include "foundation/ZTTime.h"
#include "tests/crypto/CryptoTestTools.h"
#include "tests/crypto/TLSTestTools.h"

using cryptotest::path;
using cryptotest::readFile;
using cryptotest::run;
using cryptotest::writeFile;

namespace {

// Each array holds the arcs of one object identifier without its own length, so every row that
// uses one must state the count beside it: 4 for this one and the next, 7 for emailOID.
const unsigned int cnOID[] = {2, 5, 4, 3};
const unsigned int oOID[] = {2, 5, 4, 10};
const unsigned int emailOID[] = {1, 2, 840, 113549, 1, 9, 1};

// The tests share one 1024-bit key pair and one encoded name. They build certificates from them
// with make(), or have the openssl command write files, and then each side reads what the other
// produced. Tests read the shared pair and name but don't change them, so their order doesn't
// matter.
class BERCertificateTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the RSA key is generated a single time.
    // BERCertificate::init() comes before any certificate work.
    static void SetUpTestSuite()
    {
        BERCertificate::init();
        ASSERT_TRUE(tlstest::makeKeyAndCertificate(pair, 1024, "cert"));
        // The row with a null identifier ends the list. The order of the rows is kept in the
        // encoded name, and the self-signed test relies on it: openssl must print O, then CN, then
        // emailAddress.
        const ASNNameElement rows[] = {{oOID, 4, "Test Org"}, {cnOID, 4, "mail.example.com"},
                                       {emailOID, 7, "postmaster@mail.example.com"}, {nullptr, 0, nullptr}};
        name = BERCertificate::createASNName(rows);
    }
    // Copies the bytes out, so the result stays valid after the data object is released.
    static std::vector<unsigned char> der(const ZBData& data)
    {
        return {data.bytesUnsigned(), data.bytesUnsigned() + data.length()};
    }
    // Issuer and subject are the same name, and the certified key is always pair.key. A null
    // signer therefore gives a true self-signed certificate, while another signer gives one that
    // its own key can't verify. Zero for both from and till asks for the default validity. The
    // caller owns the result and adopts it.
    static BERCertificate* make(unsigned int from, unsigned int till, bool v3, CRYRSA* signer = nullptr)
    {
        auto publicKey = ZBRef<ZTData>::adopt(pair.key.BERPublicKey());
        return BERCertificate::create(*name, *name, *BERRSAEncryptionID, *publicKey,
                                      signer != nullptr ? signer : &pair.key, from, till, v3);
    }
    // The input goes through one fixed file that each call overwrites; only the returned text
    // outlives the next call.
    static std::string openssl(const std::string& args, const std::vector<unsigned char>& input)
    {
        std::string file = path("in.der");
        writeFile(file, input);
        return run("openssl " + args + " -in " + file);
    }

    static tlstest::KeyAndCertificate pair;
    static ZTData* name;
};
tlstest::KeyAndCertificate BERCertificateTest::pair;
ZTData* BERCertificateTest::name = nullptr;

}  // namespace

TEST_F(BERCertificateTest, SelfSignedCertificatePrintsWithOpenSSL)
{
    ZBRef<BERCertificate> c = ZBRef<BERCertificate>::adopt(make(1700000000, 1800000000, false));
    ASSERT_NE(c.get(), nullptr);
    // X.509 stores the version less one: 0 means v1 here, and 2 means v3 in the tests below.
    EXPECT_EQ(c->getVersion(), 0);
    EXPECT_EQ(c->getValidFrom(), 1700000000u);
    EXPECT_EQ(c->getValidTill(), 1800000000u);
    ASSERT_NE(c->rsaKey(), nullptr);
    EXPECT_TRUE(c->rsaKey()->checkPublic(pair.key));
    // The check returns an error, so null is the passing result.
    EXPECT_EQ(VerifySelfCertificate(c->bytes(), c->length()), nullptr);

    // The validity numbers come back as dates: 1700000000 is 14 November 2023, 22:13:20 GMT, and
    // 1800000000 is 15 January 2027, 08:00:00 GMT.
    std::string text = openssl("x509 -inform DER -noout -text -nameopt oneline",
                               std::vector<unsigned char>(c->bytes(), c->bytes() + c->length()));
    EXPECT_NE(text.find("Subject: O = Test Org, CN = mail.example.com, emailAddress = postmaster@mail.example.com"),
              std::string::npos) << text;
    EXPECT_NE(text.find("Not Before: Nov 14 22:13:20 2023 GMT"), std::string::npos) << text;
    EXPECT_NE(text.find("Not After : Jan 15 08:00:00 2027 GMT"), std::string::npos) << text;
    EXPECT_NE(text.find("Public-Key: (1024 bit)"), std::string::npos) << text;
    EXPECT_NE(text.find("md5WithRSAEncryption"), std::string::npos);
    // The signature checks out for openssl too, whatever today's date (the certificate ends in 2027).
    std::string pem = path("self.pem");
    ZBRef<ZTMutableData> p = ZBRef<ZTMutableData>::adopt(BERCertificate::dataToPEM(
        ZBData(c->bytes(), c->length()), "CERTIFICATE"));
    writeFile(pem, der(*p));
    // The certificate is its own issuer, so the same file serves as the trust store and as the
    // certificate to check. Level 0 is needed because openssl's higher levels refuse a 1024-bit
    // key and an MD5 signature.
    EXPECT_NE(run("openssl verify -auth_level 0 -no_check_time -CAfile " + pem + " " + pem).find(": OK"), std::string::npos);
}

TEST_F(BERCertificateTest, OpenSSLSelfCertificatesWithLongSerialsPassTheSelfCheck)
{
    // openssl writes 20-byte serial numbers; one byte longer or shorter must not matter.
    for (const char* serial : {"", " -set_serial 0x0102030405", " -set_serial 7"}) {
        // This local string hides the fixture's der() helper for the rest of the loop body.
        std::string der = path("openssl-self.der");
        run(std::string("openssl req -x509 -newkey rsa:1024 -md5 -nodes -subj /CN=probe.example -days 2") +
            serial + " -keyout " + path("openssl-self.key") + " -outform DER -out " + der + " 2>/dev/null");
        std::vector<unsigned char> bytes = readFile(der);
        // The openssl error output is discarded, so a failed run shows up here as a missing or
        // tiny file. The guard also keeps the middle-byte change below within the vector.
        ASSERT_GT(bytes.size(), 100u) << serial;
        EXPECT_EQ(VerifySelfCertificate(bytes.data(), unsigned(bytes.size())), nullptr) << serial;
        // One flipped bit in the middle must turn the same certificate from accepted to refused,
        // whether it breaks the encoding or only the signature.
        bytes[bytes.size() / 2] ^= 1;
        EXPECT_NE(VerifySelfCertificate(bytes.data(), unsigned(bytes.size())), nullptr) << serial;
    }
}

TEST_F(BERCertificateTest, OpenSSLCertificateValidForACenturyReads)
{
    std::string der = path("openssl-century.der");
    // 36500 days reach well past 2049, from where X.509 writes dates with a four-digit year, so
    // the end date also takes the reader through that second time format.
    run("openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=century.example -days 36500 -keyout " +
        path("openssl-century.key") + " -outform DER -out " + der + " 2>/dev/null");
    std::vector<unsigned char> bytes = readFile(der);
    ASSERT_GT(bytes.size(), 100u);
    ZBRef<BERCertificate> c =
        ZBRef<BERCertificate>::adopt(new BERCertificate(bytes.data(), unsigned(bytes.size()), copyBytes));
    ASSERT_EQ(c->parse(), nullptr);
    // The end date is held at the limit instead of wrapping or failing the parse. 1970 through
    // 2069 is 36525 days, or 3155760000 seconds, less one. The value is above the signed 32-bit
    // range, so it has to stay unsigned.
    EXPECT_EQ(c->getValidTill(), 3155759999u);  // 31-12-2069 23:59:59, the last we hold
    EXPECT_LE(c->getValidFrom(), ZTGMTTime());
}

TEST_F(BERCertificateTest, DefaultValidityAndVersion3)
{
    ZBRef<BERCertificate> c = ZBRef<BERCertificate>::adopt(make(0, 0, true));
    ASSERT_NE(c.get(), nullptr);
    EXPECT_EQ(c->getVersion(), 2);
    // 2592000 seconds is 30 days of 86400, the span used when both dates are given as 0.
    EXPECT_EQ(c->getValidTill() - c->getValidFrom(), 2592000u);
    EXPECT_EQ(VerifySelfCertificate(c->bytes(), c->length()), nullptr);
    // A changed byte in the signed part must fail the check, so the pass above means something.
    std::vector<unsigned char> changed(c->bytes(), c->bytes() + c->length());
    changed[changed.size() / 2] ^= 1;
    EXPECT_NE(VerifySelfCertificate(changed.data(), (unsigned)changed.size()), nullptr);
    std::string text = openssl("x509 -inform DER -noout -text", der(ZBData(c->bytes(), c->length())));
    // Key usage is an extension, which only a v3 certificate can carry, hence the true passed to
    // make() above.
    EXPECT_NE(text.find("X509v3 Key Usage: critical"), std::string::npos) << text;
    EXPECT_NE(text.find("Digital Signature, Non Repudiation"), std::string::npos) << text;
    EXPECT_NE(text.find("Encipher Only"), std::string::npos) << text;
}

TEST_F(BERCertificateTest, SignersUpTo4096Bits)
{
    for (unsigned int bits : {2048u, 4096u}) {
        CRYRSA big;
        big.generate(bits, 65537);
        // The signature is as long as the signer's modulus, 256 or 512 bytes here against 128 for
        // the shared key, so room sized for the subject's own key would not do.
        ZBRef<BERCertificate> c = ZBRef<BERCertificate>::adopt(make(0, 0, false, &big));
        ASSERT_NE(c.get(), nullptr) << bits;
        // getSubject() hands over a reference, which the release() below gives back.
        ZTData* subject = c->getSubject();
        EXPECT_EQ(*subject, *name);
        subject->release();
    }
}

TEST_F(BERCertificateTest, ParsesOpenSSLCertificatesAndRefusesBrokenOnes)
{
    // A v3 certificate with extensions, a v1 one and one with an EC key.
    run("openssl req -x509 -key " + pair.keyFile + " -subj /CN=v3 -days 2 -outform DER -out " + path("v3.der"));
    run("openssl x509 -in " + path("v3.der") + " -inform DER -outform DER -out " + path("v3b.der"));
    run("openssl ecparam -name prime256v1 -genkey -noout -out " + path("ec.pem") +
        " && openssl req -x509 -key " + path("ec.pem") + " -subj /CN=ec -days 2 -outform DER -out " + path("ec.der"));
    auto v3 = readFile(path("v3.der"));
    ZBRef<BERCertificate> a = ZBRef<BERCertificate>::adopt(new BERCertificate(v3.data(), (unsigned)v3.size(), copyBytes));
    EXPECT_EQ(a->parse(), nullptr);
    EXPECT_EQ(a->getVersion(), 2);
    ASSERT_NE(a->rsaKey(), nullptr);

    auto ec = readFile(path("ec.der"));
    ZBRef<BERCertificate> b = ZBRef<BERCertificate>::adopt(new BERCertificate(ec.data(), (unsigned)ec.size(), copyBytes));
    EXPECT_EQ(b->parse(), nullptr);
    // A key of another kind is no parse error. The certificate reads normally and rsaKey() is
    // null, so callers must test the pointer even after a successful parse.
    EXPECT_EQ(b->rsaKey(), nullptr);

    ZBRef<BERCertificate> v1 = ZBRef<BERCertificate>::adopt(make(0, 0, false));
    std::vector<unsigned char> bytes(v1->bytes(), v1->bytes() + v1->length());
    // Both rows start as copies of the same good certificate, and each gets one fault below, so
    // the expected message can come from that fault alone.
    struct { const char* what; std::vector<unsigned char> data; const char* error; } cases[] = {
        {"extra byte", bytes, "additional data after a constructed type"},
        {"other outer algorithm", bytes, "Certificate and its tbs signature algorithms are different"},
    };
    // The zero lies after the end of the outer sequence, whose length doesn't cover it.
    cases[0].data.push_back(0);
    // The outer md5WithRSAEncryption's last OID byte (…1.1.4) becomes …1.1.5.
    auto& other = cases[1].data;
    const unsigned char md5rsa[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x04};
    // The algorithm identifier stands both in the signed part and after it. Searching for the last
    // match changes the outer one alone; changing both would leave them equal and miss the check.
    auto at = std::find_end(other.begin(), other.end(), std::begin(md5rsa), std::end(md5rsa));
    ASSERT_NE(at, other.end());
    at[8] = 0x05;
    for (auto& c : cases) {
        ZBRef<BERCertificate> broken =
            ZBRef<BERCertificate>::adopt(new BERCertificate(c.data.data(), (unsigned)c.data.size(), copyBytes));
        const char* error = BERErrorText(broken->parse());
        ASSERT_NE(error, nullptr) << c.what;
        EXPECT_STREQ(error, c.error) << c.what;
        // A failed parse leaves the version at -1, which tells it from v1's 0.
        EXPECT_EQ(broken->getVersion(), -1);
    }
}

TEST_F(BERCertificateTest, RequestVerifiesWithOpenSSL)
{
    // A request carries its own public key and is signed with the matching private key, so openssl
    // can verify it with no other file.
    auto request = ZBRef<ZTData>::adopt(BERCertificate::createRequest(*name, *BERRSAEncryptionID, &pair.key));
    ASSERT_NE(request.get(), nullptr);
    std::string out = openssl("req -inform DER -verify -noout -text -nameopt oneline", der(*request));
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    EXPECT_NE(out.find("CN = mail.example.com"), std::string::npos) << out;
    // Authorities refuse a request signed over MD5.
    EXPECT_NE(out.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos) << out;
}

TEST_F(BERCertificateTest, NamesUseIA5OnlyForAddresses)
{
    const ASNNameElement none[] = {{nullptr, 0, nullptr}};
    auto empty = ZBRef<ZTData>::adopt(BERCertificate::createASNName(none));
    // A list with only the end row gives a sequence of length zero, not a null result.
    EXPECT_EQ(cryptotest::hex(empty->bytesUnsigned(), empty->length()), "3000");
    std::string hex = cryptotest::hex(name->bytesUnsigned(), name->length());
    // The prefix is the string's type tag and length: 13 is PrintableString and 10 is 16
    // characters. The address below has 16 for IA5String and 1b for 27, because PrintableString
    // has no "@".
    EXPECT_NE(hex.find("1310" + cryptotest::hex(reinterpret_cast<const unsigned char*>("mail.example.com"), 16)),
              std::string::npos);
    EXPECT_NE(hex.find("161b" + cryptotest::hex(reinterpret_cast<const unsigned char*>("postmaster@mail.example.com"), 27)),
              std::string::npos);
}

TEST(BERCertificatePEMTest, LinesRoundTripsAndRefusals)
{
    std::vector<unsigned char> data(100);
    for (int i = 0; i < 100; ++i) data[i] = (unsigned char)(i * 13);
    ZBData block(data.data(), data.size());
    ZBRef<ZTMutableData> pem = ZBRef<ZTMutableData>::adopt(BERCertificate::dataToPEM(block, "CERTIFICATE"));
    std::string text(pem->bytes(), pem->length());
    std::vector<size_t> lengths;
    // Counts only lines that end in a newline, so a missing final newline would drop the last
    // length from the list.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lengths.push_back(end - start);
    // 100 bytes make 34 groups of four base64 characters, 136 in all, split as 64, 64 and 8. The
    // 27 and 25 are the BEGIN and END lines.
    EXPECT_EQ(lengths, (std::vector<size_t>{27, 64, 64, 8, 25}));

    // Blank space around the block and the case of the label don't matter. A different label, or
    // any other text before or after the block, makes the decoder return null.
    struct { std::string text; const char* label; bool decodes; } cases[] = {
        {"\n\r\n  " + text + "\n\n", "certificate", true},
        {text, "RSA PRIVATE KEY", false},
        {"# comment\n" + text, "CERTIFICATE", false},
        {text + "trailer\n", "CERTIFICATE", false},
        // Two blocks, as a pasted chain: not the first one alone.
        {text + text, "CERTIFICATE", false},
        {"", "CERTIFICATE", false},
    };
    for (auto& c : cases) {
        auto back = ZBRef<ZTData>::adopt(BERCertificate::PEMToData(c.text.data(), (unsigned)c.text.size(), c.label));
        EXPECT_EQ(back.get() != nullptr, c.decodes) << c.text;
        if (back.get() != nullptr) {
            EXPECT_EQ(*back, block);
        }
    }
    ZBData none(nullptr, 0);
    ZBRef<ZTMutableData> empty = ZBRef<ZTMutableData>::adopt(BERCertificate::dataToPEM(none, "X"));
    // Empty data gives the two marker lines with no blank line between them.
    EXPECT_EQ(std::string(empty->bytes(), empty->length()), "-----BEGIN X-----\n-----END X-----\n");
}

TEST_F(BERCertificateTest, PEMRoundTripsThroughOpenSSL)
{
    auto pemFile = readFile(pair.certFile);
    std::string converted = path("converted.pem");
    run("openssl x509 -in " + pair.certFile + " -out " + converted);
    auto theirs = readFile(converted);
    auto fromTheirs = ZBRef<ZTData>::adopt(BERCertificate::PEMToData(reinterpret_cast<const char*>(theirs.data()),
                                                   (unsigned)theirs.size(), "CERTIFICATE"));
    ASSERT_NE(fromTheirs.get(), nullptr);
    EXPECT_EQ(der(*fromTheirs), pair.certificate);
    // Stricter than the comparison of decoded bytes above: line width, label and final newline
    // must equal openssl's as well.
    EXPECT_EQ(theirs, pemFile);
}

TEST_F(BERCertificateTest, PKCS7SignedDataFromOpenSSL)
{
    std::string message = path("message.txt");
    writeFile(message, std::vector<unsigned char>{'h', 'i', '\n'});
    // cms writes digest identifiers without parameters, smime with NULL ones.
    struct { const char* what; std::string command; const char* error; int certificates; const CRYDigestClass* digest; } cases[] = {
        {"sha1 with certificate", "smime -noattr -md sha1", nullptr, 1, &CRYDigestClassSHA1},
        {"md5 without certificates", "smime -noattr -md md5 -nocerts", nullptr, 0, &CRYDigestClassMD5},
        {"smime sha256", "smime -noattr -md sha256", nullptr, 1, &CRYDigestClassSHA256},
        {"cms default (sha256) with attributes", "cms", nullptr, 1, &CRYDigestClassSHA256},
        {"cms sha1 with attributes", "cms -md sha1", nullptr, 1, &CRYDigestClassSHA1},
        {"cms md5", "cms -md md5 -nocerts", nullptr, 0, &CRYDigestClassMD5},
        {"sha512", "cms -md sha512", "the signer used an unknown DigestAlgorithm", 1, nullptr},
    };
    for (auto& c : cases) {
        std::string out = path("signed.der");
        // For "cms -md sha1" this is "cms", leaving " -md sha1" for the end of the command line.
        // For plain "cms" find() gives npos, so the whole string is taken and the remainder is
        // empty.
        const std::string verb = c.command.substr(0, c.command.find(' '));
        run("openssl " + verb + " -sign -binary -in " + message + " -signer " + pair.certFile + " -inkey " +
            pair.keyFile + " " + c.command.substr(verb.size()) + " -outform DER -out " + out);
        auto bytes = readFile(out);
        ASSERT_FALSE(bytes.empty()) << c.what;
        ZBRef<BERPKCS7SignedData> held =
            ZBRef<BERPKCS7SignedData>::adopt(new BERPKCS7SignedData(bytes.data(), (unsigned)bytes.size(), copyBytes));
        BERPKCS7SignedData& signedData = *held;
        const char* error = BERErrorText(signedData.parse());
        if (c.error == nullptr) {
            EXPECT_EQ(error, nullptr) << c.what << ": " << error;
            EXPECT_EQ(signedData.getVersion(), 1);
            ASSERT_EQ(signedData.getSigners()->count(), 1);
            auto* signer = static_cast<BERPKCS7Signer*>(signedData.getSigners()->objectAtIndex(0));
            // Compares addresses: a digest class is identified by its one shared object.
            EXPECT_EQ(signer->getDigestClass(), c.digest) << c.what;
        } else {
            ASSERT_NE(error, nullptr);
            EXPECT_STREQ(error, c.error);
            EXPECT_EQ(signedData.getVersion(), -1);
        }
        // Holds for the refused sha512 row too. Certificates precede the signers in signedData, so
        // the list is already filled when the signer's digest is turned down.
        EXPECT_EQ(signedData.getCertificates()->count(), c.certificates) << c.what;
    }
}

TEST_F(BERCertificateTest, PKCS7RefusesStructuralFaults)
{
    // ContentInfo of another type, and a signedData whose certificate does not parse.
    BERPacker data;
    const unsigned int dataOID[] = {1, 2, 840, 113549, 1, 7, 1};
    data.openSequence();
    data.putObjectID(dataOID, 7);
    data.closeSequence();
    ASSERT_TRUE(data.packData());
    // Hides the fixture's make() within this test. The bytes are copied, so the parsed object
    // doesn't depend on the packer's buffer.
    auto make = [](const unsigned char* bytes, unsigned int length) {
        return ZBRef<BERPKCS7SignedData>::adopt(new BERPKCS7SignedData(bytes, length, copyBytes));
    };
    EXPECT_STREQ(BERErrorText(make(data.getPackedUnsigned(), data.getPackedLength())->parse()), "not a SignedData object");

    const unsigned int signedOID[] = {1, 2, 840, 113549, 1, 7, 2};
    BERPacker broken;
    // Put in unchanged by putBER below, in the place of the only certificate.
    const char junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    // Every open needs its close in reverse order: closeSequence and closeSet for the plain types,
    // closeConstructed for putChoiceConstructed. The nesting is the outer sequence, the tagged
    // content, the signedData sequence, and inside that the version, an empty digest set, the
    // inner content type, the tagged certificates and an empty signer set.
    broken.openSequence();
    broken.putObjectID(signedOID, 7);
    broken.putChoiceConstructed(0);
    broken.openSequence();
    broken.putInteger(1);
    broken.openSet();
    broken.closeSet();
    broken.openSequence();
    broken.putObjectID(dataOID, 7);
    broken.closeSequence();
    broken.putChoiceConstructed(0);
    broken.putBER(junk, sizeof junk);
    broken.closeConstructed();
    broken.openSet();
    broken.closeSet();
    broken.closeSequence();
    broken.closeConstructed();
    broken.closeSequence();
    ASSERT_TRUE(broken.packData());
    auto badCertificate = make(broken.getPackedUnsigned(), broken.getPackedLength());
    EXPECT_NE(badCertificate->parse(), nullptr);
    EXPECT_EQ(badCertificate->getVersion(), -1);
    // The bad certificate is still counted in the list although the parse failed, so a filled list
    // is no sign of success; the error and the version are.
    EXPECT_EQ(badCertificate->getCertificates()->count(), 1);
    // Zero length must give an error rather than pass as an empty message.
    EXPECT_NE(make(data.getPackedUnsigned(), 0)->parse(), nullptr);
}
