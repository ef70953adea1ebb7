// External programs over fork/execve. Everything the child needs (arguments, environment,
// group list) is built before the fork: a threaded server's child may only make
// async-signal-safe calls until execve.

// system
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// this folder
#include "foundation/ZBLock.h"
#include "foundation/ZTData.h"
#include "foundation/ZTPollDeadline.h"
#include "foundation/ZTProcessInfo.h"
#include "foundation/ZTPropertyList.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTUnixError.h"
#include "foundation/ZTUnixTask.h"

extern char** environ;

constinit const ZTConstantString ZTUnixTask::ID{"ZTUnixTask"};

namespace {

constexpr unsigned ReadPieceSize = 1024;
constexpr unsigned DrainChunkSize = 65536;
constexpr unsigned NoDeadline = 0xFFFFFFFFu;
constexpr int WaitStepMilliseconds = 100;
constexpr int TerminateStepMilliseconds = 20;
constexpr int HomeDirectorySize = 256;
constexpr int NotDecodableExitCode = 777;

// A write to a program that has gone must be an error result, never a SIGPIPE that ends the
// server, whatever the process-wide disposition: the signal of this write is held back for the
// calling thread and taken away unseen.
ssize_t writeWithoutBrokenPipeSignal(int fd, const void* bytes, size_t length)
{
    sigset_t pipeOnly, previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    ssize_t written = ::write(fd, bytes, length);
    int saved = errno;
    if (written < 0 && saved == EPIPE && !sigismember(&previous, SIGPIPE)) {
        timespec none{};
        while (sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
    return written;
}

void closeFd(int& fd)
{
    if (fd != -1) ::close(fd);
    fd = -1;
}

// Moves a descriptor to 3 or above, so that putting the pipes on 0, 1 and 2 in the child
// cannot overwrite one of them.
bool moveAboveStandard(int& fd)
{
    if (fd > 2) return true;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    ::close(fd);
    fd = moved;
    return true;
}

void setNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void closeFrom3()
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 1 << 20) max = 1 << 20;
    for (long fd = 3; fd < max; ++fd) ::close(static_cast<int>(fd));
}

// The child's part, between fork and execve: async-signal-safe calls only.
[[noreturn]] void runChild(int in, int out, int err, bool switchUser, uid_t uid, gid_t gid,
                           const char* home, const std::vector<gid_t>& groups, char* const* argv,
                           char* const* envp, const char* folder)
{
    // A group of its own, so that killing the program also ends what it started.
    setpgid(0, 0);
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(errno);
    if (switchUser) {
        if (setgroups(groups.size(), groups.data()) < 0) _exit(errno);
        if (folder == nullptr && chdir(home) < 0) _exit(errno);
        if (setgid(gid) < 0) _exit(errno);
        if (setuid(uid) < 0) _exit(errno);
    }
    if (folder != nullptr && chdir(folder) < 0) _exit(errno);
    closeFrom3();
    // The server's own signal set-up is no business of the program: what it ignores (SIGPIPE,
    // SIGXFSZ, SIGHUP) would stay ignored across execve.
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) signal(signalNumber, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv, envp);
    _exit(errno);
}

// The words of a command line, each a property-list parameter: a word up to the next blank or
// a quoted text. A line without any word fails like an empty word.
[[nodiscard]] ZTError splitCommandLine(const char* text, std::vector<std::string>& words)
{
    const char* cursor = text;
    for (;;) {
        while (*cursor == ' ' || *cursor == '\t' || *cursor == '\r' || *cursor == '\n') ++cursor;
        if (*cursor == 0) return words.empty() ? &ZTStringReadNonAtomError : nullptr;
        ZTError error = nullptr;
        ZBRef<ZTString> word = ZBRef<ZTString>::adopt(
            ZTString::readParameterFromCString(&cursor, error, ZTObject::plainObject));
        if (!word) return error;
        words.emplace_back(word->cString());
    }
}

// The server's environment as it started, else (before the process set-up) the current one.
char* const* startEnvironment()
{
    return ZTProcessInfo::originalEnvironment ? ZTProcessInfo::originalEnvironment : environ;
}

// The program and the processes of its group: a program killed for taking too long must not
// leave the children it waits on running.
int signalGroup(pid_t pid, int signalNumber)
{
    if (::kill(-pid, signalNumber) == 0) return 0;
    return ::kill(pid, signalNumber);
}

int decodeStatus(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return NotDecodableExitCode;
}

} // namespace

ZTUnixTask::ZTUnixTask(ZTObject::autoreleaseMode mode) : ZTTask(mode) {}

ZTUnixTask::~ZTUnixTask()
{
    if (pid != -1) {
        signalGroup(pid, SIGKILL);
        reap(true);
    }
    closeAll();
}

const ZTString* ZTUnixTask::classID() const
{
    return &ID;
}

ZTError ZTUnixTask::launch(const ZTString* commandLine)
{
    if (status != &hasNotBeenStartedCode) return &isRunningCode;

    bool switchUser = user != nullptr && getuid() == 0;
    int uid = -1;
    int gid = -1;
    char home[HomeDirectorySize + 1] = {};
    std::vector<gid_t> groups;
    if (switchUser) {
        if (ZTError error = ZTGetUnixUserInfo(user, &uid, &gid, home, sizeof home)) return error;
        int count = 32;
        groups.resize(count);
        while (getgrouplist(user, gid, groups.data(), &count) < 0) groups.resize(count);
        groups.resize(count);
    }

    std::vector<std::string> words;
    const char* text = commandLine ? commandLine->cString() : "";
    if (ZTError error = splitCommandLine(text, words)) return error;

    status = &isRunningCode;

    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    auto closePipes = [&pipes] {
        for (auto& p : pipes) {
            closeFd(p[0]);
            closeFd(p[1]);
        }
    };
    for (auto& p : pipes) {
        if (pipe2(p, O_CLOEXEC) < 0 || !moveAboveStandard(p[0]) || !moveAboveStandard(p[1])) {
            ZTError error = ZTUnixError(errno);
            closePipes();
            return error;
        }
    }

    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (environment) {
        for (std::string& pair : *environment) envp.push_back(pair.data());
        envp.push_back(nullptr);
    }

    int child = fork();
    if (child < 0) {
        ZTError error = ZTUnixError(errno);
        closePipes();
        return error;
    }
    if (child == 0)
        runChild(pipes[0][0], pipes[1][1], pipes[2][1], switchUser, static_cast<uid_t>(uid),
                 static_cast<gid_t>(gid), home, groups, argv.data(),
                 environment ? envp.data() : startEnvironment(),
                 workingDirectory.empty() ? nullptr : workingDirectory.c_str());

    // Set on both sides, so that the group exists whichever runs first.
    setpgid(child, child);
    pid = child;
    closeFd(pipes[0][0]);
    closeFd(pipes[1][1]);
    closeFd(pipes[2][1]);
    inputFd = pipes[0][1];
    output.fd = pipes[1][0];
    errors.fd = pipes[2][0];
    setNonBlocking(inputFd);
    setNonBlocking(output.fd);
    setNonBlocking(errors.fd);
    return nullptr;
}

ZTUnixTask::ReapResult ZTUnixTask::reap(bool blocking)
{
    while (pid != -1) {
        int rawStatus = 0;
        int rc = waitpid(pid, &rawStatus, blocking ? 0 : WNOHANG);
        if (rc == pid) {
            exitStatus = rawStatus;
            pid = -1;
            return ReapResult::ended;
        }
        if (rc == 0) return ReapResult::running;
        if (errno == EINTR) continue;
        // Reaped elsewhere: there is nothing left to wait for, nor to signal.
        if (errno == ECHILD) pid = -1;
        return ReapResult::failed;
    }
    return ReapResult::ended;
}

bool ZTUnixTask::waitTask(unsigned deadline, int& exitCode)
{
    // Measured once: a clock step during the wait neither stretches nor cuts it.
    const uint64_t end = ZTMonotonicDeadlineFor(deadline);
    for (;;) {
        ReapResult result = reap(deadline == NoDeadline);
        if (result == ReapResult::ended) break;
        if (result == ReapResult::failed) return false;
        if (ZTMonotonicNowNanos() >= end) return false;
        ZTThread::delayInMilliseconds(WaitStepMilliseconds);
    }
    exitCode = decodeStatus(exitStatus);
    return true;
}

bool ZTUnixTask::waitMilliseconds(int milliseconds)
{
    for (int waited = 0;; waited += TerminateStepMilliseconds) {
        if (reap(false) != ReapResult::running) return true;
        if (waited >= milliseconds) return false;
        ZTThread::delayInMilliseconds(TerminateStepMilliseconds);
    }
}

ZTError ZTUnixTask::signalAndWait(int signalNumber)
{
    if (pid == -1) return nullptr;
    if (signalGroup(pid, signalNumber) < 0) return ZTUnixError(errno);
    if (signalNumber == SIGKILL || !waitMilliseconds(TerminateGraceSeconds * 1000)) {
        // A program that ignores SIGTERM must not pin its owner.
        if (pid != -1 && signalNumber != SIGKILL) signalGroup(pid, SIGKILL);
        reap(true);
    }
    return nullptr;
}

ZTError ZTUnixTask::kill()
{
    return signalAndWait(SIGKILL);
}

ZTError ZTUnixTask::terminate()
{
    return signalAndWait(SIGTERM);
}

void ZTUnixTask::drain(OutputStream& stream)
{
    char chunk[DrainChunkSize];
    while (stream.wantsReading()) {
        ssize_t got = ::read(stream.fd, chunk, sizeof chunk);
        if (got > 0) {
            stream.pending.append(chunk, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // End of file is remembered; an error is left for the owner's next read to meet.
        if (got == 0) stream.atEnd = true;
        return;
    }
}

ZTError ZTUnixTask::writeInput(const void* bytes, unsigned length, int timeout)
{
    if (inputFd == -1) return status;
    const char* cursor = static_cast<const char*>(bytes);
    ZTPollDeadline stall(timeout);
    while (length > 0) {
        pollfd fds[3] = {{inputFd, POLLOUT, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
        // Keep reading the program's output meanwhile: a program that writes as it reads
        // would otherwise block on a full output pipe and never take more input.
        if (output.wantsReading()) fds[1].fd = output.fd;
        if (errors.wantsReading()) fds[2].fd = errors.fd;
        int n = ::poll(fds, 3, stall.remainingMilliseconds());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ZTUnixError(errno);
        if (n == 0) return &TaskWritingTimeoutError;
        if (fds[1].revents) drain(output);
        if (fds[2].revents) drain(errors);
        if (!fds[0].revents) continue;
        ssize_t written = writeWithoutBrokenPipeSignal(inputFd, cursor, length);
        if (written > 0) {
            cursor += written;
            length -= static_cast<unsigned>(written);
            stall = ZTPollDeadline(timeout);
            continue;
        }
        if (written == 0) return &TaskWriteReturnedZeroError;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return ZTUnixError(errno);
    }
    return nullptr;
}

void ZTUnixTask::closeInput()
{
    closeFd(inputFd);
}

ZTData* ZTUnixTask::readStream(OutputStream& stream, ZTError& error, int timeout)
{
    error = nullptr;
    if (stream.pendingStart < stream.pending.size()) {
        size_t piece = stream.pending.size() - stream.pendingStart;
        if (piece > ReadPieceSize) piece = ReadPieceSize;
        ZTData* data = new ZTData(stream.pending.data() + stream.pendingStart,
                                  static_cast<unsigned>(piece), ZTObject::plainObject,
                                  copyBytes);
        stream.pendingStart += piece;
        if (stream.pendingStart == stream.pending.size()) {
            stream.pending.clear();
            stream.pendingStart = 0;
        }
        return data;
    }
    if (stream.atEnd) return nullptr;
    if (stream.fd == -1) {
        error = status;
        return nullptr;
    }
    ZTPollDeadline deadline(timeout);
    for (;;) {
        pollfd p{stream.fd, POLLIN, 0};
        int n = ::poll(&p, 1, deadline.remainingMilliseconds());
        if (n < 0 && errno == EINTR) continue;
        int pollError = n < 0 ? errno : 0;
        if (n == 0) {
            error = &TaskReadingTimeoutError;
            return nullptr;
        }
        char piece[ReadPieceSize];
        ssize_t got = ::read(stream.fd, piece, sizeof piece);
        if (got > 0)
            return new ZTData(piece, static_cast<unsigned>(got), ZTObject::plainObject, copyBytes);
        if (got == 0) {
            stream.atEnd = true;
            return nullptr;
        }
        if (errno == EINTR) continue;
        // A failed poll counts as readiness; when the read then finds nothing, report it.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && pollError == 0) continue;
        error = ZTUnixError(pollError ? pollError : errno);
        return nullptr;
    }
}

ZTData* ZTUnixTask::readOutput(ZTError& error, int timeout)
{
    return readStream(output, error, timeout);
}

ZTData* ZTUnixTask::readErrors(ZTError& error, int timeout)
{
    return readStream(errors, error, timeout);
}

void ZTUnixTask::closeAll()
{
    closeFd(inputFd);
    closeFd(output.fd);
    closeFd(errors.fd);
}
