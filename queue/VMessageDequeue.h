// VMessageDequeuer: one "Dequeuer" thread. Takes the reports of one message at a time off the
// immediate or (when due) the delayed report queue, rewrites the recipients' envelope lines,
// makes the failure and success reports and removes finished messages. Every queue, the
// messages' waiting-recipient lists and the counters sit under the lock "Dequeuer"; a host
// queue's lock may be held while it is taken, never the reverse. No errors returned.
#pragma once

// system
#include <atomic>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTObject.h"

// this folder
#include "queue/VDeliveryOutcome.h"

class VMessage;
class VTempFile;
class VTempFileHolder;
struct doneBatch;
struct doneReport;

class VMessageDequeuer : public ZTObject {
public:
    VMessageDequeuer();
    const ZTString* classID() const override;
    static const ZTConstantString ID;

    // Starts threads up to DequeuerProcessors and wakes the surplus ones.
    static void setThreads();
    static void log(int level, const char* format, const auto&... values)
    {
        if (level <= logLevel.load(std::memory_order_relaxed))
            logArgs(level, format, ZTLogArgPack(values...));
    }
    static void logArgs(int level, const char* format, ZTLogArgs args);
    static std::atomic<int> logLevel;

    // Composing reports (one collection, on this thread).
    // kind: Failed for the failure report, Delivered for the success report.
    static VTempFileHolder createReceiptFile(VMessage* message, VDeliveryOutcome kind);
    // The human-readable lines go to readable, written out whole when the report is finished.
    static void putReportLine(ZBMutableData& readable, const doneReport* report, const char* text,
                              ZBMutableData& statusPart);
    // The error when the report could not be written or queued; the file is gone either way.
    [[nodiscard]] static ZTError submitReceiptFile(VMessage* message, VTempFileHolder&& file,
                                                   const ZBMutableData& readable, ZBMutableData& statusPart,
                                                   bool wholeMessage);

private:
    static void startProcessor(ZTObject* object);
    void processor();
    // False when the collection must be tried again later (no file, no report file).
    bool processMessageDone(doneBatch* collection, bool messageDone);

    int number = 0;
};
