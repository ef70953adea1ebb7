// VStream: base of every network session. A session object serves one job after another (an
// accepted socket or a prepared outgoing job) on whichever pool worker runs it: buffered line
// input with time-outs, keyword parsing on the current line, output, the session log call (label
// MODULE[letter]-NNNNN), an abort any thread may call, and the hand-over of a connection to
// another session. Between commands a session may wait parked, without a thread (awaitCommand).
// Fields are written by the thread running the session, except what the pool writes under its
// lock when a job is taken, and the socket shut-down done by abort under "VStream socket" (only
// the owner closes the socket). The current line and its cursor are one member (inputLine,
// VStreamLine.h); the wait for the next command another, owned by the parking code
// (VStreamParkState.h). Once SSL 3.0 is on, reads and writes pass through the record
// layer (VSecureOwner gives it the plain socket); nothing a secured session reads is traced.
// Errors: StreamAbortedError, StreamBufferOverflowError, StreamBlockTooLargeError.
//
// Waiting for the next command without a thread (for the authors of protocol sessions):
//   A session kind keeps its blocking command style. processInput() greets and, instead of
//   looping over readResponse, ends with awaitCommand(timeout) and returns. The session is then
//   parked: its socket, buffered input, deadline and wake request wait in the pool's event loop,
//   and no thread is held. The pool calls resumeInput(reason) on some worker thread when:
//     Resume::inputReady  a whole line is buffered (a whole request, for a kind that says so
//                         in hasWholeCommand), or the input buffer is full, or the peer
//                         closed or failed: readResponse then reports it as usual;
//     Resume::timedOut    the time-out passed: readResponse fails at once as a read time-out;
//     Resume::woken       another thread called wake() (IMAP IDLE: the mailbox changed);
//     Resume::aborted     abort() was called, or a reply to an accepted peer could not be
//                         written: readResponse fails with StreamAbortedError.
//   resumeInput handles one command with the usual blocking calls (readResponse, readData,
//   writeData, a DATA or APPEND body may block) and ends with awaitCommand(timeout) again to
//   wait for the next one; returning without it ends the connection (clean-up as ever). So for
//   every reason but woken, "if (!readResponse(timeout)) return;" behaves as it always did. On
//   woken, do the wake's work (untagged EXISTS) and awaitCommand again without reading.
//   The time-out counts from the wait's start for the first byte and from the line's first byte
//   for the rest of it: a line that trickles in byte by byte cannot hold the session for ever.
//   Pipelined commands already buffered resume at once on the same thread. State between
//   commands lives in the session's fields. A kind that never calls awaitCommand keeps one
//   worker for the whole connection, as before.
//   wake() may be called from any thread by a holder of a reference to the session (retain it
//   while it is registered with a mailbox); a wake that finds the session running is kept and
//   ends its next wait at once; one that arrives after the job ended is at most one spurious
//   woken resume of a later job, which a session answers by waiting again.
#pragma once

// system
#include <atomic>
#include <cstdint>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTError.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTObject.h"

// crypto
#include "crypto/VSecureStream.h"

// this folder
#include "kernel/VModule.h"
#include "kernel/VStreamLine.h"
#include "kernel/VStreamLogin.h"
#include "kernel/VStreamParkState.h"

class ZBData;
class ZTThread;
class VSettings;
class VStreamDispatch;

extern const ZTConstantString StreamAbortedError;         // "stream aborted"
extern const ZTConstantString StreamBufferOverflowError;  // "stream buffer overflow"
extern const ZTConstantString StreamBlockTooLargeError;   // "data block is too large"

// The clock of session deadlines and the parking loop's timers.
long long VStreamMonotonicMilliseconds();

class VStream : public ZTObject, public VSecureOwner {
public:
    // The peer's address (host order) for an accepted connection, the job pointer otherwise.
    using streamJob = uintptr_t;

    // Why a parked session runs again (see the head of this file).
    enum class Resume { inputReady, timedOut, woken, aborted };

    // What the listener already knows of a connection it accepted: whether its socket carries
    // the keep-alive options, and the local end when the port is bound to one address (port 0:
    // the session asks the socket). Zero when given as {}.
    struct Accepted {
        bool keepAliveSet;
        unsigned int localAddress;
        unsigned short localPort;
    };

    VStream();
    ~VStream() override;

    // Slots, in order.
    virtual void setBufferSizes();
    virtual void cleanup();
    virtual void collectStatistics();
    virtual void processInput();
    virtual void processOutput(void* job);
    virtual bool sendChallengeAndGetResponse(const char* challenge, unsigned int length);
    // A parked session runs again; base: nothing, so the job ends.
    virtual void resumeInput(Resume reason);
    // True when the buffered bytes hold the next command whole (or can never become one, so
    // that the session runs to refuse it); base: a line, up to its LF.
    virtual bool hasWholeCommand(const char* bytes, unsigned int length) const;
    // True for kinds whose clients must log in (they set loginPending as they start): the
    // handshake of a secure port is then held to the login time-out like what follows it.
    virtual bool clientsMustLogIn() const { return false; }
    // The longest the handshake of a secure port may take: no longer than the kind would wait
    // for its first command on a plain port.
    virtual int initialHandshakeSeconds() const { return 120; }
    // What a client is told when the server's stop ends its session (an SMTP 421, an untagged
    // BYE, an LDAP notice of disconnection), within size bytes; its length, 0 when the kind has
    // none and the connection is cut.
    virtual unsigned int formStopFarewell(char* /*buffer*/, unsigned int /*size*/) const { return 0; }

    // The session kind's last call in processInput/resumeInput: park until the next command.
    // expectReply false: the peer is not about to answer (IMAP IDLE after a change report),
    // so the session parks at once instead of waiting briefly for input on its worker.
    void awaitCommand(int timeout, bool expectReply = true);
    // Any thread, holding a reference: end the current or next wait with Resume::woken.
    void wake();

    const ZTString* classID() const override;
    int getJobID() const { return jobID; }
    const char* getModuleName() const;
    bool isSecured() const { return secureStream != nullptr; }
    void switchStatus(int newStatus) { protocolStatus = newStatus; }
    const char* getStatus() const { return status.load(std::memory_order_relaxed); }
    const char* getPeerName() const { return peerName; }
    unsigned int getStartTime() const { return startTime.load(std::memory_order_relaxed); }
    unsigned int getCommandTime() const { return commandTime.load(std::memory_order_relaxed); }

    void log(int level, const char* format, const auto&... values) const
    {
        if (module != nullptr && level <= module->getLogLevel())
            logArgs(level, format, ZTLogArgPack(values...));
    }
    void logArgs(int level, const char* format, ZTLogArgs args) const;
    // The label: up to 22 characters of the module name, the kind letter, "-", five digits.
    // buffer holds at least 30 bytes.
    void formLabel(char* buffer) const;

    // Input. Time-outs in seconds.
    bool readResponse(int timeout);
    // The last read that failed waited out its time-out (the peer said nothing), rather than
    // meeting the peer's close, an error or an abort.
    bool lastReadTimedOut() const { return readTimedOut; }
    [[nodiscard]] ZTError readIntoBuffer(int timeout);
    // For a command read in pieces: the time (monotonic milliseconds) it must be whole by,
    // timeout seconds from its first byte when that came while the session waited parked, else
    // from now (0: no limit, as a negative timeout); and readIntoBuffer waiting no later than
    // that.
    long long commandDeadline(int timeout);
    [[nodiscard]] ZTError readIntoBufferBy(long long deadline, int timeout);
    [[nodiscard]] ZTError readAddingToBuffer(int timeout);
    [[nodiscard]] ZTError readData(char* buffer, unsigned int length, int timeout);
    // lowLevelRead for a wait that usually finds nothing yet (a kept connection's next
    // request): the receive itself sleeps, one call in place of a try, a poll and a second try.
    // The same results; the time-out is set on the socket once while it stays the same.
    [[nodiscard]] ZTError waitingRead(char* buffer, unsigned int size, int timeout, unsigned int& count);
    // A new block (ZTFreeMem) of length + 1 bytes, NUL-terminated; null on failure, and for a
    // length above maxBlockLength before anything is allocated or read.
    char* readViaBuffer(unsigned int length, int timeout);
    bool expandRespBuffer(unsigned int size);
    [[nodiscard]] static ZTError rfcInputFunc(void* session, const char** data,
                                              unsigned int* size, unsigned int** position);

    // Output.
    bool writeData(const void* bytes, unsigned int length, int timeout);
    bool writeData(const ZBData* data, int timeout);
    // Two pieces as one write, as if joined: a plain socket takes them in one gathered send.
    bool writeDataPair(const void* first, unsigned int firstLength, const void* second,
                       unsigned int secondLength, int timeout);
    bool writeString(const char* text, int timeout);
    // writeData whose time-out bounds the whole write, not each wait for the peer to take more:
    // a receiver reading a byte now and then cannot hold the session past it.
    bool writeDataWithin(const void* bytes, unsigned int length, int timeout);

    // Parsing of the current line (inputLine); blanks are spaces only.
    char scanSpaces() { return inputLine.scanSpaces(); }
    bool checkSymbol(char c) { return inputLine.checkSymbol(c); }
    bool checkKey(const char* key) { return inputLine.checkKey(key); }
    bool checkCommand(const char* key) { return inputLine.checkCommand(key); }
    bool checkKeyNoSpace(const char* key) { return inputLine.checkKeyNoSpace(key); }
    bool checkKeyWithColon(const char* key) { return inputLine.checkKeyWithColon(key); }
    void readStringFromResponse(char* buffer, unsigned int size)
    {
        inputLine.readString(buffer, size);
    }
    unsigned int readNumberFromResponse() { return inputLine.readNumber(); }

    // Connection control (abort: VStreamDispatch::abortJob names the job).
    void abortConnection();
    // Held while the session stores what a client sent and answers it: an abort meanwhile
    // (the server stopping) cuts the connection only after the answer, so a client is not
    // left to send again what was stored. held() is false when an abort came first: the
    // step is not to be taken.
    class AbortHold {
    public:
        explicit AbortHold(VStream& stream);
        ~AbortHold();
        AbortHold(const AbortHold&) = delete;
        AbortHold& operator=(const AbortHold&) = delete;
        bool held() const { return isHeld; }

    private:
        VStream& stream;
        bool isHeld;
    };
    // Held while an outgoing session sends a message's end and awaits the answer that tells
    // whether its peer took it: a stop meanwhile lets the answer come, up to the stop's
    // cut-off, so that a message the peer took is not left queued to be sent again.
    class StopHold {
    public:
        explicit StopHold(VStream& stream);
        ~StopHold();
        StopHold(const StopHold&) = delete;
        StopHold& operator=(const StopHold&) = delete;

    private:
        VStream& stream;
    };
    void passIOsubsystem(VStream* other);

    // TLS members.
    [[nodiscard]] ZTError lowLevelRead(char* buffer, unsigned int size, int timeout,
                                       unsigned int& count);
    [[nodiscard]] ZTError rereadSecureData(char* buffer, unsigned int size, unsigned int& count);
    // The most raw bytes one read for rereadSecureData may take: the record layer holds one
    // record at a time. size when the session is not secured.
    unsigned int secureReadSize(unsigned int size) const;
    [[nodiscard]] ZTError acceptSecureConnection(int timeout);
    [[nodiscard]] ZTError startSecureConnection(const char* hostName, const char* relayName,
                                                int timeout);
    [[nodiscard]] ZTError closeSecureConnection(int timeout);
    [[nodiscard]] ZTError checkSecureConnectionIsPossible();
    // Not secured yet, and the addressed domain has a key and certificate to secure it with.
    bool canOfferSecureConnection() const;
    void changeSecureOwner(VStream* other);
    static void getSecureSettings(VSettings* settings);
    static bool setSecureSettings(VSettings* settings);

    // Login path (VStreamLogin.cpp). What a login carries; checkAccess: null when the
    // client's address may connect, else the IP lists' error (logged).
    struct LoginCredentials;
    [[nodiscard]] ZTError checkAccess();
    // The login: an opened account, a relay to a back-end, or a failure (see LoginResult).
    // service: the account layer's service number the protocol serves.
    [[nodiscard]] VStreamLogin::LoginResult openAccountOrProxy(
        int service, const char* method, const char* parameter, unsigned int parameterLength,
        char (*accountAddress)[255], char (*routeAddress)[255], const char* password,
        VStreamLogin::ProxyConnect proxyConnect = nullptr);
    void closeAccount(VLoginAccount* account);
    // Relays bytes between the client and the back-end until either side closes or fails.
    // True when the back-end left first without a farewell: neither the client's line that
    // asks to leave (clientFarewell) nor the back-end's own (backendFarewell) went by, so the
    // client has yet to be told why the connection ends. Each word matches a line's start;
    // backendLiterals: the back-end's lines carry literals whose contents are no lines of it.
    bool doProxyJob(const char* clientFarewell = nullptr, const char* backendFarewell = nullptr,
                    bool backendLiterals = false);
    // Relayed bytes to the client with a 300-second time-out, counted and never traced.
    bool sendToClient(const char* bytes, unsigned int count);
    // The job's challenge, "<jobID.startTime.random@maindomain>" within size bytes (callers
    // pass 100): made once per job with random bytes, so a digest or proof made for one
    // connection is worth nothing on another.
    void formCRAMKey(char* buffer, unsigned int size) const;
    // A challenge of the same form with new random bytes, for one SASL exchange only.
    void formFreshCRAMKey(char* buffer, unsigned int size) const;

    static const char initialSecureNone[];      // "off"
    static const char initialSecureRequired[];  // "on"
    static const char* const initialSecureModes[];
    static const ZTConstantString ID;
    // Largest block readViaBuffer hands out.
    static constexpr unsigned int maxBlockLength = 64u << 20;
    // Bytes an over-long line may run on before the connection is cut off.
    static constexpr unsigned int maxDiscardedLine = 1u << 20;
    // Seconds to write the refusal of an over-long line (VStreamLine::setOverflowReply).
    static constexpr int overflowReplyTimeout = 30;
    // Idle seconds before keep-alive probes find a peer that vanished without a FIN.
    static constexpr int keepAliveSeconds = 180;
    // The longest any read or wait lasts while a login is pending (see loginPending), seconds.
    static inline std::atomic<int> loginTimeout{60};

protected:
    friend class VStreamDispatch;
    friend class VStreamParking;

    // What the session writes waits until the monotonic time until (a failed login's reply);
    // the wait is parked, holding no worker, also when the job ends meanwhile (one request of
    // HTTP, a last failure that closes the connection): it ends once the reply went.
    // releaseHeldOutput sends it now.
    void holdOutput(long long until);
    bool releaseHeldOutput();
    bool holdsOutput() const { return parkState.holdUntil != 0; }
    static constexpr unsigned int maxHeldOutput = 65536;

    // The one budget of failed logins, for every kind's logins that do not go through
    // openAccountOrProxy (Basic authorizations, web forms, directory binds, cluster proofs).
    // refusedForFailures: the client spent it (logged); else the login holds a place in the
    // budget until its outcome (or the job's end), and a second call before then asks only
    // whether the budget ran out meanwhile. countFailedLogin: a failure counted against the
    // client and the name (null: none at stake), its reply held from started (monotonic
    // milliseconds, the attempt's start) by its delay, alike for unknown names and wrong
    // passwords. forgetFailedLogins: a login of the name succeeded.
    bool refusedForFailures(unsigned int client, const char* name);
    void countFailedLogin(unsigned int client, const char* name, long long started);
    void forgetFailedLogins(const char* name);
    void releaseGuessPlace();

    // Ends whatever job the session holds, from any thread. Only the pool calls it, through
    // abortJob (which names the job, so an abort meant for a finished job never reaches the
    // client that came next) or at shutdown.
    void abort();
    // The pool's stop: an abort that leaves the sending side open, so that the session's own
    // thread can still tell its client why the connection ends (formStopFarewell).
    // cutOffAfterStop, once the farewells had their time, shuts it as abort does.
    void abortForStop();
    void cutOffAfterStop();

    // An outgoing session's own connection: takes over a connected socket, or closes the one
    // it holds, under "VStream socket" (so an abort from another thread sees either).
    void attachSocket(int newSocket);
    void detachSocket();
    // A job's line and input buffers, at the sizes setBufferSizes chose, and their end.
    void allocateBuffers();
    void freeBuffers();

    // Written by the pool.
    VStreamDispatch* dispatcher = nullptr;
    int jobID = 0;
    bool tempClientAdded = false;
    bool secureActive = false;
    const char* jobName = nullptr;
    // The socket came from a listener that set the keep-alive options once for all it accepts,
    // and the local end when it knew it.
    Accepted accepted{};
    // The receive time-out waitingRead set on the current socket, seconds; 0 none.
    int receiveTimeoutSet = 0;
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
    // The job's challenge once formCRAMKey made it; empty until then.
    mutable char jobChallenge[100] = {};
    // The current input line and its cursor.
    VStreamLine inputLine;
    unsigned int inputSize = 4096;
    unsigned int inputFill = 0;
    unsigned int inputPosition = 0;
    char* inputBuffer = nullptr;
    char kindLetter = 0;
    std::atomic<bool> aborted{false};
    // A write failed (the peer stopped reading or went away): the connection is reset at its
    // close, not left to drain what the kernel still holds for it.
    bool writeFailed = false;
    bool readTimedOut = false;
    // The job serves a connection it accepted (not one it opened to a server).
    bool acceptedJob = false;
    bool proxiedLogin = false;
    // The address whose failed-login budget this session's login in progress holds a place in.
    bool holdsGuessPlace = false;
    unsigned int guessPlaceAddress = 0;
    // Set by a kind whose clients must log in, cleared by a login that succeeded: until then
    // no read or wait lasts longer than loginTimeout, so strangers cannot hold channels idle.
    bool loginPending = false;
    bool binaryData = false;
    bool cleaning = false;
    // The back-end connection while the session proxies.
    ZBRef<VClientStream> backendConnection;
    // Whether one relayed direction has carried a line that begins with word (case ignored,
    // blanks before it skipped as the sessions do), followed across reads. A word that does
    // not end in a blank must be the line's whole first word. With literals, a line that ends
    // in "{n}" is followed by n bytes of content (an IMAP or ACAP literal: message text),
    // which are no line starts; a status line (OK, NO, BAD, BYE, PREAUTH) ends in free text,
    // so a "{n}" at its end announces nothing.
    struct RelayLineWatch {
        const char* word = nullptr;
        bool literals = false;
        unsigned int matched = 0;
        // Within the line's first bytes, read one at a time; past them lines go by at memchr's pace.
        bool lineStart = true;
        // The line so far is the word, or the start of it.
        bool matching = true;
        // The whole word went by, then a CR that only a line feed may follow.
        bool returnAfterWord = false;
        bool seen = false;
        // Content bytes of the current literal still to come.
        unsigned long long literalLeft = 0;
        // The last bytes of the current line from earlier reads, for a "{n}" cut by a read.
        char tail[24] = {};
        unsigned int tailLength = 0;
        // The line's first bytes, enough for a tag and a status word.
        char head[40] = {};
        unsigned int headLength = 0;
        void feed(const char* bytes, unsigned int count);

    private:
        void keepTail(const char* from, const char* end);
        bool endsInLiteral(const char* from, const char* lineEnd, unsigned long long& size) const;
        bool statusLine() const;
        // One byte at a line's start; false when it ended the line.
        bool startByte(char c);
    };
    RelayLineWatch clientLeaving;
    RelayLineWatch backendLeaving;
    unsigned int bytesRead = 0;
    unsigned int bytesWritten = 0;
    unsigned int readCount = 0;
    unsigned int writeCount = 0;
    std::atomic<const char*> status{"waiting for a thread"};
    // Position in the pool's busy array while busy, else -1 (pool lock).
    int busyIndex = -1;
    // The pool's event loop this job's waits park in (set by the pool as the job starts; read
    // by wakers on any thread).
    std::atomic<int> parkingSlot{0};
    // The client address whose share of the pool this job counts against, 0 none (pool lock).
    unsigned int sharedAddress = 0;
    // Words of the next input line shown by its trace; -1 all. A session kind sets it before
    // reading a line that carries a credential; readResponse resets it.
    int traceWords = -1;
    // Lines still traced without a word: after an AUTH answered before any challenge, a client
    // that did not wait sends its answers as lines of their own (LOGIN's two at most). Set when
    // such a command is read, cleared once a challenge goes out or the login succeeds.
    int unaskedAnswerLines = 0;
    static constexpr int unaskedAnswersAtMost = 2;
    // Before a command line is read: a line that may be such an answer is traced without a word.
    void stepUnaskedAnswers()
    {
        if (unaskedAnswerLines <= 0) return;
        unaskedAnswerLines--;
        traceWords = 0;
    }
    // The line read as a SASL answer, Base64-decoded in place and its cursor at the start;
    // false (logged) when it is not Base64, which a decode around stray bytes would hide.
    bool decodeBase64Answer();

private:
    // Waiting for the next command (the parking code's; while parked, the loop owns it).
    VStreamParkState parkState;

    // While a handshake runs, the time its reads must end by (monotonic milliseconds); 0 none.
    // Its time-out bounds the whole handshake, so a peer sending a byte now and then cannot
    // hold the session past it.
    long long handshakeDeadline = 0;
    // While writeDataWithin runs, the time its socket writes must end by (monotonic
    // milliseconds); 0 none.
    long long writeDeadline = 0;
    ZTError runHandshake(int timeout, bool accepting, const char* hostName, const char* relayName);

    // The record layer's plain side: socket I/O with the counters, never traced.
    [[nodiscard]] ZTError secureRawRead(char* buffer, unsigned int size, int timeout,
                                        unsigned int& got) override;
    bool secureRawWrite(const void* bytes, unsigned int length, int timeout) override;
    void secureLog(int level, const char* format, ZTLogArgs args) override;
    const char* secureOwnerName() const override { return getModuleName(); }
    int secureOwnerJob() const override { return jobID; }
    bool writeToSocket(const void* bytes, unsigned int length, int timeout);
    // An abort, or a reply an accepted peer did not take: no more input is read. A client that
    // pipelined commands and reads nothing would otherwise cost one write time-out for each.
    bool inputCutOff() const { return aborted.load(std::memory_order_relaxed) || (writeFailed && acceptedJob); }

    // Login path steps (VStreamLogin.cpp).
    [[nodiscard]] ZTError readLoginCredentials(const char* method, const char* parameter,
                                               unsigned int parameterLength,
                                               const char* password, LoginCredentials& c);
    [[nodiscard]] ZTError readNameAndDigest(LoginCredentials& c);
    bool loginChallenge(const char* text, unsigned int length);
    // After the client's half-close in the relay: the end goes on to the back-end, and its
    // answers to the client until it closes or stays silent for a minute.
    void drainBackend(VClientStream& backend, char* buffer, unsigned int size);
    // The relay on a thread per direction; false when no second thread could start.
    // backendEnded: the back-end's side ended the relay (its end, a failure or its silence).
    // owed: client bytes went to the back-end before it, still unanswered.
    bool relayBothWays(VClientStream& backend, bool owed, bool& backendEnded);

    // The pool hands a job over under its lock: whatever abort may read is written here, and
    // aborted is cleared here, so that an abort of the previous job cannot outlive it.
    void takeJob(int id, int newSocket, streamJob job, const char* name, Accepted from = {});
    // One step of the job on the calling worker; true when the session is parked afterwards.
    bool startJob(streamJob job);
    bool resumeJob(Resume reason);
    // afterStep: the session has just run a step, not been resumed by input it has not read.
    bool continueJob(bool afterStep = true);
    void finishJob();
    void runJob(streamJob job);
    void runStep(void (VStream::*step)(streamJob, Resume), streamJob job, Resume reason);
    void stepStart(streamJob job, Resume);
    void stepResume(streamJob, Resume reason);
    // True when the session can run now without waiting (and why); fills the input buffer
    // from what has arrived without blocking, unless a brief wait follows (waitFollows), which
    // takes what is there just as well.
    bool readyToResume(Resume& reason, bool waitFollows = false);
    // The job has ended with a reply held: it waits parked for the hold alone, then ends
    // without another step. False when nothing is held.
    bool endAfterHeldOutput();
    // Whether waitBriefly would wait now.
    bool waitsBriefly() const;
    // Waits up to parkGraceMilliseconds for input before the session parks; true when some came.
    bool waitBriefly();
    static constexpr int parkGraceMilliseconds = 2;
    [[nodiscard]] ZTError fillBuffer(int wait, int timeout);
    bool discardRestOfLine(int timeout);
    void traceLine(int shownWords) const;
    void closeOwnSocket();

    // Guards the socket number between the owner closing it and abort shutting it down.
    ZBLock socketLock{"VStream socket"};
    // An AbortHold is open (under socketLock).
    bool abortHeld = false;
    // A StopHold is open, and the stop that came meanwhile waits for its end (under socketLock).
    bool stopHeld = false;
    bool stopDeferred = false;
    // The stop ended the job and its client is yet to hear the farewell; the socket's sending
    // side stays open meanwhile (set and cleared under socketLock).
    std::atomic<bool> stopFarewellDue{false};
    // Shuts the socket down for an abort, under socketLock.
    void shutForAbort();
    // Writes the farewell when one is due, on the session's own thread, before its socket closes.
    void sayStopFarewell();
    static constexpr int stopFarewellSeconds = 2;
};
