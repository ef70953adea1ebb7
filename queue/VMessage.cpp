// Queued messages: the queue-wide list and locks, the shared file handle, header addresses,
// the queue log and settings, and the recipients.

// system
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>
#include <utility>

// foundation
#include "foundation/ZBLinkFields.h"
#include "foundation/ZBLock.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"
#include "foundation/ZTUnixError.h"

// crypto
#include "crypto/BERPacker.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSNMP.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VGeneralSettings.h"
#include "kernel/VSettings.h"

// this folder
#include "queue/VMessage.h"
#include "queue/VMessagePrivate.h"
#include "queue/VRFCWriters.h"
#include "queue/VTempFile.h"

// Keeps queued messages on one linked list from AppendMessageToQueue until removeMessageFromQueue,
// and gives each message one file handle that its users share by count. The list holds a reference
// to each message; when the last reference goes, the destructor deletes the queue file unless
// keepFile is set. A user calls openFile, then readFile or writeFile, then closeFile, and the last
// close shuts the handle. Recipients write their state back through the same handle, so the file
// must be open for updateOnDisk. init creates the three locks, so it has to run before the list or
// a file is used.
constinit const ZTConstantString VMessage::ID{"VMessage"};
constinit const ZTConstantString VAddress::ID{"VAddress"};
constinit const ZTConstantString ReadableQueueMessage::ID{"ReadableQueueMessage"};
// Errors are returned as the addresses of such constants, with null for success, so callers can
// compare pointers.
constinit const ZTConstantString VMessage::UnopenedFileError{"i/o with an unopened message file"};
constinit const ZTConstantString VMessage::EnvelopeFormatError{"envelope format error"};
constinit const ZTConstantString VMessage::IllegalEnvelopeMarkerError{"illegal envelope line marker"};
constinit const ZTConstantString VMessage::FileReadError{"failed to read the message file"};
constinit const ZTConstantString VMessage::onFaultReturnBody{"body"};
constinit const ZTConstantString VMessage::onFaultReturnHeaders{"headers"};

// Null until init and again after retire. All three are static, so the two opener locks are shared
// by every message, not held per message.
ZTLock* VMessage::mainLock = nullptr;
ZTLock* VMessage::lightOpenerLock = nullptr;
ZTLock* VMessage::heavyOpenerLock = nullptr;
// Changed only while mainLock is held, together with the list itself. nOpenMessages below follows
// the shared handles: it rises when one is installed and falls when one is closed or passed on.
std::atomic<int> VMessage::nTotalMessages{0};
std::atomic<int> VMessage::nOpenMessages{0};
std::atomic<int> VMessage::nSubmittedMessages{0};
std::atomic<int> VMessage::nBadMessages{0};
std::atomic<int> VMessage::nDeletedMessages{0};
std::atomic<int> VMessage::nDequeuerBatches{0};
std::atomic<int> VMessage::nFailedRecipients{0};
std::atomic<int> VMessage::nRelayedRecipients{0};
std::atomic<int> VMessage::nDeliveredRecipients{0};
std::atomic<int> VMessage::queueLogLevel{3};
std::atomic<int> VMessage::enqueuerLogLevel{3};

constinit const ZTConstantString keyQueueLogLevel{"QueueLogLevel"};

namespace {

// Stands in for a return path that was never set, so getReturnPath never gives null.
const char emptyReturnPath[] = "<>";

// The queue-wide list.
VMessage* firstMessage = nullptr;
// Both ends and the links between them are guarded by mainLock.
VMessage* lastMessage = nullptr;
bool initialised = false;

// Null stays null, and longer text is silently cut to limit bytes plus the terminator: with a
// limit of 1000, a text of 1200 bytes takes 1001 bytes and keeps the first 1000. The caller owns
// the copy and frees it with ZTFreeMem.
char* copyText(const char* text, size_t limit)
{
    if (text == nullptr) return nullptr;
    size_t length = std::strlen(text);
    if (length > limit) length = limit;
    char* copy = static_cast<char*>(ZTAlloc(length + 1));
    std::memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

// Without enclosing angle brackets.
void bareAddress(const char* text, const char** start, size_t* length)
{
    // The result points into text, so it lives only as long as text does and must be read by its
    // length, not up to a terminator. "<a@b>" has n = 5 and gives the 3 bytes "a@b"; "<>" gives
    // length 0.
    size_t n = std::strlen(text);
    if (n >= 2 && text[0] == '<' && text[n - 1] == '>') {
        *start = text + 1;
        *length = n - 2;
    } else {
        *start = text;
        *length = n;
    }
}

void putEnqueuerQueueSize(BERPacker& packer) { packer.putInteger(VMessage::enqueuerQueueSize()); }

// These objects hold the addresses of the counters, so a counter has to stay a static atomic to be
// published this way. The enqueuer's size has no counter here and goes through a function instead.
SNMPObjectDescr queueSizeObject = VSNMP::integerObject("numQueuedMessages", 1,
                                                       &VMessage::nTotalMessages,
                                                       "current number of queued messages");
SNMPObjectDescr queueOpenedObject = VSNMP::integerObject("numOpenedMessages", 2,
                                                         &VMessage::nOpenMessages,
                                                         "current number of opened messages");
SNMPObjectDescr queueSubmittedObject = VSNMP::integerObject("numSubmittedMessages", 3,
                                                            &VMessage::nSubmittedMessages,
                                                            "total number of submitted messages");
SNMPObjectDescr queueBadObject = VSNMP::integerObject("numBadMessages", 4, &VMessage::nBadMessages,
                                                      "total number of bad messages");
SNMPObjectDescr queueDeletedObject = VSNMP::integerObject(
    "numDeletedMessages", 5, &VMessage::nDeletedMessages,
    "total number of processed (and deleted) messages");
SNMPObjectDescr enqueuer = VSNMP::functionObject(
    "numEnqueuerMessages", 6, putEnqueuerQueueSize,
    "current number of submitted, but not yet queued messages");
SNMPObjectDescr batches = VSNMP::integerObject("numDequeuerBatches", 7, &VMessage::nDequeuerBatches,
                                               "current number of unprocessed dequeuer batches");
SNMPObjectDescr recipientsFailedObject = VSNMP::integerObject(
    "numFailedRecipients", 20, &VMessage::nFailedRecipients,
    "total number of failed deliveries (recipients)");
SNMPObjectDescr recipientsRelayedObject = VSNMP::integerObject(
    "numRelayedRecipients", 21, &VMessage::nRelayedRecipients,
    "total number of relayed deliveries (recipients)");
SNMPObjectDescr recipientsDeliveredObject = VSNMP::integerObject(
    "numDeliveredRecipients", 22, &VMessage::nDeliveredRecipients,
    "total number of final deliveries (recipients)");
// No count goes with the table, so the closing nullptr marks its end. A new object has to be
// listed here as well, because this array is all that init hands over.
SNMPObjectDescr* const queueDescrs[] = {&queueSizeObject, &queueOpenedObject, &queueSubmittedObject,
                                        &queueBadObject, &queueDeletedObject, &enqueuer, &batches,
                                        &recipientsFailedObject, &recipientsRelayedObject,
                                        &recipientsDeliveredObject, nullptr};

}  // namespace

// Recipients.

VAddress::VAddress(VMessage* message, const char* address, unsigned int lineOffset, uint32_t time,
                   bool relayAllowed, const addressOptions& options, const char* originalAddress)
    : ZTObject(plainObject), lineOffset(lineOffset), time(time), relayAllowed(relayAllowed),
      options(options), message(message), address(copyText(address, 1000))
{
    // An original address is kept only if it differs once the brackets are off both: "<a@b>"
    // against "a@b" leaves the member null. The comparison is byte for byte, so a difference in
    // case counts, and it uses the full texts before they are cut to 1000 bytes. The parameters
    // hide the members of the same name, hence this->.
    if (originalAddress != nullptr && originalAddress[0] != 0) {
        const char *a, *b;
        size_t la, lb;
        bareAddress(address, &a, &la);
        bareAddress(originalAddress, &b, &lb);
        if (la != lb || std::memcmp(a, b, la) != 0) this->originalAddress = copyText(originalAddress, 1000);
    }
}

VAddress::~VAddress()
{
    ZTFreeMem(&address);
    ZTFreeMem(&originalAddress);
}

const ZTString* VAddress::classID() const { return &ID; }

// Overwrites the recipient's envelope line in place at lineOffset, which counts from the start of
// the file. The caller must hold the message file open, otherwise writeFile answers
// UnopenedFileError. The time member in memory is left as it was.
ZTError VAddress::updateOnDisk(VDeliveryOutcome outcome, uint32_t when)
{
    char line[50];
    unsigned int length = FormUpdatedEnvelope(line, sizeof line, int(outcome), when);
    if (length == 0) {
        message->log(0, "envelope buffer too small");
        return &VTempFile::EnvelopeLineError;
    }
    ZTError error = message->writeFile(lineOffset, line, length);
    if (error != nullptr) message->log(0, "failed to update address at %d. %X", lineOffset, error);
    return error;
}

// Queue-wide.

void VMessage::init()
{
    // A line is logged when its level is not above this one: at 3 "deleted" (level 2) appears,
    // while "opened" (level 4) needs a higher setting.
    queueLogLevel = LogEverything ? 5 : 3;
    VSNMP::setGroupTable(2, queueDescrs);
    // The locks come before the enqueuer and dequeuer are set up, and the settings callbacks are
    // added last, when both parts exist.
    mainLock = new ZTLock("message queue");
    lightOpenerLock = new ZTLock("light file opener");
    heavyOpenerLock = new ZTLock("heavy file opener");
    initialised = true;
    initEnqueuer();
    initDequeuer();
    // The queue's keys live in "Main", which the kernel reads and writes.
    VGeneralSettings::addMainSettingsPart(setQueueSettings, getQueueSettings);
    VGeneralSettings::addMainSettingsPart(setEnqueuerSettings, getEnqueuerSettings);
    VGeneralSettings::addMainSettingsPart(setDequeuerSettings, getDequeuerSettings);
    VGeneralSettings::addMainSettingsPart(VTempFile::setSettings, VTempFile::getSettings);
}

void VMessage::retire()
{
    // Without a completed init the locks are null and no callbacks are registered, so there is
    // nothing to undo. This also makes a second call do nothing.
    if (!initialised) return;
    VGeneralSettings::removeMainSettingsPart(setQueueSettings, getQueueSettings);
    VGeneralSettings::removeMainSettingsPart(setEnqueuerSettings, getEnqueuerSettings);
    VGeneralSettings::removeMainSettingsPart(setDequeuerSettings, getDequeuerSettings);
    VGeneralSettings::removeMainSettingsPart(VTempFile::setSettings, VTempFile::getSettings);
    retireEnqueuer();
    retireDequeuer();
    // Leftover messages and open files are only reported here; they are not released or closed.
    if (firstMessage != nullptr) ZTLog("+++ allMessages queue is not empty on quit");
    if (nOpenMessages.load() != 0) ZTLog("+++ not all message files are closed");
    // The locks go after the enqueuer and dequeuer are retired, because the list functions use
    // mainLock without checking it for null.
    for (ZTLock** lock : {&mainLock, &lightOpenerLock, &heavyOpenerLock}) {
        ZTObject::release(*lock);
        *lock = nullptr;
    }
    initialised = false;
}

// On a match mainLock stays held and the caller must unlock it; on null it is already unlocked. No
// reference is added, so the pointer is good only while the lock is held: removeMessageFromQueue
// needs that lock before it can drop the list's reference.
VMessage* VMessage::findMessageAndLock(VMessageID id)
{
    mainLock->lock();
    for (VMessage* message = firstMessage; message != nullptr; message = message->nextInQueue)
        if (message->id == id) return message;
    mainLock->unlock();
    return nullptr;
}

VMessage* VMessage::findRetainedMessage(VMessageID id)
{
    ZBLockHolder holder(*mainLock);
    for (VMessage* message = firstMessage; message != nullptr; message = message->nextInQueue) {
        if (message->id == id) {
            // Retained before the lock is dropped, since another thread could otherwise remove the
            // message and destroy it before the caller gets it.
            message->retain();
            return message;
        }
    }
    return nullptr;
}

void VMessage::scanQueue(const std::function<void(VMessage*)>& visit)
{
    ZBLockHolder holder(*mainLock);
    for (VMessage* message = firstMessage; message != nullptr; message = message->nextInQueue) visit(message);
}

// Called by the enqueuer under no lock; takes mainLock.
void AppendMessageToQueue(ZBRef<VMessage> queued)
{
    // The caller's reference passes to the list and is given back by the release in
    // removeMessageFromQueue.
    VMessage* message = queued.pass();
    ZBLockHolder holder(*VMessage::mainLock);
    if (message->nextInQueue != nullptr) {
        ZTLog("+++ enqueueInTail: next!=NIL");
        message->nextInQueue = nullptr;
    }
    ZBLinkAppend<&VMessage::previousInQueue, &VMessage::nextInQueue>(firstMessage, lastMessage, message);
    VMessage::nTotalMessages++;
}

// The message must be on the list, whose reference is dropped here. The release comes after the
// inner block has given up mainLock: if it is the last one, the destructor deletes or moves the
// file, and that disk work should not hold up the whole queue.
void VMessage::removeMessageFromQueue(VMessage* message)
{
    {
        ZBLockHolder holder(*mainLock);
        nTotalMessages--;
        ZBLinkUnlink<&VMessage::previousInQueue, &VMessage::nextInQueue>(firstMessage, lastMessage, message);
    }
    message->release();
}

void VMessage::getQueueSettings(VSettings* settings)
{
    settings->addInt(queueLogLevel.load(), &keyQueueLogLevel);
}

bool VMessage::setQueueSettings(const VSettings* settings)
{
    return settings->getLogLevel(queueLogLevel, &keyQueueLogLevel);
}

// The largest 32-bit number gives "[4294967295]", 12 characters and a terminator, which fits the
// 16 bytes. With no system log installed the line is dropped.
void VMessage::logArgs(const char* source, int level, const char* format, ZTLogArgs args) const
{
    char name[16];
    std::snprintf(name, sizeof name, "[%u]", id.numericValue());
    if (VLog* log = SystemLog.load(std::memory_order_acquire)) log->log(source, name, level, format, args);
}

// One message.

VMessage::VMessage(VMessageID id, unsigned int size)
    : ZTObject(plainObject), time(ZTGMTNonExactTime()), loadedAt(ZTMonotonicSeconds()), id(id), size(size)
{
}

// Splits the age into a part measured once by the wall clock and a part that age() adds from the
// monotonic clock. A stamp later than the current time counts as age 0 instead of wrapping to a
// huge value.
void VMessage::setFileTime(uint32_t stamp)
{
    time = stamp;
    uint32_t current = ZTGMTNonExactTime();
    ageAtLoad = current > stamp ? current - stamp : 0;
    loadedAt = ZTMonotonicSeconds();
}

// A file that was 3600 seconds old when loaded and has been in memory for 120 seconds gives 3720.
// The sum is made in 64 bits and capped at 0xFFFFFFFF, so a very old message cannot wrap round and
// look new.
uint32_t VMessage::age() const
{
    uint64_t waited = uint64_t(ageAtLoad) + (ZTMonotonicSeconds() - loadedAt);
    return waited < 0xFFFFFFFFu ? uint32_t(waited) : 0xFFFFFFFFu;
}

// Dropping the last reference deletes the queue file. Code that wants the file to survive must
// call setKeepFile or passFileHandle first. Files, reports or recipients still attached at this
// point are logged as errors in the bookkeeping.
VMessage::~VMessage()
{
    if (fileHandle != nullptr) ZTLog("+++ message %d released with file open", id.numericValue());
    if (doneReports != nullptr) ZTLog("+++ message %d release: doneReports: != NIL", id.numericValue());
    if (firstActive != nullptr) ZTLog("+++ message %d release: activeAddresses != NIL", id.numericValue());
    if (!keepFile) deleteMessageFile();
    else log(5, "released");
    if (fileHandle != nullptr) {
        fileHandle->closeFile();
        nOpenMessages--;
    }
    // The field name is not freed, because addInactiveAddress stores the caller's pointer and
    // copies only the comment and the address.
    while (inactiveAddress* record = inactive) {
        inactive = record->next;
        ZTFreeMem(&record->comment);
        ZTFreeMem(&record->address);
        ZTFreeMem(&record);
    }
    for (char** text : {&returnPath, &subject, &messageIdentifier, &envelopeIdentifier})
        ZTFreeMem(text);
}

const ZTString* VMessage::classID() const { return &ID; }

// The old text is freed before the new one is copied, so text must not be the pointer that
// getReturnPath gave. Null goes back to the empty path "<>".
void VMessage::setReturnPath(const char* text)
{
    ZTFreeMem(&returnPath);
    returnPath = copyText(text, 1000);
}

const char* VMessage::getReturnPath() const
{
    return returnPath != nullptr ? returnPath : emptyReturnPath;
}

std::string BareAddress(const char* address)
{
    const char* start;
    size_t length;
    bareAddress(address, &start, &length);
    return std::string(start, length);
}

// Everything before the first ";" must be letters, digits or "-", and there must be at least one
// such character. "utf-8;user" passes on its five characters "utf-8"; a text starting with a quote
// fails on that first character. The cast is needed because isalnum is undefined for negative char
// values.
bool NamesAddressType(const char* original)
{
    const char* semicolon = std::strchr(original, ';');
    if (semicolon == nullptr || semicolon == original) return false;
    for (const char* c = original; c < semicolon; c++)
        if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '-') return false;
    return true;
}

std::string BareReturnPath(const VMessage* message) { return BareAddress(message->getReturnPath()); }

void VMessage::addReturnPathHeader(ZBMutableData* buffer) const
{
    AppendRFCAddressWithBrackets(*buffer, "Return-Path", getReturnPath());
}

void VMessage::setRulesHeader(const ZTData* header) { rulesHeader.set(header); }

// field is kept as a pointer and must outlive the message. A comment that is null or only blanks
// and tabs leaves record->comment unset, which relies on the clean allocation. New records go in
// front, giving the newest-first order.
void VMessage::addInactiveAddress(const char* address, const char* field, const char* comment)
{
    inactiveAddress* record = static_cast<inactiveAddress*>(ZTAllocClean(sizeof(inactiveAddress)));
    record->field = field;
    if (comment != nullptr) {
        while (*comment == ' ' || *comment == '\t') comment++;
        if (*comment != 0) record->comment = copyText(comment, 1000);
    }
    record->address = copyText(address, 1000);
    record->next = inactive;
    inactive = record;
}

// n counts only records of that field, compared without regard to case, from the newest. If "To"
// was added with A and then B, n = 0 gives B, n = 1 passes over B and gives A, and n = 2 gives
// null.
const inactiveAddress* VMessage::findInactive(const char* field, int n) const
{
    for (const inactiveAddress* record = inactive; record != nullptr; record = record->next) {
        if (strcasecmp(record->field, field) == 0 && n-- == 0) return record;
    }
    return nullptr;
}

// Either name may be null and is then ignored. A record is added once even if both names match it,
// and the addresses come newest first.
void VMessage::findAllInactive(ZTArray* array, const char* first, const char* second) const
{
    for (const inactiveAddress* record = inactive; record != nullptr; record = record->next) {
        if ((first != nullptr && strcasecmp(record->field, first) == 0) ||
            (second != nullptr && strcasecmp(record->field, second) == 0))
            array->addCString(record->address);
    }
}

// Files.

ZTString* VMessage::filePath(const char* folder) const
{
    char name[32];
    std::snprintf(name, sizeof name, "%u.msg", id.numericValue());
    // The text of folder is not looked at: null means the queue folder, and any other value the
    // bad folder. The result is null while that folder is not set, so callers have to check it.
    // Each caller opens an autorelease pool before calling and never releases the path itself.
    const ZTString* base = folder == nullptr ? VTempFile::queueFolder() : VTempFile::badFolder();
    return base != nullptr ? base->stringByAppendingPathComponent(name) : nullptr;
}

// Failure gives a null handle with the reason in error. This touches neither fileHandle nor the
// counters, which are left to openFile.
ZBRef<ZTFileHandle> VMessage::openMessageFile(ZTError& error)
{
    ZBAutoreleasePool pool;
    ZTString* path = filePath(nullptr);
    if (path == nullptr) {
        error = &UnopenedFileError;
        return nullptr;
    }
    ZBRef<ZTFileHandle> handle =
        ZBRef<ZTFileHandle>::adopt(ZTFileHandle::fileHandleForUpdatingAtPath(path, error, plainObject));
    if (handle == nullptr) log(0, "failed to open Message File %s, %X", path->cString(), error);
    return handle;
}

void VMessage::deleteMessageFile()
{
    // Counted before the attempt, so a file that cannot be deleted and is moved aside raises
    // nBadMessages as well.
    nDeletedMessages++;
    ZBAutoreleasePool pool;
    ZTString* path = filePath(nullptr);
    if (path == nullptr) return;
    // When recycleFinished takes the file over, there is nothing left to remove and the deletion
    // counts as done.
    ZTError error = VTempFile::recycleFinished(id) ? nullptr
                                                   : ZTFileManager::removeFileAtPath(path->cString());
    if (error == nullptr) {
        log(2, "deleted");
        return;
    }
    log(0, "failed to delete %s. %X", path->cString(), error);
    // A file left in the queue folder would be read back at the next start-up, so one that is
    // still there is moved out of it.
    if (ZTFileManager::fileExistsAtPath(path->cString())) moveMessageFileToBad();
}

// Numbers come round again (the sequence wraps, a "seq" file is lost or reset) while the bad
// files stay until an administrator removes them: an earlier "N.msg" is never replaced, the
// later goes under "N-k.msg".
void VMessage::moveMessageFileToBad()
{
    nBadMessages++;
    ZBAutoreleasePool pool;
    ZTString* from = filePath(nullptr);
    ZTString* to = filePath("bad");
    if (from == nullptr || to == nullptr) return;
    std::string target = to->cString();
    // Cuts the four characters of ".msg". For message 42 the first attempt uses "42.msg", the
    // second "42-1.msg", and the thousandth and last "42-999.msg".
    const std::string stem = target.substr(0, target.size() - 4);
    ZTError moved = nullptr;
    for (int attempt = 1; attempt <= 1000; attempt++) {
        moved = ZTFileManager::moveFileNoReplace(from->cString(), target.c_str());
        if (moved == nullptr) {
            log(0, "moved To Bad Files");
            if (attempt > 1) log(0, "an earlier bad file has its name: kept as %s", target.c_str());
            return;
        }
        // Only a name already taken is worth another attempt; any other error would meet the next
        // name too.
        if (moved != ZTUnixError(EEXIST)) break;
        target = stem + "-" + std::to_string(attempt) + ".msg";
    }
    log(0, "failed to move to Bad Files: %X", moved);
}

// A failed open is not remembered: under a descriptor shortage the next user tries again.
ZTError VMessage::openFile()
{
    {
        // The quick path: when the file is already open, joining it takes only the light lock,
        // which is never held while a file is being opened.
        ZBLockHolder light(*lightOpenerLock);
        if (fileHandle != nullptr) {
            fileUsers++;
            return nullptr;
        }
    }
    // Held across the whole open, so two threads cannot open the same file twice. The order is
    // heavy before light, and tryToClose keeps to it as well; the reverse order could deadlock.
    ZBLockHolder heavy(*heavyOpenerLock);
    ZTError error = nullptr;
    ZBRef<ZTFileHandle> handle;
    bool missing;
    {
        // Checked again, because another thread may have opened the file while this one waited for
        // the heavy lock. In that case nothing is opened and the caller just becomes one more
        // user.
        ZBLockHolder light(*lightOpenerLock);
        missing = fileHandle == nullptr;
    }
    if (missing) handle = openMessageFile(error);
    ZBLockHolder light(*lightOpenerLock);
    if (handle != nullptr) {
        fileHandle = std::move(handle);
        int open = ++nOpenMessages;
        log(4, "opened, nOpen=%d", open);
    } else if (missing) {
        log(0, "failed to open message file. %X", error);
        return error;
    }
    fileUsers++;
    return nullptr;
}

// Balances one successful openFile. An extra call is logged and otherwise ignored, so the count
// cannot go below zero. The light lock is given up before tryToClose, which takes the heavy lock
// first.
void VMessage::closeFile()
{
    ZBLockHolder light(*lightOpenerLock);
    if (fileUsers <= 0) {
        light.unlock();
        ZTLog("+++ closing file %d: fileHandleRefCount = 0!", id.numericValue());
        return;
    }
    if (fileHandle == nullptr) ZTLog("+++ closing file %d: fileHandle = NIL!", id.numericValue());
    bool last = --fileUsers == 0;
    light.unlock();
    if (last) tryToClose();
}

void VMessage::tryToClose()
{
    ZBLockHolder heavy(*heavyOpenerLock);
    ZBRef<ZTFileHandle> handle;
    {
        ZBLockHolder light(*lightOpenerLock);
        // A new user may have come in through openFile after closeFile counted down to zero. The
        // count is therefore read again, and the handle stays if it is no longer zero. Moving the
        // handle out under the light lock lets the actual close run without it.
        if (fileUsers == 0) handle = std::move(fileHandle);
    }
    if (handle == nullptr) return;
    handle->closeFile();
    int open = --nOpenMessages;
    log(4, "closed, nOpen=%d", open);
}

ZTFileHandle* VMessage::openedHandle(const char* use)
{
    ZBLockHolder light(*lightOpenerLock);
    if (fileUsers <= 0 || fileHandle == nullptr) {
        ZTLog(fileUsers <= 0 ? "+++ %s message file %d: refCount = 0"
                             : "+++ %s message file %d: fileHandle = NIL", use, id.numericValue());
        return nullptr;
    }
    // The plain pointer is used after the lock is gone, so it holds good only while the caller's
    // own openFile has not been matched by closeFile.
    return fileHandle.get();
}

ZTError VMessage::readFile(unsigned int offset, void* buffer, unsigned int length)
{
    ZTFileHandle* handle = openedHandle("read");
    if (handle == nullptr) return &UnopenedFileError;
    // Users keep the handle open, so reading needs no lock.
    return handle->readData(offset, buffer, length);
}

// The offset counts from the start of the file, envelope included. A length of 0 succeeds without
// a write, but only if the file is open.
ZTError VMessage::writeFile(unsigned int offset, const void* buffer, unsigned int length)
{
    ZTFileHandle* handle = openedHandle("write");
    if (handle == nullptr) return &UnopenedFileError;
    if (length == 0) return nullptr;
    log(4, "updating at %d[%d]", offset, length);
    return handle->writeData(offset, buffer, length);
}

// The caller becomes the one counted user and owes one closeFile. A handle that was already there
// is taken off nOpenMessages first, so replacing it leaves that count unchanged; a null handle
// leaves the file with no users.
void VMessage::setFileHandle(ZBRef<ZTFileHandle>&& handle)
{
    ZBLockHolder light(*lightOpenerLock);
    if (fileHandle != nullptr) nOpenMessages--;
    fileHandle = std::move(handle);
    fileUsers = fileHandle != nullptr ? 1 : 0;
    if (fileHandle != nullptr) nOpenMessages++;
}

// The caller should be the only user; if not, that is logged and the count is forced to zero. The
// handle is passed on still open, and keepFile is set so that the destructor does not delete a
// file that now belongs to the receiver.
ZBRef<ZTFileHandle> VMessage::passFileHandle()
{
    ZBLockHolder light(*lightOpenerLock);
    if (--fileUsers != 0) ZTLog("+++ VMessage::passFile: fileHandleRefCount != 0");
    fileUsers = 0;
    ZBRef<ZTFileHandle> handle = std::move(fileHandle);
    if (handle != nullptr) nOpenMessages--;
    keepFile = true;
    return handle;
}

// The readable source.

ReadableQueueMessage::ReadableQueueMessage(VMessage* message)
    : message(message), openError(message->openFile())
{
}

// Only a successful open counted a user, so a failed one must not be balanced with closeFile. The
// message is not retained by this object and has to outlive it.
ReadableQueueMessage::~ReadableQueueMessage()
{
    if (openError == nullptr) message->closeFile();
}

const ZTString* ReadableQueueMessage::classID() const { return &ID; }

// The envelope before the header start is left out: a file of 1500 bytes with its headers at 300
// gives 1200. The header start must not lie beyond the size, since the subtraction is unsigned.
unsigned int ReadableQueueMessage::size() const
{
    return message->getSize() - message->getHeaderStart();
}

// With 1200 bytes in all, an offset of 1000 and a maxLength of 512, length becomes 200, data ends
// at bufferOffset + 200, and the read starts 1000 bytes after the header start. An offset exactly
// at the end succeeds with no bytes; only one beyond it is EOFReadError.
ZTError ReadableQueueMessage::read(unsigned int bufferOffset, ZBMutableData& data,
                                   unsigned int sourceOffset, unsigned int maxLength) const
{
    if (openError != nullptr) return openError;
    unsigned int total = size();
    if (sourceOffset > total) return &ZTFileHandle::EOFReadError;
    unsigned int length = total - sourceOffset < maxLength ? total - sourceOffset : maxLength;
    // The length is set before mutableBytes is asked for, since growing the data may move its
    // bytes. If the read then fails, data keeps the new length, so callers must check the error
    // before using it.
    data.setLength(bufferOffset + length);
    return message->readFile(message->getHeaderStart() + sourceOffset,
                             data.mutableBytes() + bufferOffset, length);
}
