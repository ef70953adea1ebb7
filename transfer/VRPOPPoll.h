// VRPOPPoll: one poll job, a POP3 client session on a thread of the RPOP module's pool. It
// connects to the host of a polling record, logs in (APOP or USER and PASS), lists the mailbox
// (STAT, then UIDL), makes every message it has not fetched before a queue file with its
// envelope, submits it (durable) and records its identifier, then deletes it on the host
// unless the record leaves mail there, quits and reports to the module. A message read to its
// end but refused for its lines or its header, or read past every size it could have, stays
// on the host, and later jobs pass over it, so that it never holds back the messages behind
// it; one the record's account has no room for stays there until it has. It reads its record
// through the copy made when the job starts. Used by its pool thread only; the record store's
// locks are the module's (VRPOP.h). Errors: NoIPAddressError, NoPromptError, BadPromptError,
// VRPOP::SelfPollError, HeaderTooLongError, MessageTooLargeError, VAccount::AccountIsFullError;
// the failures of a session go to the module as constant texts.
#pragma once

// system
#include <atomic>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZTData.h"

// mailformats
#include "mailformats/RFC822Parser.h"

// kernel
#include "kernel/VStream.h"

// queue
#include "queue/Envelope.h"
#include "queue/VTempFile.h"

// this folder
#include "transfer/VRPOPPrivate.h"


class VRPOPPoll : public VStream {
public:
    static const ZTConstantString ID;
    static const ZTConstantString NoIPAddressError;      // "No IP address for the host"
    static const ZTConstantString NoPromptError;         // "No POP prompt at the host"
    static const ZTConstantString BadPromptError;        // "Bad POP prompt at the host"
    // Bounds of what one message may hold: the header the message reader allows for one
    // field, the text what the host announced for the whole mailbox.
    static const ZTConstantString HeaderTooLongError;    // "message header is too long"
    static const ZTConstantString MessageTooLargeError;  // "message is larger than the mailbox"

    // The most messages one job takes; the rest wait for the next poll.
    static constexpr int maxMessagesPerJob = 50000;

    static VStream* generator();
    VRPOPPoll();
    ~VRPOPPoll() override;
    const ZTString* classID() const override;
    void setBufferSizes() override;
    void processOutput(void* job) override;
    void cleanup() override;

    // The queue file's writer of the message reader's pieces (VRPOPPollMessage.cpp).
    [[nodiscard]] ZTError rfcOutputFunc(const char* bytes, unsigned int length, bool isHeader);
    [[nodiscard]] static ZTError RPOPRFCOutputFunc(void* session, const char* bytes,
                                                   unsigned int length, bool isHeader);

    // Test seam: every wait for the host lasts at most this many seconds (0 restores the
    // greeting's 60, a reply's 120 and a message block's 300).
    static void setTimeout(int seconds);

    // For the running-polls monitor: the message being retrieved (from 0) and the count the
    // host announced (0 before STAT), read on another thread.
    int shownIndex() const { return shownMessage.load(std::memory_order_relaxed); }
    int shownCount() const { return shownMessages.load(std::memory_order_relaxed); }

private:
    // One message of the listing: retrieved (and deleted unless left), or only deleted (it
    // was fetched before and the host still holds it).
    struct Work {
        int number;
        std::string uid;
        bool deleteOnly;
    };

    [[nodiscard]] ZTError tryConnect(const unsigned int* addresses, int port);
    // 1: a "+OK" reply (the parse position behind it), 0: another reply, -1: none came.
    int readReply();
    // Whether the current line is a "+OK" reply; the cursor goes past the status word.
    bool positiveReply();
    bool sendCommand(const char* verb, const char* argument1 = nullptr,
                     const char* argument2 = nullptr, bool secret = false);
    bool sendCommand(const char* verb, int number);
    const char* login();
    const char* list();
    const char* fetch();
    const char* retrieve(const Work& work, bool& submitted);
    // Logs why a message stays on the host; the first such reason becomes the job's.
    void leftOnHost(const Work& item, ZTError reason);
    // The size limit of the record's account (-1: none, or not ours to tell) and its room.
    long long accountLimit(unsigned long long& room) const;
    void quit();
    void endJob(const char* failure);
    void closeConnection();
    void resetMessage();
    [[nodiscard]] static ZTError inputFunc(void* session, const char** data, unsigned int* size,
                                           unsigned int** position);

    // Building the queue file (VRPOPPollMessage.cpp).
    [[nodiscard]] ZTError headerField(const char* bytes, unsigned int length);
    [[nodiscard]] ZTError finishHeader();
    void takeRecipients(const char* value, const char* end, const addressOptions* options,
                        const char* domainFilter);
    bool routesToLocalAccount(const char* address);
    [[nodiscard]] static ZTError takeEnvelopeLine(void* session, bool recipient, const char* address,
                                                  const addressOptions* options);
    static bool knownRecipient(const void* session, const char* address);

    hostAccount* record = nullptr;
    RPOPJob job;
    AddressBuffer localAddress = {};
    int messageCount = 0;
    unsigned long long totalSize = 0;
    int currentIndex = 0;
    bool hasUIDL = false;
    std::vector<Work> work;
    std::vector<std::string> deleted;
    std::atomic<int> shownMessage{0}, shownMessages{0};

    // The message being read: its queue file, its header until the body starts (the envelope
    // precedes it in the file), the envelope lines, and the bytes read from the host.
    VTempFileHolder queueFile;
    ZBMutableData header{4096};
    bool inHeader = false;
    bool returnPathPlaced = false;
    std::string returnPath;
    std::vector<std::pair<std::string, addressOptions>> recipients;
    unsigned long long messageBytes = 0;
    unsigned long long wireLimit = 0;
    // The bound is the account's size limit rather than what the host announced.
    bool wireLimitIsAccounts = false;
    // The account's limit and room when the fetch began, and what this job submitted since.
    long long sizeLimit = -1;
    unsigned long long room = 0;
    unsigned long long submittedBytes = 0;
    // The read from the host failed: the message is not at its end.
    bool inputFailed = false;
    // The message is refused; the reader reads on to its end, which is dropped.
    ZTError refusal = nullptr;
    // The first failure that did not end the job: a message refused, or left by the host.
    const char* laterFailure = nullptr;
};
