// The cipher-suite table, its lookups and the SSL 3.0 key-material function.

// system
#include <cstring>

// this folder
#include "crypto/CRYMD5.h"
#include "crypto/CRYSHA.h"
#include "crypto/CRYTLS.h"
#include "crypto/CRYWipe.h"

const CRYCipherSuiteClass CRYCipherSuites[3] = {
    {{0x00, 0x03}, {0x02, 0x00, 0x80}, 1, 1, 5, &CRYDigestClassMD5, &CRYCipherClassRC4},
    {{0x00, 0x04}, {0x01, 0x00, 0x80}, 0, 0, 16, &CRYDigestClassMD5, &CRYCipherClassRC4},
    {{0x00, 0x05}, {0x00, 0x00, 0x05}, 0, 0, 16, &CRYDigestClassSHA1, &CRYCipherClassRC4},
};

const CRYCipherSuiteClass* CRYFindCipherSuite(const unsigned char code[2])
{
    for (const auto& suite : CRYCipherSuites)
        if (suite.code[0] == code[0] && suite.code[1] == code[1]) return &suite;
    return nullptr;
}

const CRYCipherSuiteClass* CRYFindSSL2CipherSuite(const unsigned char kind[3])
{
    if (kind[0] == 0) return CRYFindCipherSuite(kind + 1);
    for (const auto& suite : CRYCipherSuites)
        if (std::memcmp(suite.ssl2Code, kind, 3) == 0) return &suite;
    return nullptr;
}

bool CRYSuiteIsNegotiable(const CRYCipherSuiteClass* suite)
{
    return suite != nullptr && !suite->isExport;
}

void SSL3GenerateKeyMaterial(const unsigned char* random1, const unsigned char* random2,
                             const unsigned char* secret, unsigned int secretLength, unsigned char* out,
                             unsigned int outLength)
{
    if (outLength > 320) throw "SSL3GenerateKeyMaterial: request is too long";
    unsigned char letters[20];
    unsigned char inner[20];
    unsigned char block[16];
    for (unsigned int round = 0; outLength > 0; ++round) {
        std::memset(letters, 0x41 + (int)round, round + 1);
        CRYSHAContext sha;
        CRYSHA1Init(&sha);
        CRYSHA1Update(&sha, letters, round + 1);
        CRYSHA1Update(&sha, secret, secretLength);
        CRYSHA1Update(&sha, random1, 32);
        CRYSHA1Update(&sha, random2, 32);
        CRYSHA1Final(inner, &sha);
        CRYMD5Context md5;
        CRYMD5Init(&md5);
        CRYMD5Update(&md5, secret, secretLength);
        CRYMD5Update(&md5, inner, 20);
        CRYMD5Final(block, &md5);
        unsigned int n = outLength < 16 ? outLength : 16;
        std::memcpy(out, block, n);
        out += n;
        outLength -= n;
        CRYWipe(&sha, sizeof sha);
        CRYWipe(&md5, sizeof md5);
    }
    CRYWipe(inner, sizeof inner);
    CRYWipe(block, sizeof block);
}
