// Accepted connections per second and lines echoed per second through a listener, its session
// pool and a line-echo session, with clients on 127.0.0.1.

// system
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

// foundation
#include "foundation/ZTHost.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTProcessInfo.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VListener.h"
#include "kernel/VModule.h"
#include "kernel/VSettings.h"
#include "kernel/VStream.h"

namespace {

class EchoSession : public VStream {
public:
    static VStream* make() { return new EchoSession(); }
    // Replies to pipelined lines go out together once the buffered input is used up.
    void processInput() override
    {
        std::string pending;
        while (readResponse(30)) {
            if (checkKey("QUIT")) {
                pending += "BYE\r\n";
                (void)writeData(pending.data(), unsigned(pending.size()), 10);
                return;
            }
            pending.append(lineBuffer, lineLength);
            pending += "\r\n";
            if (inputPosition >= inputFill) {
                if (!writeData(pending.data(), unsigned(pending.size()), 10)) return;
                pending.clear();
            }
        }
    }
};

class BenchModule : public VModule {
public:
    BenchModule() : VModule("BENCH") { setLogLevel(0); }
};

unsigned short port = 0;

unsigned short freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000001u);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

void startListener()
{
    if (port != 0) return;
    signal(SIGPIPE, SIG_IGN);
    ZTThread::init();
    ZTHost::init();
    ZTInitNonExactTime();
    char folder[] = "/tmp/k2bench.XXXXXX";
    if (mkdtemp(folder) == nullptr) std::abort();
    SettingsDirectoryName = new ZTString(folder, ZTObject::plainObject);
    OpenFilesLimit = ZTProcessInfo::maxOpenedFiles();
    quickMonitorLock = new ZTLock("quick monitor");
    auto* module = new BenchModule();
    auto* listener = new VListener(module, EchoSession::make);
    port = freePort();
    listener->setDefaultSettings(200, port, 0);
    while (listener->getFirstPort(false) != port) usleep(1000);
    usleep(200000);
}

int connectToListener()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(0x7F000001u);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads until the number of LFs has come; false on end of stream.
bool readLines(int fd, int lines)
{
    char buffer[65536];
    while (lines > 0) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        for (ssize_t i = 0; i < n; i++) lines -= buffer[i] == '\n';
    }
    return true;
}

void AcceptedConnections(benchmark::State& state)
{
    startListener();
    for (auto _ : state) {
        int fd = connectToListener();
        if (fd < 0 || ::send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL) != 6 || !readLines(fd, 1)) {
            state.SkipWithError("connection failed");
            if (fd >= 0) ::close(fd);
            break;
        }
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AcceptedConnections)->Threads(1)->Threads(8)->UseRealTime();

void EchoedLines(benchmark::State& state)
{
    startListener();
    constexpr int batch = 256;
    std::string text;
    for (int i = 0; i < batch; i++) text += "the quick brown fox jumps over the lazy dog " + std::to_string(i) + "\r\n";
    int fd = connectToListener();
    for (auto _ : state) {
        if (fd < 0 || ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size()) ||
            !readLines(fd, batch)) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    if (fd >= 0) ::close(fd);
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(EchoedLines)->Threads(1)->Threads(8)->UseRealTime();

} // namespace
