// Queue wake-ups on the delivery side: releasing the queue of a domain that asked for its mail
// (ETRN, wake-up messages), starting an ATRN job over a client's own connection, and the
// settings of the wake-ups sent to a backup server, the wakener thread that sends them and the
// wake-up job's dialogue (ETRN, or AUTH and ATRN, after which this server receives over the
// same connection). The wakener's stop handshake runs on the lock "SMTP wakener": condition 1
// asks it to end, 2 says it has.

// system
#include <cstdio>
#include <cstring>
#include <tuple>
#include <mutex>
#include <string>

// foundation
#include "foundation/ZTLock.h"
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"
#include "kernel/VStreamDispatch.h"

// queue
#include "queue/VMessage.h"
#include "queue/VQueue.h"
#include "queue/VRouter.h"

// this folder
#include "transfer/VSMTP.h"
#include "transfer/VSMTPOutput.h"
#include "transfer/VSMTPOutputPrivate.h"
#include "transfer/VTCPScheduler.h"

outputHost VSMTPOutput::wakeupJob;
std::atomic<bool> VSMTPOutput::sendWakeups{false};
std::atomic<bool> VSMTPOutput::useATRN{false};
std::atomic<int> VSMTPOutput::wakeupInterval{1800};

const ZTConstantString keySendWakeups{"SendWakeups"};
const ZTConstantString keyUseATRN{"UseATRN"};
const ZTConstantString keyBackupServer{"BackupServer"};
const ZTConstantString keyWakeupInterval{"WakeupInterval"};
const ZTConstantString keyATRNLoginName{"ATRNLoginName"};
const ZTConstantString keyATRNPassword{"ATRNPassword"};

constinit const ZTConstantString VSMTPOutput::EmptyQueueError{"domain queue is empty"};

namespace {

constinit const ZTConstantString NoChannelError{"cannot allocate an SMTP output channel"};
constinit const ZTConstantString ETRNRejectedError{"remote server rejected the ETRN command"};
constinit const ZTConstantString ATRNRejectedError{"remote server rejected the ATRN command"};
constinit const ZTConstantString ATRNInputFailedError{"input channel failed on an ATRN command"};
constinit const ZTConstantString WakeupNotAllowedText{"you are not allowed to wake up the ^0 domain"};
constinit const ZTConstantString QueueReleasedText{"domain ^0 queue released"};

std::mutex textMutex;
std::string backup, login, password;

std::string copyOf(const std::string& text)
{
    std::lock_guard<std::mutex> guard(textMutex);
    return text;
}

}  // namespace

std::string VSMTPOutput::backupServer() { return copyOf(backup); }
std::string VSMTPOutput::atrnLoginName() { return copyOf(login); }
std::string VSMTPOutput::atrnPassword() { return copyOf(password); }

namespace {

std::atomic<bool> wakenerRunning{false};

uint32_t now() { return ZTGMTNonExactTime(); }

// The thread "SMTP Wakener": every WakeupInterval (the first one after its start) it starts
// the wake-up job on the output pool, when the pool, the previous wake-up and the schedule
// allow; otherwise it tries again after the waits below.
void wakener(ZTObject*)
{
    ZTThread* self = ZTThread::currentThread();
    if (self != nullptr) self->setNameAndID("SMTP Wakener", 0);
    VSMTP* module = SMTPOutput.module;
    ZTLock* lock = SMTPOutput.wakenerLock;
    // On the monotonic clock: a step of the wall clock back would hold the wake-ups back for
    // its length.
    uint32_t lastWakeup = ZTMonotonicSeconds();
    module->log(5, "wakener started");
    uint32_t wait = 30;
    for (;;) {
        {
            // Condition 1: the wakener is to stop.
            ZBLockHolder asked(*lock, 1, now() + wait);
            if (!asked.timedOut()) {
                module->log(5, "wakener finished");
                wakenerRunning = false;
                asked.unlockWithCondition(2);
                return;
            }
        }
        ZBAutoreleasePool pool;
        VSMTPOutput::wakenerStatus = nullptr;
        wait = 60;
        if (!VSMTPOutput::sendWakeups.load() || VSMTPOutput::backupServer().empty() ||
            ZTMonotonicSeconds() < lastWakeup + uint32_t(VSMTPOutput::wakeupInterval.load()))
            continue;
        if (!SMTPOutput.pool->canAssignStream()) {
            VSMTPOutput::wakenerStatus = "cannot allocate a stream";
            wait = 30;
            module->log(3, "cannot wakeup the backup server: all output channels are busy");
            continue;
        }
        bool busy;
        {
            ZBLockHolder holder(*SMTPOutput.channelsLock);
            busy = VSMTPOutput::wakeupJob.useCount != 0;
        }
        if (busy) {
            module->log(3, "cannot wakeup the backup server: previous wakeup still in progress");
            continue;
        }
        if (int delay = VTCPScheduler::canInitiateActivity(); delay > 0) {
            wait = uint32_t(delay);
            VSMTPOutput::wakenerStatus = "TCP activity cannot be started now";
            module->log(4, "tcp activity suspended for %d seconds", delay);
            continue;
        }
        ZBLockHolder holder(*SMTPOutput.channelsLock);
        VSMTPOutput::wakeupJob.useCount = 1;
        module->log(4, "starting the back-up server queue");
        if (SMTPOutput.pool->putJob(-1, static_cast<void*>(&VSMTPOutput::wakeupJob), "wakeup")) {
            lastWakeup = ZTMonotonicSeconds();
            wait = 0;
        } else {
            VSMTPOutput::wakenerStatus = "failed to start a job";
            VSMTPOutput::wakeupJob.useCount = 0;
            wait = 30;
            module->log(3, "failed to create a wakening stream");
        }
    }
}

}  // namespace

void startWakener()
{
    wakenerRunning = true;
    if (ZTThread::detachThread(wakener, nullptr, 0) != nullptr) {
        wakenerRunning = false;
        SMTPOutput.module->log(0, "failed to start the wakener");
    }
}

void stopWakener()
{
    if (!wakenerRunning.load() || SMTPOutput.wakenerLock == nullptr) return;
    ZBLockHolder holder(*SMTPOutput.wakenerLock);
    holder.unlockWithCondition(1);
}

void closeWakener()
{
    ZTLock* lock = SMTPOutput.wakenerLock;
    if (lock == nullptr) return;
    ZBLockHolder holder(*lock);
    if (wakenerRunning.load()) {
        holder.unlockWithCondition(1);
        holder.relock();
        (void)holder.waitForCondition(2);
    }
    holder.unlockWithCondition(0);
}

void VSMTPOutput::getWakeupSettings(VSettings* settings)
{
    settings->addBoolean(sendWakeups.load(), &keySendWakeups);
    settings->addBoolean(useATRN.load(), &keyUseATRN);
    settings->addTimeDelta(wakeupInterval.load(), &keyWakeupInterval);
    std::lock_guard<std::mutex> guard(textMutex);
    if (!backup.empty()) settings->addString(backup.c_str(), &keyBackupServer);
    if (!login.empty()) settings->addString(login.c_str(), &keyATRNLoginName);
    if (!password.empty()) settings->addString(password.c_str(), &keyATRNPassword);
}

bool VSMTPOutput::setWakeupSettings(const VSettings* settings)
{
    bool ok = true;
    for (auto [flag, key] : {std::pair{&sendWakeups, &keySendWakeups}, std::pair{&useATRN, &keyUseATRN}}) {
        bool value = flag->load();
        ok = settings->getBoolean(&value, key) && ok;
        flag->store(value);
    }
    int interval = wakeupInterval.load();
    if (settings->getTimeDelta(&interval, 60, 604800, &keyWakeupInterval)) wakeupInterval = interval;
    else ok = false;
    std::lock_guard<std::mutex> guard(textMutex);
    for (auto [text, key, size] : {std::tuple{&backup, &keyBackupServer, 255u}, std::tuple{&login, &keyATRNLoginName, 100u},
                                   std::tuple{&password, &keyATRNPassword, 100u}}) {
        char value[255];
        std::snprintf(value, sizeof value, "%s", text->c_str());
        if (settings->getString(value, size, key)) *text = value;
        else ok = false;
    }
    return ok;
}

int VSMTPOutput::wakeupDomain(const char* domain)
{
    if (SMTPOutput.module == nullptr || SMTPOutput.queue == nullptr) return 0;
    SMTPOutput.module->log(4, "waking up %s", domain);
    return SMTPOutput.queue->resetHostDelay(domain);
}

void VSMTPOutput::wakeupDomains(VHost* host)
{
    VSMTP* smtp = SMTPOutput.module;
    for (;;) {
        messageBatch* batch = host->lockedFirstBatch();
        if (batch == nullptr) break;
        if (!batch->message->fromTrustedSource && smtp->canReleaseForClientsOnly()) {
            batch->done(VDeliveryOutcome::Failed, &WakeupNotAllowedText);
            continue;
        }
        for (VAddress* address = batch->first; address != nullptr; address = address->nextInBatch) {
            // The recipient keeps its envelope address ("name-wakeup@main.domain"); routing
            // it again gives the domain it names.
            char routedHost[255], domain[255];
            VModule* routedBy = nullptr;
            if (VRouter::routeAddress(address->getAddress(), &routedHost, &domain, routedBy,
                                      nullptr) == &VModule::RouteFoundCode &&
                std::strcmp(routedHost, VSMTP::WakeupDomainMarker) == 0)
                (void)wakeupDomain(domain);
            if (address == batch->last) break;
        }
        batch->done(VDeliveryOutcome::Delivered, &QueueReleasedText);
    }
    SMTPOutput.queue->releaseActiveHost(host);
}

ZTError VSMTPOutput::startATRNDomain(const char* domain, ZTRendezvous* rendezvous)
{
    if (SMTPOutput.closed.load() || SMTPOutput.pool == nullptr || !SMTPOutput.pool->canAssignStream())
        return &NoChannelError;
    VHost* host = SMTPOutput.queue->getWaitingHostIgnoringDelay(domain);
    if (host == nullptr) return &EmptyQueueError;
    if (!startHostJob(host, rendezvous)) {
        SMTPOutput.queue->releaseActiveHost(host);
        return &NoChannelError;
    }
    return nullptr;
}

VSMTPOutput::Report VSMTPOutput::startRemoteQueues()
{
    std::string name = atrnLoginName(), secret = atrnPassword();
    bool turn = (useATRN.load() || !name.empty()) && !secret.empty();
    char domain[255];
    GetClusterZoneInfo(&domain);
    if (!turn) {
        status = "sending ETRN";
        sendCommand("ETRN", domain, false, nullptr);
        if (!readResponseLines(0, false)) return &ConnectionBrokenError;
        Report result = nullptr;
        if (replyCode < 250 || replyCode > 259) {
            log(1, "'ETRN %s' rejected, got:%p", domain, inputLine.length(), inputLine.text());
            result = &ETRNRejectedError;
        }
        (void)sendQuit();
        return result;
    }
    if (Report failed = authenticate(name.c_str(), secret.c_str())) {
        if (failed != &ConnectionBrokenError) (void)sendQuit();
        return failed;
    }
    status = "sending ATRN";
    sendCommand("ATRN", domain, false, nullptr);
    if (!readResponseLines(0, false)) return &ConnectionBrokenError;
    if (replyCode == 453) {
        // RFC 2645: nothing is held for us, which is no failure.
        log(4, "'ATRN %s': no mail waiting", domain);
        (void)sendQuit();
        return nullptr;
    }
    if (replyCode < 250 || replyCode > 259) {
        log(1, "'ATRN %s' rejected, got:%p", domain, inputLine.length(), inputLine.text());
        (void)sendQuit();
        return &ATRNRejectedError;
    }
    log(4, "'ATRN %s' accepted", domain);
    // The connection now belongs to a server session of the listener, which greets and
    // receives the mail the backup server held; this channel neither quits nor closes it.
    int handed = socket;
    attachSocket(-1);
    if (!SMTPOutput.module->startATRNReceive(handed, peerAddress)) {
        attachSocket(handed);
        log(3, "failed to start an input channel for ATRN");
        return &ATRNInputFailedError;
    }
    inputFill = inputPosition = 0;
    return nullptr;
}
