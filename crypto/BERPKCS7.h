// PKCS#7 signedData parsers for S/MIME signatures: BERPKCS7SignedData over a ContentInfo and
// BERPKCS7Signer over each SignerInfo. They check structure and algorithms only: no signature
// or digest is verified, so a successful parse says the structure is sound, never that the
// message is authentic.
// Built and parsed by one thread. Errors are error objects (null on success).
#pragma once

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTObject.h"
#include "foundation/ZTString.h"

// this folder
#include "crypto/BERPackedData.h"
#include "crypto/CRYDigester.h"

class ZTData;

class BERPKCS7Signer : public ZTObject {
public:
    BERPKCS7Signer();
    BERPKCS7Signer(const unsigned char* bytes, unsigned int length, ZTCopyMode mode);
    ~BERPKCS7Signer() override;
    const ZTString* classID() const override;

    [[nodiscard]] ZTError parse();
    int getVersion() const { return parsed ? version : -1; }
    const unsigned char* bytes() const { return der; }
    unsigned int length() const { return derLength; }
    const CRYDigestClass* getDigestClass() const { return parsed ? digestClass : nullptr; }

    static const ZTConstantString ID;
    // "the signer used an unknown DigestAlgorithm": neither MD5, SHA-1 nor SHA-256.
    static const ZTConstantString UnknownDigestError;

private:
    unsigned char* der = nullptr;
    unsigned int derLength = 0;
    bool parsed = false;
    int version = 0;
    BERPackedData issuer;
    BERPackedData serialNumber;
    const CRYDigestClass* digestClass = nullptr;
    const ZTData* digestEncryption = nullptr;
    const char* encryptedDigest = nullptr;
    unsigned int encryptedDigestLength = 0;
};

class BERPKCS7SignedData : public ZTObject {
public:
    BERPKCS7SignedData();
    BERPKCS7SignedData(const unsigned char* bytes, unsigned int length, ZTCopyMode mode);
    ~BERPKCS7SignedData() override;
    const ZTString* classID() const override;

    // Starts again from the beginning each time until it succeeds once.
    [[nodiscard]] ZTError parse();
    int getVersion() const { return parsed ? version : -1; }
    // Certificates and signers found (BERCertificate, BERPKCS7Signer); owned by this object.
    ZTArray* getCertificates() const { return certificates.get(); }
    ZTArray* getSigners() const { return signers.get(); }

    static const ZTConstantString ID;

private:
    unsigned char* der = nullptr;
    unsigned int derLength = 0;
    bool parsed = false;
    int version = 0;
    BERPackedData contentInfo;
    ZBRef<ZTArray> certificates;
    ZBRef<ZTArray> signers;
};
