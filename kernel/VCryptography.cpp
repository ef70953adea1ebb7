// Cryptography start-up, the server key file, the test certificate and its renewal.

// system
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTFileManager.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/RFC822Parser.h"

// crypto
#include "crypto/BERCertificate.h"
#include "crypto/CRYRandom.h"
#include "crypto/CRYWipe.h"

// this folder
#include "kernel/Server.h"
#include "kernel/ServerTasks.h"
#include "kernel/VCryptography.h"

// Keeps one RSA key and a self-signed certificate ready for the whole server. At start-up the key
// is read or generated, the issuer and subject names are encoded, and the two are joined into a
// pair that is published under a mutex. An hourly check then builds a new pair from the same key
// when the certificate nears its end and swaps it in. Shutdown takes these steps back, starting
// with the cycle task.
ZBRef<VKeyAndCert> VCryptography::serverKeyAndCert;
ZBRef<ZTData> VCryptography::serverIdentity;
// Held only to copy or swap the pair pointer, never while a certificate is built, so readers wait
// briefly.
std::mutex VCryptography::pairLock;

namespace {

// Set once in init and kept, because each renewal needs it again.
ZBRef<ZTData> issuerName;
unsigned int lastRenewalCheck = 0;

const unsigned int organization[] = {2, 5, 4, 10};
const unsigned int country[] = {2, 5, 4, 6};
const unsigned int state[] = {2, 5, 4, 8};
const unsigned int locality[] = {2, 5, 4, 7};
const unsigned int unit[] = {2, 5, 4, 11};
const unsigned int commonName[] = {2, 5, 4, 3};
const unsigned int email[] = {1, 2, 840, 113549, 1, 9, 1};

const ASNNameElement issuerRows[] = {
    {organization, 4, "Quorvex Software, Inc."},
    {country, 4, "US"},
    {state, 4, "Oregon"},
    {locality, 4, "Portland"},
    {unit, 4, "Pelandorium Vym"},
    {commonName, 4, "quorvex.example"},
    {email, 7, "support@quorvex.example"},
    {nullptr, 0, nullptr},
};

// Key bytes are cleared before their buffer goes back.
void wipeData(const ZBData& data)
{
    CRYWipe(const_cast<char*>(data.bytes()), data.length());
}

// The server key: the PEM file in the settings folder, made with a new key when missing.
bool loadServerKey(CRYRSA& key)
{
    if (SettingsDirectoryName == nullptr) return false;
    const ZTString* path = SettingsDirectoryName->stringByAppendingPathComponent(VCryptography::serverKeyFileName);
    ZTError error = nullptr;
    if (ZTFileManager::fileExistsAtPath(path->cString(), nullptr)) {
        // PKCS#1 ("RSA PRIVATE KEY") or PKCS#8 ("PRIVATE KEY"), as an administrator's tools write.
        ZBRef<ZTData> text = ZBRef<ZTData>::adopt(ZTData::readContentsOfFile(path->cString(), error, ZTObject::plainObject));
        // A file that exists but can't be read or parsed fails the load. A new key is made only
        // when there is no file, so an administrator's key is not overwritten here.
        if (text.get() == nullptr) return false;
        bool good = key.readPEMPrivate(text->bytes(), text->length()) == nullptr;
        wipeData(*text);
        return good;
    }
    key.generate(VCryptography::newServerKeyBits, 65537);
    ZBRef<ZTData> der = ZBRef<ZTData>::adopt(key.BERPrivateKey());
    if (der.get() == nullptr) return false;
    ZBRef<ZTMutableData> pem = ZBRef<ZTMutableData>::adopt(BERCertificate::dataToPEM(*der, "RSA PRIVATE KEY"));
    // A failed store is only logged: the new key still serves this run.
    if (ZTFileManager::rewritePrivate(path->cString(), pem->bytes(), pem->length()) != nullptr)
        ServerLog(1, "failed to store the server key in %s", path->cString());
    wipeData(*der);
    wipeData(*pem);
    return true;
}

void copyKey(const CRYRSA& from, CRYRSA& to)
{
    to.n = from.n;
    to.e = from.e;
    to.d = from.d;
    to.p = from.p;
    to.q = from.q;
    to.dP = from.dP;
    to.dQ = from.dQ;
    to.qInv = from.qInv;
    // Comes after all the numbers are in place, so that nothing cached for earlier values is used
    // with them.
    to.resetCaches();
}

}  // namespace

// Returns null until init has set both names. The pair gets its own copy of the key, which also
// signs the certificate, and the caller owns the returned reference.
VKeyAndCert* VCryptography::makeServerPair(const CRYRSA& key)
{
    if (issuerName.isNull() || serverIdentity.isNull() || BERRSAEncryptionID == nullptr) return nullptr;
    ZBRef<VKeyAndCert> pair = ZBRef<VKeyAndCert>::adopt(new VKeyAndCert());
    copyKey(key, pair->key);
    ZBRef<ZTData> publicKey = ZBRef<ZTData>::adopt(pair->key.BERPublicKey());
    if (publicKey.get() == nullptr) return nullptr;
    ZBRef<BERCertificate> certificate = ZBRef<BERCertificate>::adopt(BERCertificate::create(
        *issuerName, *serverIdentity, *BERRSAEncryptionID, *publicKey, &pair->key, 0, 0, false));
    if (certificate.get() == nullptr) return nullptr;
    pair->certificate.appendBytes(certificate->bytes(), certificate->length());
    return pair.pass();
}

void VCryptography::init()
{
    BERCertificate::init();
    CRYRandom::init();

    CRYRSA key;
    bool failed = !loadServerKey(key);

    issuerName = ZBRef<ZTData>::adopt(BERCertificate::createASNName(issuerRows));
    char domain[255];
    GetClusterZoneInfo(&domain);
    AddressBuffer postmaster;
    ComposeParsedAddress(&postmaster, false, domain, "postmaster");
    const ASNNameElement subjectRows[] = {
        {organization, 4, "Quorvex Software Customer"},
        {unit, 4, "Beta-tester"},
        {commonName, 4, domain},
        {email, 7, postmaster},
        {nullptr, 0, nullptr},
    };
    serverIdentity = ZBRef<ZTData>::adopt(BERCertificate::createASNName(subjectRows));

    // Without a key or certificate the pair stays null and start-up goes on; the renewer then
    // finds nothing to renew.
    auto pair = ZBRef<VKeyAndCert>::adopt(failed ? nullptr : makeServerPair(key));
    if (!pair) ServerLog(0, "Failed to create a test certificate");
    {
        std::lock_guard<std::mutex> holder(pairLock);
        serverKeyAndCert = std::move(pair);
    }
    // Set before the task is installed, so the first check comes an hour from now.
    lastRenewalCheck = ZTGMTNonExactTime();
    InstallCycleTask(&VCryptography::renewer);
}

void VCryptography::retire()
{
    // Removed first, since the task builds certificates from the names released below.
    RemoveCycleTask(&VCryptography::renewer);
    {
        std::lock_guard<std::mutex> holder(pairLock);
        serverKeyAndCert = nullptr;
    }
    serverIdentity.reset();
    issuerName.reset();
    CRYRandom::retire();
    BERCertificate::retire();
}

VKeyAndCert* VCryptography::copyServerKeyAndCert()
{
    std::lock_guard<std::mutex> holder(pairLock);
    // The extra reference is taken under the lock, so a swap can't release the pair between
    // reading the pointer and counting the reader.
    return ZBRef<VKeyAndCert>(serverKeyAndCert).pass();
}

void VCryptography::installServerKeyAndCert(VKeyAndCert* pair)
{
    ZBRef<VKeyAndCert> old;
    {
        std::lock_guard<std::mutex> holder(pairLock);
        old = std::move(serverKeyAndCert);
        serverKeyAndCert = ZBRef<VKeyAndCert>::adopt(pair);
    }
    // Handshakes on other threads may still read the old pair through their own reference.
    DelayedRelease(old.pass());
}

void VCryptography::renewer()
{
    unsigned int now = ZTGMTNonExactTime();
    // Unsigned difference: 3599 seconds returns, 3600 goes on. A clock set back wraps to a huge
    // value and merely causes an early check.
    if (now - lastRenewalCheck < 3600) return;
    lastRenewalCheck = now;
    renewIfDue(now);
}

bool VCryptography::renewIfDue(unsigned int now)
{
    // This reference keeps the key alive while makeServerPair copies it, even if another pair is
    // installed meanwhile.
    ZBRef<VKeyAndCert> current = ZBRef<VKeyAndCert>::adopt(copyServerKeyAndCert());
    if (current.get() == nullptr) return false;
    ZBRef<BERCertificate> parsed = ZBRef<BERCertificate>::adopt(
        new BERCertificate(current->certificate.bytesUnsigned(), current->certificate.length(), copyBytes));
    // A certificate that doesn't parse counts as due. With 30 days of validity and a margin of
    // 864000 seconds, renewal starts after about 20 days.
    if (parsed->parse() == nullptr && parsed->getValidTill() > now + renewalMargin) return false;
    VKeyAndCert* renewed = makeServerPair(current->key);
    // The old pair stays in service, and the renewer tries again an hour later.
    if (renewed == nullptr) {
        ServerLog(1, "Failed to renew the test certificate");
        return false;
    }
    installServerKeyAndCert(renewed);
    ServerLog(3, "test certificate renewed");
    return true;
}
