// An external program run as a child process with pipes on its standard input, output and
// error. Used by one thread at a time, its owner's; the last release kills a program that
// still runs. Status objects: hasNotBeenStartedCode, isRunningCode; error objects:
// TaskWriteReturnedZeroError, TaskReadingTimeoutError, TaskWritingTimeoutError, the errors of
// the property-list string reader and the ZTUnixError objects. taskCompletedWithError is for
// callers whose program reported failure through its exit code.
#pragma once

// system
#include <string>
#include <vector>

// foundation
#include "foundation/ZTError.h"

class ZTData;
class ZTString;

// "flow control failure: write() returned 0".
extern const ZTConstantString TaskWriteReturnedZeroError;
// "task output reading time-out".
extern const ZTConstantString TaskReadingTimeoutError;
// "task input writing time-out": the program took no input for the whole time-out.
extern const ZTConstantString TaskWritingTimeoutError;

class ZTTask : public ZTObject {
public:
    static const ZTConstantString ID;
    static const ZTConstantString hasNotBeenStartedCode; // "task has not been started"
    static const ZTConstantString isRunningCode;         // "task is running"
    static const ZTConstantString taskCompletedWithError; // "external processing failed"

    // A new task of this platform's kind, in the given ownership mode.
    static ZTTask* newTask(ZTObject::autoreleaseMode mode);
    static void init() {}
    static void retire() {}

    // The account the program runs as when the server runs as root; null: none. Copied.
    void setUser(const char* userName);
    // The folder the program starts in (copied); without one, the user's home folder when the
    // user is switched, else the server's working folder.
    void setWorkingDirectory(const char* path) { workingDirectory = path != nullptr ? path : ""; }
    // Adds "name=value" to the program's environment; once one is added, the program gets
    // only the pairs added, else the server's own start-up environment.
    void setEnvirPair(const char* name, const char* value);
    void setEnvirPair(const char* name, const char* value, unsigned valueLength);

    const ZTString* classID() const override;

    // Starts the program: the command line is split into words (a word or a double-quoted
    // text with property-list escapes); the first is the program's path, used as it stands.
    // No shell is involved. A task is launched once; later calls return isRunningCode.
    [[nodiscard]] virtual ZTError launch(const ZTString* commandLine) = 0;
    // Waits for the program to end until the deadline (GMT seconds; 0xFFFFFFFF: none). True
    // with the exit code: the exit value, minus the signal number when a signal ended it.
    virtual bool waitTask(unsigned deadline, int& exitCode) = 0;
    // SIGKILL, then waits for the end. Null or the error of the signal call.
    [[nodiscard]] virtual ZTError kill() = 0;
    // SIGTERM, then waits a few seconds for the end, then SIGKILL and waits again.
    [[nodiscard]] virtual ZTError terminate() = 0;
    // Writes every byte to the program's input. The time-out bounds each wait for the program
    // to take more input (negative: no limit). Output the program writes meanwhile is kept for
    // readOutput/readErrors, so large input and output never deadlock. Returns the status
    // object when the input is closed or was never opened.
    [[nodiscard]] virtual ZTError writeInput(const void* bytes, unsigned length, int timeout) = 0;
    // The program sees the end of its input.
    virtual void closeInput() = 0;
    // The next piece (at most 1024 bytes) of the program's output or error output as a new
    // plain ZTData, waiting at most timeout seconds (negative: no limit). Null at the end of the
    // output (error null), or on failure (error set: TaskReadingTimeoutError, a ZTUnixError, or
    // the status object when there is no pipe).
    virtual ZTData* readOutput(ZTError& error, int timeout) = 0;
    virtual ZTData* readErrors(ZTError& error, int timeout) = 0;

protected:
    explicit ZTTask(ZTObject::autoreleaseMode mode);
    ~ZTTask() override;

    char* user = nullptr;
    std::string workingDirectory;
    ZTError status = &hasNotBeenStartedCode;
    // Null until the first pair is added.
    std::vector<std::string>* environment = nullptr;
};
