// The handshake in progress on one VSecureStream: running hashes, randoms, message framing and
// the Finished computation shared by the server and client halves. A message may come in
// several records; its pieces are put together here. Lives for one login call on the stream's
// thread.
#pragma once

// system
#include <vector>

// this folder
#include "crypto/CRYMD5.h"
#include "crypto/CRYSHA.h"
#include "crypto/VSecureStream.h"

class BERCertificate;
class BERPackedData;

class handshaker {
public:
    handshaker(VSecureStream* stream, int timeout);
    ~handshaker();
    handshaker(const handshaker&) = delete;
    handshaker& operator=(const handshaker&) = delete;

    [[nodiscard]] ZTError readHandShakeRecord();
    [[nodiscard]] ZTError readAndHashHandShakeRecord();
    // message holds 4 free bytes for the header, then the body.
    [[nodiscard]] ZTError sendHandShakeRecord(unsigned char type, unsigned char* message, unsigned int totalLength);
    void hash(const unsigned char* bytes, unsigned int length);

    // Server half.
    [[nodiscard]] ZTError readClientHello(bool& resumed);
    [[nodiscard]] ZTError sendServerHello();
    [[nodiscard]] ZTError sendCertificate(const ZBData& certificate);
    [[nodiscard]] ZTError readClientKeyExchange(CRYRSA& key);

    // Client half.
    [[nodiscard]] ZTError sendClientHello();
    [[nodiscard]] ZTError readServerHello();
    [[nodiscard]] ZTError readServerCertificate(BERCertificate*& certificate);
    [[nodiscard]] ZTError readHelloDoneOrCertRequest();
    [[nodiscard]] ZTError sendClientKeyExchange(CRYRSA* key);

    [[nodiscard]] ZTError sendFinished();
    [[nodiscard]] ZTError readFinished();
    void calculateFinished(unsigned char* out36, bool asServer) const;
    void sendAbortRecord() const;

    // Largest handshake message taken (a certificate chain fits).
    static constexpr unsigned int maxHandshakeMessage = 65536;

    VSecureStream* stream;
    int timeout;
    const unsigned char* message = nullptr;
    unsigned int messageLength = 0;
    unsigned char messageType = 0;
    // A message that came in several records, put together (message then points into it).
    std::vector<unsigned char> assembly;
    bool certificateRequested = false;
    // The client signalled secure renegotiation (its cipher value or extension).
    bool secureRenegotiation = false;
    CRYDigesterMD5 md5;
    CRYDigesterSHA1 sha1;
    unsigned char clientRandom[32] = {};
    unsigned char serverRandom[32] = {};
    unsigned char clientVersion = 0;
    // Server half: SHA-1 of the certificate this connection shows (see VTLSSession).
    unsigned char certificateDigest[20] = {};
};

// Checks the certificate subject's first commonName against the names (case-insensitive).
[[nodiscard]] ZTError TLSCheckSubjectName(const BERPackedData& subject, const char* serverName,
                                          const char* otherName);
