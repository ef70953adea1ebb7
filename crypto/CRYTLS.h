// The SSL 3.0 cipher suites this layer knows and the SSL 3.0 key-material function, shared by
// the record layer (VSecureStream.h), the handshakes and the session cache (VTLSSession.h).
// Constant tables, any thread. Nothing fails (too much key material throws a plain text).
#pragma once

// system
#include <cstdint>

// this folder
#include "crypto/CRYDigester.h"
#include "crypto/CRYRC4.h"

struct CRYCipherSuiteClass {
    unsigned char code[2];
    unsigned char ssl2Code[3];
    unsigned char isExport;
    unsigned char limitsKeyExchange;
    uint32_t keyLength;
    const CRYDigestClass* digestClass;
    const CRYCipherClass* cipherClass;
};

extern const CRYCipherSuiteClass CRYCipherSuites[3];
constexpr unsigned int CRYCipherSuiteCount = 3;
// Null for an unknown code or cipher kind.
const CRYCipherSuiteClass* CRYFindCipherSuite(const unsigned char code[2]);
const CRYCipherSuiteClass* CRYFindSSL2CipherSuite(const unsigned char kind[3]);
// The suites this system negotiates (never the 40-bit export one).
bool CRYSuiteIsNegotiable(const CRYCipherSuiteClass* suite);

// SSL 3.0 key material: rounds of MD5(secret, SHA-1(letters, secret, random1, random2)); at most
// 320 bytes (more throws a plain text).
void SSL3GenerateKeyMaterial(const unsigned char* random1, const unsigned char* random2,
                             const unsigned char* secret, unsigned int secretLength, unsigned char* out,
                             unsigned int outLength);
