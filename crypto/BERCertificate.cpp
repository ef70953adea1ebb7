// Certificate objects, the shared algorithm identifiers and the parser.

// system
#include <cstring>

// foundation
#include "foundation/ZTLog.h"

// this folder
#include "crypto/BERCertificate.h"
#include "crypto/BERPacker.h"
#include "crypto/CRYDigester.h"
#include "crypto/CRYRSA.h"

// Builds the shared DER algorithm identifiers and decodes the DER of one certificate into its
// fields. init() has to run before parse() can recognise an RSA key, because parse() compares the
// key's algorithm with BERRSAEncryptionID and takes a null there as "not RSA". parse() walks the
// outer SEQUENCE with one reader and the signed part with another, then returns to the outer one
// for the second algorithm and the signature. The parsed flag is set last, so the getters that
// test it give null, 0 or -1 until a whole parse has succeeded.
ZTData* BERRSAEncryptionID = nullptr;
ZTData* BERMD5withRSAID = nullptr;
ZTData* BERSHA256withRSAID = nullptr;

constinit const ZTConstantString BERCertificate::ID{"BERCertificate"};

namespace {

const unsigned int rsaEncryptionOID[] = {1, 2, 840, 113549, 1, 1, 1};
const unsigned int md5WithRSAOID[] = {1, 2, 840, 113549, 1, 1, 4};
const unsigned int sha256WithRSAOID[] = {1, 2, 840, 113549, 1, 1, 11};
const unsigned int md5OID[] = {1, 2, 840, 113549, 2, 5};
const unsigned int sha1OID[] = {1, 3, 14, 3, 2, 26};
const unsigned int sha256OID[] = {2, 16, 840, 1, 101, 3, 4, 2, 1};

// Packs SEQUENCE { OID, NULL } from count arcs; the caller owns the result, and null means packing
// failed. DER folds the first two arcs into one byte (1 and 2 give 40 * 1 + 2 = 0x2A), so md5OID
// becomes 30 0C 06 08 2A 86 48 86 F7 0D 02 05 05 00, 14 bytes.
ZTData* algorithmIdentifier(const unsigned int* oid, unsigned int count)
{
    BERPacker packer;
    packer.openSequence();
    packer.putObjectID(oid, count);
    packer.putNull();
    packer.closeSequence();
    if (!packer.packData()) return nullptr;
    return new ZTData(packer.getPackedData(), ZTObject::plainObject);
}

// The identifiers' own references; the globals and the digest descriptors only point at them.
ZBRef<ZTData> rsaEncryptionHolder, md5WithRSAHolder, sha256WithRSAHolder, md5Holder, sha1Holder, sha256Holder;

const ZTData* hold(ZBRef<ZTData>& holder, const unsigned int* oid, unsigned int count)
{
    // A filled holder is kept, so a second init() hands out the same objects and pointers taken
    // earlier stay valid.
    if (holder.isNull()) holder = ZBRef<ZTData>::adopt(algorithmIdentifier(oid, count));
    return holder.get();
}

}  // namespace

void BERCertificate::init()
{
    // The last argument is the number of arcs and must match the array, since the array's size is
    // lost when it is passed as a pointer.
    BERRSAEncryptionID = const_cast<ZTData*>(hold(rsaEncryptionHolder, rsaEncryptionOID, 7));
    BERMD5withRSAID = const_cast<ZTData*>(hold(md5WithRSAHolder, md5WithRSAOID, 7));
    BERSHA256withRSAID = const_cast<ZTData*>(hold(sha256WithRSAHolder, sha256WithRSAOID, 7));
    CRYDigestClassMD5.algorithmID = hold(md5Holder, md5OID, 6);
    CRYDigestClassSHA1.algorithmID = hold(sha1Holder, sha1OID, 6);
    CRYDigestClassSHA256.algorithmID = hold(sha256Holder, sha256OID, 9);
}

void BERCertificate::retire()
{
    // The plain pointers are cleared before the holders let go, so none of them is left pointing
    // at a released identifier.
    CRYDigestClassSHA256.algorithmID = nullptr;
    CRYDigestClassSHA1.algorithmID = nullptr;
    CRYDigestClassMD5.algorithmID = nullptr;
    BERSHA256withRSAID = nullptr;
    BERMD5withRSAID = nullptr;
    BERRSAEncryptionID = nullptr;
    sha256Holder.reset();
    sha1Holder.reset();
    md5Holder.reset();
    sha256WithRSAHolder.reset();
    md5WithRSAHolder.reset();
    rsaEncryptionHolder.reset();
}

namespace {

constinit const ZTConstantString unknownOptionError{"unknown certificate option"};
constinit const ZTConstantString versionNotConstructedError{"certificate version number is not a constructed value"};
constinit const ZTConstantString algorithmsDifferError{"Certificate and its tbs signature algorithms are different"};
constinit const ZTConstantString signatureLengthError{"signature length error"};

}  // namespace

BERCertificate::BERCertificate() : ZTObject(plainObject) {}

BERCertificate::BERCertificate(const unsigned char* bytes, unsigned int length, ZTCopyMode mode)
    : ZTObject(plainObject), derLength(length)
{
    if (mode == adoptBytes) {
        // The block now belongs to this object and ends in ZTFreeMem, so it must come from the
        // matching allocator.
        der = const_cast<unsigned char*>(bytes);
    } else if (length > 0) {
        // Copying zero bytes leaves der null, which parse() reports as BufferTooShortError.
        der = static_cast<unsigned char*>(ZTAlloc(length));
        std::memcpy(der, bytes, length);
    }
}

BERCertificate::~BERCertificate()
{
    delete key;
    void* block = der;
    ZTFreeMem(&block);
}

const ZTString* BERCertificate::classID() const { return &ID; }

ZTData* BERCertificate::getIssuer() const
{
    if (!parsed) return nullptr;
    return new ZTData(issuer.bytes(), issuer.length(), plainObject);
}

ZTData* BERCertificate::getSubject() const
{
    if (!parsed) return nullptr;
    return new ZTData(subject.bytes(), subject.length(), plainObject);
}

ZTError BERCertificate::parse()
{
    // A failed parse leaves the flag false, so the next call starts again from the first byte with
    // fresh readers.
    if (parsed) return nullptr;
    if (der == nullptr) return BERPackedData::BufferTooShortError;
    BERPackedData outer(der, derLength);
    ZTError error;
    if ((error = outer.checkIsSequence()) != nullptr) return error;
    BERPackedData tbs;
    if ((error = outer.readSequence(tbs)) != nullptr) return error;

    int code;
    bool constructed;
    BERPackedData content;
    if ((error = tbs.readOptionalChoiceCode(code, content, constructed)) != nullptr) return error;
    // A negative code means there is no tagged version, which stands for version 1. The stored
    // number is one less than the version's name: 0 is v1 and 2 is v3.
    if (code < 0) {
        version = 0;
    } else if (code != 0) {
        return &unknownOptionError;
    } else if (!constructed) {
        return &versionNotConstructedError;
    } else if ((error = content.readInteger(version)) != nullptr) {
        return error;
    }

    // The serial number is stepped over unread, so its length does not matter.
    if ((error = tbs.skip()) != nullptr) return error;
    if ((error = tbs.readElement(signatureAlgorithm)) != nullptr) return error;
    if ((error = tbs.readElement(issuer)) != nullptr) return error;
    BERPackedData validity;
    if ((error = tbs.readSequence(validity)) != nullptr) return error;
    unsigned int from, till;
    if ((error = validity.readTimeStamp(from)) != nullptr) return error;
    if ((error = validity.readTimeStamp(till)) != nullptr) return error;
    if ((error = tbs.readElement(subject)) != nullptr) return error;

    BERPackedData keyInfo;
    if ((error = tbs.readSequence(keyInfo)) != nullptr) return error;
    if ((error = keyInfo.readElement(keyAlgorithm)) != nullptr) return error;
    const unsigned char* keyBits;
    unsigned int keyBitCount;
    if ((error = keyInfo.readBitStringInPlace(keyBits, keyBitCount)) != nullptr) return error;

    // A key object left by an earlier failed attempt is used again instead of allocating a second
    // one.
    if (BERRSAEncryptionID != nullptr && keyAlgorithm == *BERRSAEncryptionID) {
        if (key == nullptr) key = new CRYRSA();
        if ((error = key->readBERPublic(keyBits, keyBitCount)) != nullptr) return error;
        // The key is encoded again and compared with the bytes it came from. A difference is
        // logged but does not fail the parse.
        ZBRef<ZTData> encoded = ZBRef<ZTData>::adopt(key->BERPublicKey());
        unsigned int keyBytes = (keyBitCount + 7) / 8;
        if (encoded.get() == nullptr || encoded->length() != keyBytes ||
            std::memcmp(encoded->bytes(), keyBits, keyBytes) != 0)
            ZTLog("Failed to verify public key encoding");
    } else {
        // A certificate with another kind of key still parses, and rsaKey() then returns null.
        delete key;
        key = nullptr;
    }

    BERPackedData outerAlgorithm;
    if ((error = outer.readElement(outerAlgorithm)) != nullptr) return error;
    // The outer algorithm lies outside the signed bytes, so it must repeat the one inside them
    // exactly.
    if (outerAlgorithm != signatureAlgorithm) return &algorithmsDifferError;
    const unsigned char* signature;
    unsigned int signatureBits;
    if ((error = outer.readBitStringInPlace(signature, signatureBits)) != nullptr) return error;
    // The signature must fill whole bytes: 2048 bits pass, 2047 do not. It is not verified here.
    if (signatureBits % 8 != 0) return &signatureLengthError;

    validFrom = from;
    validTill = till;
    parsed = true;
    return nullptr;
}
