// The submission queue and the "Enqueuer" thread: files left by the previous run first, then
// every submitted file, each scanned, checked by the server-wide rules and handed over.

// system
#include <utility>
#include <vector>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VGeneralSettings.h"
#include "kernel/VModule.h"
#include "kernel/VSettings.h"

// this folder
#include "queue/VMessage.h"
#include "queue/VRule.h"
#include "queue/VMessagePrivate.h"
#include "queue/VTempFileQueue.h"

constinit const ZTConstantString VMessage::DiscardedByRulesCode{"discard message"};
constinit const ZTConstantString VMessage::RulesDelayCode{"rules asked to try again later"};
VMessage::ServerRulesProcessor VMessage::serverRulesProcessor = nullptr;

constinit const ZTConstantString keyEnqueuerLogLevel{"EnqueuerLogLevel"};

namespace {

constexpr int openHandleLimit = 24;
constexpr unsigned int reopenRetrySeconds = 5;

VTempFileQueue* submitted = nullptr;
std::atomic<bool> enqueuerStopped{true};
// Set when the stop begins. Listeners open before the enqueuer starts: a file submitted in
// between waits in the queue for it, not on disk for the next start.
std::atomic<bool> submissionsClosed{false};
std::atomic<bool> enqueuerRunning{false};
// Submitted files whose reopen (a descriptor shortage) or reading failed: retried, never dropped.
std::vector<uint32_t> reopenRetries;

void retryReopens()
{
    std::vector<uint32_t> pending;
    pending.swap(reopenRetries);
    for (uint32_t id : pending) {
        if (enqueuerStopped.load()) return;
        // One from the previous run stays one: its mail may be stored already.
        if (ZBRef<VTempFile> file = VTempFile::reloadSubmitted(VMessageID(id)))
            VMessage::newMessage(std::move(file), VTempFile::wasQueuedAtStart(VMessageID(id)));
        else
            reopenRetries.push_back(id);
    }
}

void enqueuerThread(ZTObject*)
{
    if (ZTThread* thread = ZTThread::currentThread()) thread->setNameAndID("Enqueuer", 0);
    ServerLog(5, "enqueuer started");
    while (!enqueuerStopped.load()) {
        ZBAutoreleasePool pool;
        ZBRef<VTempFile> file = VTempFile::getOldFile();
        if (file == nullptr) break;
        VMessage::newMessage(std::move(file), true);
    }
    if (!enqueuerStopped.load()) {
        ServerLog(4, "old queue enqueued");
        VModule::oldQueueDone();
    }
    // Files that could not be opened or read are tried again every few seconds, not after
    // each new message: a read error can last, and each try reads the files again.
    unsigned int nextRetry = 0;
    while (!enqueuerStopped.load()) {
        ZBAutoreleasePool pool;
        if (reopenRetries.empty()) nextRetry = 0;
        else if (nextRetry == 0) nextRetry = ZTGMTNonExactTime() + reopenRetrySeconds;
        ZBRef<VTempFile> file = submitted->get(nextRetry == 0 ? ZBLock::noDeadline : nextRetry);
        if (file != nullptr) VMessage::newMessage(std::move(file), false);
        else if (reopenRetries.empty()) break;
        // A file that failed just now waits its few seconds like the others.
        if (!reopenRetries.empty() && nextRetry != 0 && ZTGMTNonExactTime() >= nextRetry) {
            retryReopens();
            nextRetry = 0;
        }
    }
    submitted->getterFinished();
    ServerLog(5, "enqueuer finished");
    enqueuerRunning = false;
}

}  // namespace

void VMessage::initEnqueuer()
{
    enqueuerLogLevel = LogEverything ? 5 : 3;
    submitted = new VTempFileQueue("submitted", false);
    enqueuerStopped = true;
    submissionsClosed = false;
    EnqueuerRulesProcessor::install();
}

void VMessage::retireEnqueuer()
{
    EnqueuerRulesProcessor::remove();
    submissionsClosed = true;
    ZTObject::release(submitted);
    submitted = nullptr;
    reopenRetries.clear();
}

void VMessage::startEnqueuer()
{
    if (submitted == nullptr) return;
    enqueuerStopped = false;
    enqueuerRunning = true;
    // Counted before the thread runs, so a stop that comes first still waits for it.
    submitted->getterStarted();
    if (ZTThread::detachThread(enqueuerThread, nullptr, 0) != nullptr) {
        submitted->getterFinished();
        enqueuerRunning = false;
        ServerLog(0, "failed to start the enqueuer");
        // Without it no message taken in is ever routed: a server that only collects mail
        // must not look like a running one.
        AbendServer();
    }
}

void VMessage::stopEnqueuer()
{
    if (submitted == nullptr || enqueuerStopped.exchange(true)) return;
    submissionsClosed = true;
    submitted->stopPutters();
    submitted->abortGetters();
    submitted->waitForGettersFinish();
    ServerLog(4, "enqueueing stopped");
}

int VMessage::enqueuerQueueSize() { return submitted != nullptr ? submitted->count() : 0; }

void VMessage::submit(ZBRef<VTempFile>&& submittedFile)
{
    ZBRef<VTempFile> file = std::move(submittedFile);
    if (submitted == nullptr || submissionsClosed.load()) {
        file->log(3, "would be accepted, but processing has stopped");
        return;
    }
    // Waiting files beyond the limit give their descriptors back; the enqueuer reopens them.
    if (submitted->count() > openHandleLimit) file->closeFile();
    submitted->put(std::move(file), &nSubmittedMessages);
}

void VMessage::newMessage(ZBRef<VTempFile>&& submittedFile, bool isOld)
{
    ZBAutoreleasePool pool;
    ZBRef<VTempFile> file = std::move(submittedFile);
    ZBRef<VMessage> message = ZBRef<VMessage>::adopt(new VMessage(file->getFileID(), file->getFileSize()));
    message->recovered = isOld;
    if (!file->reopenSubmitted()) {
        // Left on disk and tried again later: a shortage of descriptors is no reason to lose
        // the message or to stop the server.
        reopenRetries.push_back(file->getFileID().numericValue());
        file = nullptr;
        message->setKeepFile();
        return;
    }
    tempRoute* routes = nullptr;
    if (ZTError error = message->scan(file.get(), &routes, isOld)) {
        ClearTempRoutes(routes);
        while (VAddress* address = message->firstActive) {
            message->firstActive = address->nextInMessage;
            address->release();
        }
        message->lastActive = nullptr;
        file = nullptr;
        // A read that failed (an I/O error) says nothing of the file: it is read again later,
        // as after a failed reopen. Routed as it stood, it would lose the recipients unread.
        if (error == &FileReadError) reopenRetries.push_back(message->getID().numericValue());
        else message->moveMessageFileToBad();
        message->setKeepFile();
        return;
    }
    AppendMessageToQueue(message);
    if (routes == nullptr) {
        message->enqueuerLog(1, "no active routes found, deleting");
        file = nullptr;
        removeMessageFromQueue(message.get());
        return;
    }
    message->setFileHandle(file->passFileHandle());
    file = nullptr;

    // The rules in force when the message arrived, held for the whole run.
    ZBRef<ZTArray> rules = VGeneralSettings::getServerRules();
    const ZTString* result = nullptr;
    if (rules->count() > 0 && serverRulesProcessor != nullptr) {
        message->enqueuerLog(4, "applying rules");
        ZBMutableData header;
        result = serverRulesProcessor(message.get(), routes, rules.get(), header);
        if (header.length() > 0) {
            ZBRef<ZTData> copy = ZBRef<ZTData>::adopt(new ZTData(header, ZTObject::plainObject));
            message->setRulesHeader(copy.get());
        }
    }
    if (result == nullptr) {
        message->enqueueTempRoutes(routes);
    } else if (result == &DiscardedByRulesCode) {
        message->enqueuerLog(2, "discarded by Rules");
        message->discardTempRoutes(routes, VDeliveryOutcome::Delivered, "delivered via Automatic Rules");
    } else if (result == &RulesDelayCode) {
        // A rule program asked for a later try: the message stays queued for the next start.
        message->enqueuerLog(1, "Rules delayed the message");
        message->discardTempRoutes(routes, VDeliveryOutcome::Delayed, result->cString());
    } else {
        message->enqueuerLog(1, "Rules failed: %X", result);
        message->discardTempRoutes(routes, VDeliveryOutcome::Failed, result->cString());
    }
    message->closeFile();
}

void VMessage::getEnqueuerSettings(VSettings* settings)
{
    settings->addInt(enqueuerLogLevel.load(), &keyEnqueuerLogLevel);
}

bool VMessage::setEnqueuerSettings(const VSettings* settings)
{
    return settings->getLogLevel(enqueuerLogLevel, &keyEnqueuerLogLevel);
}
