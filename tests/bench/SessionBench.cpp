// Accepted connections per second and lines echoed per second through a listener, its session
// pool and a line-echo session, with clients on 127.0.0.1; and the same figures with many idle
// connections held (by a Python client process, which has descriptors of its own), with the
// memory each idle connection costs and a new client's greeting-and-echo time, for sessions
// that wait parked ("after") and for sessions that keep a thread each ("before").

// system
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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
#include "kernel/VStreamDispatch.h"

// tests
#include "tests/support/FreePort.h"
#include "tests/support/Loopback.h"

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
            pending.append(inputLine.text(), inputLine.length());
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
    return testsupport::FreePort();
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
    SettingsDirectoryName = ZBRef<ZTString>::adopt(new ZTString(folder, ZTObject::plainObject));
    OpenFilesLimit = ZTProcessInfo::maxOpenedFiles();
    quickMonitorLock = new ZTLock("quick monitor");
    auto* module = new BenchModule();
    auto* listener = new VListener(module, EchoSession::make);
    port = freePort();
    listener->setDefaultSettings(200, port, 0);
    while (listener->getFirstPort(false) != port) usleep(1000);
    usleep(200000);
}

// The bench's client sockets send each request at once.
int connectTo(unsigned short to, int receiveSeconds = 0)
{
    int fd = testsupport::connectLoopback(to, receiveSeconds);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

int connectToListener() { return connectTo(port); }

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

// Greets, then echoes lines. Parking: waits for each line without a thread; otherwise keeps
// its worker for the whole connection, as every session did before.
template <bool parking>
class GreetingEcho : public VStream {
public:
    static VStream* make() { return new GreetingEcho(); }
    void processInput() override
    {
        if (!writeString("HELLO\r\n", 10)) return;
        if constexpr (parking) {
            awaitCommand(300);
        } else {
            while (serveLine()) {
            }
        }
    }
    void resumeInput(Resume reason) override
    {
        if (reason == Resume::woken) return awaitCommand(300);
        if (serveLine()) awaitCommand(300);
    }
    bool serveLine()
    {
        if (!readResponse(300)) return false;
        if (checkKey("QUIT")) {
            (void)writeString("BYE\r\n", 10);
            return false;
        }
        std::string reply(inputLine.text(), inputLine.length());
        reply += "\r\n";
        // Pipelined lines are answered together once the buffered input is used up.
        pending += reply;
        if (inputPosition < inputFill && std::memchr(inputBuffer + inputPosition, '\n', inputFill - inputPosition))
            return true;
        bool ok = writeData(pending.data(), unsigned(pending.size()), 10);
        pending.clear();
        return ok;
    }
    std::string pending;
};

struct Served {
    VListener* listener;
    unsigned short port;
};

Served& idleListener(bool parking)
{
    static Served servers[2] = {{nullptr, 0}, {nullptr, 0}};
    Served& served = servers[parking ? 1 : 0];
    if (served.listener != nullptr) return served;
    startListener();
    auto* module = new BenchModule();
    served.listener = new VListener(module, parking ? GreetingEcho<true>::make : GreetingEcho<false>::make);
    served.port = freePort();
    // One worker per connection before, as many as the pool's default after.
    if (!parking) served.listener->getDispatcher()->setMaxWorkers(100000);
    served.listener->setDefaultSettings(100000, served.port, 0);
    while (served.listener->getFirstPort(false) != served.port) usleep(1000);
    usleep(200000);
    return served;
}

long statusField(const char* name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    size_t length = std::strlen(name);
    while (std::getline(status, line))
        if (line.compare(0, length, name) == 0) return std::stol(line.substr(length));
    return 0;
}

// Resident memory, kernel stacks (16 KB a thread on x86-64) and page tables, in KB.
long memoryAllIn()
{
    return statusField("VmRSS:") + 16 * statusField("Threads:") + statusField("VmPTE:");
}


void closeWithReset(int fd)
{
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Args: idle connections, 1 for parked sessions (after) or 0 for a thread each (before).
void IdleLoad(benchmark::State& state)
{
    int wanted = int(state.range(0));
    bool parking = state.range(1) != 0;
    Served& served = idleListener(parking);
    VStreamDispatch* pool = served.listener->getDispatcher();
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    int count = int(std::min<rlim_t>(rlim_t(wanted), limit.rlim_max - 200));
    for (auto _ : state) {
        malloc_trim(0);
        long before = memoryAllIn();
        char folder[] = "/tmp/k2idle.XXXXXX";
        if (mkdtemp(folder) == nullptr) std::abort();
        std::string fifo = std::string(folder) + "/ctl";
        mkfifo(fifo.c_str(), 0600);
        std::string command = "python3 " PELUM_SOURCE_DIR "/tests/kernel/idle_clients.py " +
                              std::to_string(served.port) + " " + std::to_string(count) + " " + fifo;
        FILE* client = popen(command.c_str(), "r");
        {
            std::ifstream control(fifo);
            std::string word;
            control >> word;
        }
        // Idle workers end after a while; count what the connections hold, not a burst.
        for (int i = 0; i < 300 && pool->getBusyChannels() < count; i++) usleep(100000);
        for (int i = 0; i < 150 && parking && pool->getWorkers() > VStreamDispatch::minWorkers; i++)
            usleep(100000);
        long held = memoryAllIn();
        double perConnection = double(held - before) / count;

        // Best of three rounds: the machine is shared, and a round can meet other work.
        double acceptsPerSecond = 0;
        for (int round = 0; round < 3; round++) {
            auto start = std::chrono::steady_clock::now();
            constexpr int connectThreads = 4, connectsEach = 500;
            std::vector<std::thread> connectors;
            std::atomic<int> accepted{0};
            for (int t = 0; t < connectThreads; t++) {
                connectors.emplace_back([&] {
                    for (int i = 0; i < connectsEach; i++) {
                        int fd = connectTo(served.port, 30);
                        if (fd < 0) continue;
                        char buffer[64];
                        if (::recv(fd, buffer, sizeof buffer, 0) > 0 &&
                            ::send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL) == 6 &&
                            ::recv(fd, buffer, sizeof buffer, 0) > 0)
                            accepted++;
                        closeWithReset(fd);
                    }
                });
            }
            for (auto& connector : connectors) connector.join();
            acceptsPerSecond = std::max(acceptsPerSecond, accepted.load() / secondsSince(start));
        }

        std::string batch;
        for (int i = 0; i < 256; i++) batch += "the quick brown fox jumps over the lazy dog\r\n";
        std::vector<std::thread> echoers;
        std::atomic<long> lines{0};
        auto start = std::chrono::steady_clock::now();
        for (int t = 0; t < 4; t++) {
            echoers.emplace_back([&] {
                int fd = connectTo(served.port, 30);
                if (fd < 0 || !readLines(fd, 1)) return;
                auto began = std::chrono::steady_clock::now();
                while (secondsSince(began) < 1.0) {
                    if (::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) != ssize_t(batch.size()) ||
                        !readLines(fd, 256))
                        break;
                    lines += 256;
                }
                closeWithReset(fd);
            });
        }
        for (auto& echoer : echoers) echoer.join();
        double linesPerSecond = lines.load() / secondsSince(start);

        std::vector<double> times;
        for (int i = 0; i < 200; i++) {
            auto began = std::chrono::steady_clock::now();
            int fd = connectTo(served.port, 30);
            if (fd < 0) continue;
            if (readLines(fd, 1) && ::send(fd, "ping\r\n", 6, MSG_NOSIGNAL) == 6 && readLines(fd, 1))
                times.push_back(secondsSince(began) * 1000);
            closeWithReset(fd);
        }
        std::sort(times.begin(), times.end());
        double p99 = times.empty() ? 0 : times[std::min(times.size() - 1, times.size() * 99 / 100)];

        {
            std::ofstream go(fifo);
            go << "CHECK\n";
        }
        char result[256] = {};
        std::string answer;
        while (client != nullptr && fgets(result, sizeof result, client) != nullptr) answer += result;
        if (client != nullptr) pclose(client);
        unlink(fifo.c_str());
        rmdir(folder);
        for (int i = 0; i < 300 && pool->getBusyChannels() > 0; i++) usleep(100000);

        state.counters["connections"] = count;
        state.counters["accepts_per_s"] = acceptsPerSecond;
        state.counters["lines_per_s"] = linesPerSecond;
        state.counters["KB_per_conn"] = perConnection;
        state.counters["p99_ms"] = p99;
        state.counters["threads_held"] = double(statusField("Threads:"));
        std::printf("%s, %d idle connections: %.0f accepts/s, %.0f lines/s, %.1f KB per connection, "
                    "new client p99 %.2f ms; clients: %s",
                    parking ? "after (parked)" : "before (thread each)", count, acceptsPerSecond,
                    linesPerSecond, perConnection, p99, answer.c_str());
    }
}
// "Before" at 20,000 would take 20,000 threads of a process-id space shared with other work:
// run it with --benchmark_filter and the arguments when the machine is free.
BENCHMARK(IdleLoad)
    ->Args({100, 1})->Args({1000, 1})->Args({10000, 1})->Args({20000, 1})
    ->Args({100, 0})->Args({1000, 0})->Args({10000, 0})
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
