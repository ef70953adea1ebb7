// RSA keys, paddings and signatures: interoperation with the openssl command in both
// directions (keys, MD5 signatures, PKCS#1 encryption), and the padding rules.

// system
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

// foundation
#include "foundation/ZTData.h"

// this folder
#include "CryptoTestTools.h"
#include "crypto/BERPackedData.h"
#include "crypto/CRYMD5.h"
#include "crypto/CRYRSA.h"

using namespace cryptotest;

namespace {

// Moves RSA keys, signatures and encrypted blocks between CRYRSA and the openssl command through
// files, then checks key shape, padding rules and refusals inside the process. Keys from
// generatedKey are shared by size, so a test that spoils a number first reads its own copy from
// DER or copies single members. The read methods return null on success and an error otherwise.
// The encrypt and decrypt methods return a length or -1, while an unsupported padding type throws
// a text, which the helper thrown turns into a string for comparison. DER objects handed out by a
// key belong to the caller and must be released.
std::vector<unsigned char> bytesOf(ZTData* data)
{
    std::vector<unsigned char> out(data->bytesUnsigned(), data->bytesUnsigned() + data->length());
    data->release();
    return out;
}

// openssl pkeyutl signs and verifies a ready digest, not the data, so the tests store this value
// for it.
std::vector<unsigned char> md5Of(const std::vector<unsigned char>& data)
{
    std::vector<unsigned char> digest(16);
    CRYMD5String(data.data(), (unsigned int)data.size(), digest.data());
    return digest;
}

// Catches thrown C strings alone; an exception of another type passes through and fails the test.
// An empty result means that nothing was thrown.
std::string thrown(const std::function<void()>& f)
{
    try {
        f();
    } catch (const char* text) {
        return text;
    }
    return "";
}

} // namespace

// Holds no state of its own; the parameter is the modulus size in bits.
class CRYRSAOpenSSL : public ::testing::TestWithParam<unsigned int> {};

TEST_P(CRYRSAOpenSSL, OurKeyPassesOpenSSLCheckAndInteroperates)
{
    unsigned int bits = GetParam();
    CRYRSA& key = generatedKey(bits);
    ASSERT_EQ(key.numBits(), bits);
    // The size goes into each file name, so the runs for different sizes do not overwrite one
    // another's files.
    std::string tag = std::to_string(bits);
    std::string der = path("ours-" + tag + ".der"), pub = path("ours-" + tag + ".pub");
    writeFile(der, bytesOf(key.BERPrivateKey()));
    int status = -1;
    std::string out = run("openssl rsa -check -noout -inform DER -in " + der, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("RSA key ok"), std::string::npos) << out;
    run("openssl rsa -inform DER -in " + der + " -pubout -out " + pub, &status);
    ASSERT_EQ(status, 0);

    // Our MD5 signature, verified by openssl.
    auto data = randomBytes(1000, bits);
    std::vector<unsigned char> sig(key.encryptionBlockLength());
    ASSERT_EQ(key.signWithMD5(data.data(), (unsigned int)data.size(), sig.data(), (unsigned int)sig.size(),
                              CRYRSA::PKCS1Padding),
              (int)sig.size());
    // The file holds the bare 16 digest bytes. The option digest:md5 makes openssl build the
    // DigestInfo around them before it compares with the signature.
    writeFile(path("digest-" + tag), md5Of(data));
    writeFile(path("sig-" + tag), sig);
    out = run("openssl pkeyutl -verify -pubin -inkey " + pub + " -in " + path("digest-" + tag) + " -sigfile " +
                  path("sig-" + tag) + " -pkeyopt digest:md5",
              &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
    EXPECT_TRUE(key.verifyWithMD5(data.data(), (unsigned int)data.size(), sig.data(), (unsigned int)sig.size(),
                                  CRYRSA::PKCS1Padding));

    // Our PKCS#1 encryption, decrypted by openssl.
    auto secret = randomBytes(48, bits + 1);
    std::vector<unsigned char> cipher(key.encryptionBlockLength());
    ASSERT_EQ(key.encryptPublic(secret.data(), 48, cipher.data(), (unsigned int)cipher.size(), CRYRSA::PKCS1Padding),
              (int)cipher.size());
    writeFile(path("cipher-" + tag), cipher);
    run("openssl pkeyutl -decrypt -keyform DER -inkey " + der + " -in " + path("cipher-" + tag) + " -out " +
            path("plain-" + tag),
        &status);
    EXPECT_EQ(status, 0);
    // Comparing the vectors checks the length too, so padding left in the output would show.
    EXPECT_EQ(readFile(path("plain-" + tag)), secret);
}

TEST_P(CRYRSAOpenSSL, OpenSSLKeyIsReadAndInteroperates)
{
    unsigned int bits = GetParam();
    std::string tag = std::to_string(bits);
    std::string pem = path("theirs-" + tag + ".pem"), der = path("theirs-" + tag + ".der"),
                pub = path("theirs-" + tag + ".pub");
    int status = -1;
    run("openssl genrsa -out " + pem + " " + tag, &status);
    ASSERT_EQ(status, 0);
    // The -traditional option selects the PKCS#1 form, which BERPrivateKey also writes. The
    // byte-for-byte comparison further down depends on it.
    run("openssl rsa -in " + pem + " -traditional -outform DER -out " + der, &status);
    ASSERT_EQ(status, 0);
    run("openssl rsa -in " + pem + " -pubout -out " + pub, &status);
    ASSERT_EQ(status, 0);
    auto derBytes = readFile(der);
    CRYRSA key;
    ZBData block(derBytes.data(), derBytes.size());
    ASSERT_EQ(key.readBERPrivate(block), nullptr);
    EXPECT_EQ(key.numBits(), bits);
    // Writing it back gives openssl's bytes.
    EXPECT_EQ(bytesOf(key.BERPrivateKey()), derBytes);

    // Their MD5 signature, verified by us; a changed byte of the data fails.
    auto data = randomBytes(333, bits + 2);
    writeFile(path("tdigest-" + tag), md5Of(data));
    run("openssl pkeyutl -sign -inkey " + pem + " -in " + path("tdigest-" + tag) + " -pkeyopt digest:md5 -out " +
            path("tsig-" + tag),
        &status);
    ASSERT_EQ(status, 0);
    auto sig = readFile(path("tsig-" + tag));
    EXPECT_TRUE(key.verifyWithMD5(data.data(), (unsigned int)data.size(), sig.data(), (unsigned int)sig.size(),
                                  CRYRSA::PKCS1Padding));
    // Flips one bit. The same XOR is applied again before our own signature is made, which brings
    // the old data back.
    data[5] ^= 1;
    EXPECT_FALSE(key.verifyWithMD5(data.data(), (unsigned int)data.size(), sig.data(), (unsigned int)sig.size(),
                                   CRYRSA::PKCS1Padding));
    // Our signature with their key equals theirs (PKCS#1 v1.5 is deterministic).
    data[5] ^= 1;
    std::vector<unsigned char> ours(key.encryptionBlockLength());
    key.signWithMD5(data.data(), (unsigned int)data.size(), ours.data(), (unsigned int)ours.size(),
                    CRYRSA::PKCS1Padding);
    EXPECT_EQ(ours, sig);

    // Their PKCS#1 encryption, decrypted by us.
    auto secret = randomBytes(48, bits + 3);
    writeFile(path("tplain-" + tag), secret);
    run("openssl pkeyutl -encrypt -pubin -inkey " + pub + " -in " + path("tplain-" + tag) + " -out " +
            path("tcipher-" + tag),
        &status);
    ASSERT_EQ(status, 0);
    auto cipher = readFile(path("tcipher-" + tag));
    // The buffer has room for a whole block, since the message length is known only after the
    // padding is removed. The return value gives that length, and the vector is then cut to it.
    std::vector<unsigned char> plain(key.encryptionBlockLength());
    int got = key.decryptPrivate(cipher.data(), (unsigned int)cipher.size(), plain.data(),
                                 (unsigned int)plain.size(), CRYRSA::PKCS1Padding);
    ASSERT_EQ(got, 48);
    plain.resize(48);
    EXPECT_EQ(plain, secret);

    // The public form read from openssl's RSAPublicKey DER.
    run("openssl rsa -in " + pem + " -RSAPublicKey_out -outform DER -out " + path("tpub-" + tag), &status);
    ASSERT_EQ(status, 0);
    auto pubDer = readFile(path("tpub-" + tag));
    CRYRSA publicKey;
    // The form that takes a pointer expects its length in bits, hence the factor 8.
    ASSERT_EQ(publicKey.readBERPublic(pubDer.data(), (unsigned int)pubDer.size() * 8), nullptr);
    EXPECT_TRUE(publicKey.checkPublic(key));
    EXPECT_EQ(bytesOf(publicKey.BERPublicKey()), pubDer);
}

// Each size runs both directions, so openssl generates a 4096-bit key here as well as CRYRSA.
INSTANTIATE_TEST_SUITE_P(Sizes, CRYRSAOpenSSL, ::testing::Values(1024u, 2048u, 4096u));

TEST(CRYRSA, GeneratedKeyShape)
{
    CRYRSA key;
    key.generate(512, 65537);
    EXPECT_EQ(key.numBits(), 512u);
    // The order matters to the Chinese-remainder values: in PKCS#1, qInv is the inverse of q
    // modulo p, so swapped primes would need other numbers.
    EXPECT_GT(key.p, key.q);
    BNBNumber one, pm1, qm1, g;
    one.setWord(1);
    key.p.sub(one, pm1);
    key.q.sub(one, qm1);
    // The private exponent is the inverse of e, which exists only if e shares no factor with p - 1
    // or q - 1.
    pm1.gcd(key.e, g);
    EXPECT_TRUE(g.isWord(1));
    qm1.gcd(key.e, g);
    EXPECT_TRUE(g.isWord(1));

    // The Chinese-remainder path and the plain exponent agree.
    CRYRSA plain;
    // With n, e and d alone there are no primes to work with, so this key has to take the plain
    // exponent.
    plain.n = key.n;
    plain.e = key.e;
    plain.d = key.d;
    BNBNumber x, viaCRT, viaD;
    // 500 bits stay below the 512-bit modulus, so the range check cannot refuse x.
    x.setRandom(500, false, false);
    ASSERT_TRUE(key.modExpCheckingCache(x, viaCRT));
    ASSERT_TRUE(plain.modExpCheckingCache(x, viaD));
    EXPECT_EQ(viaCRT, viaD);

    // DER round trips.
    CRYRSA copy;
    ZTData* der = key.BERPrivateKey();
    ASSERT_NE(der, nullptr);
    EXPECT_EQ(copy.readBERPrivate(*der), nullptr);
    der->release();
    // Walks over the eight numbers through member pointers, so a number lost or swapped in the DER
    // shows up on its own.
    for (auto member : {&CRYRSA::n, &CRYRSA::e, &CRYRSA::d, &CRYRSA::p, &CRYRSA::q, &CRYRSA::dP, &CRYRSA::dQ,
                        &CRYRSA::qInv})
        EXPECT_EQ(copy.*member, key.*member);
    CRYRSA publicCopy;
    der = key.BERPublicKey();
    EXPECT_EQ(publicCopy.readBERPublic(*der), nullptr);
    der->release();
    EXPECT_TRUE(publicCopy.checkPublic(key));
    CRYRSA empty;
    // Without a modulus there is nothing to encode, and the result is null instead of an empty DER
    // object.
    EXPECT_EQ(empty.BERPublicKey(), nullptr);
}

TEST(CRYRSA, PaddingLimitsAndRoundTrips)
{
    CRYRSA& key = generatedKey(512);
    ASSERT_EQ(key.encryptionBlockLength(), 64u);
    unsigned char data[64], block[64], out[64];
    for (int i = 0; i < 64; ++i) data[i] = (unsigned char)(i + 1);
    // PKCS#1 padding costs at least 11 bytes: a zero, the block type, 8 padding bytes and the
    // separator. A 64-byte block therefore holds 64 - 11 = 53 bytes. One more gives 0, while an
    // output buffer shorter than the block gives -1.
    EXPECT_EQ(key.encryptPublic(data, 53, block, 64, CRYRSA::PKCS1Padding), 64);
    EXPECT_EQ(key.decryptPrivate(block, 64, out, 64, CRYRSA::PKCS1Padding), 53);
    EXPECT_EQ(0, std::memcmp(out, data, 53));
    EXPECT_EQ(key.encryptPublic(data, 54, block, 64, CRYRSA::PKCS1Padding), 0);
    EXPECT_EQ(key.encryptPublic(data, 10, block, 63, CRYRSA::PKCS1Padding), -1);

    // The private operation pads in the signature form, so the public one must undo it; the data
    // is shorter than the limit and comes back with its exact length.
    EXPECT_EQ(key.encryptPrivate(data, 20, block, 64, CRYRSA::PKCS1Padding), 64);
    EXPECT_EQ(key.decryptPublic(block, 64, out, 64, CRYRSA::PKCS1Padding), 20);
    EXPECT_EQ(0, std::memcmp(out, data, 20));

    EXPECT_EQ(key.encryptPublic(data, 30, block, 64, CRYRSA::SSLv23Padding), 64);
    EXPECT_EQ(key.decryptPrivate(block, 64, out, 64, CRYRSA::SSLv23Padding), 30);
    EXPECT_EQ(0, std::memcmp(out, data, 30));

    // No padding: a value below n comes back right-aligned.
    unsigned char raw[64] = {0};
    raw[63] = 42;
    // raw[0] stays zero, which keeps the value below n, whose top byte has its high bit set at 512
    // bits. The result must still be 64 bytes long, with that leading zero in place.
    raw[1] = 7;
    EXPECT_EQ(key.encryptPublic(raw, 64, block, 64, CRYRSA::noPadding), 64);
    EXPECT_EQ(key.decryptPrivate(block, 64, out, 64, CRYRSA::noPadding), 64);
    EXPECT_EQ(0, std::memcmp(out, raw, 64));

    // Padding types that an operation does not support are reported by a throw, unlike bad data or
    // a bad key, which give a return value.
    EXPECT_EQ(thrown([&] { key.decryptPrivate(block, 64, out, 64, CRYRSA::OAEPPadding); }),
              "CRYRSA::decryptPrivate: OAEP padding check not implemented");
    EXPECT_EQ(thrown([&] { key.decryptPublic(block, 64, out, 64, CRYRSA::SSLv23Padding); }),
              "CRYRSA::decryptPublic: unknown padding type");
    EXPECT_EQ(thrown([&] { key.encryptPublic(data, 5, block, 64, CRYRSA::OAEPPadding); }),
              "CRYRSA::encryptPublic: unsupported padding type");
    CRYRSA publicOnly;
    publicOnly.n = key.n;
    publicOnly.e = key.e;
    // A key without private numbers gives -1 and does not throw.
    EXPECT_EQ(publicOnly.decryptPrivate(block, 64, out, 64, CRYRSA::PKCS1Padding), -1);
    // A peer's key with an even modulus is refused, not thrown at.
    CRYRSA even;
    even.n = key.n;
    // n is a product of odd primes, so adding 1 makes it even. Montgomery arithmetic works with
    // odd moduli only.
    even.n.addWord(1);
    even.e = key.e;
    EXPECT_EQ(even.encryptPublic(data, 10, block, 64, CRYRSA::PKCS1Padding), -1);
    EXPECT_EQ(even.decryptPublic(block, 64, out, 64, CRYRSA::PKCS1Padding), -1);

    // With e = 1 a signature is the padded digest itself, and encryption keeps the data in
    // clear; an even e is no RSA key. Such keys are refused; 3 is the least one taken.
    unsigned char signature[64];
    ASSERT_EQ(key.signWithMD5(data, 10, signature, 64, CRYRSA::PKCS1Padding), 64);
    unsigned char padded[64];
    // Undoing the signature without removing the padding yields the padded digest block itself.
    // With e = 1 that block would be its own signature, which makes it the right input for the
    // loop below.
    ASSERT_EQ(key.decryptPublic(signature, 64, padded, 64, CRYRSA::noPadding), 64);
    for (unsigned int exponent : {0u, 1u, 2u, 4u, 65536u}) {
        CRYRSA weak;
        weak.n = key.n;
        // setE takes the most significant byte first: 65536 becomes 0, 1, 0, 0. Leading zero bytes
        // are allowed, as the small exponents show.
        unsigned char bytes[4] = {(unsigned char)(exponent >> 24), (unsigned char)(exponent >> 16),
                                  (unsigned char)(exponent >> 8), (unsigned char)exponent};
        weak.setE(bytes, 4);
        EXPECT_FALSE(weak.verifyWithMD5(data, 10, padded, 64, CRYRSA::PKCS1Padding)) << exponent;
        EXPECT_EQ(weak.encryptPublic(data, 10, block, 64, CRYRSA::PKCS1Padding), -1) << exponent;
    }
    // Just the public operation is tried, because 3 may divide p - 1 or q - 1 of this key and then
    // has no matching private exponent.
    CRYRSA three;
    three.n = key.n;
    const unsigned char e3 = 3;
    three.setE(&e3, 1);
    EXPECT_EQ(three.encryptPublic(data, 10, block, 64, CRYRSA::PKCS1Padding), 64);
}

TEST(CRYRSA, PaddingChecks)
{
    // Blocks without their leading zero (63 bytes of a 64-byte block).
    unsigned char block[63], out[64];
    // Builds 1, a run of 0xFF, a zero, and 0xAB as data. With 8 bytes of 0xFF the header takes 1 +
    // 8 + 1 = 10 of the 63 bytes, leaving 53; with 7 the run is below the minimum.
    auto type1 = [&](unsigned int ffCount) {
        std::memset(block, 0xAB, sizeof block);
        block[0] = 1;
        std::memset(block + 1, 0xFF, ffCount);
        block[1 + ffCount] = 0;
        return CRYRSA::paddingCheckPKCS1Type1(out, 64, block, 63, 64);
    };
    EXPECT_EQ(type1(7), -1);
    EXPECT_EQ(type1(8), 63 - 10);
    // The last argument is the full block length. 63 bytes are a 64-byte block without its leading
    // zero, so they do not match a length of 65.
    EXPECT_EQ(CRYRSA::paddingCheckPKCS1Type1(out, 64, block, 63, 65), -1);

    std::memset(block, 0x5A, sizeof block);
    block[0] = 2;
    EXPECT_EQ(CRYRSA::paddingCheckPKCS1Type2(out, 64, block, 63, 64), -1);   // no separator
    // The separator at index 20 leaves bytes 21 to 62 as the message, which is 42 bytes. An output
    // of 41 is therefore one too small.
    block[20] = 0;
    EXPECT_EQ(CRYRSA::paddingCheckPKCS1Type2(out, 64, block, 63, 64), 42);
    EXPECT_EQ(CRYRSA::paddingCheckPKCS1Type2(out, 41, block, 63, 64), -1);   // does not fit
    block[20] = 0x5A;
    // The first zero ends the padding, so bytes 1 to 7 are the whole run and the zero at index 8
    // comes too early.
    block[8] = 0;   // only 7 padding bytes
    EXPECT_EQ(CRYRSA::paddingCheckPKCS1Type2(out, 64, block, 63, 64), -1);

    // The rollback mark: 8 bytes of 0x03 just before the separator.
    std::memset(block, 0x5A, sizeof block);
    block[0] = 2;
    // Fills bytes 12 to 19, right up to the separator at 20. The SSLv23 check refuses this block,
    // while the plain type 2 check takes the same bytes and returns 42.
    std::memset(block + 12, 0x03, 8);
    block[20] = 0;
    EXPECT_EQ(CRYRSA::paddingCheckSSLv23(out, 64, block, 63, 64), -1);
    EXPECT_EQ(CRYRSA::paddingCheckPKCS1Type2(out, 64, block, 63, 64), 42);
    // Seven bytes of 0x03 remain, one short of the mark, so the block passes.
    block[12] = 0x04;
    EXPECT_EQ(CRYRSA::paddingCheckSSLv23(out, 64, block, 63, 64), 42);

    // The 63 bytes are right-aligned in 64, so the first output byte is filled with zero. An
    // output of 62 cannot hold them.
    EXPECT_EQ(CRYRSA::paddingCheckNone(out, 64, block, 63, 64), 64);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(CRYRSA::paddingCheckNone(out, 62, block, 63, 64), -1);
}

TEST(CRYRSA, VerifyComparesTheWholeDigestInfo)
{
    CRYRSA& key = generatedKey(512);
    const unsigned char data[] = "signed text";
    unsigned char digest[16];
    // sizeof counts the terminating zero as well. The verification below uses the same length, so
    // both hash the same 12 bytes.
    CRYMD5String(data, sizeof data, digest);
    // Pads and signs whatever bytes it is given with the real private key. The signature itself is
    // then sound, and a refusal can come only from the content of the DigestInfo.
    auto signInfo = [&](std::vector<unsigned char> info) {
        std::vector<unsigned char> sig(64);
        EXPECT_EQ(key.encryptPrivate(info.data(), (unsigned int)info.size(), sig.data(), 64, CRYRSA::PKCS1Padding), 64);
        return key.verifyWithMD5(data, sizeof data, sig.data(), 64, CRYRSA::PKCS1Padding);
    };
    // The outer length 0x20 is 32: 14 bytes of algorithm, 2 bytes of header and 16 of digest. The
    // digest is appended after these 18 bytes.
    std::vector<unsigned char> good = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                       0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    good.insert(good.end(), digest, digest + 16);
    EXPECT_TRUE(signInfo(good));
    auto trailing = good;
    // The outer length grows with the added NULL element, so the encoding stays well formed and
    // must be refused for its extra content.
    trailing[1] += 2;
    trailing.push_back(0x05);
    trailing.push_back(0x00);
    EXPECT_FALSE(signInfo(trailing));
    auto otherAlgorithm = good;
    otherAlgorithm[13] = 0x02;   // md2
    EXPECT_FALSE(signInfo(otherAlgorithm));
    // Declares a digest of 0x14 = 20 bytes: the right 16 followed by four zeros. A check that
    // looked at the first 16 bytes alone would take it. The outer length is 14 + 2 + 20 = 36 =
    // 0x24.
    std::vector<unsigned char> longDigest = {0x30, 0x24, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                             0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x14};
    longDigest.insert(longDigest.end(), digest, digest + 16);
    longDigest.insert(longDigest.end(), 4, 0);
    EXPECT_FALSE(signInfo(longDigest));
}

TEST(CRYRSA, FaultyCRTValueNeverLeavesTheKey)
{
    CRYRSA key;
    ZTData* der = generatedKey(512).BERPrivateKey();
    ASSERT_EQ(key.readBERPrivate(*der), nullptr);
    der->release();
    // The half modulo p goes wrong while the half modulo q stays right. Such a result, together
    // with the message, would reveal a prime factor of n, so the operation must return -1 and not
    // the value.
    key.dP.addWord(2);   // a broken half of the Chinese remainder computation
    unsigned char data[20] = {1, 2, 3}, sig[64];
    EXPECT_EQ(key.encryptPrivate(data, 20, sig, 64, CRYRSA::PKCS1Padding), -1);
}

// A stored key is read without checking its numbers: whatever its Chinese-remainder values or
// its modulus hold, the operations give the right result or -1, never a throw (which ended
// every handshake and the certificate page of the domain).
TEST(CRYRSA, HostileKeyValuesNeverThrow)
{
    // Each case spoils one Chinese-remainder number and leaves n, e and d as they were. Unlike a
    // dP that is merely wrong, these values must lead to the plain exponent and a right result.
    struct { const char* what; std::function<void(CRYRSA&)> spoil; } cases[] = {
        {"p = 2", [](CRYRSA& k) { k.p.setWord(2); }},
        {"p even", [](CRYRSA& k) { k.p.addWord(1); }},
        {"q even", [](CRYRSA& k) { k.q.addWord(1); }},
        {"q = 1", [](CRYRSA& k) { k.q.setWord(1); }},
        {"p negative", [](CRYRSA& k) { k.p.negative = true; }},
        {"dQ negative", [](CRYRSA& k) { k.dQ.negative = true; }},
    };
    for (auto& c : cases) {
        // Reads a new copy for each case, so one case's damage does not reach the next or the
        // shared key.
        CRYRSA key;
        ZTData* der = generatedKey(512).BERPrivateKey();
        ASSERT_EQ(key.readBERPrivate(*der), nullptr);
        der->release();
        c.spoil(key);
        // d is still right: the plain exponent serves.
        unsigned char data[20] = {1, 2, 3}, block[64], out[64];
        // The inner check is on the returned length, the outer one on the absence of a throw; both
        // name the case when they fail.
        EXPECT_EQ(thrown([&] { EXPECT_EQ(key.encryptPrivate(data, 20, block, 64, CRYRSA::PKCS1Padding), 64) << c.what; }), "")
            << c.what;
        // The intact shared key checks the result, so a fault in the spoiled key cannot hide
        // itself.
        EXPECT_EQ(generatedKey(512).decryptPublic(block, 64, out, 64, CRYRSA::PKCS1Padding), 20) << c.what;
        ASSERT_EQ(key.encryptPublic(data, 20, block, 64, CRYRSA::PKCS1Padding), 64);
        EXPECT_EQ(thrown([&] { EXPECT_EQ(key.decryptPrivate(block, 64, out, 64, CRYRSA::PKCS1Padding), 20) << c.what; }), "")
            << c.what;
    }

    // A modulus made of the odd primes below 1000: most blinding values have no inverse, and
    // a run of them without one is no reason to throw.
    CRYRSA smooth;
    smooth.n.setWord(1);
    // Trial division by odd numbers is enough, as the candidates are odd. For 9 the loop tries f =
    // 3, finds no remainder and drops it.
    for (unsigned int prime = 3; prime < 1000; prime += 2) {
        bool isPrime = true;
        for (unsigned int f = 3; f * f <= prime && isPrime; f += 2) isPrime = prime % f != 0;
        if (!isPrime) continue;
        BNBNumber factor, product;
        factor.setWord(prime);
        // The product goes into a separate number and is then copied back, so n is not both input
        // and output of the multiplication.
        smooth.n.mul(factor, product);
        smooth.n = product;
    }
    smooth.e.setWord(3);
    // The two exponents need not fit each other: the return value is discarded, and the test asks
    // only whether the call throws.
    smooth.d.setWord(7);
    unsigned int k = smooth.encryptionBlockLength();
    std::vector<unsigned char> data(16, 1), block(k);
    for (int i = 0; i < 200; ++i) {
        // Clears the caches so that a round does not lean on blinding values from the one before.
        // 200 rounds make it likely that runs of values without an inverse occur.
        smooth.resetCaches();
        std::string error = thrown([&] { (void)smooth.encryptPrivate(data.data(), 16, block.data(), k, CRYRSA::PKCS1Padding); });
        ASSERT_EQ(error, "") << "operation " << i;
    }
}

TEST(CRYRSA, DERLimitsAndExtraElements)
{
    CRYRSA key;
    std::vector<unsigned char> tooShort(47, 0x30);
    // 47 bytes are one below the least length, as the 48-byte key further down is read. Four extra
    // bits do not make another full byte.
    EXPECT_STREQ(BERErrorText(key.readBERPublic(tooShort.data(), 47 * 8)), "CRYRSA::readBERPublic: key length error");
    EXPECT_STREQ(BERErrorText(key.readBERPublic(tooShort.data(), 47 * 8 + 4)), "CRYRSA::readBERPublic: key length error");
    std::vector<unsigned char> huge(2048, 0x30);
    EXPECT_STREQ(BERErrorText(key.readBERPublic(huge.data(), 2048 * 8)), "CRYRSA::readBERPublic: key length error");
    std::vector<unsigned char> hugePrivate(8192, 0x30);
    EXPECT_STREQ(BERErrorText(key.readBERPrivate(hugePrivate.data(), 8192 * 8)), "CRYRSA::readBERPrivate: key length error");

    // SEQUENCE { n (46 bytes), e, one more INTEGER }: 48 bytes with the extra element.
    std::vector<unsigned char> der = {0x30, 0x2E, 0x02, 0x26, 0x00};
    // The 46 content bytes are 40 for n and 3 each for the two short integers. The zero before
    // 0xC1 keeps n positive, since DER integers are signed.
    for (int i = 0; i < 37; ++i) der.push_back((unsigned char)(0xC1 + i));
    der.insert(der.end(), {0x02, 0x01, 0x03, 0x02, 0x01, 0x05});
    ASSERT_EQ(der.size(), 48u);
    EXPECT_STREQ(BERErrorText(key.readBERPublic(der.data(), 48 * 8)), "CRYRSA::readBERPublic: additional data in SEQ");
    // Here the third integer is gone and n is three bytes longer, 2 + 41, so the total is again 48
    // and the length check gives the same answer for both inputs.
    std::vector<unsigned char> valid = {0x30, 0x2E, 0x02, 0x29, 0x00};
    for (int i = 0; i < 40; ++i) valid.push_back((unsigned char)(0xC1 + i));
    valid.insert(valid.end(), {0x02, 0x01, 0x03});
    ASSERT_EQ(valid.size(), 48u);
    der = valid;
    EXPECT_EQ(key.readBERPublic(der.data(), 48 * 8), nullptr);

    // A private key with version 1 is read; one more INTEGER is refused.
    CRYRSA& ours = generatedKey(512);
    ZTData* priv = ours.BERPrivateKey();
    std::vector<unsigned char> bytes(priv->bytesUnsigned(), priv->bytesUnsigned() + priv->length());
    priv->release();
    auto versioned = bytes;
    // Finds the version after the outer header. A first length byte of 0x82 means two more length
    // bytes, so the version element starts at 2 + 2 = 4; in the short form it starts at 2. Its
    // value comes two bytes later, after tag and length.
    size_t versionAt = versioned[1] & 0x80 ? 2 + (versioned[1] & 0x7F) : 2;
    versioned[versionAt + 2] = 1;
    EXPECT_EQ(key.readBERPrivate(versioned.data(), (unsigned int)versioned.size() * 8), nullptr);
    EXPECT_TRUE(key.checkPublic(ours));
}

// Inputs of the modulus or more are refused on both paths rather than reduced: otherwise a
// signature s and s + n would both verify.
TEST(CRYRSA, InputsOfTheModulusOrMoreAreRefused)
{
    // 65 bytes hold 520 bits, while s + n stays below 2^517. With a 512-bit key the sum could need
    // a 65th byte and would not fit the block.
    CRYRSA& key = generatedKey(516);   // 65-byte blocks with room above n for s + n
    unsigned int k = key.encryptionBlockLength();
    ASSERT_EQ(k, 65u);
    unsigned char data[16] = {1, 2, 3}, sig[65], out[65];
    ASSERT_EQ(key.encryptPrivate(data, 16, sig, k, CRYRSA::PKCS1Padding), (int)k);
    // Shows first that the unchanged signature is taken, so the refusals below can be put down to
    // the added n.
    ASSERT_EQ(key.decryptPublic(sig, k, out, k, CRYRSA::PKCS1Padding), 16);

    BNBNumber s, shifted;
    s.initWithUnsignedBytes(sig, k);
    s.add(key.n, shifted);
    ASSERT_LE(shifted.numBytes(), k);
    unsigned char forged[65];
    shifted.convertToFixedBytes(forged, k);
    // (s + n)^e and s^e are equal modulo n, so a reducing implementation would recover the same 16
    // bytes here. The refusal without padding shows that the number itself is checked.
    EXPECT_EQ(key.decryptPublic(forged, k, out, k, CRYRSA::PKCS1Padding), -1);
    EXPECT_EQ(key.decryptPublic(forged, k, out, k, CRYRSA::noPadding), -1);

    unsigned char cipher[65];
    ASSERT_EQ(key.encryptPublic(data, 16, cipher, k, CRYRSA::PKCS1Padding), (int)k);
    BNBNumber c, cn;
    c.initWithUnsignedBytes(cipher, k);
    c.add(key.n, cn);
    cn.convertToFixedBytes(cipher, k);
    EXPECT_EQ(key.decryptPrivate(cipher, k, out, k, CRYRSA::PKCS1Padding), -1);
    BNBNumber result;
    // n itself is the smallest value out of range.
    EXPECT_FALSE(key.modExp(key.n, result));
    EXPECT_FALSE(key.modExp(cn, result));

    // A raw block equal to n or above is no message either.
    unsigned char modulus[65];
    key.n.convertToFixedBytes(modulus, k);
    // Without padding the caller's bytes are the number, so the range check has to apply to the
    // block as given.
    EXPECT_EQ(key.encryptPublic(modulus, k, cipher, k, CRYRSA::noPadding), -1);
}

TEST(CRYRSA, EmptyDataRoundTrips)
{
    CRYRSA& key = generatedKey(512);
    unsigned char block[64], out[64];
    // A null pointer with length 0 is a valid empty message. On the way back, 0 is its length,
    // while a failed decryption gives -1.
    ASSERT_EQ(key.encryptPublic(nullptr, 0, block, 64, CRYRSA::PKCS1Padding), 64);
    EXPECT_EQ(key.decryptPrivate(block, 64, out, 64, CRYRSA::PKCS1Padding), 0);
    ASSERT_EQ(key.encryptPrivate(nullptr, 0, block, 64, CRYRSA::PKCS1Padding), 64);
    EXPECT_EQ(key.decryptPublic(block, 64, out, 64, CRYRSA::PKCS1Padding), 0);
    ASSERT_EQ(key.encryptPublic(nullptr, 0, block, 64, CRYRSA::SSLv23Padding), 64);
}

// openssl 3 writes "BEGIN PRIVATE KEY" (PKCS#8) by default: read like the PKCS#1 form of the
// same key; other key kinds and other texts are refused.
TEST(CRYRSA, PKCS8AndPKCS1PEMKeysAreRead)
{
    std::string pkcs8 = path("pkcs8.pem"), pkcs1 = path("pkcs1.pem"), ec = path("ec8.pem");
    int status = -1;
    run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + pkcs8, &status);
    ASSERT_EQ(status, 0);
    run("openssl rsa -in " + pkcs8 + " -traditional -out " + pkcs1, &status);
    ASSERT_EQ(status, 0);
    run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + ec, &status);
    ASSERT_EQ(status, 0);
    auto text8 = readFile(pkcs8), text1 = readFile(pkcs1), textEC = readFile(ec);
    // Makes sure that the installed openssl really wrote the PKCS#8 heading; otherwise the two
    // files could hold the same form and the test would prove little.
    ASSERT_NE(std::string(text8.begin(), text8.end()).find("BEGIN PRIVATE KEY"), std::string::npos);

    CRYRSA a, b, c;
    // The file contents have no terminating zero, so the length is passed along.
    ASSERT_EQ(a.readPEMPrivate(reinterpret_cast<const char*>(text8.data()), (unsigned)text8.size()), nullptr);
    ASSERT_EQ(b.readPEMPrivate(reinterpret_cast<const char*>(text1.data()), (unsigned)text1.size()), nullptr);
    EXPECT_EQ(a.numBits(), 1024u);
    EXPECT_TRUE(a.n == b.n && a.d == b.d && a.qInv == b.qInv);
    // The EC file is PKCS#8 too, so its heading gives no reason to refuse it; the key kind inside
    // has to.
    EXPECT_NE(c.readPEMPrivate(reinterpret_cast<const char*>(textEC.data()), (unsigned)textEC.size()), nullptr);
    EXPECT_NE(c.readPEMPrivate("not a key", 9), nullptr);

    // The key works: openssl verifies what it signs.
    unsigned char data[20] = {9, 8, 7}, sig[128], out[128];
    // Signs 20 raw bytes without a DigestInfo, which verifyrecover can hand back as they are.
    ASSERT_EQ(a.encryptPrivate(data, 20, sig, 128, CRYRSA::PKCS1Padding), 128);
    EXPECT_EQ(b.decryptPublic(sig, 128, out, 128, CRYRSA::PKCS1Padding), 20);
    writeFile(path("pkcs8.sig"), std::vector<unsigned char>(sig, sig + 128));
    std::string recovered = run("openssl pkeyutl -verifyrecover -inkey " + pkcs8 + " -in " + path("pkcs8.sig") +
                                " | od -An -tx1 | tr -d ' \\n'");
    // The pipe turns the recovered bytes into plain hex, so the first six digits are the bytes 9,
    // 8 and 7.
    EXPECT_EQ(recovered.substr(0, 6), "090807");
}
