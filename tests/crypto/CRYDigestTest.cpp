// MD5, SHA-1 and SHA-256 against the openssl command on random inputs, SHA-0 and SHA-256
// against the published vectors, split updates, digester copies and the cleared MD5 context.

// system
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

// this folder
#include "CryptoTestTools.h"
#include "crypto/CRYMD5.h"
#include "crypto/CRYSHA.h"
#include "crypto/CRYSHA256.h"

using namespace cryptotest;

namespace {

// Hashes byte vectors with one-shot calls and compares the hex text with openssl output or fixed
// vectors. The one-shot results then serve as the reference for digester objects, which are fed in
// pieces or copied halfway. A digester goes through init, updates and final in that order, and its
// results are compared over outputDigestLength bytes, because the local buffers are sized for the
// longest digest. The last test uses the plain MD5 context functions and looks at the context
// after the final call.
std::string md5Hex(const std::vector<unsigned char>& data)
{
    unsigned char digest[16];
    CRYMD5String(data.data(), (unsigned int)data.size(), digest);
    return hex(digest, 16);
}

std::string sha1Hex(const std::vector<unsigned char>& data)
{
    unsigned char digest[20];
    CRYSHA1String(data.data(), (unsigned int)data.size(), digest);
    return hex(digest, 20);
}

std::string sha256Hex(const std::vector<unsigned char>& data)
{
    unsigned char digest[32];
    CRYSHA256String(data.data(), (unsigned int)data.size(), digest);
    return hex(digest, 32);
}

std::string sha0Hex(const std::string& text)
{
    unsigned char digest[20];
    CRYSHA0String(reinterpret_cast<const unsigned char*>(text.data()), (unsigned int)text.size(), digest);
    return hex(digest, 20);
}

std::string sha256Hex(const std::string& text) { return sha256Hex(std::vector<unsigned char>(text.begin(), text.end())); }

// The -r option prints the digest, a space and the file name, so the text before the first space
// is the digest. Each call overwrites the same input file, so calls must not overlap.
std::string opensslDigest(const char* algorithm, const std::vector<unsigned char>& data)
{
    std::string file = path("digest-input");
    writeFile(file, data);
    std::string out = run(std::string("openssl dgst -") + algorithm + " -r " + file);
    return out.substr(0, out.find(' '));
}

} // namespace

TEST(CRYDigest, MD5SHA1AndSHA256EqualOpenSSL)
{
    // The lengths sit around the 64-byte block limit. Padding needs one marker byte and an 8-byte
    // length: 55 + 1 + 8 = 64 still fits one block, while 56 spills into a second. 119 and 120
    // repeat that edge one block later.
    for (size_t length : {0u, 1u, 3u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 1048576u}) {
        auto data = randomBytes(length, (unsigned)length + 7);
        EXPECT_EQ(md5Hex(data), opensslDigest("md5", data)) << "length " << length;
        EXPECT_EQ(sha1Hex(data), opensslDigest("sha1", data)) << "length " << length;
        EXPECT_EQ(sha256Hex(data), opensslDigest("sha256", data)) << "length " << length;
    }
}

TEST(CRYDigest, SHA0AndSHA256PublishedVectors)
{
    // 56 characters: with the 9 bytes of padding and length this makes 65, so a second block is
    // needed.
    const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(sha0Hex("abc"), "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880");
    EXPECT_EQ(sha0Hex(twoBlocks), "d2516ee1acfa5baf33dfc1c471e438449ef134c8");
    // 1000000 is 15625 * 64, so the data ends exactly on a block edge and the padding fills a
    // block of its own.
    EXPECT_EQ(sha0Hex(std::string(1000000, 'a')), "3232affa48628a26653b5aaa44541fd90d690603");
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex(twoBlocks), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256Hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(CRYDigest, SplitUpdatesEqualOneCall)
{
    auto data = randomBytes(400, 99);
    for (CRYDigestClass* digestClass : {&CRYDigestClassMD5, &CRYDigestClassSHA0, &CRYDigestClassSHA1, &CRYDigestClassSHA256}) {
        unsigned char whole[32], pieces[32];
        digestClass->digest(data.data(), (unsigned int)data.size(), whole);
        // Sizes up to 130 leave a partial block, fill one exactly and run past two. With 130 the
        // 400 bytes arrive as 130, 130, 130 and 10.
        for (unsigned int piece = 0; piece <= 130; ++piece) {
            std::unique_ptr<CRYDigester> digester(digestClass->generator());
            digester->init();
            unsigned int done = 0;
            // Pieces of the given size, with an empty update now and then.
            while (done < data.size()) {
                unsigned int n = std::min<unsigned int>(piece, (unsigned int)data.size() - done);
                digester->update(data.data() + done, n);
                done += n;
                // With piece 0 the update above adds nothing and done would never grow. The single
                // byte moves the loop on, so empty updates alternate with one-byte ones.
                if (piece == 0) {
                    digester->update(data.data() + done, 1);
                    ++done;
                }
            }
            digester->final(pieces);
            ASSERT_EQ(0, std::memcmp(whole, pieces, digestClass->outputDigestLength)) << "piece " << piece;
        }
    }
}

TEST(CRYDigest, CopiesRunIndependently)
{
    // 70 bytes are one full block and 6 waiting bytes, so a copy must carry both the chaining
    // state and the partial block. The tails end the two messages at 100 and 160 bytes.
    auto first = randomBytes(70, 1), tailA = randomBytes(30, 2), tailB = randomBytes(90, 3);
    for (CRYDigestClass* digestClass : {&CRYDigestClassMD5, &CRYDigestClassSHA0, &CRYDigestClassSHA1, &CRYDigestClassSHA256}) {
        std::unique_ptr<CRYDigester> a(digestClass->generator());
        a->init();
        a->update(first.data(), (unsigned int)first.size());
        // The copy is taken before either tail is added. If the two objects shared state, each
        // tail would leak into the other digest.
        std::unique_ptr<CRYDigester> b(a->makeCopy());
        a->update(tailA.data(), (unsigned int)tailA.size());
        b->update(tailB.data(), (unsigned int)tailB.size());
        unsigned char da[32], db[32], expectA[32], expectB[32];
        a->final(da);
        b->final(db);
        auto wholeA = first, wholeB = first;
        wholeA.insert(wholeA.end(), tailA.begin(), tailA.end());
        wholeB.insert(wholeB.end(), tailB.begin(), tailB.end());
        digestClass->digest(wholeA.data(), (unsigned int)wholeA.size(), expectA);
        digestClass->digest(wholeB.data(), (unsigned int)wholeB.size(), expectB);
        unsigned int n = digestClass->outputDigestLength;
        EXPECT_EQ(hex(da, n), hex(expectA, n));
        EXPECT_EQ(hex(db, n), hex(expectB, n));
    }
}

TEST(CRYDigest, DescriptorsAndClearedContext)
{
    EXPECT_EQ(CRYDigestClassMD5.outputDigestLength, 16u);
    EXPECT_EQ(CRYDigestClassSHA1.outputDigestLength, 20u);
    EXPECT_EQ(CRYDigestClassSHA0.inputBlockLength, 64u);
    EXPECT_EQ(CRYDigestClassSHA256.outputDigestLength, 32u);
    EXPECT_EQ(CRYDigestClassSHA256.inputBlockLength, 64u);
    CRYMD5Context context;
    CRYMD5Init(&context);
    CRYMD5Update(&context, reinterpret_cast<const unsigned char*>("abc"), 3);
    unsigned char digest[16];
    CRYMD5Final(digest, &context);
    EXPECT_EQ(hex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
    // Reading the object as bytes covers each member and any padding between them. The digest lies
    // in its own array, so clearing the context does not touch it.
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&context);
    for (size_t i = 0; i < sizeof context; ++i) ASSERT_EQ(raw[i], 0) << "byte " << i;
}
