// Links for driving the UUCP g protocol in tests: a memory link (scripted input, captured
// output) and a socket link to a peer process, both on a test clock that runs ahead by the
// whole wait whenever a read finds nothing, so that protocol timers of minutes pass in
// moments. Each keeps the protocol's log lines with the clock reading. One thread.
#pragma once

// system
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZTLog.h"
#include "foundation/ZTSockets.h"

// transfer
#include "transfer/VUUCPLink.h"

class TestLink : public VUUCPLink {
public:
    struct Line {
        unsigned int time;
        std::string text;
    };

    unsigned int clock() const override { return now; }
    // Lines that contain the text.
    std::vector<Line> linesWith(const std::string& text) const
    {
        std::vector<Line> found;
        for (const Line& line : lines)
            if (line.text.find(text) != std::string::npos) found.push_back(line);
        return found;
    }
    std::string allLines() const
    {
        std::string all;
        for (const Line& line : lines) all += std::to_string(line.time) + " " + line.text + "\n";
        return all;
    }

    unsigned int now = 100000;
    mutable std::vector<Line> lines;

protected:
    void linkLogArgs(int, const char* format, ZTLogArgs args) const override
    {
        char text[400];
        *ZTFormLogLine(format, args, text, sizeof text - 1) = '\0';
        lines.push_back({now, text});
    }
    // The time a read that found nothing has waited.
    void idle(int timeout) { now += unsigned(std::max(timeout, 0)); }
};

class MemoryLink : public TestLink {
public:
    void give(const std::string& bytes) { input += bytes; }
    std::string output;

protected:
    ZTError linkRead(char* buffer, unsigned int size, int timeout, unsigned int& count) override
    {
        count = 0;
        if (given >= input.size()) {
            idle(timeout);
            return &ZTSocketReadingTimeoutError;
        }
        count = unsigned(std::min<size_t>(size, input.size() - given));
        std::memcpy(buffer, input.data() + given, count);
        given += count;
        return nullptr;
    }
    bool linkWrite(const void* bytes, unsigned int n, int) override
    {
        output.append(static_cast<const char*>(bytes), n);
        return true;
    }

private:
    std::string input;
    size_t given = 0;
};

// One end of a socket pair; a read that finds nothing within a quarter of a second counts as
// the whole wait.
class SocketLink : public TestLink {
public:
    explicit SocketLink(int fd) : fd(fd) {}
    ~SocketLink() override { closeSocket(); }
    void closeSocket()
    {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

protected:
    ZTError linkRead(char* buffer, unsigned int size, int timeout, unsigned int& count) override
    {
        count = 0;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout > 0 ? 250 : 0) <= 0) {
            idle(timeout);
            return &ZTSocketReadingTimeoutError;
        }
        ssize_t got = ::recv(fd, buffer, size, 0);
        if (got <= 0) return &ZTSocketReadingEndError;
        count = unsigned(got);
        return nullptr;
    }
    bool linkWrite(const void* bytes, unsigned int n, int) override
    {
        return ::send(fd, bytes, n, MSG_NOSIGNAL) == ssize_t(n);
    }

private:
    int fd;
};

// The peer program of tests/transfer (uucp_gpeer.py) playing one scenario over a socket pair.
class PeerProcess {
public:
    // Starts the peer and waits (at most a minute) until it runs: the test clock takes a
    // quarter second of silence for the whole wait, and a loaded machine may take longer than
    // the INIT exchange's minute and a quarter of such waits to start python.
    PeerProcess(const char* script, const char* scenario)
    {
        int fds[2], ready[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
        if (::pipe(ready) != 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return;
        }
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            ::close(ready[0]);
            std::string fd = std::to_string(fds[1]), told = std::to_string(ready[1]);
            ::execlp("python3", "python3", script, scenario, fd.c_str(), told.c_str(), (char*)nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        ::close(ready[1]);
        pollfd p{ready[0], POLLIN, 0};
        char c;
        if (pid > 0 && ::poll(&p, 1, 60000) == 1 && ::read(ready[0], &c, 1) == 1) ownEnd = fds[0];
        else ::close(fds[0]);
        ::close(ready[0]);
    }
    ~PeerProcess()
    {
        if (pid > 0) (void)finish(1);
    }
    // -1 when the peer did not start.
    int takeSocket() { return std::exchange(ownEnd, -1); }
    // The peer's exit code once it ended (killed after the time-out: -1).
    int finish(int seconds)
    {
        if (pid <= 0) return -1;
        int status = 0;
        for (int i = 0; i < seconds * 20; i++) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::usleep(50000);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        pid = -1;
        return -1;
    }

private:
    pid_t pid = -1;
    int ownEnd = -1;
};
