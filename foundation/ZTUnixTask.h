// ZTTask over fork/execve and three pipes. The child gets the pipes as its descriptors 0, 1
// and 2 and no other descriptor of the server; the server's ends are non-blocking and
// close-on-exec. Output read while writing input waits in per-stream buffers (bounded by
// MaxBufferedOutput; beyond it the write waits for the owner to read). The child leads a
// process group of its own, and a kill or terminate signals the whole group.
#pragma once

// system
#include <string>

// this folder
#include "foundation/ZTTask.h"

class ZTUnixTask : public ZTTask {
public:
    static const ZTConstantString ID;
    // Output kept while input is written, per stream.
    static constexpr size_t MaxBufferedOutput = 64u << 20;
    // How long terminate() waits after SIGTERM before it sends SIGKILL.
    static constexpr int TerminateGraceSeconds = 5;

    explicit ZTUnixTask(ZTObject::autoreleaseMode mode);

    const ZTString* classID() const override;

    [[nodiscard]] ZTError launch(const ZTString* commandLine) override;
    bool waitTask(unsigned deadline, int& exitCode) override;
    [[nodiscard]] ZTError kill() override;
    [[nodiscard]] ZTError terminate() override;
    [[nodiscard]] ZTError writeInput(const void* bytes, unsigned length, int timeout) override;
    void closeInput() override;
    ZTData* readOutput(ZTError& error, int timeout) override;
    ZTData* readErrors(ZTError& error, int timeout) override;

protected:
    ~ZTUnixTask() override;

private:
    // One of the program's output streams with what has been read ahead of the owner.
    struct OutputStream {
        int fd = -1;
        std::string pending;
        size_t pendingStart = 0;
        bool atEnd = false;
        bool wantsReading() const
        {
            return fd != -1 && !atEnd && pending.size() < MaxBufferedOutput;
        }
    };

    ZTData* readStream(OutputStream& stream, ZTError& error, int timeout);
    // Moves what the stream has now into its buffer.
    void drain(OutputStream& stream);
    enum class ReapResult { ended, running, failed };
    // Reaps the child if it has ended; blocking waits without limit.
    ReapResult reap(bool blocking);
    // Waits for the end for at most the given milliseconds; true when it ended.
    bool waitMilliseconds(int milliseconds);
    [[nodiscard]] ZTError signalAndWait(int signalNumber);
    void closeAll();

    int inputFd = -1;
    OutputStream output;
    OutputStream errors;
    int pid = -1;
    int exitStatus = 7777;
};
