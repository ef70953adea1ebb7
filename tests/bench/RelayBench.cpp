// One round trip of a short command over 127.0.0.1 to an echo peer: direct (mode 0); through a
// relay on one thread that waits on both sides with a poll per read, as a front-end relays a
// session (mode 1); and through a relay with a thread per direction, each asleep in its
// receive (mode 2). Prints the round trip and the relay's CPU per round trip (relay_cpu_us).

// system
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <thread>

// foundation
#include "foundation/ZTSockets.h"

namespace {

constexpr unsigned Loopback = 0x7F000001;

struct Pair {
    int near = -1;
    int far = -1;
    ~Pair()
    {
        ZTCloseSocket(&near);
        ZTCloseSocket(&far);
    }
};

bool connectPair(Pair& pair)
{
    int listener = -1;
    if (ZTCreateListenerSocket(&listener, 0, Loopback) != nullptr) return false;
    unsigned short port = 0;
    ZTSocketInetAddressAndPort(listener, nullptr, &port);
    unsigned peer = 0;
    bool made = ZTConnectSocket(&pair.near, Loopback, port, 5) == nullptr &&
                ZTAcceptConnectionOnSocket(listener, &peer, &pair.far) == nullptr;
    ZTCloseSocket(&listener);
    if (!made) return false;
    ZTSetSocketNoDelay(pair.near);
    ZTSetSocketNoDelay(pair.far);
    return true;
}

double threadCPUSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void relayRoundTrip(benchmark::State& state)
{
    Pair client, backend;
    if (!connectPair(client) || !connectPair(backend)) {
        state.SkipWithError("no loopback connection");
        return;
    }
    // Direct: the client talks on the echo peer's connection itself.
    std::thread echo([&] {
        char buffer[4096];
        for (;;) {
            unsigned got = 0;
            if (ZTReadFromSocket(backend.far, buffer, sizeof buffer, 60, &got) != nullptr) break;
            if (ZTWriteToSocket(backend.far, buffer, got, 60) != nullptr) break;
        }
        ZTShutdownSocketOutput(backend.far);
    });
    int mode = int(state.range(0));
    std::atomic<double> relayCPU{0};
    // One direction of the relay: ends on either side's end or error, telling the other side.
    auto pump = [&](int from, int to) {
        double started = threadCPUSeconds();
        char buffer[65536];
        int timeoutSet = 0;
        for (;;) {
            unsigned got = 0;
            if (ZTReadFromSocketSleeping(from, buffer, sizeof buffer, 60, &got, &timeoutSet) != nullptr)
                break;
            if (ZTWriteToSocket(to, buffer, got, 60) != nullptr) break;
        }
        ZTShutdownSocketOutput(to);
        relayCPU = relayCPU.load() + threadCPUSeconds() - started;
    };
    std::thread relay([&] {
        if (mode == 0) return;
        if (mode == 2) {
            std::thread back([&] { pump(backend.near, client.far); });
            pump(client.far, backend.near);
            back.join();
            return;
        }
        double started = threadCPUSeconds();
        char buffer[65536];
        for (;;) {
            unsigned got = 0;
            bool fromBackend = false;
            if (ZTReadFromAnySocket(client.far, backend.near, buffer, sizeof buffer, 60, &got,
                                    &fromBackend) != nullptr)
                break;
            if (ZTWriteToSocket(fromBackend ? client.far : backend.near, buffer, got, 60) != nullptr)
                break;
        }
        relayCPU = threadCPUSeconds() - started;
        ZTShutdownSocketOutput(backend.near);
    });
    int talk = mode == 0 ? backend.near : client.near;
    static const char command[] = "a1 NOOP\r\n";
    const unsigned length = sizeof command - 1;
    char answer[64];
    for (auto _ : state) {
        if (ZTWriteToSocket(talk, command, length, 60) != nullptr) {
            state.SkipWithError("send failed");
            break;
        }
        unsigned have = 0;
        while (have < length) {
            unsigned got = 0;
            if (ZTReadFromSocket(talk, answer + have, sizeof answer - have, 60, &got) !=
                nullptr) {
                state.SkipWithError("no answer");
                break;
            }
            have += got;
        }
    }
    ZTShutdownSocketOutput(talk);
    relay.join();
    echo.join();
    state.counters["relay_cpu_us"] = benchmark::Counter(
        relayCPU.load() * 1e6 / double(state.iterations() > 0 ? state.iterations() : 1));
}

} // namespace

BENCHMARK(relayRoundTrip)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->MinTime(2.0);
