// The server half of the SSL 3.0 handshake: SSL 3.0 and SSL 2.0-format client hellos,
// resumption, the certificate, and the RSA key exchange checked in constant time.

// system
#include <cstring>
#include <vector>

// foundation
#include "foundation/ZTData.h"

// this folder
#include "crypto/CRYRSA.h"
#include "crypto/CRYRandom.h"
#include "crypto/CRYSHA.h"
#include "crypto/CRYTLSHandshake.h"
#include "crypto/CRYWipe.h"

namespace {

// Handshake messages travel in records of their own.
constexpr unsigned int maxMessage = VSecureStream::maxPlainFragment;

}  // namespace

// Runs the handshake with writes held, so that messages following each other leave in one socket
// write. serverRun has many early returns; holding and flushing out here covers them all. A
// handshake error takes precedence over a flush error.
ZTError VSecureStream::serverLogin(CRYRSA& key, const ZBData& certificate, int timeout)
{
    holdWrites = true;
    ZTError error = serverRun(key, certificate, timeout);
    holdWrites = false;
    ZTError flushed = flushWrites(timeout);
    return error != nullptr ? error : flushed;
}

// Takes one of two message orders. In a full handshake the client finishes first; in a resumed one
// the server does, without certificate or key exchange. The order of calls is the protocol's and
// also feeds the running hashes, so it cannot be rearranged.
ZTError VSecureStream::serverRun(CRYRSA& key, const ZBData& certificate, int timeout)
{
    serverSide = true;
    recordType = 255;
    handshaker shake(this, timeout);
    generateRandom(shake.serverRandom);
    // Must be ready before the hello is read, since readClientHello compares it with that of a
    // cached session.
    CRYSHA1String(certificate.bytesUnsigned(), certificate.length(), shake.certificateDigest);

    bool resumed = false;
    ZTError error = readSSL2Hello(timeout);
    if (error == &TLSNotSSL2HelloError) {
        // readSSL2Hello consumed nothing when it gave this error, so the first bytes can still be
        // inspected. A browser speaking plain HTTP to this port gets its own error code and no TLS
        // alert, which lets the caller tell the case apart.
        const unsigned char* at = raw + rawPosition;
        unsigned int available = rawFill - rawPosition;
        if ((available > 4 && std::memcmp(at, "GET ", 4) == 0) ||
            (available >= 5 && std::memcmp(at, "HEAD ", 5) == 0))
            return &TLSPlainHTTPError;
        ZT_TRY(shake.readClientHello(resumed));
    } else if (error != nullptr) {
        return error;
    }
    if (!resumed) std::memcpy(session->certificateDigest, shake.certificateDigest, sizeof shake.certificateDigest);
    ZT_TRY(shake.sendServerHello());
    if (!resumed) {
        ZT_TRY(shake.sendCertificate(certificate));
        log(4, "TLS handshake: sending 'hello_done'");
        unsigned char done[4];
        // 'hello_done' has no body: the four bytes are just the room for the header.
        ZT_TRY(shake.sendHandShakeRecord(14, done, 4));
        ZT_TRY(shake.readClientKeyExchange(key));
        // Needs the master secret that readClientKeyExchange has just stored in the session.
        ZT_TRY(initiateSecurity());
        ZT_TRY(readChangeCipher(timeout));
        ZT_TRY(sendChangeCipher(timeout));
        // The client's Finished is read before ours is sent because the server's covers it in the
        // full handshake.
        ZT_TRY(shake.readFinished());
        ZT_TRY(shake.sendFinished());
        // Entered only after both Finished messages went through, so a handshake that failed
        // cannot be resumed later.
        session->enterCache();
    } else {
        // The master secret comes from the cached session, but the fresh randoms still give this
        // connection its own keys.
        ZT_TRY(initiateSecurity());
        ZT_TRY(sendChangeCipher(timeout));
        ZT_TRY(shake.sendFinished());
        ZT_TRY(readChangeCipher(timeout));
        ZT_TRY(shake.readFinished());
    }
    return nullptr;
}

// Recognises a 3.x hello wrapped in SSL 2.0 format and opens a new session from it.
// TLSNotSSL2HelloError leaves the input untouched for the normal path. The bytes 80 2E 01 03 00
// mean a 46-byte message (the high bit is only a marker), a client hello, version 3.0.
ZTError VSecureStream::readSSL2Hello(int timeout)
{
    while (rawFill - rawPosition < 5) ZT_TRY(fillRaw(timeout));
    const unsigned char* b = raw + rawPosition;
    if ((b[0] & 0x80) == 0 || b[2] != 1) return &TLSNotSSL2HelloError;
    if (b[3] == 0 && b[4] == 2) return &TLSSSL2NotSupportedError;
    if (b[3] != 3) return &TLSNotSSL2HelloError;
    unsigned int length = (unsigned int)(b[0] & 0x7F) << 8 | b[1];
    if (length == 0 || length > 4096) return &TLSRecordLengthError;
    while (rawFill - rawPosition < length + 2) ZT_TRY(fillRaw(timeout));
    // Computed after the fills, which may have moved the bytes that b pointed at.
    const unsigned char* m = raw + rawPosition + 2;
    rawPosition += length + 2;
    shaker->clientVersion = m[2];
    // The hash covers the message without its 2-byte length prefix; the Finished check fails if
    // the two sides differ on this.
    shaker->hash(m, length);

    const unsigned char* p = m + 3;
    unsigned int left = length - 3;
    // For a length under 3, left has wrapped to a huge number, so length itself is tested first.
    // The other six bytes are the three 2-byte lengths read next.
    if (length < 3 || left < 6) {
        sendAbortRecord(SSL3AlertIllegalParameter);
        return &TLSSSL2FormatError;
    }
    unsigned int specs = (unsigned int)p[0] << 8 | p[1];
    unsigned int idLength = (unsigned int)p[2] << 8 | p[3];
    unsigned int challenge = (unsigned int)p[4] << 8 | p[5];
    p += 6;
    left -= 6;
    // SSL 2.0 cipher specs are three bytes each.
    if (specs > left || specs % 3 != 0) {
        sendAbortRecord(SSL3AlertIllegalParameter);
        return &TLSSSL2FormatError;
    }
    const CRYCipherSuiteClass* suite = nullptr;
    // The client's order decides: the first suite that is known and negotiable wins.
    for (unsigned int i = 0; i < specs && suite == nullptr; i += 3) {
        const CRYCipherSuiteClass* known = CRYFindSSL2CipherSuite(p + i);
        if (CRYSuiteIsNegotiable(known)) suite = known;
    }
    if (suite == nullptr) {
        sendAbortRecord(SSL3AlertHandshakeFailure);
        return &TLSNoCipherError;
    }
    p += specs;
    left -= specs;
    if (left < idLength) {
        sendAbortRecord(SSL3AlertIllegalParameter);
        return &TLSSSL2FormatError;
    }
    // The session ID is stepped over, not looked up, so a hello in this format leads to a full
    // handshake.
    p += idLength;
    left -= idLength;
    // The challenge must fill the message exactly, with no bytes left over.
    if (challenge != left) {
        sendAbortRecord(SSL3AlertIllegalParameter);
        return &TLSSSL2FormatError;
    }
    // The challenge is right-aligned in the 32-byte random: one of 16 bytes leaves bytes 0 to 15
    // zero and fills 16 to 31. Of a longer one the last 32 bytes count.
    unsigned int taken = challenge < 32 ? challenge : 32;
    std::memset(shaker->clientRandom, 0, 32);
    std::memcpy(shaker->clientRandom + 32 - taken, p + challenge - taken, taken);
    session = new VTLSSession(suite, 0, owner);
    log(4, "SSLv2 client hello as TLSv%d: cipher=%d", 0, (int)suite->code[1]);
    return nullptr;
}

// Parses the hello front to back, with left counting the bytes from p onward and checked before
// each step. On success stream->session is set, either to a cached session (resumed is true) or to
// a new one with the client's first negotiable suite.
ZTError handshaker::readClientHello(bool& resumed)
{
    resumed = false;
    ZT_TRY(readAndHashHandShakeRecord());
    if (messageType != 1) return &TLSNotHelloError;
    const unsigned char* p = message;
    unsigned int left = messageLength;
    // Any 3.x client also speaks 3.0 and is answered with it; the pre-master secret later
    // carries the version offered here.
    if (left <= 34 || p[0] != 3) return &TLSHelloFormatError;
    clientVersion = p[1];
    std::memcpy(clientRandom, p + 2, 32);
    p += 34;
    left -= 34;

    unsigned int idLength = p[0];
    // left still includes the length byte, so idLength must be smaller than it. An ID shorter than
    // the full size is legal but cannot be one of ours; it is skipped without a lookup.
    if (idLength >= left || idLength > VTLSSession::idLength) {
        stream->sendAbortRecord(SSL3AlertIllegalParameter);
        return &TLSHelloFormatError;
    }
    const unsigned char* id = idLength == VTLSSession::idLength ? p + 1 : nullptr;
    p += 1 + idLength;
    left -= 1 + idLength;

    if (left <= 1) return &TLSHelloFormatError;
    unsigned int listLength = (unsigned int)p[0] << 8 | p[1];
    // The list's own two length bytes count too: a list of 4 needs 6 bytes left. Suites are two
    // bytes each, so an odd length is malformed.
    if (listLength + 2 > left || listLength % 2 != 0) return &TLSHelloFormatError;
    const unsigned char* list = p + 2;
    const CRYCipherSuiteClass* suite = nullptr;
    for (unsigned int i = 0; i < listLength && suite == nullptr; i += 2) {
        const CRYCipherSuiteClass* known = CRYFindCipherSuite(list + i);
        if (CRYSuiteIsNegotiable(known)) suite = known;
    }
    if (suite == nullptr) {
        stream->sendAbortRecord(SSL3AlertHandshakeFailure);
        return &TLSNoCipherError;
    }
    p += 2 + listLength;
    left -= 2 + listLength;

    if (left < 1 || p[0] >= left) {
        stream->sendAbortRecord(SSL3AlertIllegalParameter);
        return &TLSHelloFormatError;
    }
    unsigned int methods = p[0];
    bool nullCompression = false;
    // No compression is supported, so the client must offer method 0 somewhere in its list.
    for (unsigned int i = 0; i < methods; ++i) nullCompression |= p[1 + i] == 0;
    if (!nullCompression) return &TLSNoCompressionError;
    unsigned int residual = left - 1 - methods;
    secureRenegotiation = false;
    for (unsigned int i = 0; i < listLength; i += 2)
        secureRenegotiation |= list[i] == 0x00 && list[i + 1] == 0xFF;
    const unsigned char* extensions = p + 1 + methods;
    if (residual >= 2) {
        unsigned int total = (unsigned int)extensions[0] << 8 | extensions[1];
        const unsigned char* e = extensions + 2;
        // The end is the smaller of the stated length and what is really there: a total of 500
        // with a residual of 42 stops after 40 bytes.
        const unsigned char* end = e + (total < residual - 2 ? total : residual - 2);
        while (end - e >= 4) {
            unsigned int type = (unsigned int)e[0] << 8 | e[1];
            unsigned int length = (unsigned int)e[2] << 8 | e[3];
            // An extension running past the end stops the scan without failing the hello; what was
            // found before it still counts.
            if (length > (unsigned int)(end - e - 4)) break;
            secureRenegotiation |= type == 0xFF01;
            e += 4 + length;
        }
    }

    VTLSSession* found = id != nullptr ? VTLSSession::findSession(id, idLength, stream->owner) : nullptr;
    if (found != nullptr && std::memcmp(found->certificateDigest, certificateDigest, sizeof certificateDigest) != 0) {
        // Made under another certificate: a full handshake shows this address's own.
        stream->log(4, "TLS session of another certificate is not resumed");
        // Not yet held in stream->session, so the stream's destructor would not close it.
        found->close(stream->owner);
        found = nullptr;
    }
    if (found != nullptr) {
        // Stored before the checks below, so that if they fail the destructor closes it.
        stream->session = found;
        bool listed = false;
        for (unsigned int i = 0; i < listLength; i += 2)
            listed |= CRYFindCipherSuite(list + i) == found->suite;
        // A resumed session keeps its old suite, so the client must offer that suite again.
        if (!listed) {
            stream->sendAbortRecord(SSL3AlertHandshakeFailure);
            return &TLSResumeCipherError;
        }
        if (found->version != 0) {
            stream->sendAbortRecord(SSL3AlertHandshakeFailure);
            return &TLSResumeVersionError;
        }
        resumed = true;
        stream->log(4, "TLSv%d session resumed", 0);
        return nullptr;
    }
    stream->session = new VTLSSession(suite, 0, stream->owner);
    stream->log(4, "TLSv%d client hello: cipher=%d, residual=%d, session '%P'", 0, (int)suite->code[1],
                (int)residual, 32u, stream->session->sessionId);
    return nullptr;
}

ZTError handshaker::sendServerHello()
{
    // A client that signals secure renegotiation gets the empty renegotiation_info answer; no
    // renegotiation is ever accepted, so it never carries a value.
    unsigned char buffer[4 + 70 + 7];
    // After the header come version 2, random 32, ID length 1, ID 32, suite 2 and compression 1,
    // together 70 bytes.
    unsigned int total = 4 + 70;
    if (secureRenegotiation) {
        // Five bytes of extensions follow: type FF01 with a body of one byte, which is 0 for an
        // empty value.
        static const unsigned char info[7] = {0x00, 0x05, 0xFF, 0x01, 0x00, 0x01, 0x00};
        std::memcpy(buffer + total, info, sizeof info);
        total += sizeof info;
    }
    unsigned char* p = buffer + 4;
    VTLSSession* session = stream->session;
    p[0] = 3;
    p[1] = session->version;
    std::memcpy(p + 2, serverRandom, 32);
    p[34] = 32;
    // Echoing the ID the client sent is how it learns that the session is resumed; a new ID means
    // a full handshake.
    std::memcpy(p + 35, session->sessionId, 32);
    p[67] = session->suite->code[0];
    p[68] = session->suite->code[1];
    p[69] = 0;
    stream->log(4, "TLS handshake: sending 'server_hello'");
    return sendHandShakeRecord(2, buffer, total);
}

ZTError handshaker::sendCertificate(const ZBData& certificate)
{
    unsigned int length = certificate.length();
    // The message has to fit one record: 4 header bytes, two 3-byte lengths and the certificate.
    if (length == 0 || 4 + 6 + length > maxMessage) return &TLSHandshakeError;
    std::vector<unsigned char> buffer(4 + 6 + length);
    unsigned char* p = buffer.data() + 4;
    // The outer length covers the inner length field as well. A certificate of 1000 bytes gives
    // 1003 (00 03 EB), then 1000 (00 03 E8).
    unsigned int list = length + 3;
    p[0] = (unsigned char)(list >> 16);
    p[1] = (unsigned char)(list >> 8);
    p[2] = (unsigned char)list;
    p[3] = (unsigned char)(length >> 16);
    p[4] = (unsigned char)(length >> 8);
    p[5] = (unsigned char)length;
    std::memcpy(p + 6, certificate.bytes(), length);
    stream->log(4, "TLS handshake: sending the certificate");
    return sendHandShakeRecord(11, buffer.data(), (unsigned int)buffer.size());
}

// Decrypts the pre-master secret and derives the session's master secret from it. A bad block is
// not reported here; it yields a master secret the client does not share, so the login fails once
// its first protected record is checked.
ZTError handshaker::readClientKeyExchange(CRYRSA& key)
{
    ZT_TRY(readAndHashHandShakeRecord());
    if (messageType != 16) return &TLSNotKeyExchangeError;
    VTLSSession* session = stream->session;
    unsigned char kind = session->suite->code[1];
    if (session->suite->code[0] != 0 || kind < 3 || kind > 5) return &TLSKeyExchangeCipherError;

    // A bad block must not be told apart from a good one before Finished: a random secret
    // takes its place without any early exit.
    unsigned char premaster[48];
    CRYRandom::fillWithRandomData(premaster, sizeof premaster);
    unsigned char decrypted[512];
    std::memset(decrypted, 0, sizeof decrypted);
    // In SSL 3.0 the message body is the RSA block itself, without a length in front. The buffer
    // was zeroed so that the tests below read defined bytes even if decryption fails.
    int n = key.decryptPrivate(message, messageLength, decrypted, sizeof decrypted, CRYRSA::PKCS1Padding);
    // Joined with & and | rather than && and ||, so each test is evaluated whatever the others
    // gave.
    unsigned int good = (unsigned int)(n == 48) & (unsigned int)(decrypted[0] == 3) &
                        ((unsigned int)(decrypted[1] == clientVersion) | (unsigned int)(decrypted[1] == 0));
    // good = 1 gives 0xFF, which selects the decrypted bytes; good = 0 gives 0x00, which keeps the
    // random ones. The loop does the same work in both cases.
    unsigned char mask = (unsigned char)(0 - good);
    for (unsigned int i = 0; i < 48; ++i)
        premaster[i] = (unsigned char)((decrypted[i] & mask) | (premaster[i] & (unsigned char)~mask));
    // The client random comes first here; the key block in initiateSecurity takes the server
    // random first.
    SSL3GenerateKeyMaterial(clientRandom, serverRandom, premaster, 48, session->masterSecret, 48);
    CRYWipe(premaster, sizeof premaster);
    CRYWipe(decrypted, sizeof decrypted);
    stream->log(4, "TLS client key exhchange processed");
    return nullptr;
}
