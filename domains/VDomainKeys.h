// VDomainKeys: a domain's own private key and certificate for secure connections, a part of its
// VDomain (domain->keys()), and the TLS layer's questions by local address, installed by the
// domain layer. The pair is replaced whole, the old one through delayed release, so readers
// take no lock; the private key lives in an owner-only file under "DomainKeys", never in a
// settings object. Errors: the constants below, KeyFileError for a key that cannot be stored.
#pragma once

// system
#include <atomic>
#include <string>

// foundation
#include "foundation/ZTError.h"

class CRYRSA;
class VDomain;
class VKeyAndCert;
class VSettings;

class VDomainKeys {
public:
    static const ZTConstantString PrivateKeyCorruptedError;   // "Private Key is corrupted"
    static const ZTConstantString PrivateKeyTooShortError;    // "Private Key is too short"
    static const ZTConstantString CertificateCorruptedError;  // "Certificate is corrupted"
    static const ZTConstantString CertificateKeyMismatchError;  // "Certificate Key does not match the Private Key"
    static const ZTConstantString KeyFileError;               // "cannot store the Private Key"

    explicit VDomainKeys(const VDomain& owner) : domain(owner) {}
    ~VDomainKeys();

    // Moves a "PrivateSecureKey" value out of settings not yet published or stored into the
    // domain's owner-only key file (an empty value removes the file), so that no settings
    // object, read-out or stored settings file holds the key. Storage kinds call it before
    // they write settings.
    [[nodiscard]] ZTError takePrivateKey(VSettings* settings);
    // Rebuilds the domain's own pair from its key file and its "SecureCertificate" setting.
    [[nodiscard]] ZTError setKeyAndCert(VSettings* settings);
    void cleanKeyAndCert();
    // The pair secure connections of this domain use (a new reference), or null.
    VKeyAndCert* readKeyAndCert() const;
    // True only for the type "Custom" with a pair of the domain's own.
    bool hasActiveCert() const;
    // The domain's private key read from its key file into key: false when it has none, else
    // true with null or the key's refusal (PrivateKeyCorruptedError, PrivateKeyTooShortError).
    bool readPrivateKey(CRYRSA& key, ZTError& error) const;
    // The key file of a domain renamed from oldName into newName follows it; with newName
    // null (the domain is removed) it goes, so a domain made later under that name has none.
    [[nodiscard]] static ZTError moveKeyFile(const char* oldName, const char* newName);
    // Whether a key file is kept under that secondary domain name.
    static bool hasKeyFile(const char* name);
    static void installTLSHooks();
    static void removeTLSHooks();

private:
    // The path of the domain's key file, empty when it has none.
    std::string ownKeyFilePath() const;

    const VDomain& domain;
    // The domain's own key pair; replaced whole, the old one through delayed release.
    std::atomic<VKeyAndCert*> keyAndCert{nullptr};
};
