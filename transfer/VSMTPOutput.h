// VSMTPOutput: SMTP delivery. A sender thread starts a job (outputHost) per due host of the
// SMTP host queue; each job runs up to ChannelsPerHost channels (sessions of the output pool)
// that find the relay, greet it and send the host's batches, reporting every recipient.
// Lock "SMTP output channels" (jobs, channel lists, use counts, busy marks) is taken before the
// host queue's lock (batch lists); both are held while a channel picks a batch.
// Errors: ConnectionBrokenError, AuthenticationFailedError, and generateErrorReport's reports.
#pragma once

// system
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTError.h"

// kernel
#include "kernel/VStream.h"

// queue
#include "queue/VDeliveryOutcome.h"

// this folder
#include "transfer/VSMTPOutStream.h"

class ZTRendezvous;
class ZTLock;
class ZTString;
class VHost;
class VHostsQueue;
class VMessage;
class VAddress;
class VSettings;
class VSMTP;
class VStreamDispatch;
struct messageBatch;
struct dnsMXSearchResult;
class VSMTPOutput;

// Its setting keys, which the WebAdmin pages use too.
extern const ZTConstantString keyATRNLoginName;       // "ATRNLoginName"
extern const ZTConstantString keyATRNPassword;        // "ATRNPassword"
extern const ZTConstantString keyAltDelayFailedTime;  // "AltDelayFailedTime"
extern const ZTConstantString keyBackupServer;        // "BackupServer"
extern const ZTConstantString keyChangeDelayAfter;    // "ChangeDelayAfter"
extern const ZTConstantString keyChannelsPerHost;     // "ChannelsPerHost"
extern const ZTConstantString keyDelayFailedTime;     // "DelayFailedTime"
extern const ZTConstantString keyHoldHosts;           // "HoldHosts"
extern const ZTConstantString keyMaxAttemptsTime;     // "MaxAttemptsTime"
extern const ZTConstantString keyMaxOutputChannels;   // "MaxOutputChannels"
extern const ZTConstantString keySecureHosts;         // "SecureHosts"
extern const ZTConstantString keySendWakeups;         // "SendWakeups"
extern const ZTConstantString keyStartParallel;       // "StartParallel"
extern const ZTConstantString keyUseATRN;             // "UseATRN"
extern const ZTConstantString keyWakeupInterval;      // "WakeupInterval"

// One active destination host (or the wake-up job, host null).
struct outputHost {
    VHost* host = nullptr;
    int useCount = 0;
    outputHost* previous = nullptr;
    outputHost* next = nullptr;
    VSMTPOutput* firstChannel = nullptr;
    VSMTPOutput* lastChannel = nullptr;
    uint32_t lastFailureTime = 0;
    uint32_t lastBatchStartTime = 0;
    int port = 25;
    char relayName[255] = {};
    static constexpr int maxAddresses = 20;
    unsigned int addresses[maxAddresses + 1] = {};
    bool relayAllowed = false;
    ZBRef<ZTRendezvous> rendezvous;
};

class VSMTPOutput : public VStream {
public:
    // Reports: null on success, else ConnectionBrokenError and the other constants, or a new
    // text from generateErrorReport.
    using Report = VReportText;

    VSMTPOutput();
    ~VSMTPOutput() override;
    const ZTString* classID() const override;
    void cleanup() override;
    void collectStatistics() override;
    void processOutput(void* job) override;

    // Module-wide (VSMTPOutput.cpp).
    static void start(VSMTP* module);
    static void shutdown();
    static void close();
    static void enqueue(VMessage* message, const char* hostName, VAddress* first, VAddress* last);
    static void getSettings(VSettings* settings);
    [[nodiscard]] static bool setSettings(const VSettings* settings);
    static VStream* generator();
    static bool startHostJob(VHost* host, ZTRendezvous* rendezvous);
    // True when HoldHosts lists the host (no case).
    static bool isHeldHost(const char* host);
    static bool isSecureHost(const char* host);
    static VHostsQueue* hostsQueue();
    static VStreamDispatch* outputPool();

    // Wake-ups (VSMTPOutputWakeup.cpp).
    static int wakeupDomain(const char* domain);
    static void wakeupDomains(VHost* host);
    [[nodiscard]] static ZTError startATRNDomain(const char* domain, ZTRendezvous* rendezvous);
    static void getWakeupSettings(VSettings* settings);
    [[nodiscard]] static bool setWakeupSettings(const VSettings* settings);
    [[nodiscard]] Report startRemoteQueues();

    // The dialogue (VSMTPOutputDialogue.cpp).
    bool readResponseLines(char mode, bool longWait);
    [[nodiscard]] Report readInitialPrompt(bool shortWait);
    bool sendHello();
    [[nodiscard]] Report sendBatch(bool& permanent);
    bool sendAddresses();
    // With PIPELINING offered: MAIL, the RCPTs in groups and DATA with the last group, every
    // reply then read in order and sorted as one by one; null with toText when DATA got 354.
    [[nodiscard]] Report sendEnvelopePipelined(const char* returnPath, const optionElem* options,
                                               bool& permanent, bool& toText);
    void sendRecipient(VAddress* address);
    [[nodiscard]] Report refusedReturnPath(const char* returnPath, bool& permanent);
    [[nodiscard]] Report refusedData(bool& permanent);
    bool sendMessageBody();
    bool sendReset();
    bool sendQuit();
    [[nodiscard]] Report startSecureSending(bool& permanent);
    [[nodiscard]] Report authenticate(const char* login, const char* password);
    [[nodiscard]] Report sendAuthCommandAndReadResponse(const char* text, bool encode, bool decode,
                                                         bool secret = false);
    void sendCommand(const char* verb, const char* argument, bool bracket,
                     const optionElem* options);
    // A new text: template with ^3 the last reply line, ^4 argument, ^5 the relay, ^9 a
    // line end (at most 200 bytes).
    Report generateErrorReport(const char* templ, const char* argument);
    int getReplyCode() const { return replyCode; }

    // Relay search (VSMTPOutputRelay.cpp).
    [[nodiscard]] Report openMailConnection(bool& permanent);
    [[nodiscard]] ZTError searchRelay(const char* name);
    [[nodiscard]] Report tryConnect(bool shortWait);
    // True when an address (with the relay's port) is this server: 0.0.0.0, all of 127/8 and
    // every address of the server's own, on port 25 or the SMTP listener's port.
    static bool isOwnRelay(unsigned int address, int port);

    // Channels (VSMTPOutputChannel.cpp).
    bool getNextBatch();
    void tryToCreateParallelChannel();
    // The second of its last look: it runs after every block of a message text, and what it
    // weighs changes by the second.
    uint32_t parallelCheckedAt = 0;
    bool checkIfCanRelay();
    void delayOrRejectAddress(VAddress* address);
    void reenqueueDelayedAddresses();
    // Moves an address behind the batch's others (a pipelined refusal to retry with them).
    void moveAddressToEnd(VAddress* address);
    void reenqueueRemainingAddresses(VAddress* address);

    // What relay search asks: the resolver (VDNR unless a test installs another), the cluster's
    // back-end members (none configured unless installed).
    struct Resolver {
        ZTError (*searchMXRecords)(const char* domain, dnsMXSearchResult* result, unsigned int size);
        ZTError (*searchAddressesWithPort)(const char* name, unsigned int* addresses, int capacity,
                                           int* port);
    };
    static void setResolver(const Resolver* resolver);
    using ClusterMemberAddress = unsigned int (*)(const char* name);
    static void setClusterMembers(ClusterMemberAddress lookup, int backendPort);
    // Test seam: the fixed retry delays (a batch refused whole: 1800 s; refused recipients:
    // 3600 s after the session start); 0 restores them.
    static void setFixedDelays(uint32_t batchDelay, uint32_t recipientDelay);
    // Test seam: every reply read waits at most this many seconds; 0 restores the real ones.
    static void setReplyTimeout(int seconds);

    // Accepted recipients after which a refused one and those behind it go to a new batch.
    static constexpr int retryAddressesTreshHold = 10;
    // RCPT commands in one pipelined group: their replies fit any socket buffer, so neither
    // side blocks writing while the other does.
    static constexpr int pipelineGroup = 100;

    static const ZTConstantString ID;
    static const ZTConstantString ConnectionBrokenError;      // "connection is broken"
    static const ZTConstantString AuthenticationFailedError;  // "authentication on the remote server failed"
    static const ZTConstantString EmptyQueueError;            // "domain queue is empty"

    // Settings.
    static std::atomic<int> maxOutputChannels;
    static std::atomic<int> channelsPerHost;
    static std::atomic<int> startParallel;
    static std::atomic<int> delayFailedTime;
    static std::atomic<int> altDelayFailedTime;
    static std::atomic<int> changeDelayAfter;
    static std::atomic<int> maxAttemptsTime;

    // Module totals (SNMP "smtpOuput").
    enum Counter {
        cConnectionsMade, cConnectionsFailed, cRecipientsAccepted, cRecipientsRejected,
        cMailFromRejected, cDataRejected, cBodiesRejected, cMessagesSent, counterCount
    };
    static std::atomic<int> totals[counterCount];
    static std::atomic<int> totalBytes;

    // The wake-up job (one host entry that sends the wake-ups) and its settings.
    static outputHost wakeupJob;
    static std::atomic<bool> sendWakeups;
    static std::atomic<bool> useATRN;
    static std::atomic<int> wakeupInterval;
    static std::string backupServer();
    static std::string atrnLoginName();
    static std::string atrnPassword();

    // Statuses shown on the waiting-hosts page.
    static std::atomic<const char*> senderStatus;
    static std::atomic<const char*> wakenerStatus;

    // What the "SMTPSend" page shows (VSMTPOutputShown.cpp): every active job in list order
    // (the wake-up job last, host empty, while it runs) with its channels, copied under "SMTP
    // output channels" and then the host queue's lock.
    struct ChannelShown {
        int jobID = 0;
        bool greeted = false;
        const char* status = nullptr;
        uint32_t started = 0;
        // The batch being sent (message 0: none) and how far its text has gone, in percent.
        unsigned int message = 0;
        std::string returnPath;
        unsigned int size = 0;
        int percent = 0;
    };
    struct JobShown {
        bool wakeup = false;
        std::string host;
        int batches = 0;
        std::vector<ChannelShown> channels;
    };
    static std::vector<JobShown> showJobs();

    // Protocol state, read by the monitor pages.
    bool isGreeted() const { return greeted; }
    messageBatch* currentBatch() const { return batch; }
    // The file offset the message text has been sent to.
    unsigned int sentPosition() const { return bodyPosition.load(std::memory_order_relaxed); }
    outputHost* getJob() const { return job; }
    VSMTPOutput* nextChannel() const { return nextInJob; }

private:
    friend class VSMTPOutputTest;
    static void sender(ZTObject*);
    void resetSession();
    void closeConnection();
    void runChannel(Report& error);
    void finishChannel(Report error, bool permanent);
    uint32_t recipientDelay() const;

    // Protocol state.
    int replyCode = 0;
    bool esmtp = false;
    SMTPOffers offered;
    bool greeted = false;
    // The peer's reply ran on without a line end until the stream cut it off (and marked the
    // session aborted): the peer's fault, not a shutdown's.
    bool cutOff = false;
    char work[VSMTPOutStream::lineCapacity + VSMTPOutStream::lineReserve];
    // Commands held while a pipelined group is formed, written at once.
    bool holdCommands = false;
    std::string heldCommands;
    std::atomic<unsigned int> bodyPosition{0};
    uint16_t counters[counterCount] = {};
    uint32_t bytesSent = 0;

    // Channel state.
    outputHost* job = nullptr;
    VSMTPOutput* previousInJob = nullptr;
    VSMTPOutput* nextInJob = nullptr;
    std::atomic<messageBatch*> batch{nullptr};
    messageBatch* delayedBatch = nullptr;
    uint32_t sessionStart = 0;  // monotonic seconds: a retry counts from it across clock steps
};
