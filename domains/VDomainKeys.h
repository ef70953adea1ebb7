// VDomainKeys: a domain's own private key and certificate for secure connections, a part of its
// VDomain (domain->keys()), and the TLS layer's questions by local address, installed by the
// domain layer. The pair is replaced whole, the old one through delayed release, so readers
// take no lock; the private key lives in an owner-only file under "DomainKeys", never in a
// settings object. A settings change that brings a new key writes it beside the key file and
// puts it in place only once the settings are stored (KeyChange); changeLock serializes the
// changes of one domain and is taken before fileLock. Errors: the constants below, KeyFileError
// for a key that cannot be stored.
#pragma once

// system
#include <atomic>
#include <mutex>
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

    // A settings change of the domain that may bring a new private key, open on the calling
    // thread from construction to finish. A key taken meanwhile is written whole beside the key
    // file and the pair is checked with it; finish(null), once the settings are stored, puts it
    // in place (or removes the key file, for an empty key); any other result, or no finish,
    // removes only the new file, so a refused or failed change leaves the old key and pair.
    class KeyChange {
    public:
        explicit KeyChange(VDomainKeys& keys);
        ~KeyChange();
        KeyChange(const KeyChange&) = delete;
        KeyChange& operator=(const KeyChange&) = delete;
        void finish(ZTError result);

    private:
        friend class VDomainKeys;
        enum class Staged { nothing, key, removal };
        VDomainKeys& keys;
        std::unique_lock<std::mutex> serial;
        KeyChange* outer;
        Staged staged = Staged::nothing;
        bool kept = false, finished = false;
        // The pair in force was built from the key now staged; the staged key is in place.
        bool pairFromStaged = false, inPlace = false;
    };

    // Moves a "PrivateSecureKey" value out of settings not yet published or stored into the
    // domain's owner-only key file (an empty value removes the file), so that no settings
    // object, read-out or stored settings file holds the key; within a KeyChange, into the
    // file beside it, once the key passes the check the pair would make (else its refusal).
    // Storage kinds call it before they write settings.
    [[nodiscard]] ZTError takePrivateKey(VSettings* settings);
    // For the open change whose settings a peer may have stored though its answer was lost:
    // the new key it took stays beside the key file when the change fails, and is taken up
    // once a certificate it matches is installed.
    void keepStagedKey();
    // Rebuilds the domain's own pair from its key file and its "SecureCertificate" setting.
    // Where the key file is missing or does not match and the key beside it does, that one is
    // used and put in place (a change cut short between storing and renaming).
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
    // The change of this domain open on the calling thread, or null.
    KeyChange* ownChange() const;
    [[nodiscard]] ZTError stageKey(KeyChange& change, const std::string& path, const char* text, size_t length);
    void settleChange(KeyChange& change, bool stored);
    // The key beside the key file in place, unless a change owns it or it is no longer text.
    void takeUpStagedKey(const std::string& path, const std::string& text);

    const VDomain& domain;
    std::mutex changeLock;
    // Guards the file beside the key file and stagedOpen.
    std::mutex fileLock;
    bool stagedOpen = false;
    // The domain's own key pair; replaced whole, the old one through delayed release.
    std::atomic<VKeyAndCert*> keyAndCert{nullptr};
};
