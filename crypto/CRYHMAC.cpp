// HMAC-SHA-1 and the constant-time comparison.

// system
#include <cstring>

// this folder
#include "crypto/CRYHMAC.h"
#include "crypto/CRYSHA.h"
#include "crypto/CRYWipe.h"

namespace {

// Computes a keyed SHA-1 digest in two nested passes and compares byte runs without stopping
// early. Both passes start from the same zero-padded key block, masked differently, and the second
// hashes the first one's result. All working state is on the stack, and the key-dependent buffers
// are wiped before returning.
constexpr unsigned int blockLength = 64;

}  // namespace

void CRYHMACSHA1(const void* key, unsigned int keyLength, const void* text, unsigned int length,
                 unsigned char digest[CRYHMACSHA1Length])
{
    unsigned char block[blockLength] = {};
    // A longer key is replaced by its 20-byte SHA-1 digest, leaving 44 zero bytes; a key of
    // exactly 64 bytes is used as it is.
    if (keyLength > blockLength)
        CRYSHA1String(static_cast<const unsigned char*>(key), keyLength, block);
    else if (keyLength > 0)
        std::memcpy(block, key, keyLength);
    unsigned char pad[blockLength];
    CRYSHAContext context;
    for (unsigned int i = 0; i < blockLength; i++) pad[i] = block[i] ^ 0x36;
    CRYSHA1Init(&context);
    CRYSHA1Update(&context, pad, blockLength);
    CRYSHA1Update(&context, static_cast<const unsigned char*>(text), length);
    unsigned char inner[CRYHMACSHA1Length];
    CRYSHA1Final(inner, &context);
    for (unsigned int i = 0; i < blockLength; i++) pad[i] = block[i] ^ 0x5C;
    CRYSHA1Init(&context);
    CRYSHA1Update(&context, pad, blockLength);
    CRYSHA1Update(&context, inner, CRYHMACSHA1Length);
    CRYSHA1Final(digest, &context);
    CRYWipe(block, sizeof block);
    CRYWipe(pad, sizeof pad);
    CRYWipe(inner, sizeof inner);
    CRYWipe(&context, sizeof context);
}

bool CRYConstantTimeEqual(const void* a, const void* b, unsigned int n)
{
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    unsigned char difference = 0;
    // Differing bits accumulate and are never cleared, so one mismatch anywhere leaves the result
    // nonzero. With n of 0 the answer is true.
    for (unsigned int i = 0; i < n; ++i) difference |= (unsigned char)(x[i] ^ y[i]);
    return difference == 0;
}
