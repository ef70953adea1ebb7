// VDomainKeys: a domain's own key and certificate for secure connections, and the answers the TLS
// layer asks by local address: which pair a connection uses and whether the domain has its own.
// The private key never stays in a settings object: it lives in an owner-only file under
// "DomainKeys" in the settings folder, so read-outs and stored settings never show it.

// system
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/MailUtils.h"

// crypto
#include "crypto/BERCertificate.h"

// kernel
#include "kernel/Server.h"
#include "kernel/ServerTasks.h"
#include "kernel/VCryptography.h"
#include "kernel/VSettings.h"
#include "kernel/VTLS.h"

// this folder
#include "domains/VDomain.h"
#include "domains/VDomainKeys.h"
#include "domains/VDomainPrivate.h"
#include "domains/VDomainRegistry.h"

constinit const ZTConstantString VDomainKeys::PrivateKeyCorruptedError{"Private Key is corrupted"};
constinit const ZTConstantString VDomainKeys::PrivateKeyTooShortError{"Private Key is too short"};
constinit const ZTConstantString VDomainKeys::CertificateCorruptedError{"Certificate is corrupted"};
constinit const ZTConstantString VDomainKeys::CertificateKeyMismatchError{
    "Certificate Key does not match the Private Key"};
constinit const ZTConstantString VDomainKeys::KeyFileError{"cannot store the Private Key"};

namespace {

constexpr unsigned int minimumKeyBytes = 60;

// The key file of a domain, or empty when there is no settings folder or the name could
// leave the folder.
constexpr char mainDomainFile[] = "main-domain";

std::string keyFilePath(const std::string& name, bool main)
{
    if (SettingsDirectoryName == nullptr) return {};
    if (!main && (name.empty() || name[0] == '.' || name.find('/') != std::string::npos)) return {};
    // A secondary domain of the main domain's file name takes one that no domain name gives
    // ("@" is none of its characters), so the two never share a key.
    std::string file = main ? std::string(mainDomainFile) : name == mainDomainFile ? name + "@" : name;
    return std::string(SettingsDirectoryName->cString()) + "/DomainKeys/" + file + ".key";
}

bool readKeyFile(const std::string& path, std::string& text)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    char buffer[4096];
    text.clear();
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, size_t(n));
        if (text.size() > (1u << 20)) break;
    }
    ::close(fd);
    std::memset(buffer, 0, sizeof buffer);
    return true;
}

// Written whole under a temporary name with mode 0600, synced, then renamed into place.
bool writeKeyFile(const std::string& path, const char* text, size_t length)
{
    std::string folder = path.substr(0, path.rfind('/'));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return ZTFileManager::rewritePrivate(path.c_str(), text, unsigned(length)) == nullptr;
}

ZBMutableData decoded(const std::string& text)
{
    ZBMutableData data(Base64DecodedMaxLength((unsigned int)text.size()) + 1);
    unsigned int n = DecodeBase64(text.data(), (unsigned int)text.size(), data.mutableBytes(),
                                  data.capacity());
    data.setLength(n);
    return data;
}

// The TLS layer's questions, answered by the domain that owns the local address.
VKeyAndCert* pairForAddress(unsigned int localAddress, char (*domainName)[255], ZTError& error)
{
    ZBOpened<VDomain> domain(VDomainRegistry::openDomainByIPAddress(localAddress, error));
    if (!domain) {
        GetClusterZoneInfo(domainName);
        VKeyAndCert* pair = VCryptography::copyServerKeyAndCert();
        error = pair == nullptr ? &TLSNoCertificateError : nullptr;
        return pair;
    }
    domain->getNameCopy(domainName);
    VKeyAndCert* pair = domain->keys().readKeyAndCert();
    error = pair == nullptr ? &TLSNoCertificateError : nullptr;
    return pair;
}

[[nodiscard]] ZTError ownCertificateForAddress(unsigned int localAddress, char (*domainName)[255])
{
    ZTError error = nullptr;
    ZBOpened<VDomain> domain(VDomainRegistry::openDomainByIPAddress(localAddress, error));
    if (!domain) {
        GetClusterZoneInfo(domainName);
        return &TLSNoCertificateError;
    }
    domain->getNameCopy(domainName);
    return domain->keys().hasActiveCert() ? nullptr : &TLSNoCertificateError;
}

VTLSDomainHooks previousHooks{nullptr, nullptr};

}  // namespace

VDomainKeys::~VDomainKeys() { cleanKeyAndCert(); }

std::string VDomainKeys::ownKeyFilePath() const
{
    // The main domain (the object without a name of its own) reads its settings at start
    // before the registry installs it; asked then, the registry would send it to a file under
    // the zone's name and the stored key would not be found.
    bool main;
    {
        ZBSLocker shared(Registry().registryLock);
        main = domain.name == nullptr || Registry().theMainDomain == &domain;
    }
    return keyFilePath(main ? std::string() : std::string(domain.getName()), main);
}

ZTError VDomainKeys::takePrivateKey(VSettings* s)
{
    if (s == nullptr) return nullptr;
    ZTObject* value = s->passObjectForKey(VDomain::keyPrivateKey.cString());
    if (value == nullptr) return nullptr;
    ZBRef<ZTObject> held = ZBRef<ZTObject>::adopt(value);
    std::string path = ownKeyFilePath();
    if (path.empty() || !ZTString::inClass(value)) return &KeyFileError;
    const ZTString* text = static_cast<const ZTString*>(value);
    if (text->length() == 0) {
        // An empty value is the way to take the key away.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return &KeyFileError;
        return nullptr;
    }
    if (!writeKeyFile(path, text->cString(), text->length())) {
        domain.log(1, "cannot write the private key file %s", path.c_str());
        return &KeyFileError;
    }
    return nullptr;
}

ZTError VDomainKeys::moveKeyFile(const char* oldName, const char* newName)
{
    std::string from = keyFilePath(std::string(oldName), false);
    if (from.empty()) return &KeyFileError;
    if (newName == nullptr) return ::unlink(from.c_str()) == 0 || errno == ENOENT ? nullptr : &KeyFileError;
    std::string to = keyFilePath(std::string(newName), false);
    if (to.empty()) return &KeyFileError;
    if (::rename(from.c_str(), to.c_str()) == 0) return nullptr;
    if (errno != ENOENT) return &KeyFileError;
    // No key to take along: a file left under the new name is not this domain's.
    return ::unlink(to.c_str()) == 0 || errno == ENOENT ? nullptr : &KeyFileError;
}

bool VDomainKeys::hasKeyFile(const char* name)
{
    std::string path = keyFilePath(std::string(name), false);
    struct stat status;
    return !path.empty() && ::lstat(path.c_str(), &status) == 0;
}

ZTError VDomainKeys::setKeyAndCert(VSettings*)
{
    ZTError result = nullptr;
    ZBRef<VKeyAndCert> pair;
    std::string keyText;
    std::string path = ownKeyFilePath();
    if (!path.empty() && readKeyFile(path, keyText) && !keyText.empty()) {
        pair = ZBRef<VKeyAndCert>::adopt(new VKeyAndCert());
        ZBMutableData der = decoded(keyText);
        std::fill(keyText.begin(), keyText.end(), '\0');
        bool read = pair->key.readBERPrivate(der) == nullptr;
        std::memset(der.mutableBytes(), 0, der.length());
        if (!read) {
            result = &PrivateKeyCorruptedError;
            pair = nullptr;
        } else if (pair->key.encryptionBlockLength() < minimumKeyBytes) {
            result = &PrivateKeyTooShortError;
            pair = nullptr;
        } else {
            ZBRef<ZTString> certificate =
                ZBRef<ZTString>::adopt(domain.settings().getLongStringSetting(&VDomain::keyCertificate));
            if (!certificate) {
                pair = nullptr;  // a key alone gives no pair
            } else {
                ZBMutableData bytes = decoded(certificate->cString());
                ZBRef<BERCertificate> parsed = ZBRef<BERCertificate>::adopt(new BERCertificate(
                    (const unsigned char*)bytes.bytes(), (unsigned int)bytes.length(), copyBytes));
                if (bytes.length() == 0 || parsed->parse() != nullptr || parsed->rsaKey() == nullptr) {
                    result = &CertificateCorruptedError;
                    pair = nullptr;
                } else if (!pair->key.checkPublic(*parsed->rsaKey())) {
                    result = &CertificateKeyMismatchError;
                    pair = nullptr;
                } else {
                    pair->certificate.setBytes(bytes.bytes(), bytes.length());
                }
            }
        }
    }
    // Session threads may still use the old pair: it goes through delayed release.
    VKeyAndCert* old = keyAndCert.exchange(pair.pass());
    if (old != nullptr) DelayedRelease(old);
    return result;
}

bool VDomainKeys::readPrivateKey(CRYRSA& key, ZTError& error) const
{
    error = nullptr;
    std::string keyText;
    std::string path = ownKeyFilePath();
    if (path.empty() || !readKeyFile(path, keyText) || keyText.empty()) return false;
    ZBMutableData der = decoded(keyText);
    std::fill(keyText.begin(), keyText.end(), '\0');
    bool read = key.readBERPrivate(der) == nullptr;
    std::memset(der.mutableBytes(), 0, der.length());
    if (!read) error = &PrivateKeyCorruptedError;
    else if (key.encryptionBlockLength() < minimumKeyBytes) error = &PrivateKeyTooShortError;
    return true;
}

void VDomainKeys::cleanKeyAndCert()
{
    VKeyAndCert* old = keyAndCert.exchange(nullptr);
    ZTObject::release(old);
}

VKeyAndCert* VDomainKeys::readKeyAndCert() const
{
    const char* type = domain.settings().getEnumSetting(VDomain::certTypes, &VDomain::keyCertificateType);
    if (type == VDomain::certTypes[1]) return VCryptography::copyServerKeyAndCert();
    if (type != VDomain::certTypes[2]) return nullptr;
    // A replaced pair lives on through delayed release, so this retain never meets a dead one.
    VKeyAndCert* own = keyAndCert.load();
    if (own != nullptr) own->retain();
    return own;
}

bool VDomainKeys::hasActiveCert() const
{
    return domain.settings().getEnumSetting(VDomain::certTypes, &VDomain::keyCertificateType) == VDomain::certTypes[2] &&
           keyAndCert.load() != nullptr;
}

void VDomainKeys::installTLSHooks()
{
    previousHooks = TLSDomainHooks;
    TLSDomainHooks = {&pairForAddress, &ownCertificateForAddress};
}

void VDomainKeys::removeTLSHooks()
{
    if (previousHooks.readKeyAndCert == nullptr) return;
    TLSDomainHooks = previousHooks;
    previousHooks = {nullptr, nullptr};
}
