// Shared fixtures of the kernel tests: the process set-up a session needs (threads, host, clock,
// a temporary settings folder, a log that records its lines), a module with log level 5, and a
// line-echo session kind that stands in for the protocol modules.
#pragma once

// system
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTHost.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTProcessInfo.h"
#include "foundation/ZTSockets.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VModule.h"
#include "kernel/VSettings.h"
#include "kernel/VStream.h"

// tests
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"
#include "tests/support/Loopback.h"

namespace kerneltest {

// Keeps every formatted line as "SOURCE|NAME|LEVEL|TEXT".
class RecordingLog : public VLog {
public:
    void log(const char* source, const char* name, int level, const char* format,
             ZTLogArgs args) override
    {
        char text[512];
        char* end = ZTFormLogLine(format, args, text, sizeof text - 1);
        *end = '\0';
        std::string line = std::string(source != nullptr ? source : "SYSTEM") + "|" +
                           (name != nullptr ? name : "") + "|" + std::to_string(level) + "|" + text;
        std::lock_guard<std::mutex> guard(mutex);
        lines.push_back(line);
    }
    int count(const std::string& part)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        }));
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex);
        lines.clear();
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return lines;
    }

private:
    std::mutex mutex;
    std::vector<std::string> lines;
};

inline RecordingLog* theLog = nullptr;

class KernelEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ZTThread::init();
        ZTHost::init();
        ZTInitNonExactTime();
        char folder[] = "/tmp/k2test.XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        SettingsDirectoryName = ZBRef<ZTString>::adopt(new ZTString(folder, ZTObject::plainObject));
        OpenFilesLimit = ZTProcessInfo::maxOpenedFiles();
        theServerLogLevel = 5;
        quickMonitorLock = new ZTLock("quick monitor");
        theLog = new RecordingLog();
        SystemLog.store(theLog);
        signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override
    {
        std::string command = std::string("rm -rf ") + SettingsDirectoryName->cString();
        (void)std::system(command.c_str());
    }
};

inline ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new KernelEnvironment());

class TestModule : public VModule {
public:
    explicit TestModule(const char* name = "TEST") : VModule(name) { setLogLevel(5); }
    void setLevel(int level) { setLogLevel(level); }
};

// A session attached to a socket as the worker would attach it to a job; it owns the socket
// and its buffers.
class SocketSession : public VStream {
public:
    SocketSession(VModule* owner, int fd)
    {
        module = owner;
        socket = fd;
        setBufferSizes();
        allocateBuffers();
    }
    ~SocketSession() override
    {
        freeBuffers();
        ZTCloseSocket(&socket);
    }
    std::string line() const { return std::string(inputLine.text(), inputLine.length()); }
    int socketNumber() const { return socket; }
};

// Echoes each line back with CR LF; "QUIT" ends the job. An over-long line gets one error line
// and the session goes on with the next line.
class EchoSession : public VStream {
public:
    static inline std::atomic<int> idleTimeout{30};
    static inline std::atomic<int> made{0};

    EchoSession() { made++; }
    static VStream* make() { return new EchoSession(); }
    const ZTString* classID() const override { return &ID; }

    void processInput() override
    {
        for (;;) {
            if (!readResponse(idleTimeout.load())) {
                if (inputLine.overflowed() && !aborted.load()) {
                    if (!writeString("ERR line too long\r\n", 10)) return;
                    continue;
                }
                return;
            }
            if (checkKey("QUIT")) {
                (void)writeString("BYE\r\n", 10);
                return;
            }
            if (checkKey("WHERE")) {
                // The connection's local end as the session took it.
                char dotted[24];
                ZTInetAddressToString(localAddress, dotted, sizeof dotted);
                std::string where = std::string(dotted) + ":" + std::to_string(localPort) + "\r\n";
                if (!writeString(where.c_str(), 10)) return;
                continue;
            }
            std::string reply(inputLine.text(), inputLine.length());
            reply += "\r\n";
            if (!writeData(reply.data(), unsigned(reply.size()), 10)) return;
        }
    }

    static inline const ZTConstantString ID{"EchoSession"};
};

// The echo session in the parking style: greets (when greet is set), then waits parked for
// each line; "WAKE" names the session for wake tests, a wake answers "* WOKEN".
class ParkingEchoSession : public VStream {
public:
    static inline std::atomic<int> idleTimeout{30};
    static inline std::atomic<bool> greet{true};
    static inline std::atomic<VStream*> named{nullptr};
    // After a wake: wait without expecting a reply (as IDLE does), pausing first this long.
    static inline std::atomic<bool> quietAfterWake{false};
    static inline std::atomic<int> wakePauseMilliseconds{0};
    // Every line waited for without expecting a reply (as a kept HTTP connection does).
    static inline std::atomic<bool> quiet{false};

    static VStream* make() { return new ParkingEchoSession(); }
    const ZTString* classID() const override { return &ID; }

    void processInput() override
    {
        if (greet.load() && !writeString("HELLO\r\n", 10)) return;
        awaitCommand(idleTimeout.load());
    }
    void resumeInput(Resume reason) override
    {
        if (reason == Resume::woken) {
            if (!writeString("* WOKEN\r\n", 10)) return;
            if (int pause = wakePauseMilliseconds.load(); pause > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            awaitCommand(idleTimeout.load(), !quietAfterWake.load());
            return;
        }
        if (!readResponse(idleTimeout.load())) {
            if (inputLine.overflowed() && !aborted.load() && writeString("ERR line too long\r\n", 10))
                awaitCommand(idleTimeout.load());
            return;
        }
        if (checkKey("QUIT")) {
            (void)writeString("BYE\r\n", 10);
            return;
        }
        // A command that waits on its peer: for a second line, or while an answer of 32 MB
        // is not read.
        if (checkKey("MORE") && !readResponse(idleTimeout.load())) return;
        if (checkKey("FLOOD")) {
            static const std::string piece(1 << 20, 'x');
            for (int i = 0; i < 32; i++)
                if (!writeData(piece.data(), unsigned(piece.size()), 10)) return;
        }
        if (checkKey("WAKE")) {
            retain();
            if (VStream* old = named.exchange(this)) old->release();
        }
        std::string reply(inputLine.text(), inputLine.length());
        reply += "\r\n";
        if (writeData(reply.data(), unsigned(reply.size()), 10)) awaitCommand(idleTimeout.load(), !quiet.load());
    }
    void cleanup() override
    {
        VStream* self = this;
        if (named.compare_exchange_strong(self, nullptr)) release();
    }

    static inline const ZTConstantString ID{"ParkingEchoSession"};
};

// Connects to 127.0.0.1:port; -1 on failure.
inline int connectTo(unsigned short port) { return testsupport::connectLoopback(port, 10); }

// The standard output of python3 running a script of this folder with its arguments.
inline std::string runPython(const std::string& arguments)
{
    std::string command = "python3 " PELUM_TEST_DIR "/" + arguments;
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[256];
    while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    if (pipe != nullptr) pclose(pipe);
    return output;
}

// The whole number a script's JSON gives as "name": N; -1 when there is none.
inline int jsonNumber(const std::string& json, const std::string& name)
{
    size_t at = json.find("\"" + name + "\": ");
    return at == std::string::npos ? -1 : std::stoi(json.substr(at + name.size() + 4));
}

// Reads up to and including the next LF; "" on end of stream, error or time-out.
inline std::string readLine(int fd)
{
    std::string line;
    char c;
    for (;;) {
        ssize_t got = ::recv(fd, &c, 1, 0);
        // A receive with a time-out is not restarted after a stop signal (a debugger, a pause).
        if (got < 0 && errno == EINTR) continue;
        if (got != 1) return "";
        line += c;
        if (c == '\n') return line;
    }
}

// The next line without its line end (CR LF, LF, or CRs before it); "" as for readLine.
inline std::string readLineText(int fd)
{
    std::string line = readLine(fd);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// Reads on after got until the text holds the wanted piece or the peer stops (each read
// bounded by the socket's receive time-out).
inline std::string readUntil(int fd, const std::string& wanted, std::string got = "")
{
    char buffer[4096];
    for (int i = 0; i < 2000 && got.find(wanted) == std::string::npos; i++) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, size_t(n));
    }
    return got;
}

inline bool sendAll(int fd, const std::string& text)
{
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
}

// Whether an echo session on the port answered a line on a new connection.
inline bool echoes(unsigned short port)
{
    int fd = connectTo(port);
    if (fd < 0) return false;
    bool ok = sendAll(fd, "ping\r\n") && readLine(fd) == "ping\r\n";
    ::close(fd);
    return ok;
}

// A free port on 127.0.0.1 that no test beside this one draws too.
inline unsigned short freePort()
{
    return testsupport::FreePort();
}

// Settings read from their text form ("{ MaxInputChannels = 20; Ports = ( … ); }"), as a
// listener takes them; null when the text does not read.
inline ZBRef<VSettings> settingsFromText(const std::string& text)
{
    const char* cursor = text.c_str();
    ZTError error = nullptr;
    auto* read = static_cast<ZTDictionary*>(ZTDictionary::readFromCString(&cursor, error, ZTObject::plainObject));
    if (read == nullptr) return nullptr;
    auto settings = ZBRef<VSettings>::adopt(new VSettings(*read, ZTObject::plainObject));
    read->release();
    return settings;
}

using testsupport::eventually;

} // namespace kerneltest
