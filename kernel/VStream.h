// VStream: base of every network session. One object per pool thread, serving one job after
// another (an accepted socket or a prepared outgoing job): buffered line input with time-outs,
// keyword parsing on the current line, output, the session log call (label MODULE[letter]-NNNNN),
// an abort any thread may call, and the hand-over of a connection to another session.
// Fields are written by the session's own thread, except what the pool writes between jobs and
// the socket shut-down done by abort under "VStream socket" (only the owner closes the socket).
// Once SSL 3.0 is on, reads and writes pass through the record layer (VSecureOwner gives it the
// plain socket); nothing a secured session reads or writes is traced.
// Errors: StreamAbortedError, StreamBufferOverflowError, StreamBlockTooLargeError.
#pragma once

// system
#include <atomic>
#include <cstdint>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTError.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTObject.h"

// crypto
#include "crypto/VSecureStream.h"

// this folder
#include "kernel/VModule.h"

class ZBData;
class ZTThread;
class VSettings;
class VStreamDispatch;

extern const ZTConstantString StreamAbortedError;         // "stream aborted"
extern const ZTConstantString StreamBufferOverflowError;  // "stream buffer overflow"
extern const ZTConstantString StreamBlockTooLargeError;   // "data block is too large"

class VStream : public ZTObject, public VSecureOwner {
public:
    // The peer's address (host order) for an accepted connection, the job pointer otherwise.
    using streamJob = uintptr_t;

    VStream();
    ~VStream() override;

    // Slots, in order.
    virtual void setBufferSizes();
    virtual void cleanup();
    virtual void collectStatistics();
    virtual void processInput();
    virtual void processOutput(void* job);
    virtual bool sendChallengeAndGetResponse(const char* challenge, unsigned int length);

    static void starter(ZTObject* session);
    void worker();

    const ZTString* classID() const override;
    int getJobID() const { return jobID; }
    const char* getModuleName() const;
    bool isSecured() const { return secureStream != nullptr; }
    void switchStatus(int newStatus) { protocolStatus = newStatus; }
    const char* getStatus() const { return status.load(std::memory_order_relaxed); }
    const char* getPeerName() const { return peerName; }
    unsigned int getStartTime() const { return startTime.load(std::memory_order_relaxed); }
    unsigned int getCommandTime() const { return commandTime.load(std::memory_order_relaxed); }

    template <typename... A>
    void log(int level, const char* format, const A&... values) const
    {
        if (module == nullptr || level > module->getLogLevel()) return;
        ZTLogArgPack<A...> pack(values...);
        logArgs(level, format, pack.args());
    }
    void logArgs(int level, const char* format, ZTLogArgs args) const;
    // The label: up to 22 characters of the module name, the kind letter, "-", five digits.
    // buffer holds at least 30 bytes.
    void formLabel(char* buffer) const;

    // Input. Time-outs in seconds.
    bool readResponse(int timeout);
    [[nodiscard]] ZTError readIntoBuffer(int timeout);
    [[nodiscard]] ZTError readAddingToBuffer(int timeout);
    [[nodiscard]] ZTError readData(char* buffer, unsigned int length, int timeout);
    // A new block (ZTFreeMem) of length + 1 bytes, NUL-terminated; null on failure, and for a
    // length above maxBlockLength before anything is allocated or read.
    char* readViaBuffer(unsigned int length, int timeout);
    bool expandRespBuffer(unsigned int size);
    [[nodiscard]] static ZTError rfcInputFunc(void* session, const char** data,
                                              unsigned int* size, unsigned int** position);

    // Output.
    bool writeData(const void* bytes, unsigned int length, int timeout);
    bool writeData(const ZBData* data, int timeout);
    bool writeString(const char* text, int timeout);

    // Parsing of the current line; blanks are spaces only.
    char scanSpaces();
    bool checkSymbol(char c);
    bool checkKey(const char* key);
    bool checkKeyNoSpace(const char* key);
    bool checkKeyWithColon(const char* key);
    void readStringFromResponse(char* buffer, unsigned int size);
    unsigned int readNumberFromResponse();

    // Connection control.
    void abort();
    void abortConnection();
    void passIOsubsystem(VStream* other);

    // TLS members.
    [[nodiscard]] ZTError lowLevelRead(char* buffer, unsigned int size, int timeout,
                                       unsigned int& count);
    [[nodiscard]] ZTError rereadSecureData(char* buffer, unsigned int size, unsigned int& count);
    [[nodiscard]] ZTError acceptSecureConnection(int timeout);
    [[nodiscard]] ZTError startSecureConnection(const char* hostName, const char* relayName,
                                                int timeout);
    [[nodiscard]] ZTError closeSecureConnection(int timeout);
    [[nodiscard]] ZTError checkSecureConnectionIsPossible();
    void changeSecureOwner(VStream* other);
    static void getSecureSettings(VSettings* settings);
    static bool setSecureSettings(VSettings* settings);

    static const char initialSecureNone[];      // "off"
    static const char initialSecureRequired[];  // "on"
    static const char* const initialSecureModes[];
    static const ZTConstantString ID;
    // Largest block readViaBuffer hands out.
    static constexpr unsigned int maxBlockLength = 64u << 20;
    // Bytes an over-long line may run on before the connection is cut off.
    static constexpr unsigned int maxDiscardedLine = 1u << 20;

protected:
    friend class VStreamDispatch;
    friend class VStreamLogin;

    // Written by the pool.
    VStreamDispatch* dispatcher = nullptr;
    int jobID = 0;
    bool tempClientAdded = false;
    bool secureActive = false;
    const char* jobName = nullptr;
    ZTThread* thread = nullptr;
    VSecureStream* secureStream = nullptr;
    int socket = -1;
    int protocolStatus = 0;
    VModule* module = nullptr;
    // Read by monitor pages on other threads, hence atomic like status.
    std::atomic<unsigned int> startTime{0};
    std::atomic<unsigned int> commandTime{0};
    unsigned int peerAddress = 0;
    unsigned int localAddress = 0;
    unsigned int clientAddress = 0;
    unsigned short localPort = 0;
    char peerName[64] = {};
    unsigned int lineSize = 1024;
    unsigned int lineLimit = 65536;
    unsigned int lineLength = 0;
    unsigned int parsePosition = 0;
    char* lineBuffer = nullptr;
    unsigned int inputSize = 4096;
    unsigned int inputFill = 0;
    unsigned int inputPosition = 0;
    char* inputBuffer = nullptr;
    char kindLetter = 0;
    std::atomic<bool> aborted{false};
    bool proxiedLogin = false;
    bool binaryData = false;
    bool cleaning = false;
    // The back-end connection (a VClientStream) while the session proxies; owned.
    ZTObject* backendConnection = nullptr;
    unsigned int bytesRead = 0;
    unsigned int bytesWritten = 0;
    unsigned int readCount = 0;
    unsigned int writeCount = 0;
    std::atomic<const char*> status{"waiting for a thread"};
    // Position in the pool's busy array while busy, else -1 (pool lock).
    int busyIndex = -1;
    // Set by readResponse when the last line was too long (consumed up to its LF).
    bool lineOverflow = false;
    // Words of the next input line shown by its trace; -1 all. A session kind sets it before
    // reading a line that carries a credential; readResponse resets it.
    int traceWords = -1;

private:
    // The record layer's plain side: socket I/O with the counters, never traced.
    [[nodiscard]] ZTError secureRawRead(char* buffer, unsigned int size, int timeout,
                                        unsigned int& got) override;
    bool secureRawWrite(const void* bytes, unsigned int length, int timeout) override;
    void secureLog(int level, const char* format, ZTLogArgs args) override;
    const char* secureOwnerName() const override { return getModuleName(); }
    int secureOwnerJob() const override { return jobID; }
    bool writeToSocket(const void* bytes, unsigned int length, int timeout);

    // The pool hands a job over under its lock: whatever abort may read is written here.
    void takeJob(int id, int newSocket, streamJob job, const char* name);
    void runJob(streamJob job);
    void runJobCatching(streamJob job);
    bool discardRestOfLine(int timeout);
    void traceLine(int shownWords) const;
    void closeOwnSocket();

    // Guards the socket number between the owner closing it and abort shutting it down.
    ZBLock socketLock{"VStream socket"};
};
