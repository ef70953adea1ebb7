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

// The key beside the key file: a new key waiting for its settings to be stored.
std::string stagedPath(const std::string& path) { return path + ".new"; }

enum class KeyRead { absent, read, failed };

// Only a file that does not exist is absent: any other open or read error, or a file too large
// to be a key, fails, so that nothing is put over a key that merely could not be read now.
KeyRead readKeyFile(const std::string& path, std::string& text)
{
    text.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? KeyRead::absent : KeyRead::failed;
    char buffer[4096];
    KeyRead state = KeyRead::read;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || text.size() > (1u << 20)) state = KeyRead::failed;
        if (n <= 0 || state == KeyRead::failed) break;
        text.append(buffer, size_t(n));
    }
    ::close(fd);
    std::memset(buffer, 0, sizeof buffer);
    if (state == KeyRead::failed) {
        std::fill(text.begin(), text.end(), '\0');
        text.clear();
    }
    return state;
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

ZBRef<VKeyAndCert> pairOf(std::string& keyText, const ZTString* certificate, ZTError& result);

// The refusal a new key would meet once settings replace the domain's whole: checked before
// it is staged, so a key refused here never reaches a peer or the key file.
ZTError newKeyRefusal(const VSettings& settings, const ZTString& key)
{
    ZTObject* value = settings.objectForKey(&VDomain::keyCertificate);
    if (value == nullptr && VDomainSettings::defaultDomainSettings != nullptr)
        value = VDomainSettings::defaultDomainSettings->objectForKey(&VDomain::keyCertificate);
    const ZTString* certificate = value != nullptr && ZTString::inClass(value) ? static_cast<const ZTString*>(value) : nullptr;
    std::string text(key.cString(), key.length());
    ZTError result = nullptr;
    (void)pairOf(text, certificate, result);
    std::fill(text.begin(), text.end(), '\0');
    return result;
}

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

namespace {

// The changes open on this thread, innermost first.
thread_local VDomainKeys::KeyChange* openChanges = nullptr;

}  // namespace

VDomainKeys::KeyChange::KeyChange(VDomainKeys& owner)
    : keys(owner), serial(owner.changeLock), outer(openChanges)
{
    openChanges = this;
}

VDomainKeys::KeyChange::~KeyChange()
{
    // Left without a result (an early return): the change did not happen.
    finish(&KeyFileError);
    openChanges = outer;
}

void VDomainKeys::KeyChange::finish(ZTError result)
{
    if (finished) return;
    finished = true;
    if (staged == Staged::nothing) return;
    keys.settleChange(*this, result == nullptr);
    // Rebuilt from the file now in force: a refused change was checked with the new key. A key
    // put in place is the one the pair in force was built from.
    if (!inPlace || !pairFromStaged) (void)keys.setKeyAndCert(nullptr);
}

VDomainKeys::KeyChange* VDomainKeys::ownChange() const
{
    for (KeyChange* change = openChanges; change != nullptr; change = change->outer)
        if (&change->keys == this) return change;
    return nullptr;
}

ZTError VDomainKeys::stageKey(KeyChange& change, const std::string& path, const char* text, size_t length)
{
    std::lock_guard<std::mutex> files(fileLock);
    if (!writeKeyFile(stagedPath(path), text, length)) {
        domain.log(1, "cannot write the private key file %s", stagedPath(path).c_str());
        return &KeyFileError;
    }
    change.staged = KeyChange::Staged::key;
    change.pairFromStaged = false;
    stagedOpen = true;
    return nullptr;
}

void VDomainKeys::settleChange(KeyChange& change, bool stored)
{
    std::string path = ownKeyFilePath();
    std::lock_guard<std::mutex> files(fileLock);
    if (!path.empty() && change.staged == KeyChange::Staged::key && stored) {
        // Failing, the new key stays beside: it matches the stored certificate and is taken up.
        if (::rename(stagedPath(path).c_str(), path.c_str()) != 0 ||
            ZTFileManager::syncParentFolder(path.c_str()) != nullptr)
            domain.log(0, "cannot put the private key file %s in place", path.c_str());
        else change.inPlace = true;
    } else if (!path.empty() && change.staged == KeyChange::Staged::key && !change.kept) {
        if (::unlink(stagedPath(path).c_str()) != 0 && errno != ENOENT)
            domain.log(1, "cannot remove the private key file %s", stagedPath(path).c_str());
    } else if (!path.empty() && change.staged == KeyChange::Staged::removal && stored) {
        // A key left beside goes too, or a certificate it matches would bring it back.
        for (const std::string& file : {stagedPath(path), path})
            if (::unlink(file.c_str()) != 0 && errno != ENOENT)
                domain.log(0, "cannot remove the private key file %s", file.c_str());
    }
    change.staged = KeyChange::Staged::nothing;
    stagedOpen = false;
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
    KeyChange* change = ownChange();
    if (text->length() == 0) {
        // An empty value is the way to take the key away.
        if (change != nullptr) {
            std::lock_guard<std::mutex> files(fileLock);
            change->staged = KeyChange::Staged::removal;
            stagedOpen = true;
            return nullptr;
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return &KeyFileError;
        return nullptr;
    }
    if (change != nullptr) {
        ZT_TRY(newKeyRefusal(*s, *text));
        return stageKey(*change, path, text->cString(), text->length());
    }
    if (!writeKeyFile(path, text->cString(), text->length())) {
        domain.log(1, "cannot write the private key file %s", path.c_str());
        return &KeyFileError;
    }
    return nullptr;
}

void VDomainKeys::keepStagedKey()
{
    if (KeyChange* change = ownChange()) change->kept = true;
}

ZTError VDomainKeys::moveKeyFile(const char* oldName, const char* newName)
{
    std::string from = keyFilePath(std::string(oldName), false);
    if (from.empty()) return &KeyFileError;
    std::string to = newName != nullptr ? keyFilePath(std::string(newName), false) : std::string();
    if (newName != nullptr && to.empty()) return &KeyFileError;
    // A new key left beside by a change cut short goes the same way as the key.
    for (const auto& [source, target] : {std::pair{stagedPath(from), to.empty() ? to : stagedPath(to)},
                                         std::pair{from, to}}) {
        if (target.empty()) {
            if (::unlink(source.c_str()) != 0 && errno != ENOENT) return &KeyFileError;
        } else if (::rename(source.c_str(), target.c_str()) != 0) {
            if (errno != ENOENT) return &KeyFileError;
            // No key to take along: a file left under the new name is not this domain's. A new
            // key beside may have moved already, in a rename cut short and now finished.
            if (source == from && ::unlink(target.c_str()) != 0 && errno != ENOENT) return &KeyFileError;
        }
    }
    return nullptr;
}

bool VDomainKeys::hasKeyFile(const char* name)
{
    std::string path = keyFilePath(std::string(name), false);
    struct stat status;
    return !path.empty() && ::lstat(path.c_str(), &status) == 0;
}

namespace {

// The pair of keyText and the certificate text: null with the refusal, or null and no error
// when there is no certificate (a key alone gives no pair).
ZBRef<VKeyAndCert> pairOf(std::string& keyText, const ZTString* certificate, ZTError& result)
{
    result = nullptr;
    ZBRef<VKeyAndCert> pair = ZBRef<VKeyAndCert>::adopt(new VKeyAndCert());
    ZBMutableData der = decoded(keyText);
    bool read = pair->key.readBERPrivate(der) == nullptr;
    std::memset(der.mutableBytes(), 0, der.length());
    if (!read) result = &VDomainKeys::PrivateKeyCorruptedError;
    else if (pair->key.encryptionBlockLength() < minimumKeyBytes) result = &VDomainKeys::PrivateKeyTooShortError;
    if (result != nullptr || certificate == nullptr) return nullptr;
    ZBMutableData bytes = decoded(certificate->cString());
    ZBRef<BERCertificate> parsed = ZBRef<BERCertificate>::adopt(new BERCertificate(
        (const unsigned char*)bytes.bytes(), (unsigned int)bytes.length(), copyBytes));
    if (bytes.length() == 0 || parsed->parse() != nullptr || parsed->rsaKey() == nullptr)
        result = &VDomainKeys::CertificateCorruptedError;
    else if (!pair->key.checkPublic(*parsed->rsaKey()))
        result = &VDomainKeys::CertificateKeyMismatchError;
    if (result != nullptr) return nullptr;
    pair->certificate.setBytes(bytes.bytes(), bytes.length());
    return pair;
}

struct WipedText {
    std::string text;
    ~WipedText() { std::fill(text.begin(), text.end(), '\0'); }
};

}  // namespace

void VDomainKeys::takeUpStagedKey(const std::string& path, const std::string& text)
{
    std::lock_guard<std::mutex> files(fileLock);
    if (stagedOpen) return;
    WipedText again;
    if (readKeyFile(stagedPath(path), again.text) != KeyRead::read || again.text != text) return;
    if (::rename(stagedPath(path).c_str(), path.c_str()) == 0 &&
        ZTFileManager::syncParentFolder(path.c_str()) == nullptr)
        domain.log(1, "took up the new private key file %s, which matches the certificate", path.c_str());
    else
        domain.log(0, "cannot put the private key file %s in place", path.c_str());
}

ZTError VDomainKeys::setKeyAndCert(VSettings*)
{
    ZTError result = nullptr;
    ZBRef<VKeyAndCert> pair;
    std::string path = ownKeyFilePath();
    ZBRef<ZTString> certificate =
        ZBRef<ZTString>::adopt(domain.settings().getLongStringSetting(&VDomain::keyCertificate));
    KeyChange* change = ownChange();
    KeyChange::Staged staged = change != nullptr ? change->staged : KeyChange::Staged::nothing;
    WipedText own, beside;
    if (path.empty() || staged == KeyChange::Staged::removal) {
        // no key, no pair
    } else if (staged == KeyChange::Staged::key) {
        // The change is checked with the key it brings; refused, the pair in force serves on
        // until the change is over.
        if (readKeyFile(stagedPath(path), beside.text) != KeyRead::read || beside.text.empty())
            result = &KeyFileError;
        else pair = pairOf(beside.text, certificate.get(), result);
        change->pairFromStaged = bool(pair);
        ZTError ignored = nullptr;
        if (!pair && certificate && readKeyFile(path, own.text) == KeyRead::read && !own.text.empty())
            pair = pairOf(own.text, certificate.get(), ignored);
    } else {
        KeyRead state = readKeyFile(path, own.text);
        if (state == KeyRead::failed) domain.log(1, "cannot read the private key file %s", path.c_str());
        if (!own.text.empty()) pair = pairOf(own.text, certificate.get(), result);
        // A change cut short after its settings were stored left the key they name beside.
        if (!pair && certificate && readKeyFile(stagedPath(path), beside.text) == KeyRead::read &&
            !beside.text.empty()) {
            ZTError besideResult = nullptr;
            if (ZBRef<VKeyAndCert> other = pairOf(beside.text, certificate.get(), besideResult)) {
                pair = other;
                result = nullptr;
                if (state != KeyRead::failed) takeUpStagedKey(path, beside.text);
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
    WipedText keyText;
    std::string path = ownKeyFilePath();
    if (path.empty() || readKeyFile(path, keyText.text) != KeyRead::read || keyText.text.empty()) return false;
    ZBMutableData der = decoded(keyText.text);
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
