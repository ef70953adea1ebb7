// Piping a message into a program with a time-out (rule "Execute" actions).

// system
#include <algorithm>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTPollDeadline.h"
#include "foundation/ZTReadableSource.h"
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTUnixTask.h"

// this folder
#include "queue/VRedirect.h"

constinit const ZTConstantString TaskTimedOutError{"external processing timed-out"};
constinit const ZTConstantString TaskAskedToRetryError{"external processing asked to try again later"};

namespace {

// The sysexits code of a temporary failure.
constexpr int temporaryFailureExit = 75;
constexpr size_t outputLimit = 4096;

// What the ended program left in its output pipe. A process it left running may hold the pipe
// open, so nothing is waited for: what the program itself wrote is there already.
[[nodiscard]] ZTError Collect(ZTTask* task, bool errors, ZBMutableData* into)
{
    while (into->length() < outputLimit) {
        ZTError error = nullptr;
        ZBRef<ZTData> piece = ZBRef<ZTData>::adopt(errors ? task->readErrors(error, 0) : task->readOutput(error, 0));
        if (error == &TaskReadingTimeoutError) break;
        if (error != nullptr) return error;
        if (!piece || piece->length() == 0) break;
        into->appendBytes(piece->bytes(), std::min<size_t>(piece->length(), outputLimit + 1 - into->length()));
    }
    return nullptr;
}

// Takes what the program has written so far without waiting, keeping up to the limit and
// dropping the rest; true when bytes came. open goes false at the end or on a reading error,
// which Collect then meets again.
bool Skim(ZTTask* task, bool errors, ZBMutableData* into, bool& open)
{
    bool moved = false;
    for (int pieces = 0; open && pieces < 64; pieces++) {
        ZTError error = nullptr;
        ZBRef<ZTData> piece = ZBRef<ZTData>::adopt(errors ? task->readErrors(error, 0) : task->readOutput(error, 0));
        if (!piece) {
            open = error == &TaskReadingTimeoutError;
            break;
        }
        moved = true;
        if (into != nullptr && into->length() < outputLimit)
            into->appendBytes(piece->bytes(), std::min<size_t>(piece->length(), outputLimit + 1 - into->length()));
    }
    return moved;
}

}  // namespace

ZTError SendingMessageToTask(const ZTString* command, const ZTReadableSource* source, ZBMutableData* output,
                             ZBMutableData* errors, int timeOut, const char* userName, const char* folder,
                             int* exitStatus)
{
    if (exitStatus != nullptr) *exitStatus = -1;
    ZBRef<ZTUnixTask> task = ZBRef<ZTUnixTask>::adopt(new ZTUnixTask(ZTObject::plainObject));
    if (userName != nullptr && userName[0] != 0) task->setUser(userName);
    if (folder != nullptr && folder[0] != 0) task->setWorkingDirectory(folder);
    task->setEnvirPair("PATH", "/usr/bin:/bin");
    ZT_TRY(task->launch(command));
    ZTError result = nullptr, writeError = nullptr;
    bool outputOpen = true, errorsOpen = true;
    for (unsigned int offset = 0; result == nullptr && writeError == nullptr && offset < source->size();) {
        ZBMutableData piece(4096);
        unsigned int length = std::min(4096u, source->size() - offset);
        result = source->read(0, piece, offset, length);
        if (result == nullptr) writeError = task->writeInput(piece.bytes(), unsigned(piece.length()), timeOut);
        offset += length;
        // What the task has read ahead meanwhile is taken: once it holds its limit, a program
        // that writes as it reads would wait on its full output and take no more input. Bounded,
        // for a program that writes without end.
        for (int rounds = 0; rounds < 64 && Skim(task.get(), false, output, outputOpen); rounds++) {
        }
        for (int rounds = 0; rounds < 64 && Skim(task.get(), true, errors, errorsOpen); rounds++) {
        }
    }
    task->closeInput();
    // Both outputs are read while the program runs: one that writes more than a pipe holds
    // would otherwise block and be killed as timed out.
    int exitCode = 0;
    bool ended = false;
    for (const ZTPollDeadline deadline(timeOut);;) {
        if ((ended = task->waitTask(0, exitCode)) || deadline.hasPassed()) break;
        bool moved = Skim(task.get(), false, output, outputOpen);
        moved = Skim(task.get(), true, errors, errorsOpen) || moved;
        if (!moved) ZTThread::delayInMilliseconds(20);
    }
    if (!ended) {
        (void)task->kill();
        if (result == nullptr) result = &TaskTimedOutError;
    } else if (exitStatus != nullptr) {
        *exitStatus = exitCode;
    }
    if (result == nullptr && output != nullptr) result = Collect(task.get(), false, output);
    if (result == nullptr && errors != nullptr) result = Collect(task.get(), true, errors);
    if (result == nullptr && exitCode == temporaryFailureExit) result = &TaskAskedToRetryError;
    if (result == nullptr && exitCode != 0) result = &ZTTask::taskCompletedWithError;
    if (result == nullptr) result = writeError;
    return result;
}
