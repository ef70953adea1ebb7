// The delivery jobs as the "SMTPSend" page shows them, copied under the channels lock and
// the host queue's lock (in that order, as the channels take them).

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTLock.h"

// queue
#include "queue/VMessage.h"
#include "queue/VQueue.h"

// this folder
#include "transfer/VSMTPOutput.h"
#include "transfer/VSMTPOutputPrivate.h"

namespace {

// Queue lock held. A batch in a channel stays in its host's list until the channel finishes
// it, which needs the queue lock; only a batch that still has recipients keeps its message.
void ShowChannel(const VSMTPOutput* channel, VSMTPOutput::ChannelShown& shown)
{
    shown.jobID = channel->getJobID();
    shown.greeted = channel->isGreeted();
    shown.status = channel->getStatus();
    shown.started = channel->getStartTime();
    const messageBatch* batch = channel->currentBatch();
    if (batch == nullptr || batch->isEmpty()) return;
    const VMessage* message = batch->message;
    shown.message = message->getID().numericValue();
    shown.returnPath = message->getReturnPath();
    shown.size = message->getSize();
    if (shown.size != 0)
        shown.percent = int(uint64_t(channel->sentPosition()) * 100 / shown.size);
}

void ShowJob(const outputHost* job, bool wakeup, std::vector<VSMTPOutput::JobShown>& jobs)
{
    VSMTPOutput::JobShown& shown = jobs.emplace_back();
    shown.wakeup = wakeup;
    if (!wakeup && job->host != nullptr) {
        shown.host = job->host->getName();
        shown.batches = job->host->queueSize(nullptr);
    }
    for (const VSMTPOutput* channel = job->firstChannel; channel != nullptr; channel = channel->nextChannel())
        ShowChannel(channel, shown.channels.emplace_back());
}

}  // namespace

std::vector<VSMTPOutput::JobShown> VSMTPOutput::showJobs()
{
    std::vector<JobShown> jobs;
    if (SMTPOutput.channelsLock == nullptr || SMTPOutput.queue == nullptr) return jobs;
    ZBLockHolder channels(*SMTPOutput.channelsLock);
    SMTPOutput.queue->lock();
    for (const outputHost* job = SMTPOutput.firstJob; job != nullptr; job = job->next) ShowJob(job, false, jobs);
    if (wakeupJob.firstChannel != nullptr) ShowJob(&wakeupJob, true, jobs);
    SMTPOutput.queue->unlock();
    return jobs;
}
