// One output channel: connect (or take over an ATRN connection), greet, send the job's batches
// one transaction at a time, and report what became of every recipient, batch and host.
// Also the channel's share of the job: picking batches, parallel channels, relay permission
// and the re-queueing of recipients refused for now.

// system
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBLinkFields.h"
#include "foundation/ZBLock.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VIPLists.h"
#include "kernel/VStreamDispatch.h"

// queue
#include "queue/VMessage.h"
#include "queue/VQueue.h"

// this folder
#include "transfer/VSMTP.h"
#include "transfer/VSMTPOutput.h"
#include "transfer/VSMTPOutputPrivate.h"

namespace {

constinit const ZTConstantString RendezvousFailedError{"input channel rendezvous failed"};
constinit const ZTConstantString SecondaryFailedError{"secondary channel failed to connect"};
constinit const ZTConstantString WeRefuseToRelayText{"we refuse to relay"};
constinit const ZTConstantString RecipientRejectedText{"recipient address rejected"};

constexpr uint32_t parallelAfterFailure = 300;
constexpr int parallelBacklog = 50;
constexpr uint32_t rendezvousSeconds = 30;

uint32_t now() { return ZTGMTNonExactTime(); }

// Detaches an address from its batch without a report (the queue lock guards the links).
void unlinkAddress(messageBatch* batch, VAddress* address)
{
    std::optional<ZBLockHolder> holder;
    if (SMTPOutput.queue != nullptr) holder.emplace(SMTPOutput.queue->getLock());
    ZBLinkUnlink<&VAddress::previousInBatch, &VAddress::nextInBatch>(batch->first, batch->last, address);
    address->batch = nullptr;
}

// Files a batch of recipients taken out of a transaction under the host, due in seconds
// (none: due at once).
void fileBatch(const char* host, messageBatch* batch, std::optional<uint32_t> dueIn)
{
    batch->retryTime = 0;
    if (SMTPOutput.closed.load() || SMTPOutput.queue == nullptr) {
        VAddress* first = batch->first;
        batch->first = batch->last = nullptr;
        deferAddresses(batch->message, first);
        delete batch;
        return;
    }
    if (dueIn) SMTPOutput.queue->enqueueMessageToHostIn(host, batch, *dueIn);
    else SMTPOutput.queue->enqueueMessageToHost(host, batch);
}

}  // namespace

void deferAddresses(VMessage* message, VAddress* first, VAddress* last)
{
    for (VAddress* address = first; address != nullptr;) {
        VAddress* following = address == last ? nullptr : address->nextInBatch;
        address->previousInBatch = address->nextInBatch = nullptr;
        address->batch = nullptr;
        VMessage::addressReleasedOnShutdown(message, address);
        address = following;
    }
}

VSMTPOutput::VSMTPOutput() = default;
VSMTPOutput::~VSMTPOutput() = default;
const ZTString* VSMTPOutput::classID() const { return &ID; }

void VSMTPOutput::resetSession()
{
    replyCode = 0;
    esmtp = false;
    offered = SMTPOffers();
    greeted = false;
    cutOff = false;
    bodyPosition = 0;
    for (auto& counter : counters) counter = 0;
    bytesSent = 0;
    previousInJob = nextInJob = nullptr;
    batch = nullptr;
    delayedBatch = nullptr;
    sessionStart = ZTMonotonicSeconds();
}

uint32_t VSMTPOutput::recipientDelay() const { return SMTPOutput.recipientDelay(); }

void VSMTPOutput::processOutput(void* jobPointer)
{
    ZBAutoreleasePool pool;
    job = static_cast<outputHost*>(jobPointer);
    resetSession();
    // A job that waited in the pool past the shutdown changes nothing.
    if (SMTPOutput.closed.load()) aborted = true;
    kindLetter = job == &wakeupJob ? 'W' : job->rendezvous != nullptr ? 'R' : 0;
    log(5, "started");
    bool firstChannel;
    {
        ZBLockHolder holder(*SMTPOutput.channelsLock);
        firstChannel = job->firstChannel == nullptr;
        ZBLinkAppend<&VSMTPOutput::previousInJob, &VSMTPOutput::nextInJob>(job->firstChannel, job->lastChannel, this);
    }
    std::string peer = job == &wakeupJob ? backupServer() : std::string(job->host->getName());
    std::snprintf(peerName, sizeof peerName, "%s", peer.c_str());

    Report error = nullptr;
    bool permanent = false;
    if (aborted.load()) {
        error = &ConnectionBrokenError;
    } else if (job->rendezvous != nullptr) {
        std::snprintf(job->relayName, sizeof job->relayName, "%s", peerName);
        if (!job->rendezvous->send(this, now() + rendezvousSeconds)) {
            log(3, "input channel did not come to the rendezvous");
            error = &RendezvousFailedError;
        } else {
            error = readInitialPrompt(true);
        }
    } else if (firstChannel) {
        error = openMailConnection(permanent);
    } else if (Report failed = tryConnect(true)) {
        ZBLockHolder holder(*SMTPOutput.channelsLock);
        job->lastFailureTime = now();
        error = &SecondaryFailedError;
    }

    if (error == nullptr) {
        if (!sendHello()) {
            error = &ConnectionBrokenError;
        } else if (job == &wakeupJob) {
            (void)startRemoteQueues();
        } else {
            if (!isSecured() && isSecureHost(job->host->getName())) error = startSecureSending(permanent);
            if (error == nullptr) runChannel(error);
        }
    }
    finishChannel(std::move(error), permanent);
}

void VSMTPOutput::runChannel(Report& error)
{
    bool firstBatch = true;
    while (!SMTPOutput.closed.load() && !aborted.load() && getNextBatch()) {
        if (!firstBatch && !sendReset()) {
            error = &ConnectionBrokenError;
            break;
        }
        firstBatch = false;
        bool permanent = false;
        Report result = sendBatch(permanent);
        if (result == &ConnectionBrokenError) {
            error = result;
            break;
        }
        messageBatch* sent = batch.exchange(nullptr);
        if (result == nullptr) {
            // A batch emptied by refusals may have outlived its message: the dequeuer frees it
            // once its last recipient is filed. Only a batch with recipients may look at it.
            if (!sent->isEmpty() && sent->message->testDelivery)
                sent->done(VDeliveryOutcome::Delivered, generateErrorReport("virtually delivered via ^5", nullptr));
            else sent->done(VDeliveryOutcome::Relayed, generateErrorReport("relayed via ^5", nullptr));
        } else if (!permanent && !sent->isEmpty()) {
            sent->setDelayAndRejectOld(std::move(result), SMTPOutput.batchDelay(), uint32_t(maxAttemptsTime.load()),
                                       uint32_t(changeDelayAfter.load()), uint32_t(altDelayFailedTime.load()));
        } else {
            sent->done(VDeliveryOutcome::Failed, std::move(result));
        }
    }
    if (error == nullptr && !aborted.load()) (void)sendQuit();
}

void VSMTPOutput::finishChannel(Report error, bool permanent)
{
    // A batch the broken connection left half sent goes back as it was.
    if (messageBatch* held = batch.exchange(nullptr)) {
        ZBLockHolder holder(*SMTPOutput.channelsLock);
        held->inProgress = false;
    }
    if (delayedBatch != nullptr) reenqueueDelayedAddresses();
    // A peer that got itself cut off waits like any failed host, not reconnected at once.
    bool shutDown = aborted.load() && !(cutOff && !SMTPOutput.closed.load());
    if (job == &wakeupJob || shutDown || error == &SecondaryFailedError) return;
    VHost* host = job->host;
    if (error == nullptr) {
        host->clearErrorReport();
        return;
    }
    // Once the stop has begun a failure may be its own doing (the resolver stops before the
    // modules and cuts look-ups short): no delay for it, which the stop would remember past
    // the restart.
    if (!permanent && (endFlag.load() || SMTPOutput.closed.load())) return;
    bool last;
    {
        ZBLockHolder holder(*SMTPOutput.channelsLock);
        job->lastFailureTime = now();
        last = job->useCount == 1;
    }
    if (!last) return;
    if (error == &ConnectionBrokenError) error = generateErrorReport("connection with ^5 is broken", nullptr);
    if (permanent) {
        host->doneBatches(VDeliveryOutcome::Failed, std::move(error));
    } else if (isHeldHost(host->getName())) {
        // Held until released; no batch of a held host expires.
        host->setDelayAndRejectOld(std::move(error), QueueForeverSeconds, QueueForeverSeconds, 0, 864000);
    } else {
        host->setDelayAndRejectOld(std::move(error), uint32_t(delayFailedTime.load()), uint32_t(maxAttemptsTime.load()),
                                   uint32_t(changeDelayAfter.load()), uint32_t(altDelayFailedTime.load()));
    }
}

void VSMTPOutput::cleanup()
{
    if (job == nullptr) return;
    outputHost* ended = nullptr;
    {
        ZBLockHolder holder(*SMTPOutput.channelsLock);
        ZBLinkUnlink<&VSMTPOutput::previousInJob, &VSMTPOutput::nextInJob>(job->firstChannel, job->lastChannel, this);
        job->useCount--;
        if (job->useCount == 0 && job != &wakeupJob) {
            SMTPOutput.unlinkJob(job);
            // Channels lock before the host queue's.
            SMTPOutput.queue->releaseActiveHost(job->host);
            ended = job;
        }
    }
    delete ended;
    job = nullptr;
}

void VSMTPOutput::collectStatistics()
{
    for (int i = 0; i < counterCount; i++) totals[i] += counters[i];
    totalBytes += int(bytesSent);
    VStream::collectStatistics();
}

bool VSMTPOutput::getNextBatch()
{
    ZBLockHolder holder(*SMTPOutput.channelsLock);
    // The enqueuer adds batches under the queue lock: both are held while walking them.
    ZBLockHolder queueHolder(SMTPOutput.queue->getLock());
    // Read under that lock by the queue's clock: the cached one may be on the other side of a
    // clock step from the retry times.
    uint32_t current = SMTPOutput.queue->clockNow();
    messageBatch* taken = nullptr;
    for (messageBatch* b = job->host->firstBatch(); b != nullptr; b = b->next) {
        if (b->retryTime > current) break;
        if (!b->inProgress) {
            b->inProgress = true;
            taken = b;
            job->lastBatchStartTime = current;
            break;
        }
    }
    batch = taken;
    return taken != nullptr;
}

void VSMTPOutput::tryToCreateParallelChannel()
{
    if (job == nullptr || job == &wakeupJob || job->rendezvous != nullptr) return;
    uint32_t current = now();
    if (current == parallelCheckedAt) return;
    parallelCheckedAt = current;
    ZBLockHolder holder(*SMTPOutput.channelsLock);
    if (job->useCount >= channelsPerHost.load() || current < job->lastFailureTime + parallelAfterFailure) return;
    bool wanted = false;
    uint32_t exact = 0;
    {
        // The queue's own clock, as getNextBatch judges the batches and stamps the last start:
        // the cached one can be a step apart from the retry times, or a tick behind that stamp.
        ZBLockHolder queueHolder(SMTPOutput.queue->getLock());
        exact = SMTPOutput.queue->clockNow();
        // A start stamped before the clock stepped back counts from now, not as long ago.
        if (job->lastBatchStartTime > exact) job->lastBatchStartTime = exact;
        int idle = 0;
        for (messageBatch* b = job->host->firstBatch(); b != nullptr; b = b->next) {
            if (b->retryTime > exact) break;
            if (b->inProgress) continue;
            idle++;
            if ((idle == 1 && exact - job->lastBatchStartTime > uint32_t(startParallel.load())) ||
                idle == parallelBacklog) {
                wanted = true;
                break;
            }
        }
    }
    if (!wanted) return;
    job->lastBatchStartTime = exact;
    if (!SMTPOutput.pool->canAssignStream()) {
        job->lastFailureTime = current;
        return;
    }
    log(4, "starting a parallel channel for %s", job->host->getName());
    job->useCount++;
    if (!SMTPOutput.pool->putJob(-1, static_cast<void*>(job), "SMTP output")) {
        job->useCount--;
        job->lastFailureTime = current;
    }
}

bool VSMTPOutput::checkIfCanRelay()
{
    messageBatch* current = batch.load();
    VSMTP* smtp = SMTPOutput.module;
    if (VIPLists::isTrustedAddress(peerAddress) || current->message->fromTrustedSource ||
        (smtp != nullptr && smtp->canRelayStrangers()) || job->relayAllowed)
        return true;
    bool any = false;
    for (VAddress* address = current->first; address != nullptr;) {
        VAddress* following = address == current->last ? nullptr : address->nextInBatch;
        if (address->relayAllowed) any = true;
        else current->doneAddress(address, VDeliveryOutcome::Failed, &WeRefuseToRelayText);
        address = following;
    }
    return any;
}

void VSMTPOutput::delayOrRejectAddress(VAddress* address)
{
    messageBatch* current = batch.load();
    VMessage* message = current->message;
    // By the message's age: a step of the wall clock is no waiting.
    bool expires = uint64_t(message->age()) + recipientDelay() > uint32_t(maxAttemptsTime.load());
    if ((replyCode >= 500 && replyCode <= 599) || expires) {
        current->doneAddress(address, VDeliveryOutcome::Failed, generateErrorReport("host ^5 says:^9 ^3", nullptr));
        return;
    }
    unlinkAddress(current, address);
    if (delayedBatch == nullptr) {
        delayedBatch = new (std::nothrow) messageBatch(message, address, address, generateErrorReport("^5:^3", nullptr));
        if (delayedBatch == nullptr) {
            log(0, "Failed to create a new message batch for delayed");
            deferAddresses(message, address);
        }
        return;
    }
    ZBLinkAppend<&VAddress::previousInBatch, &VAddress::nextInBatch>(delayedBatch->first, delayedBatch->last, address);
    address->batch = delayedBatch;
}

void VSMTPOutput::moveAddressToEnd(VAddress* address)
{
    messageBatch* current = batch.load();
    if (address == current->last) return;
    unlinkAddress(current, address);
    std::optional<ZBLockHolder> holder;
    if (SMTPOutput.queue != nullptr) holder.emplace(SMTPOutput.queue->getLock());
    ZBLinkAppend<&VAddress::previousInBatch, &VAddress::nextInBatch>(current->first, current->last, address);
    address->batch = current;
}

void VSMTPOutput::reenqueueDelayedAddresses()
{
    if (delayedBatch == nullptr) return;
    messageBatch* delayed = delayedBatch;
    delayedBatch = nullptr;
    log(3, "%f reenqueueing addresses with temporary failure", delayed->message->getID().numericValue());
    delayed->lastError = &RecipientRejectedText;
    // Counted from the session's start on the monotonic clock and turned into a wall time by
    // the queue: the wall clock may have been stepped since the start.
    uint32_t elapsed = ZTMonotonicSeconds() - sessionStart;
    fileBatch(job->host->getName(), delayed, recipientDelay() > elapsed ? recipientDelay() - elapsed : 0);
}

void VSMTPOutput::reenqueueRemainingAddresses(VAddress* address)
{
    messageBatch* current = batch.load();
    VMessage* message = current->message;
    VAddress* last;
    int count = 0;
    {
        ZBLockHolder holder(SMTPOutput.queue->getLock());
        last = current->last;
        VAddress* previous = address->previousInBatch;
        current->last = previous;
        if (previous != nullptr) previous->nextInBatch = nullptr;
        else current->first = nullptr;
        address->previousInBatch = nullptr;
        for (VAddress* a = address; a != nullptr; a = a->nextInBatch) {
            a->batch = nullptr;
            count++;
        }
    }
    auto* rest = new (std::nothrow) messageBatch(message, address, last, generateErrorReport("^5:^3", nullptr));
    if (rest == nullptr) {
        log(0, "Failed to create a new message batch for delayed");
        deferAddresses(message, address);
        return;
    }
    log(3, "%f reenqueueing %d address(es) for immediate retry", message->getID().numericValue(), count);
    fileBatch(job->host->getName(), rest, std::nullopt);
}
