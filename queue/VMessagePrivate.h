// Records shared by the queue's message files (scan, enqueuer, dequeuer): the recipient
// groups of one scan and the dequeuer's reports. Plain structures, owned as described at
// each; used only by the files of this folder. No errors.
#pragma once

// system
#include <cstdint>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTError.h"

// this folder
#include "queue/VDeliveryOutcome.h"

class VAddress;
class VMessage;
class VModule;
class ZTString;

// Marks a group to be failed with "too many hops".
VModule* const TooManyHopsModule = reinterpret_cast<VModule*>(intptr_t(-1));

// Recipients of one module and one host (or one failure reason, module null).
struct VTempBatch {
    VTempBatch* next = nullptr;
    VAddress* first = nullptr;
    VAddress* last = nullptr;
    char* host = nullptr;
};

// The groups of one module.
struct tempRoute {
    tempRoute* next = nullptr;
    VTempBatch* batches = nullptr;
    VModule* module = nullptr;
};

void ClearTempRoutes(tempRoute* routes);
// Links a scanned message into the queue-wide list (takes mainLock), which keeps a reference
// until VMessage::removeMessageFromQueue.
void AppendMessageToQueue(ZBRef<VMessage> message);

// One finished recipient waiting for the dequeuer.
struct doneReport {
    doneReport* previous = nullptr;
    doneReport* next = nullptr;
    ZBRef<VAddress> address;
    VDeliveryOutcome outcome = VDeliveryOutcome::Delayed;
    VReportText text;
    VModule* module = nullptr;
    char* host = nullptr;
    // The envelope line already holds the outcome.
    bool written = false;
};

// The reports of one message.
struct doneBatch {
    doneBatch* previous = nullptr;
    doneBatch* next = nullptr;
    doneReport* first = nullptr;
    doneReport* last = nullptr;
    uint32_t time = 0;
    VMessage* message = nullptr;
};
