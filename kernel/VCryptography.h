// VCryptography: start-up and shutdown of the cryptography layer, and the server-wide key pair
// that serves every domain without a certificate of its own: the server key (read from the
// settings folder, made there on first start) and a self-signed certificate for it, renewed by a
// cycle task before it expires.
// The pair is replaced whole under a small mutex; readers take their own reference with
// copyServerKeyAndCert, and a replaced pair dies through delayed release. Failures are logged.
#pragma once

// system
#include <mutex>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTData.h"
#include "foundation/ZTObject.h"

// crypto
#include "crypto/CRYRSA.h"

// An RSA private key and the DER certificate for it; read-only once built.
class VKeyAndCert : public ZTObject {
public:
    VKeyAndCert() : ZTObject(plainObject) {}
    ~VKeyAndCert() override = default;

    CRYRSA key;
    ZBMutableData certificate;
};

class VCryptography {
public:
    // Name of the server key file in the settings folder (PEM "RSA PRIVATE KEY").
    static constexpr const char* serverKeyFileName = "ServerSecureKey.pem";
    // Size of a server key made on first start.
    static constexpr unsigned int newServerKeyBits = 2048;
    // The certificate is renewed when less than this is left of its validity.
    static constexpr unsigned int renewalMargin = 10 * 86400;

    static void init();
    static void retire();

    // The server pair with a new reference (the caller releases it), or null.
    static VKeyAndCert* copyServerKeyAndCert();
    // Builds a new pair from the key and a fresh 30-day certificate; null on failure.
    static VKeyAndCert* makeServerPair(const CRYRSA& key);
    // The cycle task: renews the certificate once it is within renewalMargin of its end.
    static void renewer();
    // Renews when the certificate ends within renewalMargin of now; true when it did.
    static bool renewIfDue(unsigned int now);

    // Replaces the pair (takes over the reference; the old one goes to delayed release).
    static void installServerKeyAndCert(VKeyAndCert* pair);

    static ZBRef<VKeyAndCert> serverKeyAndCert;
    // The subject of the test certificate (the main domain's name).
    static ZBRef<ZTData> serverIdentity;

private:
    static std::mutex pairLock;
};
