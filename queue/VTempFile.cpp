// The queue-file service: folders, the "seq" file and message numbers, the creator thread
// that keeps five empty files ready, old files of the previous run, hand-out, discard and
// submission.

// system
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

// foundation
#include "foundation/ZTDescriptorIO.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"
#include "foundation/ZTUnixError.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VSettings.h"

// this folder
#include "queue/VMessage.h"
#include "queue/VTempFile.h"
#include "queue/VTempFileQueue.h"
#include "queue/VTempFileSync.h"

constinit const ZTConstantString VTempFile::ID{"VTempFile"};
constinit const ZTConstantString VTempFile::CannotCreateTempFileError{"failed to create a temp file"};
constinit const ZTConstantString VTempFile::EnvelopeLineError{"Failed to compose an envelope line"};
constinit const ZTConstantString VTempFile::HeaderFieldError{"Failed to compose a header field"};
constinit const ZTConstantString VTempFile::BeyondLimitsError{"reading beyond the temp file limits"};

std::atomic<int> VTempFile::logLevel{1};
std::atomic<bool> VTempFile::reuse{true};

// The creator's file maker, a friend of VTempFile.
class VTempFileService {
public:
    // passingCause: set when a new file failed for a cause that passes by itself: want of
    // descriptors, or a "seq" file that waits for room on the disk.
    static ZBRef<VTempFile> generate(VMessageID id, bool* passingCause = nullptr);
    // False when no number can be drawn (the "seq" file cannot be written).
    [[nodiscard]] static bool drawNumber(VTempFile* file);
};

constinit const ZTConstantString keyTempFilesLogLevel{"TempFilesLogLevel"};
constinit const ZTConstantString keyTempFilesReuse{"TempFilesReuse"};

namespace {

constexpr int freshTarget = 5;
// Finished files taken back as fresh ones: at most this many waiting (enough for the swings of
// a few hundred sessions), each at most this large; after a quiet spell the creator deletes
// those beyond the usual five.
constexpr int recycledLimit = 256;
constexpr unsigned int recycledSizeLimit = 65536;
constexpr unsigned int quietSeconds = 30;
constexpr int creatorFailureLimit = 100;
int creatorRetryMilliseconds = 5000;
constexpr uint32_t maxSequence = 214748;
constexpr uint32_t oldSequenceLimit = 214648;
constexpr uint32_t countersPerSequence = 10000;

ZTString* queuePath = nullptr;
ZTString* badPath = nullptr;
ZTString* seqPath = nullptr;
ZTLock* creatorLock = nullptr;
bool creatorRunning = false;
std::atomic<bool> stopped{true};
// Numbers are drawn by the creator and, when it falls behind, by a producer itself.
std::mutex numbering;
uint32_t sequence = 0;
uint32_t counter = 0;
ZTArray* oldListing = nullptr;
int oldIndex = 0;
// The numbers of the .msg files the start found, sorted.
std::mutex startNumbersLock;
std::vector<uint32_t> startNumbers;
VTempFileQueue* freshFiles = nullptr;

// The sequence in memory is the one in the "seq" file; none of its numbers is used before.
bool sequenceOnDisk = false;
// The last write failed and was logged.
bool sequenceWriteFailing = false;

// Written atomically (temporary file, fsync, rename, folder fsync) before its number is used.
// A failure (a full disk) leaves the sequence unused and is tried again at the next draw: the
// server goes on, and a restart can never hand out a number of a sequence it did not record.
bool writeSequence()
{
    char text[16];
    int length = std::snprintf(text, sizeof text, "%u", sequence);
    ZTError error = ZTFileManager::rewrite(seqPath->cString(), text, unsigned(length),
                                           writeAtomically);
    if (error == nullptr) {
        if (sequenceWriteFailing) VTempFile::serviceLog(0, "seqID %d written on disk", sequence);
        sequenceOnDisk = true;
        sequenceWriteFailing = false;
        return true;
    }
    // Logged once a spell: every draw tries again.
    if (!sequenceWriteFailing) {
        ZTLog("failed to write seqID");
        VTempFile::serviceLog(0, "failed to write seqID on disk: %X", error);
    }
    sequenceOnDisk = false;
    sequenceWriteFailing = true;
    return false;
}

// Under numbering. No number (0) while the sequence cannot be written.
VMessageID newIdentifier()
{
    if (!sequenceOnDisk && !writeSequence()) return VMessageID();
    if (counter >= countersPerSequence - 1) {
        sequence = sequence >= maxSequence ? 1 : sequence + 1;
        counter = 0;
        if (!writeSequence()) return VMessageID();
    }
    counter++;
    return VMessageID(sequence * countersPerSequence + counter);
}

bool restoreSequence()
{
    if (!ZTFileManager::fileExistsAtPath(seqPath->cString()))
        (void)ZTFileManager::rewrite(seqPath->cString(), "00", 2, writeAtomically);
    ZTError error = nullptr;
    ZBAutoreleasePool pool;
    // A first start on a full disk could not make the file: it reads as the "00" it would hold.
    ZTString* text = ZTFileManager::fileExistsAtPath(seqPath->cString())
                         ? ZTString::readContentsOfFile(seqPath->cString(), error,
                                                        ZTObject::autoreleasedObject)
                         : ZTString::stringWithCString("00");
    if (text == nullptr) {
        VTempFile::serviceLog(0, "failed to read the 'seq' file. %X", error);
        AbendServer();
        return false;
    }
    long long value = text->intValue();
    if (value >= 0 && (sequence == 0 || value == (long long)sequence + 1)) {
        if (value > maxSequence - 1) value = 0;
        sequence = uint32_t(value) + 1;
        counter = 0;
    } else {
        VTempFile::serviceLog(0, "bad value of seqID on disk: %d. ourValue=%d", value, sequence);
    }
    (void)writeSequence();
    return true;
}

// The message number a ".msg" name stands for; 0 when the name is not the plain decimal number
// the queue writes. "30001 copy.msg" read as 30001 would reopen 30001.msg a second time, and the
// message would be queued and delivered twice.
uint32_t queueFileNumber(const ZTString* name)
{
    const char* text = name->cString();
    const char* p = text;
    uint64_t number = 0;
    while (ZTIsDigit(*p) && number <= uint64_t(INT32_MAX))
        number = number * 10 + uint64_t(*p++ - '0');
    if (p == text || *text == '0' || number > uint64_t(INT32_MAX) || std::strcmp(p, ".msg") != 0)
        return 0;
    return uint32_t(number);
}

void scanOldQueue()
{
    ZTObject::release(oldListing);
    oldListing = ZTFileManager::readContentsOfDirectory(queuePath->cString(), ZTObject::plainObject);
    oldIndex = 0;
    if (oldListing == nullptr) return;
    uint32_t before = sequence;
    std::vector<uint32_t> found;
    for (int i = oldListing->count() - 1; i >= 0; i--) {
        ZBAutoreleasePool pool;
        ZTString* name = oldListing->stringAtIndex(i);
        if (name == nullptr) continue;
        const char* extension = name->pathExtension();
        if (std::strcmp(extension, "tmp") == 0) {
            (void)ZTFileManager::removeFileAtPath(
                queuePath->stringByAppendingPathComponent(name)->cString());
        } else if (std::strcmp(extension, "msg") == 0) {
            uint32_t number = queueFileNumber(name);
            if (number != 0) found.push_back(number);
            uint32_t seq = number / countersPerSequence;
            if (seq >= sequence && seq < oldSequenceLimit) sequence = seq + 1;
        }
    }
    if (sequence != before) VTempFile::serviceLog(2, "SeqID has been increased to %d", sequence);
    // A "seq" rewrite a kill cut short leaves its temporary file.
    unsigned int now = 0;
    ZTExactGMTTime(&now, nullptr);
    (void)ZTFileManager::removeRewriteLeftovers(queuePath->cString(), now);
    std::sort(found.begin(), found.end());
    std::lock_guard<std::mutex> hold(startNumbersLock);
    startNumbers = std::move(found);
}

void creatorThread(ZTObject*)
{
    if (ZTThread* thread = ZTThread::currentThread()) thread->setNameAndID("TempFile creator", 0);
    VTempFile::serviceLog(4, "creator thread started");
    int failures = 0;
    bool aborted = false;
    bool quiet = false;
    for (;;) {
        {
            ZBLockHolder holder(*creatorLock);
            bool wanted = stopped.load() || freshFiles->count() < freshTarget;
            holder.unlockWithCondition(wanted ? 1 : 0);
            holder.relock();
            quiet = !holder.waitForCondition(1, ZTGMTTime() + quietSeconds);
            holder.unlockWithCondition(0);
        }
        while (quiet && !stopped.load() && freshFiles->count() > freshTarget) {
            ZBRef<VTempFile> spare = freshFiles->take();
            if (spare == nullptr) break;
            spare->setDiscardOnRelease();
        }
        // One wake-up fills the queue up to the target, so a burst of submitters costs one
        // hand-shake with the creator rather than one per file.
        while (!stopped.load() && !aborted && freshFiles->count() < freshTarget) {
            ZBAutoreleasePool pool;
            bool passingCause = false;
            ZBRef<VTempFile> file = VTempFileService::generate(VMessageID(), &passingCause);
            if (file == nullptr) {
                // Sessions holding every descriptor pass as they end, and room for the "seq"
                // file comes back; only a queue folder that cannot take files stops the server.
                if (!passingCause && ++failures >= creatorFailureLimit) {
                    VTempFile::serviceLog(0, "creator aborted");
                    AbendServer();
                    aborted = true;
                    break;
                }
                ZTThread::delayInMilliseconds(creatorRetryMilliseconds);
                continue;
            }
            failures = 0;
            freshFiles->put(std::move(file));
        }
        if (stopped.load() || aborted) break;
    }
    ZBLockHolder holder(*creatorLock);
    creatorRunning = false;
    VTempFile::serviceLog(4, "creator thread finished");
    holder.unlockWithCondition(2);
}

void wakeCreator()
{
    if (creatorLock == nullptr) return;
    ZBLockHolder holder(*creatorLock);
    bool wanted = freshFiles->count() < freshTarget;
    holder.unlockWithCondition(wanted ? 1 : creatorLock->getCondition());
}

}  // namespace

bool VTempFileService::drawNumber(VTempFile* file)
{
    // A number whose .msg is still queued (a sequence that wrapped, a file of a very high
    // number) is skipped, never reused.
    std::lock_guard<std::mutex> drawing(numbering);
    for (int attempt = 0; attempt < int(countersPerSequence); attempt++) {
        file->id = newIdentifier();
        if (file->id.numericValue() == 0) return false;
        if (!ZTFileManager::fileExistsAtPath(file->pathWithExtension("msg")->cString())) break;
    }
    return true;
}

ZBRef<VTempFile> VTempFileService::generate(VMessageID id, bool* passingCause)
{
    ZBRef<VTempFile> file = ZBRef<VTempFile>::adopt(new VTempFile());
    ZBAutoreleasePool pool;
    ZTError error = nullptr;
    if (id.numericValue() == 0) {
        if (!VTempFileService::drawNumber(file.get())) {
            if (passingCause != nullptr) *passingCause = true;
            return nullptr;
        }
        ZTString* path = file->pathWithExtension("tmp");
        file->fileHandle = ZBRef<ZTFileHandle>::adopt(
            ZTFileHandle::fileHandleForUpdatingNewAtPath(path, error, ZTObject::plainObject));
        if (file->fileHandle == nullptr) {
            file->log(0, "Failed to create the file %s. %X", path->cString(), error);
            if (passingCause != nullptr)
                *passingCause = error == ZTUnixError(EMFILE) || error == ZTUnixError(ENFILE);
            return nullptr;
        }
        file->unsubmittedTemp = true;
        file->log(5, "created");
        return file;
    }
    file->id = id;
    ZTString* path = file->pathWithExtension("msg");
    file->fileHandle = ZBRef<ZTFileHandle>::adopt(
        ZTFileHandle::fileHandleForUpdatingAtPath(path, error, ZTObject::plainObject));
    if (file->fileHandle == nullptr) {
        file->log(0, "Failed to open the %s file %s. %X", "old", path->cString(), error);
        return nullptr;
    }
    file->bufferPosition = file->fileSize = file->fileHandle->size();
    file->writingEnded = true;
    file->log(5, "reopened from the old queue");
    return file;
}

VTempFile::VTempFile() : ZTObject(plainObject) {}

VTempFile::~VTempFile()
{
    ZBAutoreleasePool pool;
    if (fileHandle != nullptr) fileHandle->closeFile();
    // A file let go after the service closed is left to the next start's scan.
    if ((discardOnRelease || unsubmittedTemp) && queuePath != nullptr) {
        if (ZTError error = ZTFileManager::removeFileAtPath(pathWithExtension("tmp")->cString()))
            log(0, "failed to delete. %X", error);
        else
            log(discardOnRelease ? 2 : 5, "discarded");
    } else {
        log(4, "released");
    }
}

const ZTString* VTempFile::classID() const { return &ID; }

ZTString* VTempFile::pathWithExtension(const char* extension) const
{
    char name[32];
    std::snprintf(name, sizeof name, "%u.%s", id.numericValue(), extension);
    return queuePath->stringByAppendingPathComponent(name);
}

void VTempFile::logArgs(int level, const char* format, ZTLogArgs args) const
{
    char name[16];
    std::snprintf(name, sizeof name, "%u", id.numericValue());
    if (VLog* log = SystemLog.load(std::memory_order_acquire))
        log->log("TEMPFILE", name, level, format, args);
}

void VTempFile::serviceLogArgs(int level, const char* format, ZTLogArgs args)
{
    if (VLog* log = SystemLog.load(std::memory_order_acquire))
        log->log("TEMPFILE", nullptr, level, format, args);
}

const ZTString* VTempFile::queueFolder() { return queuePath; }
const ZTString* VTempFile::badFolder() { return badPath; }
uint32_t VTempFile::currentSequence()
{
    std::lock_guard<std::mutex> drawing(numbering);
    return sequence;
}

bool VTempFile::startCreating()
{
    // The stored level was restored before this start; only --LogAll overrides it.
    if (LogEverything) logLevel = 5;
    if (const char* seam = std::getenv("PELUM_TEST_TEMPFILE_RETRY_MILLISECONDS")) {
        creatorRetryMilliseconds = std::max(1, std::atoi(seam));
    }
    if (BaseDirectoryName == nullptr) return false;
    ZTObject::release(queuePath);
    ZTObject::release(badPath);
    ZTObject::release(seqPath);
    queuePath = BaseDirectoryName->stringByAppendingPathComponent("Queue");
    queuePath->retain();
    badPath = BaseDirectoryName->stringByAppendingPathComponent("BadFiles");
    badPath->retain();
    seqPath = queuePath->stringByAppendingPathComponent("seq");
    seqPath->retain();
    if (!CheckAndCreateDirectory(queuePath->cString()) ||
        !CheckAndCreateDirectory(badPath->cString())) {
        stopped = true;
        return false;
    }
    sequence = 0;
    sequenceOnDisk = sequenceWriteFailing = false;
    if (!restoreSequence()) {
        stopped = true;
        return false;
    }
    scanOldQueue();
    (void)writeSequence();
    VTempFileSync::open(queuePath->cString());
    freshFiles = new VTempFileQueue("fresh files", true);
    creatorLock = new ZTLock("create fresh");
    stopped = false;
    creatorRunning = true;
    if (ZTThread::detachThread(creatorThread, nullptr, 0) != nullptr) {
        creatorRunning = false;
        serviceLog(0, "failed to start the creator thread");
    }
    return true;
}

void VTempFile::stopCreating()
{
    if (creatorLock == nullptr || stopped.exchange(true)) return;
    freshFiles->stopPutters();
    ZBLockHolder holder(*creatorLock);
    bool running = creatorRunning;
    holder.unlockWithCondition(1);
    if (running) {
        holder.relock();
        (void)holder.waitForCondition(2);
        holder.unlockWithCondition(0);
    }
    freshFiles->abortGetters();
    serviceLog(2, "creating stopped");
}

void VTempFile::retire()
{
    stopCreating();
    if (freshFiles != nullptr) {
        freshFiles->waitForGettersFinish();
        freshFiles->release();
        freshFiles = nullptr;
    }
    ZTObject::release(creatorLock);
    creatorLock = nullptr;
    VTempFileSync::close();
    ZTObject::release(oldListing);
    oldListing = nullptr;
    {
        std::lock_guard<std::mutex> hold(startNumbersLock);
        startNumbers.clear();
    }
    for (ZTString** path : {&queuePath, &badPath, &seqPath}) {
        ZTObject::release(*path);
        *path = nullptr;
    }
    sequence = counter = 0;
    serviceLog(2, "service closed");
}

VTempFileHolder VTempFile::getFreshForSession()
{
    return getFresh(ZTGMTNonExactTime() + sessionWaitSeconds);
}

VTempFileHolder VTempFile::getFresh(unsigned int deadline)
{
    if (stopped.load() || freshFiles == nullptr) return nullptr;
    freshFiles->getterStarted();
    // Under a burst of sessions the one creator falls behind: a producer then makes its own
    // file (one create) rather than wait in line for the creator's next.
    ZBRef<VTempFile> file = freshFiles->take();
    if (file == nullptr && !stopped.load()) file = VTempFileService::generate(VMessageID());
    if (file == nullptr) file = freshFiles->get(deadline);
    freshFiles->getterFinished();
    wakeCreator();
    if (file != nullptr) file->log(2, "allocated");
    else serviceLog(0, "failed to allocate a temp file");
    return VTempFileHolder::adopt(file.pass());
}

bool VTempFile::wasQueuedAtStart(VMessageID id)
{
    std::lock_guard<std::mutex> hold(startNumbersLock);
    return std::binary_search(startNumbers.begin(), startNumbers.end(), id.numericValue());
}

ZBRef<VTempFile> VTempFile::getOldFile()
{
    while (oldListing != nullptr) {
        if (oldIndex >= oldListing->count()) {
            oldListing->release();
            oldListing = nullptr;
            break;
        }
        ZTString* name = oldListing->stringAtIndex(oldIndex++);
        if (name == nullptr || std::strcmp(name->pathExtension(), "msg") != 0) continue;
        uint32_t number = queueFileNumber(name);
        if (number == 0) {
            serviceLog(0, "%s is no message file name, left alone", name->cString());
            continue;
        }
        if (ZBRef<VTempFile> file = VTempFileService::generate(VMessageID(number))) return file;
    }
    return nullptr;
}

bool VTempFile::recycleFinished(VMessageID finished)
{
    if (stopped.load() || !reuse.load() || freshFiles == nullptr ||
        freshFiles->count() >= recycledLimit)
        return false;
    ZBAutoreleasePool pool;
    ZBRef<VTempFile> file = ZBRef<VTempFile>::adopt(new VTempFile());
    file->id = finished;
    ZTString* from = file->pathWithExtension("msg");
    ZTError error = nullptr;
    file->fileHandle = ZBRef<ZTFileHandle>::adopt(
        ZTFileHandle::fileHandleForUpdatingAtPath(from, error, ZTObject::plainObject));
    if (file->fileHandle == nullptr) return false;
    unsigned int size = file->fileHandle->size();
    if (size > recycledSizeLimit) return false;
    if (!VTempFileService::drawNumber(file.get())) return false;
    ZTString* to = file->pathWithExtension("tmp");
    if (ZTFileManager::moveFile(from->cString(), to->cString()) != nullptr) return false;
    // From here the finished message is out of the queue; a stop leaves a .tmp for the scan.
    file->unsubmittedTemp = true;
    file->staleSize = size;
    file->log(5, "created");
    freshFiles->put(std::move(file));
    return true;
}

ZBRef<VTempFile> VTempFile::reloadSubmitted(VMessageID id)
{
    return queuePath != nullptr ? VTempFileService::generate(id) : nullptr;
}

void VTempFile::getSettings(VSettings* settings)
{
    settings->addInt(getLogLevel(), &keyTempFilesLogLevel);
    settings->addBoolean(reuse.load(), &keyTempFilesReuse);
}

bool VTempFile::setSettings(const VSettings* settings)
{
    bool ok = true;
    ok &= settings->getLogLevel(logLevel, &keyTempFilesLogLevel);
    bool flag = reuse.load();
    if (settings->getBoolean(&flag, &keyTempFilesReuse)) reuse = flag;
    else ok = false;
    return ok;
}

void VTempFile::discard(VTempFileHolder&& held)
{
    ZBRef<VTempFile> self = held.pass();
    if (self == nullptr) return;
    if (self->retainCount() != 1)
        ZTLog("+++ discarding temp File %d, retainCount=%d", self->id.numericValue(), self->retainCount());
    if (reuse.load() && !stopped.load() && self->fileHandle != nullptr && !self->writingEnded) {
        if (self->fileHandle->truncateAt(0) == nullptr) {
            self->discardOnRelease = self->writingEnded = self->pendingCR = false;
            self->bufferLength = self->bufferPosition = self->fileSize = self->staleSize = 0;
            freshFiles->put(std::move(self));
            return;
        }
    }
    self->discardOnRelease = true;
}

void VTempFileHolder::reset()
{
    // A durable file, or one a failed step already marked, is only let go.
    if (file != nullptr && file->unsubmittedTemp && !file->discardOnRelease) VTempFile::discard(std::move(*this));
    file = nullptr;
}

ZTError VTempFile::submit(VTempFileHolder&& held)
{
    ZBRef<VTempFile> self = held.pass();
    if (self->retainCount() != 1)
        ZTLog("+++prepared temp %d, retainCount=%d", self->id.numericValue(), self->retainCount());
    ZT_TRY(self->makeDurable());
    VMessage::submit(std::move(self));
    return nullptr;
}

std::pair<bool, std::string> VTempFile::queuedAs(const std::string& number)
{
    const ZTString* queue = queueFolder();
    if (queue == nullptr) return {false, std::string()};
    std::string queued = std::string(queue->cString()) + "/" + number + ".msg";
    return {::access(queued.c_str(), F_OK) == 0, queued};
}

ZTError VTempFile::makeDurable()
{
    ZBAutoreleasePool pool;
    if (ZTError error = endWriting(true)) {
        discardOnRelease = true;
        return error;
    }
    log(2, "composed");
    ZTString* from = pathWithExtension("tmp");
    ZTString* to = pathWithExtension("msg");
    if (ZTError error = ZTFileManager::moveFile(from->cString(), to->cString())) {
        log(0, "failed to change the extension. %X", error);
        discardOnRelease = true;
        return error;
    }
    unsubmittedTemp = false;
    // The new name is durable only once the folder is; the caller acknowledges after that.
    // A failed folder sync leaves the .msg for the next start rather than deleting it.
    if (ZTError error = VTempFileSync::syncFolder()) {
        log(0, "failed to synchronize the queue folder. %X", error);
        return error;
    }
    return nullptr;
}

void VTempFile::makeDurable(VTempFile* const* files, size_t count, ZTError* errors)
{
    ZBAutoreleasePool pool;
    // Writeback of every file is started before the first waits for its own, so that the
    // syncs after it find their data on its way or written and share its journal commit.
    for (size_t i = 0; i < count; i++) {
        VTempFile* file = files[i];
        errors[i] = file->endWriting(false);
        if (errors[i] == nullptr && file->fileHandle != nullptr)
            (void)::sync_file_range(file->fileHandle->fileDescriptor(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    bool renamed = false;
    for (size_t i = 0; i < count; i++) {
        VTempFile* file = files[i];
        if (errors[i] == nullptr && file->fileHandle != nullptr &&
            (errors[i] = ZTSyncDescriptorData(file->fileHandle->fileDescriptor())) != nullptr)
            file->log(0, "final writing failed. %X", errors[i]);
        if (errors[i] != nullptr) {
            file->discardOnRelease = true;
            continue;
        }
        file->log(2, "composed");
        ZTString* from = file->pathWithExtension("tmp");
        ZTString* to = file->pathWithExtension("msg");
        if ((errors[i] = ZTFileManager::moveFile(from->cString(), to->cString())) != nullptr) {
            file->log(0, "failed to change the extension. %X", errors[i]);
            file->discardOnRelease = true;
            continue;
        }
        file->unsubmittedTemp = false;
        renamed = true;
    }
    if (!renamed) return;
    if (ZTError error = VTempFileSync::syncFolder()) {
        for (size_t i = 0; i < count; i++) {
            if (errors[i] != nullptr) continue;
            files[i]->log(0, "failed to synchronize the queue folder. %X", error);
            errors[i] = error;
        }
    }
}

void VTempFile::handToQueue(VTempFileHolder&& held) { VMessage::submit(held.pass()); }

void VTempFile::withdraw(VTempFileHolder&& held)
{
    ZBAutoreleasePool pool;
    ZBRef<VTempFile> self = held.pass();
    self->closeFile();
    // Not synced: should the removal not last, the next start delivers a copy too many, never none.
    if (ZTError error = ZTFileManager::removeFileAtPath(self->pathWithExtension("msg")->cString()))
        self->log(0, "failed to withdraw. %X", error);
    else
        self->log(2, "withdrawn");
}
