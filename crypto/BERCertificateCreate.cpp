// Builders of certificates, certificate requests and X.500 names, and the self-signature check.

// system
#include <cstring>
#include <vector>

// foundation
#include "foundation/ZTTime.h"

// this folder
#include "crypto/BERCertificate.h"
#include "crypto/BERPacker.h"
#include "crypto/CRYRSA.h"

namespace {

// Builds and signs certificates and certificate requests, encodes X.500 names and checks
// self-signed certificates. Both signed builders work in the same order: pack the inner part, sign
// exactly those packed bytes, then wrap part, algorithm and signature in an outer SEQUENCE. They
// need the identifiers set by BERCertificate::init() and return null without them.
// VerifySelfCertificate() walks the DER with its own readers instead of building a certificate
// object, because it needs the exact span of bytes that was signed.
const unsigned int keyUsageOID[] = {2, 5, 29, 15};
// BIT STRING with all eight usage bits, digitalSignature through encipherOnly.
const char allKeyUsages[] = {0x03, 0x02, 0x00, (char)0xFF};

// Signs bytes with MD5 (SHA-256) and PKCS#1 type 1; the signature or an empty vector.
std::vector<unsigned char> signBytes(CRYRSA* signer, const unsigned char* bytes, unsigned int length,
                                     bool sha256 = false)
{
    std::vector<unsigned char> signature;
    if (signer == nullptr) return signature;
    unsigned int blockLength = signer->encryptionBlockLength();
    // The buffer below has a fixed size of 512 bytes, so a key with a longer block is turned away
    // before signing. A 4096-bit key, with a block of 512 bytes, just fits.
    if (blockLength == 0 || blockLength > BERCertificate::maxSignatureLength) return signature;
    signature.resize(BERCertificate::maxSignatureLength);
    int made = sha256 ? signer->signWithSHA256(bytes, length, signature.data(), (unsigned int)signature.size(),
                                               CRYRSA::PKCS1Padding)
                      : signer->signWithMD5(bytes, length, signature.data(), (unsigned int)signature.size(),
                                            CRYRSA::PKCS1Padding);
    // The buffer shrinks to the length made. A result below 1 leaves it empty, which the builders
    // take as failure.
    signature.resize(made < 1 ? 0 : (size_t)made);
    return signature;
}

// SEQUENCE { signed part, algorithm, BIT STRING signature } into a new packer.
bool packSigned(BERPacker& out, const BERPacker& part, const std::vector<unsigned char>& signature,
                const ZTData& algorithm)
{
    out.openSequence();
    // The part must have been packed already, and these must be the bytes that were signed:
    // packing anything else here would break the signature.
    out.putBER(part.getPackedData());
    out.putBER(algorithm);
    // The length is given in bits, so a 256-byte signature is passed as 2048.
    out.putBitString(signature.data(), (unsigned int)signature.size() * 8);
    out.closeSequence();
    return out.packData();
}

}  // namespace

BERCertificate* BERCertificate::create(const ZBData& issuer, const ZBData& subject,
                                       const ZBData& keyAlgorithm, const ZBData& publicKey,
                                       CRYRSA* signer, unsigned int validFrom, unsigned int validTill,
                                       bool version3)
{
    if (BERMD5withRSAID == nullptr) return nullptr;
    unsigned int now = ZTGMTNonExactTime();
    if (validFrom == 0) validFrom = now;
    // 30 days * 24 * 3600 = 2592000 seconds, counted from now even when the caller gave a later
    // validFrom.
    if (validTill == 0) validTill = now + 2592000;

    BERPacker tbs;
    tbs.openSequence();
    if (version3) {
        tbs.putChoiceConstructed(0);
        // Version 3 is written as 2. Without the tagged field the certificate is version 1, which
        // parse() reads as 0.
        tbs.putInteger(2);
        tbs.closeConstructed();
    }
    // The serial number comes from the clock. Halving keeps it within a positive int: 3000000000
    // would turn negative in the cast, 1500000000 does not.
    tbs.putInteger((int)(now >> 1));
    // This must be the same identifier that packSigned() writes outside, or the parse() at the end
    // fails with algorithmsDifferError.
    tbs.putBER(*BERMD5withRSAID);
    tbs.putBER(issuer);
    tbs.openSequence();
    tbs.putTimeStamp(validFrom);
    tbs.putTimeStamp(validTill);
    tbs.closeSequence();
    tbs.putBER(subject);
    tbs.openSequence();
    tbs.putBER(keyAlgorithm);
    tbs.putBitString(publicKey.bytesUnsigned(), publicKey.length() * 8);
    tbs.closeSequence();
    if (version3) {
        // Extensions sit in [3] { SEQUENCE { one SEQUENCE per extension } }, hence the two
        // sequences opened in a row. The boolean marks key usage as critical, and the octet string
        // holds the DER of the value.
        tbs.putChoiceConstructed(3);
        tbs.openSequence();
        tbs.openSequence();
        tbs.putObjectID(keyUsageOID, 4);
        tbs.putBoolean(true);
        tbs.putOctetString(allKeyUsages, sizeof allKeyUsages);
        tbs.closeSequence();
        tbs.closeSequence();
        tbs.closeConstructed();
    }
    tbs.closeSequence();
    if (!tbs.packData()) return nullptr;

    std::vector<unsigned char> signature = signBytes(signer, tbs.getPackedUnsigned(), tbs.getPackedLength());
    if (signature.empty()) return nullptr;
    BERPacker whole;
    if (!packSigned(whole, tbs, signature, *BERMD5withRSAID)) return nullptr;

    // The bytes are copied because whole frees its buffer on return.
    auto certificate = ZBRef<BERCertificate>::adopt(
        new BERCertificate(whole.getPackedUnsigned(), whole.getPackedLength(), copyBytes));
    // Parsing the result checks the encoding just made and fills the fields, so callers get a
    // certificate that is ready to read. On failure the holder releases it; pass() hands the
    // reference to the caller.
    if (certificate->parse() != nullptr) return nullptr;
    return certificate.pass();
}

ZTData* BERCertificate::createRequest(const ZBData& subject, const ZBData& keyAlgorithm, CRYRSA* key)
{
    if (key == nullptr || BERSHA256withRSAID == nullptr) return nullptr;
    ZBRef<ZTData> publicKey = ZBRef<ZTData>::adopt(key->BERPublicKey());
    if (publicKey.get() == nullptr) return nullptr;

    BERPacker info;
    info.openSequence();
    // Version 0 is the number PKCS#10 gives its first version.
    info.putInteger(0);
    info.putBER(subject);
    info.openSequence();
    info.putBER(keyAlgorithm);
    info.putBitString(publicKey->bytesUnsigned(), publicKey->length() * 8);
    info.closeSequence();
    // The attributes field is mandatory in a PKCS#10 request, so it is written even though it is
    // empty.
    info.putChoiceConstructed(0);
    info.closeConstructed();
    info.closeSequence();
    if (!info.packData()) return nullptr;

    // Authorities refuse a request signed over MD5.
    std::vector<unsigned char> signature = signBytes(key, info.getPackedUnsigned(), info.getPackedLength(), true);
    if (signature.empty()) return nullptr;
    BERPacker whole;
    if (!packSigned(whole, info, signature, *BERSHA256withRSAID)) return nullptr;
    return new ZTData(whole.getPackedData(), plainObject);
}

ZTData* BERCertificate::createASNName(const ASNNameElement* rows)
{
    BERPacker packer;
    packer.openSequence();
    // Rows are written in table order, which is part of the name's encoding. A null table gives an
    // empty SEQUENCE, not a failure.
    for (; rows != nullptr && rows->oid != nullptr; ++rows)
        packer.putASNNameElement(rows->oid, rows->count, rows->value);
    packer.closeSequence();
    if (!packer.packData()) return nullptr;
    return new ZTData(packer.getPackedData(), plainObject);
}

namespace {

constinit const ZTConstantString serialNotIntegerError{"wrong data type where integer is expected"};
constinit const ZTConstantString selfSignatureLengthError{"signature length error"};
constinit const ZTConstantString verificationFailedError{"verification failed"};

}  // namespace

ZTError VerifySelfCertificate(const unsigned char* bytes, unsigned int length)
{
    BERPackedData outer(bytes, length);
    ZTError error;
    if ((error = outer.checkIsSequence()) != nullptr) return error;
    // Start and length are taken before readSequence() moves past the element. The signature
    // covers the tag and length bytes as well as the content.
    const unsigned char* tbsStart = outer.bytes();
    unsigned int tbsLength = outer.getNextElemTotalLength();
    BERPackedData tbs;
    if ((error = outer.readSequence(tbs)) != nullptr) return error;
    // A version 2 or 3 certificate opens with its [0] version field.
    BERPackedData version;
    bool constructed;
    // The result is ignored because a version 1 certificate has no such field and goes straight on
    // to its serial number.
    tbs.checkOptionalChoice(0, version, constructed);
    // Serial numbers are often longer than 32 bits (20 bytes from most tools): only the type
    // matters here, so the element is skipped whole rather than read as a number.
    if (tbs.isEmpty() || tbs.bytes()[0] != 0x02) return &serialNotIntegerError;
    if ((error = tbs.skip()) != nullptr) return error;
    // The four elements are the signature algorithm, issuer, validity and subject, which leaves
    // the reader at the key.
    for (int i = 0; i < 4; ++i)
        if ((error = tbs.skip()) != nullptr) return error;
    BERPackedData keyInfo;
    if ((error = tbs.readSequence(keyInfo)) != nullptr) return error;
    if ((error = keyInfo.skip()) != nullptr) return error;
    const unsigned char* keyBits;
    unsigned int keyBitCount;
    if ((error = keyInfo.readBitStringInPlace(keyBits, keyBitCount)) != nullptr) return error;
    CRYRSA key;
    if ((error = key.readBERPublic(keyBits, keyBitCount)) != nullptr) return error;
    // The outer algorithm is passed over without a look. The check below uses MD5, as create()
    // does, so a signature over another digest ends in verificationFailedError.
    if ((error = outer.skip()) != nullptr) return error;
    const unsigned char* signature;
    unsigned int signatureBits;
    if ((error = outer.readBitStringInPlace(signature, signatureBits)) != nullptr) return error;
    if (signatureBits % 8 != 0) return &selfSignatureLengthError;
    if (!key.verifyWithMD5(tbsStart, tbsLength, signature, signatureBits / 8, CRYRSA::PKCS1Padding))
        return &verificationFailedError;
    return nullptr;
}
