// The parts of the handshake both halves share: message framing and hashing, Finished.

// system
#include <cstring>

// this folder
#include "crypto/CRYHMAC.h"
#include "crypto/CRYTLSHandshake.h"

// Frames, hashes and checks handshake messages for the client and the server half. A handshaker
// registers itself with its stream for as long as it lives and keeps running MD5 and SHA-1 hashes
// of the messages in both directions. Reading leaves messageType, message and messageLength set
// until the next read; sending fills in the header, hashes the message and passes it to the record
// layer. Finished is computed from copies of the two hashes, so the order of hashing and computing
// matters throughout.
handshaker::handshaker(VSecureStream* stream, int timeout) : stream(stream), timeout(timeout)
{
    stream->shaker = this;
    md5.init();
    sha1.init();
}

handshaker::~handshaker()
{
    stream->shaker = nullptr;
}

void handshaker::hash(const unsigned char* bytes, unsigned int length)
{
    md5.update(bytes, length);
    sha1.update(bytes, length);
}

void handshaker::sendAbortRecord() const { stream->sendAbortRecord(SSL3AlertHandshakeFailure); }

// Delivers the next message, whether it shares a record with others, fills one or is spread over
// several. handshakeOffset marks how far the current record has been used, so a second message in
// it is returned without reading again.
ZTError handshaker::readHandShakeRecord()
{
    VSecureStream& s = *stream;
    // A message gathered by the previous call lies in assembly, so its pointer is invalid from
    // here on.
    assembly.clear();
    unsigned int body = 0;
    for (;;) {
        if (!(s.recordType == 22 && s.handshakeOffset < s.recordLength)) {
            for (;;) {
                ZT_TRY(s.readTLSRecord(timeout));
                if (s.recordType == 21) {
                    // An alert that processAlertRecord lets pass is skipped and the next record is
                    // read; one it reports as an error ends the read.
                    ZT_TRY(s.processAlertRecord());
                    continue;
                }
                break;
            }
            if (s.recordType != 22) {
                s.log(3, "unexpected TLS record of type %d while reading handshake data", (int)s.recordType);
                s.sendAbortRecord(SSL3AlertUnexpectedMessage);
                return &TLSNotHandshakeError;
            }
        }
        const unsigned char* at = s.recordData + s.handshakeOffset;
        unsigned int left = s.recordLength - s.handshakeOffset;
        if (assembly.empty() && left >= 4) {
            // The length takes three bytes, high byte first: 0B 00 03 E8 is type 11 with a body of
            // 1000 bytes.
            body = (unsigned int)at[1] << 16 | (unsigned int)at[2] << 8 | at[3];
            if (body <= left - 4) {
                // The whole message in this record: used where it lies.
                messageType = at[0];
                message = at + 4;
                messageLength = body;
                s.handshakeOffset += 4 + body;
                return nullptr;
            }
        }
        // SSL 3.0 lets a message run over several records: its pieces are gathered.
        unsigned int take;
        // Even the 4-byte header can be split. If a record ends after 3 of its bytes, they are
        // kept and the next record supplies the fourth before body is worked out.
        if (assembly.size() < 4) {
            take = 4 - (unsigned int)assembly.size();
            if (take > left) take = left;
            assembly.insert(assembly.end(), at, at + take);
            s.handshakeOffset += take;
            at += take;
            left -= take;
            if (assembly.size() < 4) continue;
            body = (unsigned int)assembly[1] << 16 | (unsigned int)assembly[2] << 8 | assembly[3];
            // Checked as soon as the header is complete, so a huge announced length is refused
            // before any of the body is gathered.
            if (body > maxHandshakeMessage) {
                s.log(3, "TLS record handshake data length %d/%d is incorrect", (int)body, (int)s.recordLength);
                s.sendAbortRecord(SSL3AlertIllegalParameter);
                return &TLSNotHandshakeError;
            }
        }
        // Takes no more than this message still lacks; the rest of the record stays for the next
        // call. An empty body makes take 0 and the message is complete at once.
        take = 4 + body - (unsigned int)assembly.size();
        if (take > left) take = left;
        assembly.insert(assembly.end(), at, at + take);
        s.handshakeOffset += take;
        if (assembly.size() == 4 + body) {
            messageType = assembly[0];
            message = assembly.data() + 4;
            messageLength = body;
            return nullptr;
        }
    }
}

ZTError handshaker::readAndHashHandShakeRecord()
{
    ZT_TRY(readHandShakeRecord());
    // Both ways of reading leave the header directly in front of the body, so stepping back 4
    // bytes hashes the message as it was sent.
    hash(message - 4, messageLength + 4);
    return nullptr;
}

ZTError handshaker::sendHandShakeRecord(unsigned char type, unsigned char* buffer, unsigned int totalLength)
{
    // totalLength includes the 4 header bytes that the caller left free, so it must be at least 4.
    unsigned int body = totalLength - 4;
    buffer[0] = type;
    buffer[1] = (unsigned char)(body >> 16);
    buffer[2] = (unsigned char)(body >> 8);
    buffer[3] = (unsigned char)body;
    hash(buffer, totalLength);
    return stream->writeTLSRecord(22, buffer, totalLength, timeout);
}

namespace {

// One digest's part of Finished: hash(secret, pad2, hash(label, secret, pad1)), each pad
// padLength bytes. The state, a copy of the running handshake hash, is cleared after.
template <class Digester>
void finishedPart(Digester& d, const unsigned char* label, const unsigned char* secret,
                  unsigned int padLength, unsigned char* out)
{
    // Sized for the larger case of each: 48 pad bytes for MD5, where SHA-1 uses 40, and a 20-byte
    // SHA-1 digest, where MD5 gives 16.
    unsigned char pad1[48], pad2[48], inner[20];
    std::memset(pad1, 0x36, padLength);
    std::memset(pad2, 0x5C, padLength);
    d.update(label, 4);
    d.update(secret, 48);
    d.update(pad1, padLength);
    d.final(inner);
    d.init();
    d.update(secret, 48);
    d.update(pad2, padLength);
    d.update(inner, d.outputDigestLength());
    d.final(out);
    // Keyed with the master secret.
    d.clear();
    CRYWipe(inner, sizeof inner);
}

}  // namespace

void handshaker::calculateFinished(unsigned char* out36, bool asServer) const
{
    const unsigned char* label = reinterpret_cast<const unsigned char*>(asServer ? "SRVR" : "CLNT");
    const unsigned char* secret = stream->session->masterSecret;
    // Works on copies, because finishing a digest ends it and the running hashes are still needed
    // for the other side's Finished. MD5 fills bytes 0 to 15 and SHA-1 bytes 16 to 35.
    CRYDigesterMD5 m(md5);
    finishedPart(m, label, secret, 48, out36);
    CRYDigesterSHA1 s(sha1);
    finishedPart(s, label, secret, 40, out36 + 16);
}

ZTError handshaker::sendFinished()
{
    unsigned char buffer[4 + 36];
    // Computed before sendHandShakeRecord hashes this message, so it covers only what came
    // earlier; the peer's Finished, if it comes second, then covers this one too.
    calculateFinished(buffer + 4, stream->serverSide);
    stream->log(4, "TLS handshake: sending 'finished'");
    return sendHandShakeRecord(20, buffer, sizeof buffer);
}

ZTError handshaker::readFinished()
{
    // Uses the read that does not hash: the expected value must be computed before this message
    // enters the hashes, or it could not match.
    ZT_TRY(readHandShakeRecord());
    if (messageType != 20) return &TLSNotFinishedError;
    if (messageLength != 36) {
        stream->sendAbortRecord(SSL3AlertIllegalParameter);
        return &TLSFinishedError;
    }
    unsigned char expected[36];
    // The label is that of the other side, so a copy of our own Finished sent back does not match.
    calculateFinished(expected, !stream->serverSide);
    hash(message - 4, messageLength + 4);
    // The comparison takes the same time wherever the first difference lies, so timing does not
    // show how much was right.
    if (!CRYConstantTimeEqual(expected, message, 36)) {
        stream->sendAbortRecord(SSL3AlertHandshakeFailure);
        return &TLSFinishedError;
    }
    stream->log(4, "TLS 'finish handshake' processed");
    return nullptr;
}
