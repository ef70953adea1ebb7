// The signature of a redirect target and the check of a signed redirect path.

// system
#include <cstring>

// foundation
#include "foundation/ZTStringConv.h"

// crypto
#include "crypto/CRYHMAC.h"

// this folder
#include "web/VRedirectSignature.h"

void VRedirectSignature::appendSignature(ZBMutableData& out, const ZBData& key,
                                         const char* target, unsigned int length)
{
    unsigned char digest[CRYHMACSHA1Length];
    CRYHMACSHA1(key.bytes(), key.length(), target, length, digest);
    char hex[signatureLength];
    ZTPutHexBytesIntoBuffer(digest, CRYHMACSHA1Length, hex);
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
    char given[signatureLength];
    for (unsigned int i = 0; i < signatureLength; i++) given[i] = ZTToLower(path[i]);
    return CRYConstantTimeEqual(given, expected.bytes(), signatureLength) ? target : nullptr;
}
