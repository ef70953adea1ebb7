// PKCS#7 (RFC 2315) signedData and SignerInfo structure checks.

// system
#include <cstring>

// this folder
#include "crypto/BERCertificate.h"
#include "crypto/BERPKCS7.h"

// Decodes a PKCS#7 signedData object into its certificates and signers and checks their structure;
// no signature is verified here. BERPKCS7SignedData::parse() unwraps the outer layers, copies each
// certificate and signer element into an object of its own and parses it at once, so one bad
// element fails the whole message. A signer's algorithms are compared with the shared identifiers,
// so BERCertificate::init() must have run first. In both classes parsed is set last, and a failed
// parse can be tried again.
constinit const ZTConstantString BERPKCS7SignedData::ID{"BERPKCS7SignedData"};
constinit const ZTConstantString BERPKCS7Signer::ID{"BERPKCS7Signer"};
constinit const ZTConstantString BERPKCS7Signer::UnknownDigestError{"the signer used an unknown DigestAlgorithm"};

namespace {

const unsigned int signedDataOID[] = {1, 2, 840, 113549, 1, 7, 2};

unsigned char* takeBytes(const unsigned char* bytes, unsigned int length, ZTCopyMode mode)
{
    // An adopted block is later given to ZTFreeMem by freeBytes(), so it must come from the
    // matching allocator.
    if (mode == adoptBytes) return const_cast<unsigned char*>(bytes);
    // A copy of nothing is null, and parse() then answers BufferTooShortError.
    if (length == 0) return nullptr;
    auto* copy = static_cast<unsigned char*>(ZTAlloc(length));
    std::memcpy(copy, bytes, length);
    return copy;
}

void freeBytes(unsigned char*& bytes)
{
    void* block = bytes;
    ZTFreeMem(&block);
    bytes = nullptr;
}

}  // namespace

namespace {

constinit const ZTConstantString unknownDigestEncryptionError{"the signer used an unknown digest encryption algorithm"};
constinit const ZTConstantString notSignedDataError{"not a SignedData object"};
constinit const ZTConstantString signedDataAbsentError{"signedData element is absent"};
constinit const ZTConstantString certsNotConstructedError{"SignedData certs are not a constructed value"};
constinit const ZTConstantString crlsNotConstructedError{"SignedData crls are not a constructed value"};

// A digest AlgorithmIdentifier with NULL parameters (as held) or with none, which CMS writers
// use and readers must take as the same (RFC 3370).
bool SameDigestAlgorithm(const BERPackedData& given, const ZTData* known)
{
    // Before init() the digest descriptors have no identifier, so nothing matches.
    if (known == nullptr) return false;
    if (given == *known) return true;
    // The held MD5 identifier is 14 bytes: 30 0C, ten bytes of OID, 05 00. The form without
    // parameters is 30 0A and the same ten bytes, 12 in all. So the length byte must be 14 - 4 =
    // 10, and the ten bytes after each header must agree.
    const unsigned char* held = reinterpret_cast<const unsigned char*>(known->bytes());
    const unsigned int length = known->length();
    // SEQUENCE (short form) { OID, NULL }: the same without the two NULL bytes.
    if (length < 4 || held[0] != 0x30 || held[1] != length - 2 || held[length - 2] != 0x05 || held[length - 1] != 0)
        return false;
    const unsigned char* bytes = given.bytes();
    // The length is compared first, which keeps the reads of bytes[0] and bytes[1] inside the
    // element: held is at least 4 long, so a match has at least 2.
    return given.length() == length - 2 && bytes[0] == 0x30 && bytes[1] == length - 4 &&
           std::memcmp(bytes + 2, held + 2, length - 4) == 0;
}

}  // namespace

BERPKCS7Signer::BERPKCS7Signer() : ZTObject(plainObject) {}

BERPKCS7Signer::BERPKCS7Signer(const unsigned char* bytes, unsigned int length, ZTCopyMode mode)
    : ZTObject(plainObject), der(takeBytes(bytes, length, mode)), derLength(length)
{
}

BERPKCS7Signer::~BERPKCS7Signer() { freeBytes(der); }

const ZTString* BERPKCS7Signer::classID() const { return &ID; }

ZTError BERPKCS7Signer::parse()
{
    if (parsed) return nullptr;
    if (der == nullptr) return BERPackedData::BufferTooShortError;
    BERPackedData reader(der, derLength);
    ZTError error;
    if ((error = reader.checkIsSequence()) != nullptr) return error;
    if ((error = reader.readInteger(version)) != nullptr) return error;
    BERPackedData issuerAndSerial;
    if ((error = reader.readSequence(issuerAndSerial)) != nullptr) return error;
    // Issuer and serial number are kept as encoded elements, so a long serial number needs no
    // conversion to an integer.
    if ((error = issuerAndSerial.readElement(issuer)) != nullptr) return error;
    if ((error = issuerAndSerial.readElement(serialNumber)) != nullptr) return error;

    BERPackedData algorithm;
    if ((error = reader.readElement(algorithm)) != nullptr) return error;
    const CRYDigestClass* digest = nullptr;
    for (const CRYDigestClass* known : {&CRYDigestClassMD5, &CRYDigestClassSHA1, &CRYDigestClassSHA256})
        if (digest == nullptr && SameDigestAlgorithm(algorithm, known->algorithmID)) digest = known;
    if (digest == nullptr) return &UnknownDigestError;

    BERPackedData skipped;
    bool constructed;
    // Authenticated attributes are optional. They are stepped over if present, and the result is
    // ignored because both cases are valid.
    reader.checkOptionalChoice(0, skipped, constructed);

    if ((error = reader.readElement(algorithm)) != nullptr) return error;
    // Unlike the digest above, this identifier must match byte for byte, with its NULL parameters.
    if (BERRSAEncryptionID == nullptr || algorithm != *BERRSAEncryptionID)
        return &unknownDigestEncryptionError;
    const char* digestBytes;
    unsigned int digestLength;
    if ((error = reader.readOctetsInPlace(digestBytes, digestLength)) != nullptr) return error;
    reader.checkOptionalChoice(1, skipped, constructed);

    // These fields are stored after the last check, so a failed parse does not change them.
    // encryptedDigest points into der, which this object keeps until it is destroyed.
    digestClass = digest;
    digestEncryption = BERRSAEncryptionID;
    encryptedDigest = digestBytes;
    encryptedDigestLength = digestLength;
    parsed = true;
    return nullptr;
}

// Both arrays exist from construction, so parse() can empty them without a null test.
BERPKCS7SignedData::BERPKCS7SignedData()
    : ZTObject(plainObject), certificates(ZBRef<ZTArray>::adopt(new ZTArray(4, plainObject))),
      signers(ZBRef<ZTArray>::adopt(new ZTArray(2, plainObject)))
{
}

BERPKCS7SignedData::BERPKCS7SignedData(const unsigned char* bytes, unsigned int length, ZTCopyMode mode)
    : ZTObject(plainObject), der(takeBytes(bytes, length, mode)), derLength(length),
      certificates(ZBRef<ZTArray>::adopt(new ZTArray(4, plainObject))),
      signers(ZBRef<ZTArray>::adopt(new ZTArray(2, plainObject)))
{
}

BERPKCS7SignedData::~BERPKCS7SignedData() { freeBytes(der); }

const ZTString* BERPKCS7SignedData::classID() const { return &ID; }

ZTError BERPKCS7SignedData::parse()
{
    if (parsed) return nullptr;
    // An earlier failed parse may have left some objects behind; without this a second try would
    // add them again.
    certificates->removeAllObjects();
    signers->removeAllObjects();
    if (der == nullptr) return BERPackedData::BufferTooShortError;
    BERPackedData reader(der, derLength);
    ZTError error;
    if ((error = reader.checkIsSequence()) != nullptr) return error;
    unsigned int oid[10];
    unsigned int count = 10;
    if ((error = reader.readObjectID(oid, count)) != nullptr) return error;
    if (!BEREqualObjectIDs(oid, count, signedDataOID, 7)) return &notSignedDataError;
    BERPackedData explicitContent;
    bool constructed;
    // PKCS#7 lets the content be absent, but here there would be nothing to read, so that is an
    // error.
    if (!reader.checkOptionalChoice(0, explicitContent, constructed)) return &signedDataAbsentError;
    BERPackedData signedData;
    if ((error = explicitContent.readSequence(signedData)) != nullptr) return error;

    int signedVersion;
    if ((error = signedData.readInteger(signedVersion)) != nullptr) return error;
    BERPackedData digestAlgorithms;
    // The set is read just to move past it, as each signer names its own digest algorithm.
    if ((error = signedData.readSet(digestAlgorithms)) != nullptr) return error;
    if ((error = signedData.readElement(contentInfo)) != nullptr) return error;

    BERPackedData content;
    if (signedData.checkOptionalChoice(0, content, constructed)) {
        if (!constructed) return &certsNotConstructedError;
        // The [0] tag takes the place of the SET tag, so the certificates follow directly in
        // content. An empty list is accepted.
        while (!content.isEmpty()) {
            BERPackedData element;
            if ((error = content.readElement(element)) != nullptr) return error;
            // Each certificate gets its own copy of its bytes and does not depend on this object's
            // buffer.
            auto certificate = ZBRef<BERCertificate>::adopt(
                new BERCertificate(element.bytes(), element.length(), copyBytes));
            // It is added before it is parsed, so after an error the array's last entry is the
            // certificate that failed.
            certificates->addObject(certificate.get());
            if ((error = certificate->parse()) != nullptr) return error;
        }
    }
    // Revocation lists are optional; their form is checked and their content is passed over.
    if (signedData.checkOptionalChoice(1, content, constructed) && !constructed)
        return &crlsNotConstructedError;

    BERPackedData signerInfos;
    if ((error = signedData.readSet(signerInfos)) != nullptr) return error;
    // An empty set is accepted, as in messages that just carry certificates, so success does not
    // mean there is a signer.
    while (!signerInfos.isEmpty()) {
        BERPackedData element;
        if ((error = signerInfos.readElement(element)) != nullptr) return error;
        auto signer = ZBRef<BERPKCS7Signer>::adopt(new BERPKCS7Signer(element.bytes(), element.length(), copyBytes));
        signers->addObject(signer.get());
        // A signer with an unknown digest or encryption algorithm fails the whole message, even if
        // the others are fine.
        if ((error = signer->parse()) != nullptr) return error;
    }
    version = signedVersion;
    parsed = true;
    return nullptr;
}
