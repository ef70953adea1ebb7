// HMAC-SHA1 (RFC 2104) over the crypto layer's SHA-1, and the check of a signed redirect path.

// system
#include <cstring>

// foundation
#include "foundation/ZTStringConv.h"

// crypto
#include "crypto/CRYSHA.h"
#include "crypto/CRYWipe.h"

// this folder
#include "web/VRedirectSignature.h"

namespace {

constexpr unsigned int blockLength = 64, digestLength = 20;

void hmacSHA1(const ZBData& key, const char* text, unsigned int length,
              unsigned char digest[digestLength])
{
    unsigned char block[blockLength] = {};
    if (key.length() > blockLength)
        CRYSHA1String(key.bytesUnsigned(), key.length(), block);
    else if (key.length() > 0)
        std::memcpy(block, key.bytes(), key.length());
    unsigned char pad[blockLength];
    CRYSHAContext context;
    for (unsigned int i = 0; i < blockLength; i++) pad[i] = block[i] ^ 0x36;
    CRYSHA1Init(&context);
    CRYSHA1Update(&context, pad, blockLength);
    CRYSHA1Update(&context, reinterpret_cast<const unsigned char*>(text), length);
    unsigned char inner[digestLength];
    CRYSHA1Final(inner, &context);
    for (unsigned int i = 0; i < blockLength; i++) pad[i] = block[i] ^ 0x5C;
    CRYSHA1Init(&context);
    CRYSHA1Update(&context, pad, blockLength);
    CRYSHA1Update(&context, inner, digestLength);
    CRYSHA1Final(digest, &context);
    CRYWipe(block, sizeof block);
    CRYWipe(pad, sizeof pad);
    CRYWipe(&context, sizeof context);
}

void hexOf(const unsigned char* bytes, unsigned int n, char* out)
{
    for (unsigned int i = 0; i < n; i++) {
        out[2 * i] = ZTHexDigitsLowerCase[bytes[i] >> 4];
        out[2 * i + 1] = ZTHexDigitsLowerCase[bytes[i] & 15];
    }
}

}  // namespace

void VRedirectSignature::appendSignature(ZBMutableData& out, const ZBData& key,
                                         const char* target, unsigned int length)
{
    unsigned char digest[digestLength];
    hmacSHA1(key, target, length, digest);
    char hex[signatureLength];
    hexOf(digest, digestLength, hex);
    out.appendBytes(hex, signatureLength);
}

const char* VRedirectSignature::checkedTarget(const char* path, const ZBData& key)
{
    if (path == nullptr || key.length() == 0) return nullptr;
    const char* slash = std::strchr(path, '/');
    if (slash == nullptr || unsigned(slash - path) != signatureLength) return nullptr;
    const char* target = slash + 1;
    ZBMutableData expected(signatureLength);
    appendSignature(expected, key, target, unsigned(std::strlen(target)));
    // Compared in constant time: the signature is a secret's product.
    unsigned char difference = 0;
    for (unsigned int i = 0; i < signatureLength; i++)
        difference |= (unsigned char)(ZTToLower(path[i]) ^ expected.bytes()[i]);
    return difference == 0 ? target : nullptr;
}
