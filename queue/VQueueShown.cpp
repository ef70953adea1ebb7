// What the monitor pages and the operator see of the host queues: copies made under each
// queue's lock, and the operator's removal of one message from every queue. The list of live
// queues ("host queues") is held for a whole walk, so a queue being destroyed waits for it.

// system
#include <algorithm>
#include <unordered_map>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/VModule.h"

// this folder
#include "queue/VMessage.h"
#include "queue/VQueue.h"

namespace {

ZBLock registryLock{"host queues"};
std::vector<VHostsQueue*> liveQueues;

// "Dequeuer", which guards the message's waiting-recipient list; taken inside a queue's lock.
class AddressesHold {
public:
    AddressesHold() { VMessage::lockAllAddresses(); }
    ~AddressesHold() { VMessage::unlockAllAddresses(); }
    AddressesHold(const AddressesHold&) = delete;
    AddressesHold& operator=(const AddressesHold&) = delete;
};

std::string TextOf(const VReportText& text) { return text ? text->cString() : ""; }

// Lock held. Only a batch that still has recipients keeps its message alive: an emptied one
// may outlive the message its last report finished.
VBatchShown ShowBatch(const messageBatch* batch)
{
    VBatchShown shown;
    shown.retryTime = batch->retryTime;
    shown.inProgress = batch->inProgress;
    shown.lastError = TextOf(batch->lastError);
    shown.recipients = batch->calcAddresses();
    if (shown.recipients == 0) return shown;
    const VMessage* message = batch->message;
    shown.message = message->getID().numericValue();
    shown.returnPath = message->getReturnPath();
    shown.arrival = message->getTime();
    shown.size = message->getSize() - message->getHeaderStart();
    return shown;
}

}  // namespace

void VHostsQueue::registerQueue(VHostsQueue* queue)
{
    ZBLockHolder holder(registryLock);
    liveQueues.push_back(queue);
}

void VHostsQueue::unregisterQueue(VHostsQueue* queue)
{
    ZBLockHolder holder(registryLock);
    liveQueues.erase(std::remove(liveQueues.begin(), liveQueues.end(), queue), liveQueues.end());
}

void VHostsQueue::showWaitingHosts(std::vector<VHostShown>& hosts)
{
    hosts.clear();
    ZBLockHolder holder(queueLock);
    hosts.reserve(waitingHosts.size());
    for (const auto& [delay, host] : waitingHosts) {
        VHostShown& shown = hosts.emplace_back();
        shown.name = host->name;
        shown.delay = host->delay;
        shown.effectiveDelay = host->getEffectiveDelay();
        shown.lastError = TextOf(host->lastError);
        for (messageBatch* batch = host->first; batch != nullptr; batch = batch->next) shown.batchCount++;
        if (host->first != nullptr) shown.first = ShowBatch(host->first);
    }
}

bool VHostsQueue::showHost(const char* hostName, VHostShown& shown)
{
    ZBLockHolder holder(queueLock);
    VHost* host = findHost(hostName);
    if (host == nullptr) return false;
    shown.name = host->name;
    shown.active = host->active;
    shown.delay = host->delay;
    shown.effectiveDelay = host->getEffectiveDelay();
    shown.lastError = TextOf(host->lastError);
    shown.batches.clear();
    for (messageBatch* batch = host->first; batch != nullptr; batch = batch->next)
        shown.batches.push_back(ShowBatch(batch));
    shown.batchCount = int(shown.batches.size());
    if (!shown.batches.empty()) shown.first = shown.batches.front();
    return true;
}

template <typename F>
void VHostsQueue::forEachHost(F&& visit) const
{
    for (const auto& [delay, host] : waitingHosts) visit(host);
    for (VHost* host = firstActive; host != nullptr; host = host->next) visit(host);
}

void VHostsQueue::showRecipients(VMessage* message, std::vector<VRecipientShown>& recipients)
{
    // The batches are read from each queue's own lists: a recipient's batch link is written
    // outside any queue lock while it is handed over, so it is never followed here.
    std::unordered_map<const VAddress*, VRecipientShown> held;
    uint32_t current = ZTGMTNonExactTime();
    {
        ZBLockHolder registry(registryLock);
        for (VHostsQueue* queue : liveQueues) {
            ZBLockHolder holder(queue->queueLock);
            queue->forEachHost([&](const VHost* host) {
                for (const messageBatch* batch = host->first; batch != nullptr; batch = batch->next) {
                    if (batch->message != message) continue;
                    uint32_t until = std::max(batch->retryTime, host->delay);
                    for (const VAddress* address = batch->first; address != nullptr; address = address->nextInBatch) {
                        VRecipientShown& shown = held[address];
                        shown.module = host->moduleName();
                        shown.host = host->name;
                        if (host->active) shown.state = "Processing";
                        else if (batch->retryTime <= current) shown.state = host->delay > current ? "Delayed" : "Ready";
                        else shown.state = "Suspended";
                        shown.until = until > current ? until : 0;
                        if (address == batch->last) break;
                    }
                }
            });
        }
    }
    // A recipient met in no queue (being handed over, or finished meanwhile) shows no batch.
    recipients.clear();
    AddressesHold addresses;
    for (VAddress* address = message->firstActive; address != nullptr; address = address->nextInMessage) {
        auto found = held.find(address);
        VRecipientShown& shown = recipients.emplace_back();
        if (found != held.end()) shown = std::move(found->second);
        shown.address = address->getAddress();
    }
}

void VHostsQueue::takeMessageBatches(VMessage* message, std::vector<messageBatch*>& taken,
                                     std::vector<VHost*>& emptied)
{
    // A host a processor holds is being worked on: only waiting hosts' batches are taken.
    std::vector<std::pair<VHost*, messageBatch*>> mine;
    for (const auto& [delay, host] : waitingHosts)
        for (messageBatch* batch = host->first; batch != nullptr; batch = batch->next)
            if (batch->message == message) mine.emplace_back(host, batch);
    for (auto [host, batch] : mine) {
        bool head = host->first == batch;
        host->unlinkBatch(batch);
        batch->host = nullptr;
        taken.push_back(batch);
        if (host->first == nullptr) {
            removeWaiting(host);
            hostsByName.erase(host->name);
            emptied.push_back(host);
        } else if (head) {
            // Its place in the waiting list follows its first batch.
            removeWaiting(host);
            insertWaiting(host);
        }
    }
}

int VHostsQueue::rejectMessage(VMessage* message, const VReportText& report, int& busy)
{
    std::vector<messageBatch*> taken;
    {
        ZBLockHolder registry(registryLock);
        for (VHostsQueue* queue : liveQueues) {
            std::vector<VHost*> emptied;
            ZBLockHolder holder(queue->queueLock);
            queue->takeMessageBatches(message, taken, emptied);
            // Unlocks the queue.
            queue->setFirstDelay(holder, false);
            for (VHost* host : emptied) host->release();
        }
    }
    int failed = 0;
    for (const messageBatch* batch : taken) failed += batch->calcAddresses();
    {
        // The taken recipients are still waiting until their reports below.
        AddressesHold addresses;
        int waiting = 0;
        for (VAddress* address = message->firstActive; address != nullptr; address = address->nextInMessage) waiting++;
        busy = waiting - failed;
    }
    // Out of every host: done reports each recipient (through the dequeuer) and frees the batch.
    for (messageBatch* batch : taken) batch->done(VDeliveryOutcome::Failed, report);
    return failed;
}
