// VSecureStream: the SSL 3.0 record layer of one session and both halves of the handshake
// (CRYTLSRecord.cpp, CRYTLSServer.cpp, CRYTLSClient.cpp, CRYTLSHandshake.cpp), and VSecureOwner,
// through which it reaches its session's plain socket and log.
// A stream has no lock: one thread at a time uses it (the secure relay's two take turns).
// Failures are the error objects of CRYTLSErrors.h and the socket errors passed up unchanged.
#pragma once

// system
#include <cstdint>
#include <vector>

// foundation
#include "foundation/ZTError.h"
#include "foundation/ZTLog.h"

// this folder
#include "crypto/CRYTLS.h"
#include "crypto/CRYTLSErrors.h"
#include "crypto/VTLSSession.h"

class CRYRSA;
class ZBData;
class handshaker;

// The alert descriptions SSL 3.0 defines and this layer sends. SSL 3.0 has no decode_error,
// record_overflow, protocol_version or internal_error: malformed messages are an
// illegal_parameter, an overlong record a bad_record_mac, a refused version a handshake_failure.
enum SSL3Alert : unsigned char {
    SSL3AlertCloseNotify = 0,
    SSL3AlertUnexpectedMessage = 10,
    SSL3AlertBadRecordMAC = 20,
    SSL3AlertHandshakeFailure = 40,
    SSL3AlertBadCertificate = 42,
    SSL3AlertCertificateExpired = 45,
    SSL3AlertIllegalParameter = 47,
};

// What the record layer needs of its session: plain socket reads and writes (the session's own
// low-level I/O with TLS off) and the session's log.
class VSecureOwner {
public:
    virtual ~VSecureOwner() = default;
    // One read of at most size bytes; a closed connection is an error, never got == 0.
    [[nodiscard]] virtual ZTError secureRawRead(char* buffer, unsigned int size, int timeout,
                                                unsigned int& got) = 0;
    // Every byte, or false.
    virtual bool secureRawWrite(const void* bytes, unsigned int length, int timeout) = 0;
    virtual void secureLog(int level, const char* format, ZTLogArgs args) = 0;
    virtual const char* secureOwnerName() const = 0;
    virtual int secureOwnerJob() const = 0;
};

// The SSL 3.0 record layer of one session, and both halves of the handshake.
class VSecureStream {
public:
    static constexpr unsigned int maxPlainFragment = 16384;
    static constexpr unsigned int maxCompressedFragment = 17408;
    static constexpr unsigned int maxCipherFragment = 18432;
    static constexpr unsigned int rawBufferSize = 5 + maxCipherFragment;

    // alreadyRead: bytes the session read before TLS began (at most rawBufferSize are kept).
    VSecureStream(VSecureOwner* owner, const char* alreadyRead, unsigned int count);
    ~VSecureStream();
    VSecureStream(const VSecureStream&) = delete;
    VSecureStream& operator=(const VSecureStream&) = delete;

    // Handshakes; on success the stream holds its session and both directions are protected.
    [[nodiscard]] ZTError serverLogin(CRYRSA& key, const ZBData& certificate, int timeout);
    [[nodiscard]] ZTError clientLogin(const char* serverName, const char* otherName, int timeout);

    [[nodiscard]] ZTError readTLSRecord(int timeout);
    [[nodiscard]] ZTError writeTLSRecord(unsigned char type, const unsigned char* data, unsigned int length,
                                         int timeout);
    // Application data in records of at most 16,384 bytes.
    [[nodiscard]] ZTError writeApplicationData(const void* data, unsigned int length, int timeout);
    [[nodiscard]] ZTError readApplicationData(char* buffer, unsigned int size, int timeout, unsigned int& got);
    [[nodiscard]] ZTError pushRawData(const char* bytes, unsigned int count);
    [[nodiscard]] ZTError initiateSecurity();
    [[nodiscard]] ZTError sendChangeCipher(int timeout);
    [[nodiscard]] ZTError readChangeCipher(int timeout);
    // One fatal alert per stream at most.
    void sendAbortRecord(unsigned char description);
    // The warning close_notify; the result is not looked at.
    void sendCloseNotify(int timeout);
    [[nodiscard]] ZTError processAlertRecord();
    void changeOwner(VSecureOwner* newOwner) { owner = newOwner; }
    static void generateRandom(unsigned char* random32);

    bool isAborted() const { return aborted; }
    VTLSSession* getSession() const { return session; }
    bool isServerSide() const { return serverSide; }
    // Raw bytes buffered and not yet taken as records.
    unsigned int bufferedRawBytes() const { return rawFill - rawPosition; }

    void log(int level, const char* format, const auto&... values) const
    {
        if (owner != nullptr) owner->secureLog(level, format, ZTLogArgPack(values...));
    }

private:
    friend class handshaker;

    [[nodiscard]] ZTError fillRaw(int timeout);
    [[nodiscard]] ZTError serverRun(CRYRSA& key, const ZBData& certificate, int timeout);
    [[nodiscard]] ZTError clientRun(const char* serverName, const char* otherName, int timeout);
    [[nodiscard]] ZTError readSSL2Hello(int timeout);
    void computeMAC(bool reading, unsigned char type, const unsigned char* data, unsigned int length,
                    unsigned char* mac);
    [[nodiscard]] ZTError rawWrite(const void* bytes, unsigned int length, int timeout);
    // During a handshake the records of one flight go out in one write (small separate writes
    // would wait for the peer's delayed acknowledgements); a read or the end sends them.
    [[nodiscard]] ZTError flushWrites(int timeout);

    VSecureOwner* owner;
    const unsigned char* recordData = nullptr;
    uint32_t recordLength = 0;
    uint32_t handshakeOffset = 0;
    uint32_t applicationOffset = 16777216;
    unsigned char recordType = 255;

    unsigned char* raw;
    uint32_t rawPosition = 0;
    uint32_t rawFill = 0;

    bool serverSide = false;
    bool writeProtected = false;
    bool readProtected = false;
    bool aborted = false;
    handshaker* shaker = nullptr;

    alignas(8) unsigned char readInner[128];
    alignas(8) unsigned char readOuter[128];
    alignas(8) unsigned char writeInner[128];
    alignas(8) unsigned char writeOuter[128];
    CRYCipher* readCipher = nullptr;
    CRYCipher* writeCipher = nullptr;
    unsigned char readSequence[8] = {};
    unsigned char writeSequence[8] = {};
    unsigned char keyBlock[120] = {};

    unsigned char* output;
    unsigned char* work;
    bool holdWrites = false;
    std::vector<unsigned char> pending;
    VTLSSession* session = nullptr;
};
