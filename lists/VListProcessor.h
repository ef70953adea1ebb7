// One "ListProcessor" thread of the LIST module: it takes one host at a time from the module's
// host queue and handles every batch of it (a list's postings, reports and subscription
// requests; listserver requests of every domain; a group's mail), and runs one pass of the
// lists' digest and clean-up scan when it waited two minutes for nothing. Its record is
// retained by the module's registry while the thread runs; the fields are written by the
// thread alone, read by monitors. "listserver replies" guards the listserver's reply counts.
// Errors: the constants below, the lists' and the queue file's errors.
#pragma once

// system
#include <atomic>
#include <string>
#include <unordered_set>

// foundation
#include "foundation/ZTError.h"
#include "foundation/ZTObject.h"

// queue
#include "queue/VDeliveryOutcome.h"

class VAddress;
class VDomain;
class VHost;
class VLIST;
class VMailList;
class VMessage;
class ZBArray;
struct MIMEBodyElem;
struct inactiveAddress;
struct messageBatch;

class VListProcessor : public ZTObject {
public:
    static const ZTConstantString ID;                 // "VListProcessor"
    static const ZTConstantString NoFromAddressError;  // "'From' address is not specified"
    static const ZTConstantString UnknownOperationText;  // "unknown mailing list operation"
    static const ZTConstantString PlainTextRequiredError;   // "message should be in the plain text format"
    static const ZTConstantString ListServerDeliveredText;  // "Delivered to the list server"
    static const ZTConstantString UnknownListServerCommandError;  // "Unknown List Server command"
    static const ZTConstantString ApprovalRequiredError;  // "Approval required, send directly to the subscription address"
    static const ZTConstantString NotImplementedError;    // "not implemented"
    static const ZTConstantString AutomaticRequestText;   // why an automatic request is not run
    static const ZTConstantString ProgramRequesterText;   // why a program address's request is not run
    static const ZTConstantString EmptyGroupError;        // "group has no recipients"
    static const ZTConstantString GroupDistributedText;   // "distributed to the group"

    // Outcomes of an address.
    static constexpr VDeliveryOutcome resultDelayed = VDeliveryOutcome::Delayed;
    static constexpr VDeliveryOutcome resultDelivered = VDeliveryOutcome::Delivered;
    static constexpr VDeliveryOutcome resultRelayed = VDeliveryOutcome::Relayed;
    static constexpr VDeliveryOutcome resultFailed = VDeliveryOutcome::Failed;

    // Seconds a processor waits for a host before it runs the scan instead.
    static constexpr unsigned int idleScanWait = 120;
    // Seconds a posting or group mail waits after a failed store, distribution or copy.
    static constexpr unsigned int retryDelay = 300;
    // Bytes of a listserver request's plain text that are read (after transfer decoding).
    static constexpr unsigned int requestTextLimit = 20480;
    // Lines of one request that are echoed and run.
    static constexpr int requestLineLimit = 100;
    // Bytes of one request line that are echoed.
    static constexpr unsigned int echoLineLimit = 254;
    // Listserver replies to one requester within one period; past it requests run unanswered.
    static constexpr int replyLimit = 5;
    static constexpr unsigned int replyPeriod = 3600;

    VListProcessor(VLIST* module, int number);
    const ZTString* classID() const override;

    // Whether a mail request names as its requester a program address that a sender who may
    // not relay wrote: answering or subscribing it would run the program that sender chose.
    static bool isProgramRequester(const VMessage* message, const char* requester);
    // The thread loop; returns when the thread must end.
    void process();
    // Handles every batch of one host taken from the queue (null: one pass of the scan).
    void serveHost(VHost* host);
    // The operation word constant of a list address's part, or null.
    static const char* addressToOperation(const char* part);
    // The part itself when it is text/plain; the first text/plain part directly inside a
    // multipart/alternative; else null.
    static MIMEBodyElem* findPlainTextPart(MIMEBodyElem* part);
    // One argument word: blanks and tabs skipped, then up to a blank, tab, line feed or the
    // end; at most 254 bytes are kept (the rest is passed over).
    static void readCommandWord(const char** cursor, char (*word)[255]);
    // Runs one listserver request for the domain and submits its "Request Results" reply.
    // charset: the request's, which labels a reply that echoes 8-bit lines.
    [[nodiscard]] ZTError processAdminCommands(VDomain* domain, const std::string& request,
                                               const inactiveAddress* requester, VMessage* message,
                                               const std::string& charset = std::string());
    // The message's request text: its plain part's body, transfer-decoded, with LF line ends,
    // at most requestTextLimit bytes; charset, when given, gets the part's charset parameter.
    [[nodiscard]] static ZTError readRequestText(VMessage* message, std::string& text,
                                                 std::string* charset = nullptr);
    // Replaces member names of the domain's groups by their members, as the group's Expand
    // says; every group is expanded once (expanded holds the lower-cased names already done).
    static void expandGroupMembers(ZBArray* members, VDomain* domain, std::unordered_set<std::string>& expanded);

    int getNumber() const { return number; }
    const char* getStatus() const { return status.load(std::memory_order_relaxed); }

private:
    void processMessagesToList(VHost* host, VMailList* list);
    void processAdminMessages(VHost* host);
    void processGroupMessages(VHost* host);
    messageBatch* firstBatchOf(VHost* host);
    // The address part routing gives a recipient of the host; false when it routes elsewhere.
    bool routedPart(VAddress* address, VHost* host, char (*part)[255]);
    // The operation of a recipient of the host (its routed address part), or null.
    const char* operationOf(VAddress* address, VHost* host);
    // Whether one more reply may go to the requester now (counted when it may).
    static bool mayReply(const char* requester);

    VLIST* module;
    int number;
    std::atomic<const char*> status;
};
