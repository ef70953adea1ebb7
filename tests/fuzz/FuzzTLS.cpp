// Fuzz target for the SSL 3.0 layer and the certificate parsers. The first byte picks what the
// rest of the input feeds: 0 the server handshake (as the client's bytes), 1 the client
// handshake (as the server's bytes), 2 application-data reads, 3 the X.509, PEM, PKCS#7 and
// subject-name parsers. Inputs run out as a read time-out, so every run ends.

// system
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTObject.h"
#include "foundation/ZTSockets.h"

// crypto
#include "crypto/BERCertificate.h"
#include "crypto/BERPKCS7.h"
#include "crypto/CRYRSA.h"
#include "crypto/VSecureStream.h"
#include "crypto/CRYTLSHandshake.h"

namespace {

// Plays the remote peer for a VSecureStream: secureRawRead deals out the input piece by piece, and
// whatever the stream sends is dropped. The entry point picks a mode from the first byte and runs
// a login, a series of reads, or the parsers, which need no stream. The key and certificate for
// the server login come from identity(), made once and shared by later runs. The owner keeps only
// a pointer to the input, so the data must outlive it.
class InputOwner : public VSecureOwner {
public:
    InputOwner(const uint8_t* data, size_t size) : data(data), size(size) {}
    ZTError secureRawRead(char* buffer, unsigned int room, int, unsigned int& got) override
    {
        got = 0;
        if (position >= size) return &ZTSocketReadingTimeoutError;
        // Uneven slices exercise record assembly.
        size_t n = std::min<size_t>({room, size - position, 1 + (position * 7) % 300});
        // The slice length depends on the position: 1 byte at 0, then 8 at 1, then 64 at 9, unless
        // room or the remaining input is smaller. The first record header therefore arrives in
        // parts.
        std::memcpy(buffer, data + position, n);
        position += n;
        got = (unsigned int)n;
        return nullptr;
    }
    // Reporting success lets a handshake go on to its next read.
    bool secureRawWrite(const void*, unsigned int, int) override { return true; }
    void secureLog(int, const char*, ZTLogArgs) override {}
    const char* secureOwnerName() const override { return "FUZZ"; }
    int secureOwnerJob() const override { return 0; }

private:
    const uint8_t* data;
    size_t size;
    size_t position = 0;
};

// The certificate carries this key's public half, so the two must be replaced together.
struct Identity {
    CRYRSA key;
    ZTData* certificate = nullptr;
};

Identity& identity()
{
    static Identity* made = [] {
        auto* id = new Identity();
        BERCertificate::init();
        id->key.generate(512, 65537);
        const unsigned int cn[] = {2, 5, 4, 3};
        const ASNNameElement rows[] = {{cn, 4, "fuzz.example"}, {nullptr, 0, nullptr}};
        ZTData* name = BERCertificate::createASNName(rows);
        ZTData* publicKey = id->key.BERPublicKey();
        // The same name serves as subject and issuer and the key signs its own public half, which
        // makes the certificate self-signed.
        BERCertificate* c = BERCertificate::create(*name, *name, *BERRSAEncryptionID, *publicKey, &id->key, 0, 0, false);
        id->certificate = new ZTData(c->bytes(), c->length(), ZTObject::plainObject);
        c->release();
        publicKey->release();
        name->release();
        return id;
    }();
    return *made;
}

void parsers(const uint8_t* data, size_t size)
{
    ZBRef<BERCertificate> certificate = ZBRef<BERCertificate>::adopt(new BERCertificate(data, (unsigned)size, copyBytes));
    // The subject and issuer are read only after a parse without error. The issuer comes with a
    // reference that has to be released here.
    if (certificate->parse() == nullptr) {
        (void)TLSCheckSubjectName(certificate->subjectName(), "fuzz.example", "other");
        ZTObject::release(certificate->getIssuer());
    }
    (void)VerifySelfCertificate(data, (unsigned)size);
    ZBRef<BERPKCS7SignedData> signedData =
        ZBRef<BERPKCS7SignedData>::adopt(new BERPKCS7SignedData(data, (unsigned)size, copyBytes));
    (void)signedData->parse();
    ZTData* pem = BERCertificate::PEMToData(reinterpret_cast<const char*>(data), (unsigned)size, "CERTIFICATE");
    ZTObject::release(pem);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    if (size < 1) return 0;
    // Called ahead of the switch, so BERCertificate::init() has run before any mode, including
    // those that never use the key.
    Identity& id = identity();
    unsigned int mode = data[0] % 4;
    // With the selector byte gone the size may be 0; the stream modes then time out on their first
    // read.
    ++data;
    --size;
    InputOwner owner(data, size);
    switch (mode) {
    case 0: {
        VSecureStream stream(&owner, nullptr, 0);
        (void)stream.serverLogin(id.key, *id.certificate, 1);
        break;
    }
    case 1: {
        VSecureStream stream(&owner, nullptr, 0);
        (void)stream.clientLogin("fuzz.example", nullptr, 1);
        break;
    }
    case 2: {
        // No login comes first, so the input is read as records in the stream's starting state.
        VSecureStream stream(&owner, nullptr, 0);
        char buffer[700];
        unsigned int got = 0;
        // Stops at the first error, which includes the time-out at the end of the input. The limit
        // of 64 also bounds reads that succeed without delivering bytes.
        for (int i = 0; i < 64 && stream.readApplicationData(buffer, sizeof buffer, 1, got) == nullptr; ++i) {
        }
        break;
    }
    default:
        parsers(data, size);
    }
    return 0;
}
