// VMessage: one submitted queue file while any of its recipients (VAddress) is still being
// worked on, with the shared open handle of its file, its envelope and header facts, the
// queue-wide message list, the enqueuer and the dequeuer entry points and the statistics.
// Retained by the queue-wide list (mainLock "message queue") until the dequeuer removes it,
// and by the enqueuer during the hand-over. The handle sits under "heavy file opener" before
// "light file opener"; waiting recipients and report links under the dequeuer's "Dequeuer".
// Errors: UnopenedFileError, EnvelopeFormatError, IllegalEnvelopeMarkerError, FileReadError and
// the file layer's.
#pragma once

// system
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

// foundation
#include "foundation/ZTError.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTObject.h"
#include "foundation/ZTReadableSource.h"

// this folder
#include "queue/Envelope.h"
#include "queue/VDeliveryOutcome.h"
#include "queue/VTempFile.h"

class ZBArray;
class ZBMutableData;
class ZTArray;
class ZTData;
class ZTFileHandle;
class ZTLock;
class ZTString;
class VModule;
class VSettings;
struct messageBatch;
struct doneBatch;
struct tempRoute;
class VMessage;

// Its setting keys, which the WebAdmin pages use too.
extern const ZTConstantString keyDequeuerLogLevel;    // "DequeuerLogLevel"
extern const ZTConstantString keyDequeuerProcessors;  // "DequeuerProcessors"
extern const ZTConstantString keyDequeuerReject;      // "DequeuerReject"
extern const ZTConstantString keyDequeuerWaitTime;    // "DequeuerWaitTime"
extern const ZTConstantString keyEnqueuerLogLevel;    // "EnqueuerLogLevel"
extern const ZTConstantString keyQueueLogLevel;       // "QueueLogLevel"

// One recipient of a queued message.
class VAddress : public ZTObject {
public:
    VAddress(VMessage* message, const char* address, unsigned int lineOffset, uint32_t time,
             bool relayAllowed, const addressOptions& options, const char* originalAddress);
    ~VAddress() override;

    const char* getAddress() const { return address; }
    // The original recipient when it differs from the address, else null.
    const char* getOriginalAddress() const { return originalAddress; }
    VMessage* getMessage() const { return message; }
    // Rewrites the state and time of the recipient's envelope line.
    [[nodiscard]] ZTError updateOnDisk(VDeliveryOutcome outcome, uint32_t time);

    const ZTString* classID() const override;
    static const ZTConstantString ID;

    unsigned int lineOffset;
    VAddress* previousInMessage = nullptr;
    VAddress* nextInMessage = nullptr;
    VAddress* previousInBatch = nullptr;
    VAddress* nextInBatch = nullptr;
    messageBatch* batch = nullptr;
    uint32_t time;
    bool relayAllowed;
    addressOptions options;

private:
    VMessage* message;
    char* address;
    char* originalAddress = nullptr;
};

// A header address (From, To, Cc, ...), kept newest first.
struct inactiveAddress {
    inactiveAddress* next;
    const char* field;
    char* comment;
    char* address;
};

class VMessage : public ZTObject {
public:
    static const ZTConstantString ID;
    static const ZTConstantString UnopenedFileError;  // "i/o with an unopened message file"
    static const ZTConstantString EnvelopeFormatError;         // "envelope format error"
    static const ZTConstantString IllegalEnvelopeMarkerError;  // "illegal envelope line marker"
    static const ZTConstantString FileReadError;               // "failed to read the message file"
    static const ZTConstantString onFaultReturnBody;
    static const ZTConstantString onFaultReturnHeaders;

    VMessage(VMessageID id, unsigned int size);
    ~VMessage() override;
    const ZTString* classID() const override;

    // Queue-wide (start-up and shutdown).
    static void init();
    static void retire();
    static VMessage* findMessageAndLock(VMessageID id);
    // The queued message with that identifier (+1, the caller releases it), or null.
    static VMessage* findRetainedMessage(VMessageID id);
    // Every queued message in queue order, under mainLock (visit must not take it again; it may
    // take "Dequeuer", as calcAddresses does).
    static void scanQueue(const std::function<void(VMessage*)>& visit);
    static void getQueueSettings(VSettings* settings);
    [[nodiscard]] static bool setQueueSettings(const VSettings* settings);
    static ZTLock* mainLock;

    // Enqueuer.
    static void initEnqueuer();
    static void retireEnqueuer();
    static void startEnqueuer();
    static void stopEnqueuer();
    static int enqueuerQueueSize();
    // Takes over a submitted file (already a .msg).
    static void submit(ZBRef<VTempFile>&& file);
    static void newMessage(ZBRef<VTempFile>&& file, bool isOld);
    static void getEnqueuerSettings(VSettings* settings);
    // The server-wide rules engine, installed with the enqueuer: null to hand the groups
    // over, DiscardedByRulesCode, RulesDelayCode (kept for the next start), or a text failing
    // every recipient.
    using ServerRulesProcessor = const ZTString* (*)(VMessage* message, tempRoute* routes,
                                                     ZTArray* rules, ZBMutableData& header);
    static ServerRulesProcessor serverRulesProcessor;
    static const ZTConstantString DiscardedByRulesCode;  // "discard message"
    static const ZTConstantString RulesDelayCode;        // "rules asked to try again later"
    [[nodiscard]] static bool setEnqueuerSettings(const VSettings* settings);

    // Dequeuer.
    static void initDequeuer();
    static void retireDequeuer();
    static void getDequeuerSettings(VSettings* settings);
    [[nodiscard]] static bool setDequeuerSettings(const VSettings* settings);
    // Files one recipient's outcome with the text of its report.
    static void addressDone(VMessage* message, VAddress* address, VDeliveryOutcome outcome,
                            VReportText report);
    static void addressReleasedOnShutdown(VMessage* message, VAddress* address);
    static void removeMessageFromQueue(VMessage* message);
    static const char* getActionName(VDeliveryOutcome outcome);
    static void lockAllAddresses();
    static void unlockAllAddresses();
    void calcAddresses(int* waiting, int* reported, char* firstAddress, unsigned int size);

    // Scan and grouping (enqueuer thread only).
    // FileReadError where a read failed: the file says nothing, and is read again later.
    [[nodiscard]] ZTError scan(VTempFile* file, tempRoute** routes, bool isOld);
    void scanHeaders(VTempFile* file, char* buffer, unsigned int capacity, unsigned int* position,
                     int* hops);
    void addTempRoute(const char* address, tempRoute** routes, unsigned int lineOffset,
                      const addressOptions& options, uint32_t time, const char* originalAddress);
    void enqueueTempRoutes(tempRoute* routes);
    void discardTempRoutes(tempRoute* routes, VDeliveryOutcome outcome, const char* text);
    void addSupplAddresses(const char* value, const char* field);
    void addInactiveAddress(const char* address, const char* field, const char* comment);

    // Header addresses.
    const inactiveAddress* getInactive() const { return inactive; }
    const inactiveAddress* findInactive(const char* field, int n) const;
    void findAllInactive(ZTArray* array, const char* firstField, const char* secondField) const;

    // Envelope facts.
    void setReturnPath(const char* text);
    const char* getReturnPath() const;
    void addReturnPathHeader(ZBMutableData* buffer) const;
    VMessageID getID() const { return id; }
    unsigned int getSize() const { return size; }
    uint32_t getTime() const { return time; }
    // Seconds the message has waited: by the wall clock up to its creation or loading (a
    // queue file keeps only its time), then by the monotonic clock, so that a step of the
    // wall clock neither ages a message at once nor keeps it young.
    uint32_t age() const;
    // The time its queue file gives (the scan): the age counts from it.
    void setFileTime(uint32_t stamp);
    unsigned int getHeaderStart() const { return headerStart; }
    unsigned int getHeaderEnd() const { return headerEnd; }
    const ZTString* getOnFaultMode() const { return onFaultMode; }
    // The subject as the scan keeps it: at most subjectLimit characters of the last Subject field.
    static constexpr size_t subjectLimit = 100;
    const char* getSubject() const { return subject; }
    const char* getMessageIdentifier() const { return messageIdentifier; }
    const char* getEnvelopeIdentifier() const { return envelopeIdentifier; }
    const ZTData* getRulesHeader() const { return rulesHeader.get(); }
    void setRulesHeader(const ZTData* header);
    void setKeepFile() { keepFile.store(true, std::memory_order_relaxed); }
    bool keepsFile() const { return keepFile.load(std::memory_order_relaxed); }

    bool autoGenerated = false;
    // Read back from the queue folder at start-up: a delivery of it may have been stored
    // before the stop, its outcome not yet recorded.
    bool recovered = false;
    bool fromAuthenticatedSender = false;
    bool fromTrustedSource = false;
    bool returnReceiptRequested = false;
    bool testDelivery = false;

    // Shared file handle (any thread).
    [[nodiscard]] ZTError openFile();
    void closeFile();
    [[nodiscard]] ZTError readFile(unsigned int offset, void* buffer, unsigned int length);
    [[nodiscard]] ZTError writeFile(unsigned int offset, const void* buffer, unsigned int length);
    // Takes over an open handle of the message's file (its only user).
    void setFileHandle(ZBRef<ZTFileHandle>&& handle);
    ZBRef<ZTFileHandle> passFileHandle();
    ZBRef<ZTFileHandle> openMessageFile(ZTError& error);
    void deleteMessageFile();
    void moveMessageFileToBad();

    void log(int level, const char* format, const auto&... values) const
    {
        if (level <= queueLogLevel.load(std::memory_order_relaxed))
            logArgs("QUEUE", level, format, ZTLogArgPack(values...));
    }
    void enqueuerLog(int level, const char* format, const auto&... values) const
    {
        if (level <= enqueuerLogLevel.load(std::memory_order_relaxed))
            logArgs("ENQUEUER", level, format, ZTLogArgPack(values...));
    }
    void logArgs(const char* source, int level, const char* format, ZTLogArgs args) const;

    // Statistics.
    static std::atomic<int> nTotalMessages;
    static std::atomic<int> nOpenMessages;
    static std::atomic<int> nSubmittedMessages;
    static std::atomic<int> nBadMessages;
    static std::atomic<int> nDeletedMessages;
    static std::atomic<int> nDequeuerBatches;
    static std::atomic<int> nFailedRecipients;
    static std::atomic<int> nRelayedRecipients;
    static std::atomic<int> nDeliveredRecipients;
    static std::atomic<int> queueLogLevel;
    static std::atomic<int> enqueuerLogLevel;

    // Queue-wide list links (mainLock) and dequeuer links ("Dequeuer").
    VMessage* previousInQueue = nullptr;
    VMessage* nextInQueue = nullptr;
    VAddress* firstActive = nullptr;
    VAddress* lastActive = nullptr;
    doneBatch* doneReports = nullptr;

private:
    // The shared handle while some user holds the file open, else null with a "+++" line naming
    // the use; taken under the light opener lock.
    ZTFileHandle* openedHandle(const char* use);
    void tryToClose();
    ZTString* filePath(const char* folder) const;

    ZBRef<ZTFileHandle> fileHandle;
    int fileUsers = 0;
    // Set by reporting threads, read by the dequeuer and the release.
    std::atomic<bool> keepFile{false};
    inactiveAddress* inactive = nullptr;
    char* returnPath = nullptr;
    uint32_t time;
    // The age at creation or loading, and the monotonic second it was taken.
    uint32_t ageAtLoad = 0;
    unsigned int loadedAt;
    VMessageID id;
    unsigned int size;
    unsigned int headerStart = 0;
    unsigned int headerEnd = 0;
    const ZTString* onFaultMode = nullptr;
    char* subject = nullptr;
    char* messageIdentifier = nullptr;
    char* envelopeIdentifier = nullptr;
    ZBRef<const ZTData> rulesHeader;

    static ZTLock* lightOpenerLock;
    static ZTLock* heavyOpenerLock;
};

// An address without the angle brackets around it, if it has them.
std::string BareAddress(const char* address);
// Whether an original recipient (ORCPT) names its own address type ("utf-8;..."): an rfc822
// one is kept without its "rfc822;". A type is an atom, so a ";" further on belongs to the
// address ("a;b"@x).
bool NamesAddressType(const char* original);
// The return path without its angle brackets ("" for the empty path), as mailboxes take it.
std::string BareReturnPath(const VMessage* message);

// The message text (header start to the end of the file) as a readable source.
class ReadableQueueMessage : public ZTReadableSource {
public:
    explicit ReadableQueueMessage(VMessage* message);
    ~ReadableQueueMessage() override;
    ReadableQueueMessage(const ReadableQueueMessage&) = delete;
    ReadableQueueMessage& operator=(const ReadableQueueMessage&) = delete;
    [[nodiscard]] ZTError read(unsigned int bufferOffset, ZBMutableData& data,
                               unsigned int sourceOffset, unsigned int maxLength) const override;
    unsigned int size() const override;
    const char* eolString() const override { return "\n"; }
    const ZTString* classID() const override;
    VMessage* getMessage() const { return message; }
    // Why the message file could not be opened (out of descriptors, say); null when open.
    ZTError getOpenError() const { return openError; }
    static const ZTConstantString ID;

private:
    VMessage* message;
    ZTError openError;
};
