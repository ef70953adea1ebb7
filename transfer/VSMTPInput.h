// VSMTPInput: one SMTP server session (kind letter "I"), made by the SMTP listener's pool and
// reused for later connections. It greets, then waits parked for each command and answers it
// in the blocking style (a DATA body is read on the same worker); mail goes into a queue file
// submitted durably before the 250. Class-wide state is written at start-up or by setSettings
// and read without a lock (atomics); the queue file is given up, and the monitor's view of the
// transaction copied, under "quick monitor". Errors: mapped to replies as SMTPErrorReply says.
#pragma once

// system
#include <atomic>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBRef.h"

// kernel
#include "kernel/VStream.h"

// queue
#include "queue/VTempFile.h"

// this folder
#include "transfer/VSMTPErrorReplies.h"
#include "transfer/VSMTPParameters.h"

class VSettings;
class VLoginAccount;
class VSMTP;

// Its setting keys, which the WebAdmin pages use too.
extern const ZTConstantString keyAdvertizeAUTH;     // "AdvertizeAUTH"
extern const ZTConstantString keyInputSizeLimit;    // "InputSizeLimit"
extern const ZTConstantString keyRecipientsLimit;   // "RecipientsLimit"
extern const ZTConstantString keyVerifyReturnPath;  // "VerifyReturnPath"

class VSMTPInput : public VStream {
public:
    // The dialogue states (the stream status).
    enum State {
        stateAborting = 0,
        stateReady = 1,
        stateRecipients = 2,
        stateRefused = 3,
        stateReturnPath = 4,
        stateText = 6,
        stateClosing = 7,
    };
    // Who a check applies to ("VerifyReturnPath", "AdvertizeAUTH").
    enum Whom { nobody = 0, nonClients = 1, everybody = 2 };

    VSMTPInput();
    ~VSMTPInput() override;

    const ZTString* classID() const override;
    void cleanup() override;
    void collectStatistics() override;
    void processInput() override;
    void resumeInput(Resume reason) override;
    bool sendChallengeAndGetResponse(const char* challenge, unsigned int length) override;
    unsigned int formStopFarewell(char* buffer, unsigned int size) const override;

    // Class-wide (VSMTPInput.cpp).
    static VStream* generator();
    static void init(VSMTP* module);
    static void retire();
    static void getSettings(VSettings* settings);
    [[nodiscard]] static bool setSettings(const VSettings* settings);
    // The cluster's member test (installed by the composition root); none: no member.
    static void setClusterMemberTest(bool (*test)(unsigned int address));
    static bool isClusterMember(unsigned int address);

    static const ZTConstantString ID;
    static const ZTConstantString BadStoreItemError;  // "STORE line cannot be read"
    static const ZTConstantString NotBase64Error;     // "response is not Base64"
    static const ZTConstantString InitialResponseError;  // "mechanism takes no initial response"
    static const char* const whomNames[];  // "nobody", "non-clients", "everybody", null

    static std::atomic<int> recipientsLimit;
    static std::atomic<int> inputSizeLimit;
    static std::atomic<int> verifyReturnPathMode;
    static std::atomic<int> advertizeAUTH;

    // Session totals: recipients accepted and rejected, return paths rejected, DATA commands
    // rejected, bodies rejected, messages received, authentications rejected and accepted,
    // bytes received.
    enum Counter {
        cRecipientsAccepted, cRecipientsRejected, cReturnPathsRejected, cDataRejected,
        cBodiesRejected, cMessagesReceived, cAuthRejected, cAuthAccepted, counterCount
    };
    static std::atomic<int> totals[counterCount];
    static std::atomic<int> totalBytes;
    static std::atomic<int> sessionCount;

    // What the "SMTPRead" page shows of the transaction, copied under "quick monitor": the
    // return path and the last accepted recipient, and while a text is read the queue file's
    // size and the share of the declared SIZE received (-1 without one).
    struct Shown {
        std::string returnPath;
        std::string recipient;
        bool hasFile = false;
        bool inText = false;
        unsigned int fileSize = 0;
        int percent = -1;
    };
    void show(Shown& shown) const;

    // For the relayed login's front-end step: the client's address, and the back-end's word
    // on relaying.
    unsigned int clientPeerAddress() const { return peerAddress; }
    void setBackendRelaying(bool relay) { backendRelaying = relay; }
    // A relayed AUTH could not speak to the holder (connect, greeting or exchange failed).
    void setHolderUnreachable() { holderUnreachable = true; }

    // Replies (VSMTPInputReplies.cpp): code negative for a continuation line. False when the
    // reply could not be written.
    bool sendResponse(int code, const char* argument, const char* text,
                      const char* extra = nullptr);
    bool sendMessageResponse(int code, unsigned int messageNumber, const char* text,
                             const char* extra = nullptr);
    // The reply SMTPErrorReply gives error at step.
    void sendErrorResponse(SMTPErrorStep step, ZTError error, const char* argument = nullptr);

private:
    // State (VSMTPInput.cpp).
    void startSession();
    bool commandStep();
    void resetTransaction();
    void discardTempFile();
    // The queue file, given up under "quick monitor" (the monitor pages read it); the caller
    // submits or discards it.
    VTempFileHolder takeQueueFile();
    void count(Counter which) { counters[which]++; }
    // The monitor's copy of the return path and the current recipient.
    void noteEnvelope();

    // Commands of the ready states (VSMTPInputCommands.cpp).
    bool checkCommandInput();
    // Answers 502 to a command of the protocol that this server does not carry out.
    bool checkUnimplementedCommand();
    void readyCommand();
    // False when the name is missing or no address literal: 501, nothing changed.
    bool verifyingHello(bool extendedHello);
    void verifyCommand();
    void startTLS();
    bool isCheckedFor(int whom) const;

    // The mail transaction (VSMTPInputTransaction.cpp).
    // A recipient from a black-listed client gets the router's mark unless markBlackListed is
    // false.
    bool readAddressFromResponse(bool returnPath, bool markBlackListed = true);
    void mailCommand();
    void recipientsCommand();
    void rcptCommand();
    void dataCommand();
    void receiveText();
    void verifyReturnPath();
    void acceptFrom();
    void rejectFrom(const char* text, int code);
    void rejectFrom(SMTPErrorStep step, ZTError error);
    void verifyRecipient();
    void acceptRecipient(const char* text);
    void rejectRecipient(const char* text, int code);
    // The relay refusal: by the return path and whether the client logged in.
    void refuseRelay();
    void rejectRecipient(SMTPErrorStep step, ZTError error);
    void processBlackListedRecipient();
    // Reads the message text into the queue file. The result ends the connection (the text
    // was not read to its end); refused gets why a text read whole is not kept (a line too
    // long, the queue file not written), and the client is answered.
    [[nodiscard]] ZTError readMessageInto(VTempFile* file, ZTError& refused);
    [[nodiscard]] static ZTError SMTPRFCOutputFunc(void* session, const char* bytes,
                                                   unsigned int length, bool header);

    // AUTH and the cluster commands (VSMTPInputAuth.cpp).
    void authenticate();
    // AUTH CLUSTER: the peer proves the cluster secret over this job's challenge.
    void authenticateCluster();
    void processTargetCommand();
    void processStoreCommand();
    // What a STORE line asks: the return path, the queue's recipients for the target account
    // and the envelope header lines for its addresses.
    struct StoreItems {
        std::string returnPath;
        std::vector<std::string> recipients;
        std::string header;
        // The sender's notice request, passed on by the member: this server reports.
        addressOptions notify;
        std::string originalRecipient;
        std::string envelopeID;
        bool returnSet = false;
        bool returnFull = false;
    };
    [[nodiscard]] ZTError readStoreItems(const char* line, unsigned int length, StoreItems& items) const;
    // A notice item ("NOTIFY=", "ORCPT=", "ENVID=", "RET="), the member's DSN parameters.
    static bool readNoticeItem(const std::string& item, StoreItems& items);
    void closeStoreAccount();
    // STOREs read but not yet answered: while the next STORE is already buffered, each
    // message waits to be made durable with the ones after it. Answered in order, or
    // discarded unanswered when the connection ends first (the member sends them again).
    void answerPendingStores();
    void discardPendingStores();
    bool nextLineIsStore() const;

    // Queue release (VSMTPInputWakeup.cpp): the domain of ETRN and ATRN, routed and checked.
    bool checkWakeup(const char* defaultDomain);
    void etrnCommand();
    void atrnCommand();

    bool extended = false;
    bool blackListed = false;
    bool client = false;
    bool spamTrapHit = false;
    bool returnPathLocal = false;
    bool mayRelay = false;
    bool overLimit = false;
    // The first failed write of the message text; the rest is read and dropped.
    ZTError textWriteError = nullptr;
    bool backendRelaying = false;
    bool holderUnreachable = false;
    // The peer proved the cluster secret (AUTH CLUSTER or a relayed login): TARGET is taken.
    bool clusterProven = false;
    char* rblDomain = nullptr;
    char heloText[64] = {};
    // The peer name the connection started with (the address in square brackets).
    char connectName[64] = {};
    char domain[255] = {};
    char routedUser[255] = {};
    char returnPath[255] = {};
    char recipient[255] = {};
    // The recipient as the client gave it, domain completed: replies and the Received field
    // never show a black-listed client the router's form of it.
    char givenRecipient[255] = {};
    // The first accepted recipient: the one a single-recipient message is for, whatever
    // refused addresses came after it.
    char acceptedRecipient[255] = {};
    char originalRecipient[255] = {};
    char authenticatedName[255] = {};
    SMTPMailParameters mailParameters;
    SMTPRecipientParameters recipientParameters;
    int protocolErrors = 0;
    int recipients = 0;
    unsigned int textBytes = 0;
    VTempFileHolder queueFile;
    std::vector<VTempFileHolder> pendingStores;
    // The target of TARGET: account name and domain (the account is opened per STORE).
    char targetAccount[255] = {};
    char targetDomain[255] = {};
    unsigned short counters[counterCount] = {};
    unsigned int bytesReceived = 0;
    // The monitor's view: copies under "quick monitor", sizes of the text being read.
    std::string shownReturnPath;
    std::string shownRecipient;
    std::atomic<unsigned int> textStart{0};
    std::atomic<unsigned int> textReceived{0};
    std::atomic<unsigned int> shownDeclaredSize{0};
    char line[1024];
    char reply[1024];
};
