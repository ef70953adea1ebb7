// Sessions that wait parked for their next command: no worker held while waiting, pipelined
// lines, wake-ups (and a quiet wait after one), the per-line deadline against a slowloris,
// keep-alive on session sockets, a peer read in the brief wait after each reply, a slow but
// steady reader, serving loops that keep registrations armed, a burst of 5,000 connects, and
// many idle connections held by a few threads (clients in a Python process, since each
// process has its own descriptor limit).

// system
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

// foundation
#include "foundation/ZTPropertyList.h"

// kernel
#include "kernel/VListener.h"
#include "kernel/VSettings.h"
#include "kernel/VStreamDispatch.h"

// this folder
#include "KernelTestSupport.h"

namespace {

using namespace kerneltest;

int threadsOfProcess()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

class VStreamParking : public ::testing::Test {
protected:
    ZBRef<TestModule> module = ZBRef<TestModule>::adopt(new TestModule());
    VListener* listener = nullptr;
    unsigned short port = freePort();

    void SetUp() override { start(ParkingEchoSession::make, 1000); }
    void TearDown() override
    {
        listener->close();
        listener->release();
        ParkingEchoSession::idleTimeout = 30;
        ParkingEchoSession::greet = true;
        ParkingEchoSession::quietAfterWake = false;
        ParkingEchoSession::wakePauseMilliseconds = 0;
        ParkingEchoSession::quiet = false;
    }
    void start(VStreamDispatch::Factory factory, int channels, bool echoing = true)
    {
        theLog->clear();
        module->setLevel(3);
        listener = new VListener(module.get(), factory);
        ZBAutoreleasePool pool;
        std::string text = "{ MaxInputChannels = " + std::to_string(channels) +
                           "; Ports = ( { PortNumber = " + std::to_string(port) +
                           "; PortAddress = 127.0.0.1; } ); }";
        ZBRef<VSettings> settings = settingsFromText(text);
        ASSERT_TRUE(settings);
        ASSERT_TRUE(listener->setSettings(settings.get(), 0));
        ASSERT_TRUE(eventually([&] {
            return listener->getFirstPort(false) == port &&
                   theLog->count("accepting connections on port " + std::to_string(port)) > 0 &&
                   (!echoing || echoesAfterGreeting());
        }));
    }
    VStreamDispatch* pool() const { return listener->getDispatcher(); }
    bool echoesAfterGreeting()
    {
        int fd = connectTo(port);
        if (fd < 0) return false;
        bool ok = (!ParkingEchoSession::greet.load() || readLine(fd) == "HELLO\r\n") &&
                  sendAll(fd, "ping\r\n") && readLine(fd) == "ping\r\n";
        ::close(fd);
        return ok;
    }
};

TEST_F(VStreamParking, WaitingSessionsHoldNoWorkerAndPipelinedLinesAreServedInOrder)
{
    pool()->setMaxWorkers(3);
    std::vector<int> clients;
    for (int i = 0; i < 60; i++) {
        int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(readLine(fd), "HELLO\r\n");
        if (i % 2 == 0) {
            ASSERT_TRUE(sendAll(fd, "line " + std::to_string(i) + "\r\n"));
            ASSERT_EQ(readLine(fd), "line " + std::to_string(i) + "\r\n");
        }
        clients.push_back(fd);
    }
    // Sixty connections, three workers at most: all of them wait parked.
    EXPECT_TRUE(eventually([&] { return pool()->getParkedSessions() == 60; }));
    EXPECT_LE(pool()->getWorkers(), 3);
    EXPECT_EQ(pool()->getBusyChannels(), 60);

    ASSERT_TRUE(sendAll(clients[1], "a\r\nb\r\nc"));
    ASSERT_EQ(readLine(clients[1]), "a\r\n");
    ASSERT_EQ(readLine(clients[1]), "b\r\n");
    ASSERT_TRUE(sendAll(clients[1], "\r\n"));
    ASSERT_EQ(readLine(clients[1]), "c\r\n");
    for (int fd : clients) {
        ASSERT_TRUE(sendAll(fd, "QUIT\r\n"));
        EXPECT_EQ(readLine(fd), "BYE\r\n");
        ::close(fd);
    }
    EXPECT_TRUE(eventually([&] { return pool()->getBusyChannels() == 0; }));
    EXPECT_EQ(pool()->getParkedSessions(), 0);
}

// Workers waiting on their peers in the middle of a command (for a line still owed, on an
// answer not read) leave the worker bound: stalled clients beyond it keep no one from a worker.
TEST_F(VStreamParking, ClientsStalledMidCommandLeaveWorkersForOthers)
{
    pool()->setMaxWorkers(3);
    for (const char* stall : {"MORE\r\n", "FLOOD\r\n"}) {
        SCOPED_TRACE(stall);
        std::vector<int> stalled;
        for (int i = 0; i < 4; i++) {
            int fd = connectTo(port);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(readLine(fd), "HELLO\r\n");
            ASSERT_TRUE(sendAll(fd, stall));
            stalled.push_back(fd);
        }
        EXPECT_TRUE(eventually([&] { return pool()->getWorkersWaitingOnPeers() == 4; }));
        EXPECT_TRUE(echoesAfterGreeting());
        for (int fd : stalled) ::close(fd);
        EXPECT_TRUE(eventually([&] { return pool()->getBusyChannels() == 0; }));
        EXPECT_EQ(pool()->getWorkersWaitingOnPeers(), 0);
    }
}

TEST_F(VStreamParking, AWakeEndsTheWaitAndAWakeWhileRunningIsKept)
{
    int fd = connectTo(port);
    ASSERT_EQ(readLine(fd), "HELLO\r\n");
    ASSERT_TRUE(sendAll(fd, "WAKE\r\n"));
    ASSERT_EQ(readLine(fd), "WAKE\r\n");
    ASSERT_TRUE(eventually([&] { return pool()->getParkedSessions() == 1; }));
    VStream* session = ParkingEchoSession::named.load();
    ASSERT_NE(session, nullptr);
    session->wake();
    EXPECT_EQ(readLine(fd), "* WOKEN\r\n");
    // Still waiting for commands afterwards.
    ASSERT_TRUE(sendAll(fd, "after\r\n"));
    EXPECT_EQ(readLine(fd), "after\r\n");
    ASSERT_TRUE(sendAll(fd, "QUIT\r\n"));
    EXPECT_EQ(readLine(fd), "BYE\r\n");
    ::close(fd);
}

// A session woken while its peer is silent waits again on the registration it had: a line
// that comes after it parked, and one that comes while it still runs, are both served.
TEST_F(VStreamParking, AQuietWaitAfterAWakeStillHearsThePeer)
{
    ParkingEchoSession::quietAfterWake = true;
    int fd = connectTo(port);
    ASSERT_EQ(readLine(fd), "HELLO\r\n");
    ASSERT_TRUE(sendAll(fd, "WAKE\r\n"));
    ASSERT_EQ(readLine(fd), "WAKE\r\n");
    VStream* session = ParkingEchoSession::named.load();
    ASSERT_NE(session, nullptr);
    for (int pause : {0, 150}) {
        ParkingEchoSession::wakePauseMilliseconds = pause;
        ASSERT_TRUE(eventually([&] { return pool()->getParkedSessions() == 1; }));
        session->wake();
        ASSERT_EQ(readLine(fd), "* WOKEN\r\n");
        if (pause == 0) {
            ASSERT_TRUE(eventually([&] { return pool()->getParkedSessions() == 1; }));
        }
        std::string line = "line after a pause of " + std::to_string(pause) + "\r\n";
        ASSERT_TRUE(sendAll(fd, line));
        EXPECT_EQ(readLine(fd), line);
    }
    ASSERT_TRUE(sendAll(fd, "QUIT\r\n"));
    EXPECT_EQ(readLine(fd), "BYE\r\n");
    ::close(fd);
}

// Loops that serve what they wake keep a socket's registration armed between waits, and a
// session expecting no reply parks without reading: input beyond its buffer in one burst, and
// input while it waits on its peer mid-command (the loop then on another thread), still wake it.
TEST_F(VStreamParking, ServingLoopsHearInputBeyondABufferAndAfterAWaitOnThePeer)
{
    ParkingEchoSession::quiet = true;
    pool()->setParkingLoops(2, true);
    for (int round = 0; round < 2; round++) {
        int fd = connectTo(port);
        ASSERT_EQ(readLine(fd), "HELLO\r\n");
        std::string burst;
        for (int i = 0; i < 2000; i++) burst += "line " + std::to_string(i) + "\r\n";
        ASSERT_TRUE(sendAll(fd, burst));
        for (int i = 0; i < 2000; i++) ASSERT_EQ(readLine(fd), "line " + std::to_string(i) + "\r\n");
        ASSERT_TRUE(sendAll(fd, "MORE\r\n"));
        ASSERT_TRUE(eventually([&] { return pool()->getWorkersWaitingOnPeers() == 1; }));
        ASSERT_TRUE(sendAll(fd, "second\r\n"));
        ASSERT_EQ(readLine(fd), "second\r\n");
        ASSERT_TRUE(eventually([&] { return pool()->getParkedSessions() == 1; }));
        ASSERT_TRUE(sendAll(fd, "after\r\n"));
        EXPECT_EQ(readLine(fd), "after\r\n");
        ASSERT_TRUE(sendAll(fd, "QUIT\r\n"));
        EXPECT_EQ(readLine(fd), "BYE\r\n");
        ::close(fd);
        EXPECT_TRUE(eventually([&] { return pool()->getBusyChannels() == 0; }));
    }
}

TEST_F(VStreamParking, IdleTimeOutEndsAParkedSession)
{
    ParkingEchoSession::idleTimeout = 1;
    int fd = connectTo(port);
    ASSERT_EQ(readLine(fd), "HELLO\r\n");
    // The server closes: end of stream, not a reply.
    EXPECT_EQ(readLine(fd), "");
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return pool()->getBusyChannels() == 0; }));
}

TEST_F(VStreamParking, ASlowlorisIsCutOffAndOthersAreServed)
{
    ParkingEchoSession::idleTimeout = 2;
    pool()->setMaxWorkers(4);
    std::vector<int> slow;
    for (int i = 0; i < 200; i++) {
        int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(readLine(fd), "HELLO\r\n");
        slow.push_back(fd);
    }
    // Each sends a byte every 300 ms and never a line feed; each byte used to restart the wait.
    std::vector<bool> cut(slow.size(), false);
    size_t cutCount = 0;
    int served = 0;
    for (int round = 0; round < 60 && cutCount < slow.size(); round++) {
        for (size_t i = 0; i < slow.size(); i++) {
            if (cut[i]) continue;
            if (::send(slow[i], "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
                cut[i] = true;
                cutCount++;
                continue;
            }
            char c;
            ssize_t n = ::recv(slow[i], &c, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                cut[i] = true;
                cutCount++;
            }
        }
        served += echoesAfterGreeting() ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(cutCount, slow.size());
    EXPECT_GT(served, 0);
    for (int fd : slow) ::close(fd);
}

// A client that answers at once is read by the brief wait after each reply: a line split
// across sends, a byte a millisecond that never ends its line (cut off at the line's time-out),
// and a peer that hangs up right after a reply.
TEST_F(VStreamParking, APeerAnsweringAtOnceIsReadInTheBriefWait)
{
    // Long enough that a loaded machine pausing this client between lines cuts nothing.
    ParkingEchoSession::idleTimeout = 10;
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    // Each part goes at once: held for the acknowledgement of the first, the second would come
    // 40 ms later, long after the brief wait.
    int one = 1;
    ASSERT_EQ(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
    ASSERT_EQ(readLine(fd), "HELLO\r\n");
    for (int i = 0; i < 200; i++) {
        std::string text = "line " + std::to_string(i);
        ASSERT_TRUE(sendAll(fd, text.substr(0, 3)));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_TRUE(sendAll(fd, text.substr(3) + "\r\n"));
        ASSERT_EQ(readLine(fd), text + "\r\n");
    }
    ::close(fd);

    ParkingEchoSession::idleTimeout = 1;
    fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(readLine(fd), "HELLO\r\n");
    auto start = std::chrono::steady_clock::now();
    bool cut = false;
    for (int i = 0; i < 5000 && !cut; i++) {
        cut = ::send(fd, "x", 1, MSG_NOSIGNAL) != 1;
        char c;
        ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        cut = cut || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(cut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    ::close(fd);

    ParkingEchoSession::idleTimeout = 10;
    fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(readLine(fd), "HELLO\r\n");
    ASSERT_TRUE(sendAll(fd, "last\r\n"));
    ASSERT_EQ(readLine(fd), "last\r\n");
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return pool()->getBusyChannels() == 0; }));
}

// Reports the keep-alive options of its own socket.
class KeepAliveSession : public VStream {
public:
    static VStream* make() { return new KeepAliveSession(); }
    void processInput() override
    {
        int on = 0, idle = 0;
        socklen_t length = sizeof on;
        getsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, &length);
        length = sizeof idle;
        getsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &length);
        std::string reply = "KA " + std::to_string(on) + " " + std::to_string(idle) + "\r\n";
        (void)writeString(reply.c_str(), 10);
    }
};

TEST_F(VStreamParking, SessionSocketsProbeForVanishedPeers)
{
    listener->close();
    listener->release();
    port = freePort();
    ParkingEchoSession::greet = false;
    start(KeepAliveSession::make, 10, false);
    int fd = connectTo(port);
    EXPECT_EQ(readLine(fd), "KA 1 " + std::to_string(VStream::keepAliveSeconds) + "\r\n");
    ::close(fd);
}

// Sends one large reply with a short send time-out to a client that reads slowly but steadily.
class BulkSession : public VStream {
public:
    static constexpr unsigned int size = 768 * 1024;
    static VStream* make() { return new BulkSession(); }
    void processInput() override
    {
        int buffer = 256 * 1024;
        setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        std::string data(size, 'b');
        if (writeData(data.data(), size, 1)) (void)writeString("END\r\n", 10);
    }
};

TEST_F(VStreamParking, ASlowSteadyReaderIsServedWhole)
{
    listener->close();
    listener->release();
    port = freePort();
    ParkingEchoSession::greet = false;
    start(BulkSession::make, 10, false);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 8192;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(0x7F000001u);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // About 80 KB a second: far slower than the sender, never stalled for a whole second.
    size_t total = 0;
    char buffer[8192];
    for (int round = 0; round < 400; round++) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        total += size_t(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(total, BulkSession::size + 5);
    ::close(fd);
}

TEST_F(VStreamParking, ABurstOfFiveThousandConnectsIsServedWhole)
{
    listener->close();
    listener->release();
    port = freePort();
    ParkingEchoSession::greet = false;
    start(ParkingEchoSession::make, 100000);
    std::string result = runPython("listener_flood.py " + std::to_string(port) + " 5000 60");
    std::printf("5000 clients at once: %s", result.c_str());
    EXPECT_EQ(jsonNumber(result, "served"), 5000) << result;
    EXPECT_TRUE(eventually([&] { return pool()->getBusyChannels() == 0; }));
}

// Idle connections, half parked before any command and half between commands, held by a
// Python client process; the server must keep them with a few threads and answer all.
TEST_F(VStreamParking, ManyIdleConnectionsAreHeldByAFewThreads)
{
    listener->close();
    listener->release();
    port = freePort();
    // Opening 20,000 connections can take longer than the usual idle time under load (and
    // ASan); the first ones must still be open when the last one is.
    ParkingEchoSession::idleTimeout = 600;
    // Set before the listener's threads start, which read the limit at each accept.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    OpenFilesLimit = int(limit.rlim_cur);
    start(ParkingEchoSession::make, 100000);
    int count = int(std::min<rlim_t>(20000, limit.rlim_cur - 200));
    std::string fifo = std::string(SettingsDirectoryName->cString()) + "/idle.ctl";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string command = "idle_clients.py " + std::to_string(port) + " " +
                          std::to_string(count) + " " + fifo;
    std::string result;
    std::thread client([&] { result = runPython(command); });
    // The client writes READY into the control pipe once every connection is open.
    std::string word;
    {
        std::ifstream control(fifo);
        control >> word;
    }
    EXPECT_EQ(word, "READY");
    EXPECT_TRUE(eventually([&] { return pool()->getParkedSessions() == count; }, std::chrono::seconds(60)));
    EXPECT_TRUE(eventually([&] { return threadsOfProcess() < 64; }, std::chrono::seconds(60)))
        << threadsOfProcess() << " threads";
    std::printf("%d idle connections: %d threads, %d workers\n", count, threadsOfProcess(),
                pool()->getWorkers());
    EXPECT_TRUE(echoesAfterGreeting());
    {
        std::ofstream go(fifo);
        go << "CHECK\n";
    }
    client.join();
    std::printf("idle clients: %s", result.c_str());
    EXPECT_EQ(jsonNumber(result, "greeted"), count) << result;
    EXPECT_EQ(jsonNumber(result, "answered"), count) << result;
    EXPECT_TRUE(eventually([&] { return pool()->getBusyChannels() == 0; }, std::chrono::seconds(60)));
}

} // namespace
