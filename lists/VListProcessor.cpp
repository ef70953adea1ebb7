// The list processors: the thread loop, the dispatch of a host by its kind, and the batches
// of one list (postings, reports and subscription requests, each operation once per batch).
// Listserver requests are in VListServer.cpp, group delivery in VListGroups.cpp.

// system
#include <strings.h>

#include <cstring>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// queue
#include "queue/VMessage.h"
#include "queue/VPIPE.h"
#include "queue/VQueue.h"
#include "queue/VRouter.h"

// this folder
#include "lists/VLIST.h"
#include "lists/VListProcessor.h"
#include "lists/VMailList.h"

// Drives a processor thread: process waits for a host, serveHost picks a handler from the first
// character of the host's name, and processMessagesToList works through the batches of an ordinary
// list. Within a batch, a recipient is routed again to get its part, the part is mapped to an
// operation word, and the batch's addresses with that operation are finished together. Operation
// words are compared as pointers, so they must be the constants the table refers to. The list
// stays locked while its batches are handled.
constinit const ZTConstantString VListProcessor::ID{"VListProcessor"};
constinit const ZTConstantString VListProcessor::NoFromAddressError{"'From' address is not specified"};
constinit const ZTConstantString VListProcessor::UnknownOperationText{"unknown mailing list operation"};

namespace {

// The status field holds just a pointer, which another thread may still be reading after it has
// changed, so these texts need static storage.
const char statusInit[] = "init";
const char statusSleeping[] = "sleeping";
const char statusDigesting[] = "digesting";
const char statusAdministrating[] = "administrating";
const char statusGroup[] = "processing a group";
const char statusProcessing[] = "processing";

struct OperationName {
    const char* part;
    const char* operation;
};
const char submitOperation[] = "submit";
const char reportOperation[] = "report";
// Several parts may share one word: off and unsubscribe both give unsubscribeOperation, so a
// message sent to both addresses unsubscribes once.
const OperationName operationTable[] = {
    {"off", VMailList::unsubscribeOperation}, {"unsubscribe", VMailList::unsubscribeOperation},
    {"on", VMailList::subscribeOperation},    {"subscribe", VMailList::subscribeOperation},
    {"feed", VMailList::feedOperation},       {"digest", VMailList::digestOperation},
    {"index", VMailList::indexOperation},     {"null", VMailList::nullOperation},
    {"confirm", VMailList::confirmOperation}, {"submit", submitOperation},
    {"report", reportOperation},
};

bool hasEmptyReturnPath(const VMessage* message)
{
    // A missing path, an empty one and a literal <> count alike; the pointer is tested before its
    // first byte is read.
    const char* path = message->getReturnPath();
    return path == nullptr || path[0] == 0 || std::strcmp(path, "<>") == 0;
}

}  // namespace

VListProcessor::VListProcessor(VLIST* module, int number)
    : ZTObject(plainObject), module(module), number(number), status(statusInit)
{
}

const ZTString* VListProcessor::classID() const { return &ID; }

bool VListProcessor::isProgramRequester(const VMessage* message, const char* requester)
{
    return !message->fromTrustedSource && requester != nullptr && VPIPE::isWrittenAddress(requester);
}

const char* VListProcessor::addressToOperation(const char* part)
{
    if (part == nullptr) return nullptr;
    // Whole parts are compared without regard to case. After the table, seven characters decide
    // the marked form: Report-17 gives reportOperation, while reports gives null.
    for (const OperationName& entry : operationTable)
        if (strcasecmp(part, entry.part) == 0) return entry.operation;
    // The report address with a distribution's mark.
    if (strncasecmp(part, "report-", 7) == 0) return reportOperation;
    return nullptr;
}

bool VListProcessor::routedPart(VAddress* address, VHost* host, char (*part)[255])
{
    // The queue keeps the recipient as it was written; routing it again gives the part.
    char routedHost[255];
    VModule* taker = nullptr;
    ZTError result = VRouter::routeAddress(address->getAddress(), &routedHost, part, taker, nullptr);
    // Routing must have found a route, to this module, and to the host being served. Callers must
    // test the result before they read part, which is not filled in here when routing fails.
    return result == &VModule::RouteFoundCode && taker == module && strcasecmp(routedHost, host->getName()) == 0;
}

const char* VListProcessor::operationOf(VAddress* address, VHost* host)
{
    char part[255];
    // An address that routes elsewhere and a part the table does not know both give null.
    return routedPart(address, host, &part) ? addressToOperation(part) : nullptr;
}

messageBatch* VListProcessor::firstBatchOf(VHost* host)
{
    return host->lockedFirstBatch();
}

void VListProcessor::process()
{
    module->log(5, "processor #%d started. n=%d", number, module->processorCount());
    if (ZTThread* thread = ZTThread::currentThread()) thread->setNameAndID("ListProcessor", number);
    VHostsQueue* queue = module->hostsQueue();
    while (!module->closed()) {
        // A pool for each turn frees autoreleased objects as the loop goes on, not when the thread
        // ends.
        ZBAutoreleasePool pool;
        status = statusSleeping;
        VHostsQueue::NoHost why = VHostsQueue::NoHost::TimedOut;
        // A null host has two meanings, told apart by why: TimedOut goes on to serveHost, which
        // then runs the scan, and Refused ends the loop.
        VHost* host = queue->getWaitingHostWithin(idleScanWait, &why);
        // The queue refused the wait (stopped, or the limit of waiting processors reached), so
        // this processor ends; told by the queue, as the clock may have been stepped meanwhile.
        if (host == nullptr && why == VHostsQueue::NoHost::Refused) break;
        // A host received while the module is closing is not served, but it must still be released
        // below, since the queue handed it out as active.
        if (!module->closed()) serveHost(host);
        if (host != nullptr) queue->releaseActiveHost(host);
    }
    // This stays last: the registry retains the record while the thread runs, so no field should
    // be used after this call.
    module->processorFinished(this);
}

void VListProcessor::serveHost(VHost* host)
{
    if (host == nullptr) {
        status = statusDigesting;
        VMailList::digestAndCleanupLists();
        return;
    }
    const char* name = host->getName();
    if (name[0] == VLIST::listServerHostPrefix) {
        status = statusAdministrating;
        processAdminMessages(host);
    } else if (name[0] == VLIST::groupHostPrefix) {
        status = statusGroup;
        processGroupMessages(host);
    } else {
        // The holder lives to the end of this branch, so one lock covers the host's whole pass and
        // the list cannot be released in the middle of it.
        VLockedList list(VMailList::findListByFullName(name, VMailList::withLock));
        if (!list) {
            // Without the list no batch can be handled, so the host's batches are failed together
            // with one text.
            host->doneBatches(resultFailed, &VMailList::UnknownMailingListError);
            return;
        }
        status = statusProcessing;
        module->log(4, "processing mail to %s", name);
        processMessagesToList(host, list.get());
    }
}

void VListProcessor::processMessagesToList(VHost* host, VMailList* list)
{
    VHostPass pass(host);
    while (messageBatch* batch = pass.next()) {
        ZBAutoreleasePool pool;
        VMessage* message = batch->message;
        // Reports need no requester; everything else does.
        const inactiveAddress* from = message->findInactive("From", 0);
        bool delayed = false;
        // doneAddress takes an address off the batch, so each turn sees a new head and the loop
        // ends on an empty batch, or by a break when the list asks for a delay.
        while (VAddress* address = batch->first) {
            const char* operation = operationOf(address, host);
            VDeliveryOutcome code = resultFailed;
            bool answer = true;
            VReportText text;
            // Past this test from can be null in the report branch alone, which does not use it;
            // the later branches may read from->address freely.
            if (from == nullptr && operation != reportOperation) {
                text = &NoFromAddressError;
            } else if (operation == submitOperation) {
                // Postings are tested before the automatic and program-address checks below, so
                // those checks do not apply to them; the list decides what becomes of a posting.
                VMailList::Outcome outcome = list->submit(from->address, message, &text);
                if (outcome == VMailList::postingDelayed) {
                    delayed = true;
                    break;
                }
                code = outcome == VMailList::postingAccepted ? resultDelivered : resultFailed;
                answer = outcome != VMailList::postingDroppedSilently;
            } else if (operation == reportOperation) {
                // A report is never answered, whatever became of it. Its mark is in the part.
                char part[255] = "";
                if (!routedPart(address, host, &part)) part[0] = 0;
                VMailList::ReportOutcome outcome = list->report(part, message, &text);
                if (outcome == VMailList::reportDelayed) {
                    delayed = true;
                    break;
                }
                code = outcome == VMailList::reportRead ? resultDelivered : resultFailed;
                answer = false;
            } else if (operation == nullptr) {
                text = &UnknownOperationText;
            } else if (message->autoGenerated || hasEmptyReturnPath(message)) {
                // An auto-reply to a confirmation request quotes its Subject, and with it the
                // ID: it must neither confirm nor be answered.
                list->log(2, "%f from '%s': an automatically generated request is not processed",
                          message->getID().numericValue(), from->address);
                text = &AutomaticRequestText;
                answer = false;
            } else if (isProgramRequester(message, from->address)) {
                list->log(2, "%f from '%s': a request from a program address is not processed",
                          message->getID().numericValue(), from->address);
                text = &ProgramRequesterText;
                answer = false;
            } else {
                ZTError error = list->subscribe(from->address, from->comment, true, list->checkIfFromOwner(message),
                                                operation, message->getSubject(), &text);
                // The list's own text wins, and the error's text stands in when there is none.
                if (!text && error != nullptr) text = error;
                // The approval code is not null, yet the request was taken in, so it counts as
                // delivered.
                code = error == nullptr || error == &VMailList::SubscriptionApprovalCode ? resultDelivered : resultFailed;
                // A failure to keep the request is logged and leaves the outcome as it is, because
                // the subscription step has already been done.
                if (ZTError stored = list->storeRequestMessage(message, error, text.get()))
                    list->log(1, "%f failed to keep the request. %X", message->getID().numericValue(), stored);
            }
            // The same operation for other addresses of the batch (the bare name in two
            // letter cases) is done once, with one outcome.
            for (VAddress* other = batch->first; other != nullptr;) {
                // Read before doneAddress, which unlinks other from the batch.
                VAddress* following = other->nextInBatch;
                // The address itself is finished whatever its operation; addresses with a null
                // operation are not grouped, so each takes its own turn.
                if (other == address ||
                    (operation != nullptr && operationOf(other, host) == operation)) {
                    // The failure notice must be switched off before doneAddress, which acts on
                    // the address's options.
                    if (!answer) other->options.failure = false;
                    batch->doneAddress(other, code, text);
                }
                other = following;
            }
        }
        if (delayed) {
            // Addresses finished earlier in the batch stay finished; what is left is tried again
            // after retryDelay, 300 seconds. A batch whose subscribe address came before a delayed
            // submit address does not subscribe twice.
            batch->setDelayAndRejectOld(nullptr, retryDelay, QueueForeverSeconds, 0, 0);
            continue;
        }
        if (batch->first == nullptr) batch->done(resultDelivered, nullptr);
    }
}
