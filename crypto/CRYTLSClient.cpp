// The client half of the SSL 3.0 handshake (outgoing SMTP): a hello offering the 128-bit RC4
// suites, the server certificate with its validity and name, RSA key exchange.
// A server key exchange message is refused: only the export suites would send one.

// system
#include <cstring>
#include <vector>

// foundation
#include "foundation/ZTTime.h"

// this folder
#include "crypto/BERCertificate.h"
#include "crypto/CRYRSA.h"
#include "crypto/CRYRandom.h"
#include "crypto/CRYTLSHandshake.h"
#include "crypto/CRYWipe.h"

// Logs in to a server: clientLogin holds writes around the run, and clientRun takes a handshaker
// through the messages in the order the protocol demands. The server's hello creates the session,
// its certificate supplies the RSA key, and the key exchange fills in the session's master secret.
// Handshake messages also feed a running hash, which the two Finished messages confirm at the end.
// The first error stops the run and is what the caller gets.
ZTError VSecureStream::clientLogin(const char* serverName, const char* otherName, int timeout)
{
    holdWrites = true;
    ZTError error = clientRun(serverName, otherName, timeout);
    holdWrites = false;
    // The flush also runs after a failed handshake, so what is still held gets its chance to go
    // out; the handshake's own error takes precedence over a flush error.
    ZTError flushed = flushWrites(timeout);
    return error != nullptr ? error : flushed;
}

ZTError VSecureStream::clientRun(const char* serverName, const char* otherName, int timeout)
{
    serverSide = false;
    // 255 differs from the handshake type 22, so the first read fetches a new record instead of
    // going on with the rest of an old one.
    recordType = 255;
    handshaker shake(this, timeout);
    generateRandom(shake.clientRandom);
    ZT_TRY(shake.sendClientHello());
    ZT_TRY(shake.readServerHello());

    BERCertificate* certificate = nullptr;
    ZT_TRY(shake.readServerCertificate(certificate));
    // held takes over the new certificate and releases it on every return below; the raw pointer
    // is good only as long as held lives.
    ZBRef<BERCertificate> held = ZBRef<BERCertificate>::adopt(certificate);
    ZTError parseError = certificate->parse();
    if (parseError != nullptr) {
        // The parser's own text goes to the log only; the caller gets a fixed object that it can
        // compare by identity.
        log(1, "certificate parsing failed: %s", parseError->cString());
        return &TLSCertificateParseError;
    }
    unsigned int now = ZTGMTNonExactTime();
    // Both comparisons are strict, so a certificate is accepted in the very second its validity
    // starts or ends.
    if (certificate->getValidFrom() > now) return &TLSCertificateNotYetError;
    if (certificate->getValidTill() < now) return &TLSCertificateExpiredError;
    // With a null serverName no name is checked, and otherName is ignored too.
    if (serverName != nullptr) ZT_TRY(TLSCheckSubjectName(certificate->subjectName(), serverName, otherName));
    if (certificate->rsaKey() == nullptr) return &TLSKeyExchangeCipherError;
    log(4, "%d-bit certificate read", (int)certificate->rsaKey()->numBits());

    ZT_TRY(shake.readHelloDoneOrCertRequest());
    ZT_TRY(shake.sendClientKeyExchange(certificate->rsaKey()));
    // The master secret exists only after sendClientKeyExchange, and Finished must be the first
    // message under the new keys, so these steps cannot change places.
    ZT_TRY(initiateSecurity());
    ZT_TRY(sendChangeCipher(timeout));
    ZT_TRY(shake.sendFinished());
    ZT_TRY(readChangeCipher(timeout));
    ZT_TRY(shake.readFinished());
    // Reached only when the server's Finished has matched, so a handshake that failed earlier does
    // not enter the cache here.
    session->enterCache();
    return nullptr;
}

ZTError handshaker::sendClientHello()
{
    // SSL 3.0 format: current servers refuse the SSL 2.0-compatible form for version 3.0. The
    // negotiable suites go from the last table entry to the first, then the signalling value
    // of secure renegotiation (this end never renegotiates).
    unsigned char buffer[4 + 2 + 32 + 1 + 2 + 2 * (CRYCipherSuiteCount + 1) + 2];
    // The first 4 bytes stay free for the message header, which sendHandShakeRecord fills in.
    unsigned char* p = buffer + 4;
    *p++ = 3;
    *p++ = 0;
    std::memcpy(p, clientRandom, 32);
    p += 32;
    *p++ = 0;
    // The length is known only after the loop has left out some suites, so its two bytes are
    // reserved here and filled in later. With two suites offered, the signalling value makes three
    // entries and the length is 6.
    unsigned char* listLength = p;
    p += 2;
    // The test comes before the decrement, so the unsigned index runs 2, 1, 0 and stops without
    // wrapping into the table access.
    for (unsigned int i = CRYCipherSuiteCount; i-- > 0;) {
        const CRYCipherSuiteClass& suite = CRYCipherSuites[i];
        if (!CRYSuiteIsNegotiable(&suite)) continue;
        *p++ = suite.code[0];
        *p++ = suite.code[1];
    }
    *p++ = 0x00;
    *p++ = 0xFF;
    unsigned int suites = (unsigned int)(p - listLength - 2);
    listLength[0] = (unsigned char)(suites >> 8);
    listLength[1] = (unsigned char)suites;
    *p++ = 1;
    *p++ = 0;
    stream->log(4, "TLS handshake: sending 'client_hello'");
    return sendHandShakeRecord(1, buffer, (unsigned int)(p - buffer));
}

ZTError handshaker::readServerHello()
{
    ZT_TRY(readAndHashHandShakeRecord());
    if (messageType != 2) return &TLSNotHelloError;
    const unsigned char* p = message;
    unsigned int left = messageLength;
    if (left <= 33 || p[0] != 3 || p[1] != 0) return &TLSServerHelloFormatError;
    std::memcpy(serverRandom, p + 2, 32);
    p += 34;
    left -= 34;
    // The id must fit behind its length byte: with 33 bytes left an id of 32 passes, and one of 33
    // does not. The id is stepped over and not kept.
    if (left < 1 || p[0] >= left || p[0] > VTLSSession::idLength) return &TLSServerHelloFormatError;
    left -= 1 + p[0];
    p += 1 + p[0];
    if (left < 2) return &TLSServerHelloFormatError;
    const CRYCipherSuiteClass* suite = CRYFindCipherSuite(p);
    if (!CRYSuiteIsNegotiable(suite)) {
        stream->sendAbortRecord(SSL3AlertHandshakeFailure);
        return &TLSServerCipherError;
    }
    p += 2;
    left -= 2;
    if (left < 1) return &TLSServerHelloFormatError;
    // The hello offered method 0 alone, so the server may not choose another compression.
    if (p[0] != 0) {
        stream->sendAbortRecord(SSL3AlertHandshakeFailure);
        return &TLSServerCipherError;
    }
    stream->session = new VTLSSession(suite, 0, stream->owner);
    // Data after the compression method is not parsed. The residual logged still counts the method
    // byte, so it is 1 when nothing follows.
    stream->log(4, "TLSv%d server hello: cipher=%d, residual=%d", 0, (int)suite->code[1], (int)left);
    return nullptr;
}

ZTError handshaker::readServerCertificate(BERCertificate*& certificate)
{
    certificate = nullptr;
    ZT_TRY(readAndHashHandShakeRecord());
    if (messageType != 11) return &TLSNotCertificateError;
    const unsigned char* p = message;
    unsigned int left = messageLength;
    if (left <= 2 + 3) return &TLSCertificateFormatError;
    unsigned int list = (unsigned int)p[0] << 16 | (unsigned int)p[1] << 8 | p[2];
    // The list has a 3-byte length and so has each certificate in it. For a message of 1006 bytes,
    // list may be at most 1003 and first at most 1000; a list above 5 also guarantees that p[3] to
    // p[5] exist.
    if (list > left - 3 || list <= 2 + 3) return &TLSCertificateFormatError;
    unsigned int first = (unsigned int)p[3] << 16 | (unsigned int)p[4] << 8 | p[5];
    if (first == 0 || first > list - 3) return &TLSCertificateFormatError;
    // Only the first certificate of the list is taken. message points into a buffer that later
    // reads reuse, while the certificate is needed until the key exchange, hence copyBytes. The
    // caller owns the result.
    certificate = new BERCertificate(p + 6, first, copyBytes);
    return nullptr;
}

ZTError handshaker::readHelloDoneOrCertRequest()
{
    ZT_TRY(readAndHashHandShakeRecord());
    if (messageType == 12) {
        stream->sendAbortRecord(SSL3AlertUnexpectedMessage);
        return &TLSServerKeyExchangeError;
    }
    if (messageType == 13) {
        certificateRequested = true;
        const unsigned char* p = message;
        unsigned int left = messageLength;
        // Room is needed for the count byte, the types and the 2-byte length of the names. With
        // two types, that length is at p[3] and p[4] and the names start at p[5].
        if (left < 1 || p[0] + 1u + 2u > left) return &TLSCertRequestFormatError;
        unsigned int types = p[0];
        unsigned int names = (unsigned int)p[1 + types] << 8 | p[2 + types];
        const unsigned char* list = p + 3 + types;
        unsigned int after = left - 3 - types;
        if (names > after || names < 2) return &TLSCertRequestFormatError;
        unsigned int firstName = (unsigned int)list[0] << 8 | list[1];
        if (firstName + 2 > names) return &TLSCertRequestFormatError;
        stream->log(4, "certificate request: nTypes=%d(%d,%d), DNs=(%P)", (int)types,
                    types > 0 ? (int)p[1] : 0, types > 1 ? (int)p[2] : 0, firstName, list + 2);
        // A certificate request is optional and comes before the done message, so one more message
        // is read and then tested like a direct reply.
        ZT_TRY(readAndHashHandShakeRecord());
    }
    if (messageType != 14) return &TLSNotHelloDoneError;
    return nullptr;
}

ZTError handshaker::sendClientKeyExchange(CRYRSA* key)
{
    VTLSSession* session = stream->session;
    unsigned char premaster[48];
    premaster[0] = 3;
    premaster[1] = 0;
    CRYRandom::fillWithRandomData(premaster + 2, 46);
    // Both ends must feed the two randoms in the same order, client first here, or their master
    // secrets differ.
    SSL3GenerateKeyMaterial(clientRandom, serverRandom, premaster, 48, session->masterSecret, 48);
    unsigned char kind = session->suite->code[1];
    if (session->suite->code[0] != 0 || kind < 3 || kind > 5) return &TLSKeyExchangeCipherError;
    unsigned int blockLength = key->encryptionBlockLength();
    // PKCS #1 padding takes at least 11 bytes, so the 48-byte secret needs a block of 59; a
    // 1024-bit key gives 128.
    if (blockLength > 512 || blockLength < 48 + 11) return &TLSKeyExchangeCipherError;
    std::vector<unsigned char> buffer(4 + blockLength);
    int n = key->encryptPublic(premaster, 48, buffer.data() + 4, blockLength, CRYRSA::PKCS1Padding);
    // Wiped before n is tested, so the failure path below is covered as well.
    CRYWipe(premaster, sizeof premaster);
    if (n < 1) return &TLSKeyExchangeCipherError;
    stream->log(4, "TLS handshake: sending 'client_key_exchange'");
    // SSL 3.0 sends the encrypted block bare; the 2-byte length in front of it came with TLS 1.0.
    return sendHandShakeRecord(16, buffer.data(), 4 + (unsigned int)n);
}

// Walks the subject's attributes up to the first common name, which alone decides: if it equals
// neither wanted name, later ones are not tried. A subject without a common name is a mismatch
// too.
ZTError TLSCheckSubjectName(const BERPackedData& subject, const char* serverName, const char* otherName)
{
    BERPackedData name(subject);
    if (name.checkIsSequence() != nullptr) return &TLSSubjectFormatError;
    static const unsigned int commonName[] = {2, 5, 4, 3};
    while (!name.isEmpty()) {
        BERPackedData rdn, attribute;
        if (name.readSet(rdn) != nullptr || rdn.readSequence(attribute) != nullptr) return &TLSSubjectFormatError;
        unsigned int oid[10];
        unsigned int count = 10;
        if (attribute.readObjectID(oid, count) != nullptr) return &TLSSubjectFormatError;
        BERPackedData value;
        char code;
        bool constructed;
        if (attribute.readUniversalCode(code, value, constructed) != nullptr || constructed)
            return &TLSSubjectFormatError;
        if (!BEREqualObjectIDs(oid, count, commonName, 4)) continue;
        for (const char* wanted : {serverName, otherName}) {
            if (wanted == nullptr) continue;
            size_t n = std::strlen(wanted);
            // Names must agree in full length, so a wildcard is compared as plain characters. Only
            // ASCII capitals are folded: 'M', 77, becomes 109 and equals 'm'.
            if (n != value.length()) continue;
            bool same = true;
            for (size_t i = 0; i < n && same; ++i) {
                unsigned char a = (unsigned char)wanted[i], b = value.bytes()[i];
                if (a >= 'A' && a <= 'Z') a = (unsigned char)(a + 32);
                if (b >= 'A' && b <= 'Z') b = (unsigned char)(b + 32);
                same = a == b;
            }
            if (same) return nullptr;
        }
        return &TLSNameMismatchError;
    }
    return &TLSNameMismatchError;
}
