// PKCS#1 DER forms of RSA keys: RSAPublicKey { n, e } and RSAPrivateKey { 0, n, e, d, p, q,
// dP, dQ, qInv }. The size limits leave room for keys up to 8192 bits.

// foundation
#include "foundation/ZTData.h"

// this folder
#include "crypto/BERCertificate.h"
#include "crypto/BERPackedData.h"
#include "crypto/BERPacker.h"
#include "crypto/CRYRSA.h"
#include "crypto/CRYWipe.h"

namespace {

// Converts the numbers of an RSA key to and from DER, and reads private keys from PEM text. Each
// reader clears the modulus, the private exponent and the caches before it decodes, and returns
// null on success or a pointer to a constant error text. readPEMPrivate() picks the format by the
// PEM label; the PKCS#8 form is unwrapped first, and both then end in the same readBERPrivate().
constinit const ZTConstantString publicLengthErrorText{"CRYRSA::readBERPublic: key length error"};
constexpr ZTError publicLengthError = &publicLengthErrorText;
constinit const ZTConstantString publicAdditionalDataText{"CRYRSA::readBERPublic: additional data in SEQ"};
constexpr ZTError publicAdditionalData = &publicAdditionalDataText;
constinit const ZTConstantString privateLengthErrorText{"CRYRSA::readBERPrivate: key length error"};
constexpr ZTError privateLengthError = &privateLengthErrorText;
constinit const ZTConstantString privateAdditionalDataText{"CRYRSA::readBERPrivate: additional data in SEQ"};
constexpr ZTError privateAdditionalData = &privateAdditionalDataText;
constinit const ZTConstantString privatePEMErrorText{"CRYRSA::readPEMPrivate: no PEM private key"};
constexpr ZTError privatePEMError = &privatePEMErrorText;
constinit const ZTConstantString privateInfoErrorText{"CRYRSA::readBERPrivateKeyInfo: not an RSA private key"};
constexpr ZTError privateInfoError = &privateInfoErrorText;

// DER lengths in bytes: the smallest public key that can make sense, the largest of each form.
constexpr unsigned int publicMinimum = 48;
constexpr unsigned int publicLimit = 2048;    // exclusive
constexpr unsigned int privateLimit = 8192;   // exclusive

// The bytes are copied out because the packer is a local of the caller and its buffer goes with
// it. The caller owns the new object; null means packing failed.
ZTData* packedCopy(BERPacker& packer)
{
    if (!packer.packData()) return nullptr;
    return new ZTData(packer.getPacked(), packer.getPackedLength(), ZTObject::plainObject, copyBytes);
}

} // namespace

ZTData* CRYRSA::BERPublicKey() const
{
    // A zero modulus or exponent means no public key is loaded.
    if (n.isZero() || e.isZero()) return nullptr;
    BERPacker packer;
    packer.openSequence();
    packer.putBNBNumber(&n);
    packer.putBNBNumber(&e);
    packer.closeSequence();
    return packedCopy(packer);
}

ZTData* CRYRSA::BERPrivateKey() const
{
    // A key read by readBERPublic() has a modulus but a zero p, so it gives null here instead of a
    // private key full of zeros.
    if (n.isZero() || p.isZero()) return nullptr;
    BERPacker packer;
    packer.openSequence();
    packer.putInteger(0);
    // PKCS#1 fixes this order, and readBERPrivate() reads the same list: both must change
    // together.
    for (const BNBNumber* number : {&n, &e, &d, &p, &q, &dP, &dQ, &qInv}) packer.putBNBNumber(number);
    packer.closeSequence();
    return packedCopy(packer);
}

ZTError CRYRSA::readBERPublic(const unsigned char* der, unsigned int bits)
{
    n.setZero();
    e.setZero();
    // Clearing d and p drops the private half of a key held before, so the old p cannot be written
    // out next to the new modulus.
    d.setZero();
    p.setZero();
    resetCaches();
    // The length comes in bits because it is usually that of a BIT STRING. Whole bytes from 48 to
    // 2047 pass, that is 384 to 16376 bits.
    if (bits % 8 != 0 || bits < publicMinimum * 8 || bits >= publicLimit * 8) return publicLengthError;
    BERPackedData reader(der, bits / 8);
    ZTError error = reader.checkIsSequence();
    if (error == nullptr) error = reader.readBNBNumber(n);
    if (error == nullptr) error = reader.readBNBNumber(e);
    if (error != nullptr) return error;
    // The two numbers must use up the SEQUENCE; a third element is an error.
    if (!reader.isEmpty()) return publicAdditionalData;
    return nullptr;
}

ZTError CRYRSA::readBERPublic(const ZBData& der) { return readBERPublic(der.bytesUnsigned(), der.length() * 8); }

ZTError CRYRSA::readBERPrivate(const unsigned char* der, unsigned int bits)
{
    n.setZero();
    e.setZero();
    d.setZero();
    p.setZero();
    resetCaches();
    // There is no lower limit here: input that is too short is left for the reader to refuse.
    if (bits % 8 != 0 || bits >= privateLimit * 8) return privateLengthError;
    BERPackedData reader(der, bits / 8);
    ZTError error = reader.checkIsSequence();
    BNBNumber version;
    if (error == nullptr) error = reader.readBNBNumber(version);
    // After the first failure the remaining numbers are not read, and that first error is the one
    // returned.
    for (BNBNumber* number : {&n, &e, &d, &p, &q, &dP, &dQ, &qInv})
        if (error == nullptr) error = reader.readBNBNumber(*number);
    if (error != nullptr) return error;
    if (!reader.isEmpty()) return privateAdditionalData;
    return nullptr;
}

ZTError CRYRSA::readBERPrivate(const ZBData& der)
{
    return readBERPrivate(der.bytesUnsigned(), der.length() * 8);
}

// PrivateKeyInfo { INTEGER 0, AlgorithmIdentifier { rsaEncryption, NULL }, OCTET STRING
// RSAPrivateKey } (PKCS#8 without encryption): what current tools write by default.
ZTError CRYRSA::readBERPrivateKeyInfo(const ZBData& der)
{
    n.setZero();
    d.setZero();
    resetCaches();
    static const unsigned int rsaEncryption[] = {1, 2, 840, 113549, 1, 1, 1};
    BERPackedData reader(der.bytesUnsigned(), der.length());
    BERPackedData info, algorithm;
    ZTError error = reader.readSequence(info);
    int version = -1;
    if (error == nullptr) error = info.readInteger(version);
    if (error == nullptr && version != 0) error = privateInfoError;
    if (error == nullptr) error = info.readSequence(algorithm);
    // count goes in as the room in oid and comes back as the number of arcs read.
    unsigned int oid[10], count = 10;
    if (error == nullptr) error = algorithm.readObjectID(oid, count);
    // A key for another algorithm stops here, before its octets could be taken for an
    // RSAPrivateKey.
    if (error == nullptr && !BEREqualObjectIDs(oid, count, rsaEncryption, 7)) error = privateInfoError;
    const char* key = nullptr;
    unsigned int keyLength = 0;
    if (error == nullptr) error = info.readOctetsInPlace(key, keyLength);
    if (error != nullptr) return error;
    // key points into the bytes of der, so der has to live until this call returns.
    return readBERPrivate(reinterpret_cast<const unsigned char*>(key), keyLength * 8);
}

ZTError CRYRSA::readPEMPrivate(const char* text, unsigned int length)
{
    bool keyInfo = false;
    // The label must match in full right after BEGIN, so neither label accepts the other's text
    // and the one that matches tells the format.
    auto der = ZBRef<ZTData>::adopt(BERCertificate::PEMToData(text, length, "RSA PRIVATE KEY"));
    if (der.isNull()) {
        der = ZBRef<ZTData>::adopt(BERCertificate::PEMToData(text, length, "PRIVATE KEY"));
        keyInfo = true;
    }
    if (der.isNull()) return privatePEMError;
    ZTError error = keyInfo ? readBERPrivateKeyInfo(*der) : readBERPrivate(*der);
    // The decoded key is wiped after its last use and before the holder frees it, whether or not
    // the read succeeded.
    CRYWipe(const_cast<char*>(der->bytes()), der->length());
    return error;
}
