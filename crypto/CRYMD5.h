// MD5 for the cryptography layer: thin names over the one RFC 1321 implementation of the mail
// formats library, and the MD5 digester object (the random pool and the handshake hashes).
// A context belongs to one caller at a time; nothing fails.
#pragma once

// mailformats
#include "mailformats/MD5.h"

// this folder
#include "crypto/CRYDigester.h"

using CRYMD5Context = MD5_CTX;

void CRYMD5Init(CRYMD5Context* context);
void CRYMD5Update(CRYMD5Context* context, const unsigned char* bytes, unsigned int length);
// Writes the 16-byte digest and clears the whole context to zero.
void CRYMD5Final(unsigned char digest[16], CRYMD5Context* context);
void CRYMD5String(const unsigned char* bytes, unsigned int length, unsigned char digest[16]);

class CRYDigesterMD5 : public CRYDigester {
public:
    CRYDigesterMD5() = default;
    CRYDigesterMD5(const CRYDigesterMD5& other) = default;

    void init() override { CRYMD5Init(&context); }
    void update(const unsigned char* bytes, unsigned int length) override
    {
        CRYMD5Update(&context, bytes, length);
    }
    void final(unsigned char* digest) override { CRYMD5Final(digest, &context); }
    unsigned int inputBlockLength() const override { return 64; }
    unsigned int outputDigestLength() const override { return 16; }
    CRYDigester* makeCopy() const override { return new CRYDigesterMD5(*this); }

    static CRYDigester* generator();
    static void digest(const unsigned char* bytes, unsigned int length, unsigned char* out);

private:
    CRYMD5Context context;
};
