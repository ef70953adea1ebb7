// The SSL 3.0 record layer: framing, the SSL 3.0 MAC, RC4 protection, alerts, change cipher spec
// and application data. Buffers are allocated once per stream; nothing is allocated per record.

// system
#include <cstring>

// foundation
#include "foundation/ZTSockets.h"
#include "foundation/ZTTime.h"

// this folder
#include "crypto/CRYHMAC.h"
#include "crypto/CRYMD5.h"
#include "crypto/CRYRandom.h"
#include "crypto/CRYSHA.h"
#include "crypto/VSecureStream.h"
#include "crypto/CRYTLSHandshake.h"
#include "crypto/CRYWipe.h"

// Turns bytes from the owner's socket into checked plain-text records and wraps outgoing data the
// same way. Input gathers in raw, where readTLSRecord frames, decrypts and verifies one record in
// place, leaving recordType, recordData and recordLength for the handshake, alert and data
// readers. Output goes through writeTLSRecord to rawWrite, which sends it or queues it in pending.
// initiateSecurity prepares ciphers and MAC states, but each direction turns protected only when
// its change cipher record passes. Digest contexts are kept as plain 128-byte arrays, hence the
// size check here.
static_assert(sizeof(CRYMD5Context) <= 128 && sizeof(CRYSHAContext) <= 128);

namespace {

// Room for the 5 header bytes, a full plain fragment and the longest MAC, the 20 bytes of SHA-1.
constexpr unsigned int outputSize = 5 + VSecureStream::maxPlainFragment + 20;
constexpr unsigned int workSize = VSecureStream::maxCipherFragment + 1;

// Adds one to an 8-byte big-endian counter. A byte that wraps to 0 carries into the one before it,
// so 00 .. 00 FF becomes 00 .. 01 00; the loop stops at the first byte that did not wrap.
void incrementSequence(unsigned char* sequence)
{
    for (int i = 7; i >= 0; --i)
        if (++sequence[i] != 0) break;
}

}  // namespace

VSecureStream::VSecureStream(VSecureOwner* owner, const char* alreadyRead, unsigned int count)
    : owner(owner)
{
    raw = new unsigned char[rawBufferSize];
    output = new unsigned char[outputSize];
    work = new unsigned char[workSize];
    if (count > rawBufferSize) count = rawBufferSize;
    // Bytes the owner read before handing over the connection are the start of the TLS stream, so
    // they go in front of whatever the socket delivers later.
    if (count > 0) std::memcpy(raw, alreadyRead, count);
    rawFill = count;
}

VSecureStream::~VSecureStream()
{
    delete readCipher;
    delete writeCipher;
    if (session != nullptr) session->close(owner);
    // Plain text lies in all three buffers (decrypted records are put back where they came).
    CRYWipe(raw, rawBufferSize);
    CRYWipe(output, outputSize);
    CRYWipe(work, workSize);
    for (unsigned char* state : {readInner, readOuter, writeInner, writeOuter}) CRYWipe(state, 128);
    CRYWipe(keyBlock, sizeof keyBlock);
    delete[] raw;
    delete[] output;
    delete[] work;
}

// Fills 32 bytes: the time in the first four, high byte first, then 28 random ones. A time of
// 0x01020304 gives 01 02 03 04.
void VSecureStream::generateRandom(unsigned char* random32)
{
    unsigned int now = ZTGMTNonExactTime();
    random32[0] = (unsigned char)(now >> 24);
    random32[1] = (unsigned char)(now >> 16);
    random32[2] = (unsigned char)(now >> 8);
    random32[3] = (unsigned char)now;
    CRYRandom::fillWithRandomData(random32 + 4, 28);
}

ZTError VSecureStream::rawWrite(const void* bytes, unsigned int length, int timeout)
{
    // While writes are held the bytes are copied, since the next record overwrites output. Success
    // here means only that they were queued; a socket failure shows up in flushWrites.
    if (holdWrites) {
        const unsigned char* p = static_cast<const unsigned char*>(bytes);
        pending.insert(pending.end(), p, p + length);
        return nullptr;
    }
    if (owner == nullptr || !owner->secureRawWrite(bytes, length, timeout)) return &TLSChannelWriteError;
    return nullptr;
}

ZTError VSecureStream::flushWrites(int timeout)
{
    if (pending.empty()) return nullptr;
    bool good = owner != nullptr && owner->secureRawWrite(pending.data(), (unsigned int)pending.size(), timeout);
    // The queue is emptied even when the write failed, so the same bytes are not sent twice by a
    // later flush.
    pending.clear();
    return good ? nullptr : &TLSChannelWriteError;
}

// Compacts and reads once more from the socket.
ZTError VSecureStream::fillRaw(int timeout)
{
    // The peer may be waiting for queued messages before it answers, so they must leave before
    // this side blocks on a read.
    ZT_TRY(flushWrites(timeout));
    if (rawPosition != 0) {
        // Moving the unread bytes to the front invalidates any pointer into raw, recordData
        // included; callers work out their pointers again after each fill.
        std::memmove(raw, raw + rawPosition, rawFill - rawPosition);
        rawFill -= rawPosition;
        rawPosition = 0;
    }
    // With the buffer full of unread bytes there is no space to read into, and waiting longer
    // could not complete the record.
    if (rawFill >= rawBufferSize) return &TLSRecordLengthError;
    if (owner == nullptr) return &TLSChannelWriteError;
    unsigned int got = 0;
    ZT_TRY(owner->secureRawRead(reinterpret_cast<char*>(raw) + rawFill, rawBufferSize - rawFill, timeout, got));
    rawFill += got;
    return nullptr;
}

// Computes hash(secret, pad2, hash(secret, pad1, sequence, type, length, data)). The secret and
// pad parts were already absorbed by initiateSecurity, so work starts from copies of those states
// and the stored ones stay reusable. mac needs room for the suite's digest length. The caller
// advances the sequence number afterwards.
void VSecureStream::computeMAC(bool reading, unsigned char type, const unsigned char* data,
                               unsigned int length, unsigned char* mac)
{
    const CRYDigestClass* digest = session->suite->digestClass;
    alignas(8) unsigned char context[128];
    unsigned char header[11];
    // The MAC header is 8 sequence bytes, the type and a 2-byte length, with no version byte as
    // later TLS has. The length is that of the plain data: 300 gives 01 2C.
    std::memcpy(header, reading ? readSequence : writeSequence, 8);
    header[8] = type;
    header[9] = (unsigned char)(length >> 8);
    header[10] = (unsigned char)length;
    unsigned char inner[20];
    std::memcpy(context, reading ? readInner : writeInner, sizeof context);
    digest->update(context, header, 11);
    digest->update(context, data, length);
    digest->final(context, inner);
    std::memcpy(context, reading ? readOuter : writeOuter, sizeof context);
    digest->update(context, inner, digest->outputDigestLength);
    digest->final(context, mac);
    CRYWipe(context, sizeof context);
    CRYWipe(inner, sizeof inner);
}

// Leaves one whole record described by recordType, recordData and recordLength. recordData points
// into raw and holds until the buffer is compacted by fillRaw or pushRawData. A header 16 03 00 01
// 2C means type 22 with 300 bytes, so the loop keeps filling until 305 bytes are there.
ZTError VSecureStream::readTLSRecord(int timeout)
{
    handshakeOffset = 0;
    for (;;) {
        unsigned int available = rawFill - rawPosition;
        if (available >= 5) {
            // Taken afresh on each pass, because fillRaw may have moved the bytes.
            const unsigned char* header = raw + rawPosition;
            unsigned int length = (unsigned int)header[3] << 8 | header[4];
            if (header[1] != 3) {
                sendAbortRecord(SSL3AlertHandshakeFailure);
                return &TLSRecordVersionError;
            }
            // Judged from the header alone, so an impossible length fails at once instead of
            // waiting for a body that could not fit.
            if (length == 0 || length > maxCipherFragment) {
                sendAbortRecord(SSL3AlertBadRecordMAC);
                return &TLSRecordLengthError;
            }
            if (available >= 5 + length) {
                // Until a session exists the minor version is still open, and a first hello may
                // arrive with any 3.x value; afterwards it must match the session.
                if (session != nullptr && header[2] != session->version) {
                    sendAbortRecord(SSL3AlertHandshakeFailure);
                    return &TLSBlockVersionError;
                }
                recordType = header[0];
                recordData = header + 5;
                recordLength = length;
                rawPosition += 5 + length;
                log(5, "TLS inp %d: (%d)", (int)recordType, (int)length);
                break;
            }
        }
        ZT_TRY(fillRaw(timeout));
    }

    if (readProtected && readCipher != nullptr) {
        unsigned char* fragment = const_cast<unsigned char*>(recordData);
        // The stream cipher uses the same operation in both directions. It advances its key stream
        // with each call, so every protected record must pass through here exactly once and in
        // order.
        readCipher->encode(fragment, recordLength, work);
        unsigned int m = session->suite->digestClass->outputDigestLength;
        // Testing recordLength < m first keeps the subtraction from wrapping. With SHA-1, a
        // 120-byte record holds 100 bytes of data and a 20-byte MAC.
        if (recordLength < m || recordLength - m > maxCompressedFragment) {
            sendAbortRecord(SSL3AlertBadRecordMAC);
            return &TLSCompressedTooLongError;
        }
        unsigned int plain = recordLength - m;
        unsigned char mac[20];
        computeMAC(true, recordType, work, plain, mac);
        // The comparison takes equally long wherever the bytes differ, so timing does not tell how
        // much of a forged MAC was right.
        if (!CRYConstantTimeEqual(mac, work + plain, m)) {
            sendAbortRecord(SSL3AlertBadRecordMAC);
            return &TLSBadMACError;
        }
        // Plain text goes back over the ciphertext so that recordData stays correct and work is
        // free for the next record, read or written.
        std::memcpy(fragment, work, plain);
        recordLength = plain;
        incrementSequence(readSequence);
    }
    if (recordLength > maxPlainFragment) {
        sendAbortRecord(SSL3AlertBadRecordMAC);
        return &TLSPlainTooLongError;
    }
    return nullptr;
}

// Builds one record in output and passes it to rawWrite. data may be at most maxPlainFragment
// bytes; longer input is refused, and splitting is left to writeApplicationData.
ZTError VSecureStream::writeTLSRecord(unsigned char type, const unsigned char* data, unsigned int length,
                                      int timeout)
{
    // After an abort only alerts (type 21) may leave, which is what lets sendAbortRecord set the
    // flag before it writes.
    if (aborted && type != 21) return &TLSWriteAbortedError;
    if (length > maxPlainFragment) return &TLSRecordLengthError;
    unsigned int fragment = length;
    if (!writeProtected || writeCipher == nullptr) {
        if (length > 0) std::memcpy(output + 5, data, length);
    } else {
        if (length > 0) std::memcpy(work, data, length);
        // The MAC is taken over the plain data and appended, then both are encrypted together. 100
        // bytes with SHA-1 make a fragment of 120 and a record of 125.
        computeMAC(false, type, work, length, work + length);
        fragment += session->suite->digestClass->outputDigestLength;
        writeCipher->encode(work, fragment, output + 5);
        incrementSequence(writeSequence);
    }
    output[0] = type;
    output[1] = 3;
    output[2] = session != nullptr ? session->version : 0;
    output[3] = (unsigned char)(fragment >> 8);
    output[4] = (unsigned char)fragment;
    log(5, "TLS out %d: (%d)", (int)type, (int)fragment);
    return rawWrite(output, 5 + fragment, timeout);
}

// Splits the data into records of at most maxPlainFragment. Zero length sends nothing. If a piece
// fails, the earlier ones have already been handed to rawWrite.
ZTError VSecureStream::writeApplicationData(const void* data, unsigned int length, int timeout)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    while (length > 0) {
        unsigned int piece = length < maxPlainFragment ? length : maxPlainFragment;
        ZT_TRY(writeTLSRecord(23, bytes, piece, timeout));
        bytes += piece;
        length -= piece;
    }
    return nullptr;
}

// Derives both directions' keys from the master secret and the two randoms, so
// session->masterSecret and the handshaker's randoms must be final. Protection does not start
// here: readProtected and writeProtected are set by the change cipher methods.
ZTError VSecureStream::initiateSecurity()
{
    const CRYCipherSuiteClass* suite = session->suite;
    unsigned int m = suite->digestClass->outputDigestLength;
    unsigned int k = suite->keyLength;
    unsigned int v = suite->cipherClass->ivLength;
    // The block is laid out as client MAC secret, server MAC secret, client key, server key, then
    // the IVs. With m = 16, k = 16 and v = 0 that is 64 bytes, with the parts at 0, 16, 32 and 48.
    unsigned int total = 2 * (m + k + v);
    if (total > sizeof keyBlock) return &TLSKeyMaterialError;
    SSL3GenerateKeyMaterial(shaker->serverRandom, shaker->clientRandom, session->masterSecret, 48, keyBlock,
                            total);

    CRYCipher* clientWrite = suite->cipherClass->generator();
    CRYCipher* serverWrite = suite->cipherClass->generator();
    if (!suite->isExport) {
        clientWrite->setKey(keyBlock + 2 * m, k);
        serverWrite->setKey(keyBlock + 2 * m + k, k);
    } else {
        // Export suites take only k secret bytes and stretch them to a 16-byte key with MD5 over
        // the randoms. The client key hashes the client random first, the server key the server
        // random first; both sides must keep this order.
        unsigned char finalKey[16];
        CRYMD5Context md5;
        CRYMD5Init(&md5);
        CRYMD5Update(&md5, keyBlock + 2 * m, k);
        CRYMD5Update(&md5, shaker->clientRandom, 32);
        CRYMD5Update(&md5, shaker->serverRandom, 32);
        CRYMD5Final(finalKey, &md5);
        clientWrite->setKey(finalKey, 16);
        CRYMD5Init(&md5);
        CRYMD5Update(&md5, keyBlock + 2 * m + k, k);
        CRYMD5Update(&md5, shaker->serverRandom, 32);
        CRYMD5Update(&md5, shaker->clientRandom, 32);
        CRYMD5Final(finalKey, &md5);
        serverWrite->setKey(finalKey, 16);
        CRYWipe(finalKey, sizeof finalKey);
        CRYWipe(&md5, sizeof md5);
    }
    delete readCipher;
    delete writeCipher;
    // Each side reads with the key the other writes with, so the server reads with the client's.
    readCipher = serverSide ? clientWrite : serverWrite;
    writeCipher = serverSide ? serverWrite : clientWrite;

    const CRYDigestClass* digest = suite->digestClass;
    const unsigned char* readSecret = keyBlock + (serverSide ? 0 : m);
    const unsigned char* writeSecret = keyBlock + (serverSide ? m : 0);
    // SSL 3.0 pads the secret with 48 bytes for MD5 and 40 for SHA-1.
    unsigned int padLength = m == 16 ? 48 : 40;
    unsigned char pad1[48], pad2[48];
    std::memset(pad1, 0x36, sizeof pad1);
    std::memset(pad2, 0x5C, sizeof pad2);
    struct { unsigned char* context; const unsigned char* secret; const unsigned char* pad; } setups[4] = {
        {readInner, readSecret, pad1}, {readOuter, readSecret, pad2},
        {writeInner, writeSecret, pad1}, {writeOuter, writeSecret, pad2}};
    for (auto& setup : setups) {
        digest->init(setup.context);
        digest->update(setup.context, setup.secret, m);
        digest->update(setup.context, setup.pad, padLength);
    }
    // The MAC secrets and keys now live in the digest states and ciphers only.
    CRYWipe(keyBlock, sizeof keyBlock);
    // New keys count from zero, so the first record under them, the Finished message, carries
    // sequence number 0.
    std::memset(readSequence, 0, 8);
    std::memset(writeSequence, 0, 8);
    log(4, "security initiated");
    return nullptr;
}

ZTError VSecureStream::sendChangeCipher(int timeout)
{
    log(4, "TLS 'change cipher' sending");
    const unsigned char one = 1;
    // The notice itself must go out under the old state; setting the flag first would encrypt it
    // with keys the peer is not using yet.
    ZT_TRY(writeTLSRecord(20, &one, 1, timeout));
    writeProtected = true;
    return nullptr;
}

ZTError VSecureStream::readChangeCipher(int timeout)
{
    for (;;) {
        ZT_TRY(readTLSRecord(timeout));
        // Harmless warning alerts may come first and are passed over; fatal and closing ones leave
        // through processAlertRecord's error.
        if (recordType != 21) break;
        ZT_TRY(processAlertRecord());
    }
    if (recordType != 20 || recordLength != 1 || recordData[0] != 1) return &TLSNotChangeCipherError;
    readProtected = true;
    // The record is used up; a handshake message must come in a record of its own.
    handshakeOffset = recordLength;
    log(4, "TLS 'change cipher' processed");
    return nullptr;
}

// Sends one fatal alert (level 2) and bars all further records but alerts. A second call does
// nothing, so the first reason given stands. Failures are ignored because the caller is already
// returning an error.
void VSecureStream::sendAbortRecord(unsigned char description)
{
    if (aborted) return;
    aborted = true;
    const unsigned char alert[2] = {2, description};
    (void)writeTLSRecord(21, alert, 2, 15);
    // Within a login the alert was queued behind earlier messages; it is flushed here since the
    // failing handshake may not read again.
    holdWrites = false;
    (void)flushWrites(15);
}

void VSecureStream::sendCloseNotify(int timeout)
{
    const unsigned char alert[2] = {1, 0};
    (void)writeTLSRecord(21, alert, 2, timeout);
}

// Returns null only for a warning other than close notify, after which the caller may read on. A
// fatal alert, or a record that is not a level of 1 or 2 plus one description byte, also sets
// aborted and so stops later writes.
ZTError VSecureStream::processAlertRecord()
{
    if (recordLength == 2 && (recordData[0] == 1 || recordData[0] == 2)) {
        if (recordData[0] == 2) {
            aborted = true;
            log(3, "fatal alert message: %d", (int)recordData[1]);
            return &TLSAlertReceivedError;
        }
        if (recordData[1] == 0) {
            log(4, "TLS closing alert received");
            return &TLSClosedByPeerError;
        }
        log(3, "unknown TLS warning alert: %d", (int)recordData[1]);
        return nullptr;
    }
    aborted = true;
    log(3, "unknown alert message: %P", recordLength, recordData);
    return &TLSUnknownAlertError;
}

// Hands out data from at most one record per call and keeps the rest: a 1000-byte record read with
// size 400 gives 400, 400 and 200. Empty data records are skipped, so success with got at 0
// happens only when size is 0.
ZTError VSecureStream::readApplicationData(char* buffer, unsigned int size, int timeout, unsigned int& got)
{
    got = 0;
    if (size == 0) return nullptr;
    for (;;) {
        if (recordType == 23 && applicationOffset < recordLength) {
            unsigned int n = recordLength - applicationOffset;
            if (n > size) n = size;
            std::memcpy(buffer, recordData + applicationOffset, n);
            applicationOffset += n;
            got = n;
            return nullptr;
        }
        applicationOffset = 0;
        // With the offset back at 0 the used-up record would look unread if the next read failed
        // before framing a new one; type 255 marks that no record is held.
        recordType = 255;
        ZT_TRY(readTLSRecord(timeout));
        if (recordType == 21) {
            ZT_TRY(processAlertRecord());
            recordType = 255;
            continue;
        }
        if (recordType != 23) {
            log(3, "unexpected TLS record of type %d while reading application data", (int)recordType);
            sendAbortRecord(SSL3AlertUnexpectedMessage);
            return &TLSNotDataRecordError;
        }
    }
}

// Appends bytes the owner read itself, as if fillRaw had fetched them. On refusal nothing is
// changed.
ZTError VSecureStream::pushRawData(const char* bytes, unsigned int count)
{
    if (rawFill + count > rawBufferSize) {
        // Room may be made by dropping what was already taken.
        bool unread = recordType == 23 && applicationOffset < recordLength;
        // recordData points into raw, so bytes may not be moved while part of a data record is
        // unread. Otherwise only unconsumed bytes count: with 1000 filled and 200 of them taken,
        // count has to fit beside 800.
        if (unread || rawFill - rawPosition + count > rawBufferSize) return &TLSPushFailedError;
        std::memmove(raw, raw + rawPosition, rawFill - rawPosition);
        rawFill -= rawPosition;
        rawPosition = 0;
        // The current record pointed into the moved bytes and is used up by now.
        recordType = 255;
        recordLength = 0;
    }
    std::memcpy(raw + rawFill, bytes, count);
    rawFill += count;
    return nullptr;
}
