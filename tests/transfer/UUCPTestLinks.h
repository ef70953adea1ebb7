// Links for driving the UUCP g protocol in tests: a memory link (scripted input, captured
// output) and a socket link to a peer process, both on a test clock that runs ahead by the
// whole wait whenever a read finds nothing while the peer is silent, so that protocol timers
// of minutes pass in moments. Each keeps the protocol's log lines with the clock reading.
// One thread.
#pragma once

// system
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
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

// One end of a socket pair. A read that finds nothing within a quarter of a second counts as
// the whole wait only once the peer process is silent: it has read all that was sent and sleeps
// (or has ended). A peer that a loaded machine has not yet run is still on its way to answer,
// and counting that time would fire the protocol's timers on a peer that did nothing wrong.
class SocketLink : public TestLink {
public:
    explicit SocketLink(int fd, pid_t peer = -1) : fd(fd), peer(peer) {}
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
        // A peer busy for this long counts as silent anyway, so that one spinning ends the test.
        auto busyUntil = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            if (::poll(&p, 1, timeout > 0 ? 250 : 0) > 0) break;
            bool silent = timeout <= 0 || peerSilent() ||
                          std::chrono::steady_clock::now() >= busyUntil;
            // What it sent before it went to sleep is here by now.
            if (silent && ::poll(&p, 1, 0) <= 0) {
                idle(timeout);
                return &ZTSocketReadingTimeoutError;
            }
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
    // Nothing sent is still unread, and the process sleeps or has ended.
    bool peerSilent() const
    {
        if (peer <= 0) return true;
        int unread = 0;
        if (::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0) return false;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", int(peer));
        FILE* file = std::fopen(path, "r");
        if (file == nullptr) return true;
        char text[512];
        size_t n = std::fread(text, 1, sizeof text - 1, file);
        std::fclose(file);
        text[n] = '\0';
        // "pid (name) state ...": the name may hold blanks and parentheses.
        const char* end = std::strrchr(text, ')');
        if (end == nullptr || end[1] == '\0') return true;
        char state = end[2];
        return state == 'S' || state == 'Z' || state == 'X';
    }

    int fd;
    pid_t peer;
};

// The peer program of tests/transfer (uucp_gpeer.py) playing one scenario over a socket pair.
class PeerProcess {
public:
    // Starts the peer and waits (at most a minute) until it runs, so that the start of python
    // on a loaded machine is not taken for the peer's silence.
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
    pid_t process() const { return pid; }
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
