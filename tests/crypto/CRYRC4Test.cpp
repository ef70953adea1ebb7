// RC4 against the openssl command line and published vectors, and the SSL 3.0 key material
// against an independent Python computation.

#include "tests/TestPeers.h"
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/CRYRC4.h"
#include "crypto/VSecureStream.h"
#include "tests/crypto/CryptoTestTools.h"

namespace {

// Encrypts with RC4 and checks the bytes against fixed vectors, the openssl command and a small
// Python version, then checks the SSL 3.0 key derivation against a Python script. RC4 keeps a
// running key stream inside the cipher object: setKey starts it, and each encode call takes it up
// where the last one stopped. The helper here makes a new cipher for each call, so its output
// starts at the beginning of the stream. The tests that split the input or set the key twice hold
// the cipher themselves.
std::vector<unsigned char> rc4(const std::string& key, const std::vector<unsigned char>& in)
{
    CRYCipherRC4 cipher;
    cipher.setKey(reinterpret_cast<const unsigned char*>(key.data()), (unsigned)key.size());
    std::vector<unsigned char> out(in.size());
    cipher.encode(in.data(), (unsigned)in.size(), out.data());
    return out;
}

std::vector<unsigned char> bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(CRYRC4Test, PublishedVectors)
{
    struct { const char* key; const char* plain; const char* cipher; } cases[] = {
        {"Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"Wiki", "pedia", "1021bf0420"},
        {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
    };
    for (auto& c : cases) {
        auto out = rc4(c.key, bytes(c.plain));
        EXPECT_EQ(cryptotest::hex(out.data(), out.size()), c.cipher) << c.key;
    }
}

TEST(CRYRC4Test, MatchesOpenSSLForKeyLengthsAndSplits)
{
    std::vector<unsigned char> data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = (unsigned char)(i * 7 + 3);
    std::string in = cryptotest::path("rc4.in");
    cryptotest::writeFile(in, data);
    // One byte is repeated through the whole key schedule, while 256 bytes use each key byte once;
    // 33 does not divide 256, so its last repetition is cut short.
    for (unsigned int length : {1u, 5u, 16u, 33u, 256u}) {
        std::string key;
        // The pattern can yield a zero byte, so the key is handed on by pointer and length, not as
        // terminated text.
        for (unsigned int i = 0; i < length; ++i) key += (char)(i * 37 + 11);
        std::string keyHex = cryptotest::hex(reinterpret_cast<const unsigned char*>(key.data()), key.size());
        std::string out = cryptotest::path("rc4.out");
        int status = 0;
        // openssl's RC4 has fixed key lengths (16, and 5 for rc4-40); a small Python RC4
        // stands in for the other lengths.
        if (length == 16 || length == 5)
            cryptotest::run(testpeers::ssl3Peer() + " enc -provider legacy -provider default " +
                                std::string(length == 16 ? "-rc4" : "-rc4-40") + " -K " + keyHex + " -in " + in +
                                " -out " + out, &status);
        else
            cryptotest::run("python3 -c \"import sys\nk=bytes.fromhex('" + keyHex + "');S=list(range(256));j=0\n"
                            "for i in range(256):\n j=(j+S[i]+k[i%len(k)])%256;S[i],S[j]=S[j],S[i]\n"
                            "d=open('" + in + "','rb').read();x=y=0;o=bytearray()\n"
                            "for c in d:\n x=(x+1)%256;y=(y+S[x])%256;S[x],S[y]=S[y],S[x];o.append(c^S[(S[x]+S[y])%256])\n"
                            "open('" + out + "','wb').write(o)\"", &status);
        // Each length writes to the same rc4.out, so after a failed command the file could still
        // hold the result for the former key.
        ASSERT_EQ(status, 0);
        auto expected = cryptotest::readFile(out);
        EXPECT_EQ(rc4(key, data), expected) << length;

        // Pieces of odd sizes continue one key stream; in place works.
        CRYCipherRC4 cipher;
        cipher.setKey(reinterpret_cast<const unsigned char*>(key.data()), length);
        std::vector<unsigned char> buffer = data;
        size_t at = 0;
        // The pieces add up to 128 bytes and start at offsets 0, 0, 1, 8, 16, 25 and 125; the call
        // after the loop takes the other 872. An empty piece must not advance the stream.
        for (size_t piece : {0u, 1u, 7u, 8u, 9u, 100u, 3u}) {
            cipher.encode(buffer.data() + at, (unsigned)piece, buffer.data() + at);
            at += piece;
        }
        cipher.encode(buffer.data() + at, (unsigned)(buffer.size() - at), buffer.data() + at);
        EXPECT_EQ(buffer, expected) << length;
    }
}

TEST(CRYRC4Test, RekeyingRestartsTheStream)
{
    CRYCipherRC4 cipher;
    unsigned char key[] = "Key", a[9], b[9];
    // Length 3 leaves out the terminating zero that the array also holds.
    cipher.setKey(key, 3);
    cipher.encode(reinterpret_cast<const unsigned char*>("Plaintext"), 9, a);
    // Setting the key must reset the whole state. Otherwise the second call would go on at byte 10
    // of the stream and b would differ from a.
    cipher.setKey(key, 3);
    cipher.encode(reinterpret_cast<const unsigned char*>("Plaintext"), 9, b);
    EXPECT_EQ(std::memcmp(a, b, 9), 0);
    EXPECT_EQ(cipher.getClass(), &CRYCipherClassRC4);
    // The generator hands over an object that the caller must delete.
    CRYCipher* made = CRYCipherClassRC4.generator();
    EXPECT_EQ(made->getClass(), &CRYCipherClassRC4);
    delete made;
}

TEST(SSL3KeyMaterialTest, MatchesIndependentComputation)
{
    unsigned char r1[32], r2[32], secret[48];
    for (int i = 0; i < 32; ++i) r1[i] = (unsigned char)i, r2[i] = (unsigned char)(200 - i);
    for (int i = 0; i < 48; ++i) secret[i] = (unsigned char)(i * 5);
    std::string script =
        "import hashlib\n"
        "r1=bytes(range(32)); r2=bytes(200-i for i in range(32)); s=bytes(i*5 for i in range(48))\n"
        "out=b''\n"
        "for i in range(20):\n"
        "  h=hashlib.sha1(bytes([65+i])*(i+1)+s+r1+r2).digest()\n"
        "  out+=hashlib.md5(s+h).digest()\n"
        "print(out.hex())\n";
    std::string file = cryptotest::path("keys.py");
    cryptotest::writeFile(file, bytes(script));
    std::string expected = cryptotest::run("python3 " + file);
    // 20 rounds of 16 MD5 bytes give 320 bytes, or 640 hex digits; the cut drops the newline that
    // print adds.
    expected.resize(640);
    // 48 bytes end on a round, while 42 stop 10 bytes into the third and 120 stop 8 bytes into the
    // eighth. 320 uses up the last round, whose prefix is 20 times the letter T.
    for (unsigned int length : {42u, 48u, 120u, 320u}) {
        std::vector<unsigned char> out(length);
        SSL3GenerateKeyMaterial(r1, r2, secret, 48, out.data(), length);
        EXPECT_EQ(cryptotest::hex(out.data(), length), expected.substr(0, 2 * length)) << length;
    }
    std::vector<unsigned char> out(321);
    // One byte more than 20 rounds supply must throw. The buffer does have 321 bytes, so its size
    // is not the reason.
    EXPECT_ANY_THROW(SSL3GenerateKeyMaterial(r1, r2, secret, 48, out.data(), 321));
}
