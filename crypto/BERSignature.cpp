// PKCS#1 v1.5 signatures over MD5 or SHA-256: DigestInfo { AlgorithmIdentifier, OCTET STRING
// digest }.
// Verification rebuilds the whole expected DigestInfo and compares it byte for byte in
// constant time, algorithm identifier included.

// system
#include <vector>

// foundation
#include "foundation/ZTData.h"

// this folder
#include "crypto/BERPacker.h"
#include "crypto/CRYDigester.h"
#include "crypto/CRYRSA.h"

namespace {

// md5 AlgorithmIdentifier (1.2.840.113549.2.5 with NULL parameters), used while the digest
// descriptor has not been given one by the certificate layer.
const unsigned char md5AlgorithmID[] = {0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86,
                                        0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00};

// The DER DigestInfo of the data into out; false when it cannot be encoded.
bool digestInfo(const CRYDigestClass& digester, const unsigned char* data, unsigned int len,
                std::vector<unsigned char>& out)
{
    if (digester.outputDigestLength > 32) throw "CRYRSA::sign: digest length is too long";
    unsigned char digest[32];
    digester.digest(data, len, digest);
    BERPacker packer;
    packer.openSequence();
    if (digester.algorithmID != nullptr)
        packer.putBER(*digester.algorithmID);
    else if (&digester == &CRYDigestClassMD5)
        packer.putBER(reinterpret_cast<const char*>(md5AlgorithmID), sizeof md5AlgorithmID);
    else
        return false;
    packer.putOctetString(reinterpret_cast<const char*>(digest), digester.outputDigestLength);
    packer.closeSequence();
    if (!packer.packData()) return false;
    out.assign(packer.getPackedUnsigned(), packer.getPackedUnsigned() + packer.getPackedLength());
    return true;
}

} // namespace

int CRYRSA::signWithMD5(const unsigned char* data, unsigned int len, unsigned char* sig,
                        unsigned int sigLen, paddingMode mode) const
{
    std::vector<unsigned char> info;
    if (!digestInfo(CRYDigestClassMD5, data, len, info)) return -1;
    return encryptPrivate(info.data(), (unsigned int)info.size(), sig, sigLen, mode);
}

int CRYRSA::signWithSHA256(const unsigned char* data, unsigned int len, unsigned char* sig,
                           unsigned int sigLen, paddingMode mode) const
{
    std::vector<unsigned char> info;
    if (!digestInfo(CRYDigestClassSHA256, data, len, info)) return -1;
    return encryptPrivate(info.data(), (unsigned int)info.size(), sig, sigLen, mode);
}

bool CRYRSA::verifyWithMD5(const unsigned char* data, unsigned int len, const unsigned char* sig,
                           unsigned int sigLen, paddingMode mode) const
{
    std::vector<unsigned char> expected;
    if (!digestInfo(CRYDigestClassMD5, data, len, expected)) return false;
    unsigned int k = encryptionBlockLength();
    if (k == 0) return false;
    std::vector<unsigned char> block(k);
    int got = decryptPublic(sig, sigLen, block.data(), k, mode);
    if (got < 0 || (size_t)got != expected.size()) return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < expected.size(); ++i) difference |= block[i] ^ expected[i];
    return difference == 0;
}
