// The SSL 3.0 layer: cipher suites, the key-material function, the owner interface through which
// the record layer reaches its session's plain socket, the session cache entries (VTLSSession)
// and the record layer with its handshakes (VSecureStream).
// A VSecureStream has no lock: only its owner session's thread uses it. Cache entries are shared
// by reference count; the cache itself sits under the lock "TLS Sessions" (CRYTLSSession.cpp).
// Failures are the error objects declared below (and the socket errors passed up unchanged).
#pragma once

// system
#include <atomic>
#include <cstdint>
#include <vector>

// foundation
#include "foundation/ZTError.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTObject.h"

// this folder
#include "crypto/CRYDigester.h"
#include "crypto/CRYRC4.h"

class CRYRSA;
class ZBData;
class VSettings;
class handshaker;

struct CRYCipherSuiteClass {
    unsigned char code[2];
    unsigned char ssl2Code[3];
    unsigned char isExport;
    unsigned char limitsKeyExchange;
    uint32_t keyLength;
    const CRYDigestClass* digestClass;
    const CRYCipherClass* cipherClass;
};

extern const CRYCipherSuiteClass CRYCipherSuites[3];
constexpr unsigned int CRYCipherSuiteCount = 3;
// Null for an unknown code or cipher kind.
const CRYCipherSuiteClass* CRYFindCipherSuite(const unsigned char code[2]);
const CRYCipherSuiteClass* CRYFindSSL2CipherSuite(const unsigned char kind[3]);
// The suites this system negotiates (never the 40-bit export one).
bool CRYSuiteIsNegotiable(const CRYCipherSuiteClass* suite);

// SSL 3.0 key material: rounds of MD5(secret, SHA-1(letters, secret, random1, random2)); at most
// 320 bytes (more throws a plain text).
void SSL3GenerateKeyMaterial(const unsigned char* random1, const unsigned char* random2,
                             const unsigned char* secret, unsigned int secretLength, unsigned char* out,
                             unsigned int outLength);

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

// One negotiated session: suite, version and master secret under a 32-byte random id. Made at a
// hello (count 1, the connection's); it joins the cache only once both Finished messages have
// been verified, so a failed handshake leaves nothing behind to resume.
class VTLSSession : public ZTObject {
public:
    static constexpr unsigned int idLength = 32;

    VTLSSession(const CRYCipherSuiteClass* suite, unsigned char version, VSecureOwner* owner);
    ~VTLSSession() override;
    const ZTString* classID() const override;

    static void init();
    static void retire();

    // A cached entry for resumption with a new reference, or null.
    static VTLSSession* findSession(const unsigned char* id, unsigned int length, VSecureOwner* owner);
    // Puts a completed session into the cache (the cache takes its own reference).
    void enterCache();
    // Gives the connection's reference back.
    void close(VSecureOwner* owner);
    // The sweep (a cycle task): drops entries idle for longer than the time to live.
    static void recycler();

    template <typename... A>
    void log(int level, const char* format, const A&... values) const
    {
        if (level > logLevel) return;
        ZTLogArgPack<A...> pack(values...);
        logArgs(level, format, pack.args());
    }

    // Read by the SNMP agent and the tests.
    static int32_t entries;
    static int32_t inUse;
    static int32_t lastNumber;
    static std::atomic<int> timeToLive;
    static std::atomic<int> logLevel;
    static int cachedCount();

    VTLSSession* prev = nullptr;
    VTLSSession* next = nullptr;
    uint32_t idleSince = 0xFFFFFFFF;
    unsigned char version;
    int32_t number = 0;
    unsigned char sessionId[idLength];
    const CRYCipherSuiteClass* suite;
    unsigned char masterSecret[48];
    bool cached = false;

    static const ZTConstantString ID;

private:
    void logArgs(int level, const char* format, ZTLogArgs args) const;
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

    template <typename... A>
    void log(int level, const char* format, const A&... values) const
    {
        if (owner == nullptr) return;
        ZTLogArgPack<A...> pack(values...);
        owner->secureLog(level, format, pack.args());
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

// Error objects of the record layer and handshakes, compared by identity.
extern const ZTConstantString TLSRecordVersionError;        // "TLS record version is not 3.x"
extern const ZTConstantString TLSRecordLengthError;         // "TLS record length is too long"
extern const ZTConstantString TLSBlockVersionError;         // "TLS block version is incorrect"
extern const ZTConstantString TLSCipheredTooLongError;      // "TLS ciphered fragment is too long"
extern const ZTConstantString TLSCompressedTooLongError;    // "TLS compressed fragment is too long"
extern const ZTConstantString TLSBadMACError;               // "TLS block signature is incorrect"
extern const ZTConstantString TLSPlainTooLongError;         // "TLS plain text fragment is too long"
extern const ZTConstantString TLSWriteAbortedError;
extern const ZTConstantString TLSChannelWriteError;         // "TLS channel write failed"
extern const ZTConstantString TLSKeyMaterialError;
extern const ZTConstantString TLSNotChangeCipherError;
extern const ZTConstantString TLSNotDataRecordError;
extern const ZTConstantString TLSAlertReceivedError;        // "TLS alert record received"
extern const ZTConstantString TLSClosedByPeerError;         // "TLS connection is being closed by peer"
extern const ZTConstantString TLSUnknownAlertError;
extern const ZTConstantString TLSPushFailedError;           // "failed to push data into TLS raw buffer"
extern const ZTConstantString TLSPlainHTTPError;            // "Plain-Text HTTP request on a secure port"
extern const ZTConstantString TLSSSL2NotSupportedError;     // "SSLv2 is not supported"
extern const ZTConstantString TLSNotSSL2HelloError;
extern const ZTConstantString TLSSSL2FormatError;
extern const ZTConstantString TLSNoCipherError;             // "none of client TLS cipher methods is supported"
extern const ZTConstantString TLSNotHelloError;             // "not a TLS 'hello' record"
extern const ZTConstantString TLSHelloFormatError;          // "TLS 'client-hello' format error"
extern const ZTConstantString TLSNoCompressionError;
extern const ZTConstantString TLSResumeCipherError;         // "resume request has a wrong cipher"
extern const ZTConstantString TLSResumeVersionError;
extern const ZTConstantString TLSHandshakeError;            // "TLS handshake error"
extern const ZTConstantString TLSNotKeyExchangeError;
extern const ZTConstantString TLSKeyExchangeCipherError;
extern const ZTConstantString TLSNotFinishedError;
extern const ZTConstantString TLSFinishedError;             // "TLS negotiation 'finished' check failed"
extern const ZTConstantString TLSNotHandshakeError;         // "not a TLS handshake-type record"
extern const ZTConstantString TLSServerHelloFormatError;    // "TLS server-hello format error"
extern const ZTConstantString TLSServerCipherError;         // "server TLS cipher method is not supported"
extern const ZTConstantString TLSNotCertificateError;
extern const ZTConstantString TLSCertificateFormatError;
extern const ZTConstantString TLSCertificateParseError;     // "failed to parse the server certificate"
extern const ZTConstantString TLSCertificateNotYetError;    // "server certificate is not valid yet"
extern const ZTConstantString TLSCertificateExpiredError;   // "server certificate is expired"
extern const ZTConstantString TLSSubjectFormatError;
extern const ZTConstantString TLSNameMismatchError;
extern const ZTConstantString TLSServerKeyExchangeError;    // a server key exchange is refused
extern const ZTConstantString TLSCertRequestFormatError;
extern const ZTConstantString TLSNotHelloDoneError;
