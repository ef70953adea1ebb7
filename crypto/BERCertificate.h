// BERCertificate: one X.509 certificate over DER bytes it owns, with the fields the server
// needs (issuer, subject, validity, version, the RSA public key); the builders of certificates,
// PKCS#10 requests, X.500 names and PEM text; and the shared DER algorithm identifiers.
// Parsed once, then read only, so a parsed certificate may be shared between threads. The
// identifiers are made by init() and dropped by retire() on the main thread.
// Data errors are the BER reader's error objects and their own (null on success); builders return null and log nothing.
#pragma once

// system
#include <cstdint>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTObject.h"
#include "foundation/ZTString.h"

// this folder
#include "crypto/BERPackedData.h"

class CRYRSA;

// One row of an X.500 name template; a table ends with a row whose oid is null.
struct ASNNameElement {
    const unsigned int* oid;
    uint32_t count;
    const char* value;
};

// DER AlgorithmIdentifiers (SEQUENCE { OID, NULL }), set by BERCertificate::init.
extern ZTData* BERRSAEncryptionID;
extern ZTData* BERMD5withRSAID;
extern ZTData* BERSHA256withRSAID;

class BERCertificate : public ZTObject {
public:
    // Largest signing key the builders take (4096 bits).
    static constexpr unsigned int maxSignatureLength = 512;

    BERCertificate();
    BERCertificate(const unsigned char* bytes, unsigned int length, ZTCopyMode mode);
    ~BERCertificate() override;
    const ZTString* classID() const override;

    static void init();
    static void retire();

    // Parses once; a parsed certificate answers null at once.
    [[nodiscard]] ZTError parse();
    bool isParsed() const { return parsed; }
    const unsigned char* bytes() const { return der; }
    unsigned int length() const { return derLength; }
    // New plain copies of the Name elements; null when not parsed.
    ZTData* getIssuer() const;
    ZTData* getSubject() const;
    const BERPackedData& subjectName() const { return subject; }
    CRYRSA* rsaKey() const { return key; }
    unsigned int getValidFrom() const { return parsed ? validFrom : 0; }
    unsigned int getValidTill() const { return parsed ? validTill : 0; }
    int getVersion() const { return parsed ? version : -1; }

    // A new parsed certificate signed by signer (md5WithRSAEncryption); validFrom 0 means now,
    // validTill 0 now + 30 days. Null on any failure.
    static BERCertificate* create(const ZBData& issuer, const ZBData& subject,
                                  const ZBData& keyAlgorithm, const ZBData& publicKey, CRYRSA* signer,
                                  unsigned int validFrom, unsigned int validTill, bool version3);
    // DER of a PKCS#10 CertificationRequest signed by key.
    static ZTData* createRequest(const ZBData& subject, const ZBData& keyAlgorithm, CRYRSA* key);
    static ZTData* createASNName(const ASNNameElement* rows);
    static ZTMutableData* dataToPEM(const ZBData& data, const char* label);
    // Exactly one PEM block with the label (any case), white space around it allowed.
    static ZTData* PEMToData(const char* text, unsigned int length, const char* label);

    static const ZTConstantString ID;

private:
    unsigned char* der = nullptr;
    uint32_t derLength = 0;
    CRYRSA* key = nullptr;
    bool parsed = false;
    uint32_t validFrom = 0;
    uint32_t validTill = 0;
    BERPackedData issuer;
    BERPackedData subject;
    BERPackedData signatureAlgorithm;
    BERPackedData keyAlgorithm;
    int version = 0;
};

// Null when the certificate's signature verifies with its own public key.
[[nodiscard]] ZTError VerifySelfCertificate(const unsigned char* bytes, unsigned int length);
