// Listeners with a line-echo session: serving, port reconciliation, restrictions, the channel
// limit, idle time-outs, a line without end, a flood of 1,000 Python clients and the rule for
// ports below 1024 in a process without the right to bind them.

// system
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTPropertyList.h"
#include "foundation/ZTThread.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VListener.h"
#include "kernel/VSettings.h"

// this folder
#include "KernelTestSupport.h"
#include "tests/support/SteppedClock.h"

namespace {

using namespace kerneltest;

ZBRef<VSettings> settingsFrom(const std::string& text)
{
    const char* cursor = text.c_str();
    ZTError error = nullptr;
    ZTObject* read = ZTDictionary::readFromCString(&cursor, error, ZTObject::plainObject);
    EXPECT_NE(read, nullptr) << text;
    auto* dictionary = static_cast<ZTDictionary*>(read);
    auto settings = ZBRef<VSettings>::adopt(new VSettings(*dictionary, ZTObject::plainObject));
    dictionary->release();
    return settings;
}

std::string portLine(const char* what, unsigned short port)
{
    return std::string(what) + " on port " + std::to_string(port) + "(";
}

class VListenerPorts : public ::testing::Test {
protected:
    ZBRef<TestModule> module = ZBRef<TestModule>::adopt(new TestModule());
    VListener* listener = nullptr;
    unsigned short p1 = freePort();
    unsigned short p2 = freePort();
    void SetUp() override
    {
        theLog->clear();
        EchoSession::idleTimeout = 30;
        listener = new VListener(module.get(), EchoSession::make);
    }
    void TearDown() override
    {
        listener->close();
        listener->release();
    }
    bool apply(const std::string& text, unsigned short defaultPort = 0)
    {
        return listener->setSettings(settingsFrom(text).get(), defaultPort);
    }
    bool accepting(unsigned short port, int times = 1)
    {
        return eventually([&] { return theLog->count(portLine("accepting connections", port)) >= times; });
    }
};

TEST_F(VListenerPorts, ServesAndReconcilesThePortList)
{
    std::string two = "{ MaxInputChannels = 5; Ports = ( { PortNumber = " + std::to_string(p1) +
                      "; }, { PortNumber = " + std::to_string(p2) +
                      "; PortAddress = 127.0.0.1; RestrictionType = Deny; RestrictionData = \"127.0.0.1\"; } ); }";
    ASSERT_TRUE(apply(two));
    ASSERT_TRUE(accepting(p1));
    ASSERT_TRUE(accepting(p2));
    EXPECT_TRUE(echoes(p1));
    // The Deny entry refuses its address: closed without a reply.
    EXPECT_FALSE(echoes(p2));
    EXPECT_TRUE(eventually([&] { return theLog->count("from [127.0.0.1] denied") == 1; }));

    // What getSettings writes reads back as the same configuration.
    ZBRef<VSettings> stored = ZBRef<VSettings>::adopt(listener->getSettings());
    ZTArray* ports = stored->arrayForKey("Ports");
    ASSERT_NE(ports, nullptr);
    ASSERT_EQ(ports->count(), 2);
    ZTDictionary* second = ports->dictionaryAtIndex(1);
    EXPECT_STREQ(second->cStringForKey("RestrictionType"), "Deny");
    EXPECT_STREQ(second->cStringForKey("RestrictionData"), "127.0.0.1");
    EXPECT_EQ(ports->dictionaryAtIndex(0)->objectForKey("RestrictionType"), nullptr);
    EXPECT_EQ(ports->dictionaryAtIndex(0)->objectForKey("PortAddress"), nullptr);

    // The same settings again open nothing twice.
    // A port replaced would have been closed before setSettings returned.
    ASSERT_TRUE(listener->setSettings(stored.get(), 0));
    EXPECT_EQ(theLog->count("listener thread finished"), 0);
    EXPECT_TRUE(echoes(p1));
    EXPECT_EQ(theLog->count(portLine("accepting connections", p1)), 1);

    // A sub-dictionary without "Ports" keeps that one port and closes the others; returns only
    // after the removed port's acceptor has finished.
    ASSERT_TRUE(apply("{ PortNumber = " + std::to_string(p1) + "; }"));
    EXPECT_EQ(theLog->count("listener thread finished"), 1);
    EXPECT_EQ(listener->portCount(), 1);
    EXPECT_EQ(listener->getDispatcher()->getMaxStreams(), 5);
    EXPECT_TRUE(echoes(p1));

    // One port written without the list, or entries that are no port: refused and named, and
    // the running port stays as it is rather than giving way to the default port.
    const std::pair<std::string, const char*> wrong[] = {
        {"Ports = { PortNumber = " + std::to_string(p2) + "; };", "Ports is not a list of ports"},
        {"Ports = \"" + std::to_string(p2) + "\";", "Ports is not a list of ports"},
        {"Ports = ( { PortNumber = " + std::to_string(p1) + "; }, \"" + std::to_string(p2) + "\" );",
         "a Ports entry is not a dictionary"},
        {"Ports = ( { PortNumber = " + std::to_string(p1) + "; }, { PortAddress = 127.0.0.1; } );",
         "a Ports entry has no PortNumber"},
    };
    for (const auto& [text, line] : wrong) {
        theLog->clear();
        EXPECT_FALSE(apply("{ MaxInputChannels = 5; " + text + " }", p2)) << text;
        EXPECT_EQ(theLog->count(line), 1) << text;
        EXPECT_EQ(listener->portCount(), 1) << text;
        EXPECT_TRUE(echoes(p1)) << text;
        EXPECT_EQ(theLog->count(portLine("accepting connections", p2)), 0) << text;
    }

    // An IPv6 or mistyped address is no "all addresses": the port that listened on all of
    // them closes and none opens in its place.
    EXPECT_FALSE(apply("{ Ports = ( { PortNumber = " + std::to_string(p1) + "; PortAddress = \"::1\"; } ); }"));
    EXPECT_EQ(listener->portCount(), 0);
    EXPECT_TRUE(eventually([&] { return theLog->count("is no IPv4 address") == 1; }));
    int refused = connectTo(p1);
    EXPECT_LT(refused, 0);
    if (refused >= 0) ::close(refused);

    // Nothing configured and no default port: every port closes and the result is false.
    EXPECT_FALSE(apply("{ }", 0));
    EXPECT_EQ(listener->portCount(), 0);
}

// The session's local end, told by the listener for a port bound to one address and asked of
// the socket for one bound to all, whichever thread runs the session.
TEST_F(VListenerPorts, SessionsKnowTheirLocalEnd)
{
    for (int serving : {0, 4}) {
        SCOPED_TRACE(serving);
        listener->setServingAcceptors(serving);
        ASSERT_TRUE(apply("{ MaxInputChannels = 5; Ports = ( { PortNumber = " + std::to_string(p1) +
                          "; }, { PortNumber = " + std::to_string(p2) + "; PortAddress = 127.0.0.1; } ); }"));
        for (unsigned short port : {p1, p2}) {
            ASSERT_TRUE(eventually([&] { return theLog->count(portLine("accepting connections", port)) >= 1; }));
            int fd = connectTo(port);
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(sendAll(fd, "WHERE\n"));
            EXPECT_EQ(readLine(fd), "[127.0.0.1]:" + std::to_string(port) + "\r\n") << port;
            ::close(fd);
        }
        EXPECT_FALSE(apply("{ }", 0));
        theLog->clear();
    }
}

TEST_F(VListenerPorts, GrantRestrictions)
{
    std::string port = std::to_string(p1);
    // A Grant list without addresses admits nobody.
    ASSERT_TRUE(apply("{ MaxInputChannels = 5; Ports = ( { PortNumber = " + port + "; RestrictionType = Grant; } ); }"));
    ASSERT_TRUE(accepting(p1));
    EXPECT_FALSE(echoes(p1));

    // Text that does not parse: false, marked where reading stopped, and Grant still admits
    // nobody. Given back as shown, the marked text is not marked twice.
    const char* const marked = "127.0.0.1\n10.0.0.1-*ERROR*";
    EXPECT_FALSE(apply("{ Ports = ( { PortNumber = " + port +
                       "; RestrictionType = Grant; RestrictionData = \"127.0.0.1\\n10.0.0.1-\"; } ); }"));
    ZBRef<VSettings> stored = ZBRef<VSettings>::adopt(listener->getSettings());
    EXPECT_STREQ(stored->arrayForKey("Ports")->dictionaryAtIndex(0)->cStringForKey("RestrictionData"), marked);
    EXPECT_FALSE(echoes(p1));
    EXPECT_FALSE(listener->setSettings(stored.get(), 0));
    ZBRef<VSettings> again = ZBRef<VSettings>::adopt(listener->getSettings());
    EXPECT_STREQ(again->arrayForKey("Ports")->dictionaryAtIndex(0)->cStringForKey("RestrictionData"), marked);

    ASSERT_TRUE(apply("{ Ports = ( { PortNumber = " + port +
                      "; RestrictionType = Grant; RestrictionData = \"127.0.0.0-127.0.0.9\"; } ); }"));
    EXPECT_TRUE(echoes(p1));
    // A change of restriction never closed the listening socket.
    EXPECT_EQ(theLog->count(portLine("accepting connections", p1)), 1);
}

// Without a server key a secure port closes each connection after a clean failure.
TEST_F(VListenerPorts, SecurePortFailsCleanly)
{
    ASSERT_TRUE(listener->setDefaultSettings(2, p1, p2));
    ASSERT_TRUE(accepting(p1));
    ASSERT_TRUE(accepting(p2));
    EXPECT_EQ(listener->getFirstPort(true), p2);
    EXPECT_EQ(listener->getFirstPort(false), p1);
    int fd = connectTo(p2);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readLine(fd), "");
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return theLog->count("cannot start TLS") == 1; }));
    EXPECT_TRUE(eventually([&] { return listener->getDispatcher()->getBusyChannels() == 0; }));
    EXPECT_TRUE(echoes(p1));
}

// A port already taken: the error is logged and kept as the last error, and closing the port
// wakes its acceptor out of the minute it waits before the next attempt.
TEST_F(VListenerPorts, FailedBindIsRecordedAndDoesNotDelayClose)
{
    int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    // A TIME_WAIT left on the port by other connections must not stop this bind; the listener's
    // own bind still fails, since this socket listens.
    int one = 1;
    setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(p1);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 5), 0);
    ASSERT_TRUE(listener->setDefaultSettings(2, p1, 0));
    ASSERT_TRUE(eventually([&] { return theLog->count(portLine("failed to start listener", p1)) == 1; }));
    EXPECT_NE(listener->getLastError(), nullptr);
    // Closing ends the acceptor inside its pause: it never comes to a second attempt.
    EXPECT_FALSE(apply("{ }", 0));
    EXPECT_EQ(theLog->count("listener thread finished"), 1);
    EXPECT_EQ(theLog->count(portLine("failed to start listener", p1)), 1);
    ::close(taken);
}

// The start verdict outlives listeners freed before it: a freed one's unopened port must not
// be read back through whatever takes its memory.
TEST_F(VListenerPorts, AFreedListenerLeavesNothingInTheStartVerdict)
{
    auto* gone = new VListener(module.get(), EchoSession::make);
    EXPECT_FALSE(gone->setSettings(
        settingsFrom("{ Ports = ( { PortNumber = " + std::to_string(p2) + "; PortAddress = \"::1\"; } ); }").get(), 0));
    gone->close();
    gone->release();
    auto* next = new VListener(module.get(), EchoSession::make);
    ASSERT_TRUE(next->setDefaultSettings(2, p1, 0));
    EXPECT_EQ(VListenProcessor::startFailures(5), std::vector<std::string>{});
    next->close();
    next->release();
}

TEST_F(VListenerPorts, APortWhoseAcceptorCannotStartFailsTheStart)
{
    ZTThread::failNextCreationForTesting();
    (void)listener->setDefaultSettings(2, p1, 0);
    std::vector<std::string> failed = VListenProcessor::startFailures(5);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], "port " + std::to_string(p1) + ": Failed to create a thread");
    EXPECT_EQ(theLog->count("Failed to create a thread"), 1);
}

TEST_F(VListenerPorts, ChannelLimitZeroClosesAndReopens)
{
    ASSERT_TRUE(listener->setDefaultSettings(2, p1, 0));
    ASSERT_TRUE(accepting(p1));
    listener->setMaxChannels(0);
    ASSERT_TRUE(eventually([&] { return theLog->count(portLine("listener closed", p1)) == 1; }));
    EXPECT_EQ(connectTo(p1), -1);
    listener->setMaxChannels(2);
    ASSERT_TRUE(accepting(p1, 2));
    EXPECT_TRUE(echoes(p1));
}

TEST_F(VListenerPorts, OverTheLimitConnectionsGetTheBusyReplyAndIdleSessionsTimeOut)
{
    listener->setBusyReply("BUSY\r\n");
    ASSERT_TRUE(listener->setDefaultSettings(2, p1, p2));
    ASSERT_TRUE(accepting(p1));
    ASSERT_TRUE(accepting(p2));
    int a = connectTo(p1);
    int b = connectTo(p1);
    ASSERT_TRUE(sendAll(a, "a\n") && readLine(a) == "a\r\n");
    ASSERT_TRUE(sendAll(b, "b\n") && readLine(b) == "b\r\n");
    int c = connectTo(p1);
    ASSERT_GE(c, 0);
    EXPECT_EQ(readLine(c), "BUSY\r\n");
    // The TLS port is refused too, without a clear-text line its client could not read.
    int d = connectTo(p2);
    ASSERT_GE(d, 0);
    EXPECT_EQ(readLine(d), "");
    ::close(d);
    EXPECT_TRUE(eventually([&] { return theLog->count("too many streams open") == 2; }));
    EXPECT_EQ(listener->getLastError(), &TooManyStreamsError);
    // Only now a short idle time: one that ran out while the test was descheduled would free
    // a channel before the refusals above. Each session takes it with its next wait.
    EchoSession::idleTimeout = 2;
    ASSERT_TRUE(sendAll(a, "a\n") && readLine(a) == "a\r\n");
    ASSERT_TRUE(sendAll(b, "b\n") && readLine(b) == "b\r\n");
    // The idle sessions end by themselves: the server closes (end of stream, not a time-out).
    for (int fd : {a, b}) {
        timeval patient{120, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patient, sizeof patient);
        char byte;
        ssize_t got;
        // A receive with a time-out is not restarted after a stop signal (a debugger, a pause).
        do got = ::recv(fd, &byte, 1, 0);
        while (got < 0 && errno == EINTR);
        EXPECT_EQ(got, 0);
    }
    for (int fd : {a, b, c}) ::close(fd);
    EXPECT_TRUE(eventually([&] { return listener->getDispatcher()->getBusyChannels() == 0; }));
    EXPECT_TRUE(echoes(p1));
}

long residentKilobytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

TEST_F(VListenerPorts, TenMegabytesWithoutLineFeedAreCutOff)
{
    ASSERT_TRUE(listener->setDefaultSettings(4, p1, 0));
    ASSERT_TRUE(accepting(p1));
    ASSERT_TRUE(echoes(p1));
    long before = residentKilobytes();
    int fd = connectTo(p1);
    ASSERT_GE(fd, 0);
    std::string chunk(65536, 'z');
    size_t sent = 0;
    while (sent < (10u << 20)) {
        ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
    }
    // The server stopped reading long before 10 MB and closed the connection.
    EXPECT_LT(sent, size_t(10u << 20));
    EXPECT_EQ(readLine(fd), "");
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return theLog->count("connection cut off") == 1; }));
    EXPECT_LT(residentKilobytes() - before, 4096);
    EXPECT_TRUE(echoes(p1));
}

std::string runFlood(unsigned short port, int count)
{
    return runPython("listener_flood.py " + std::to_string(port) + " " + std::to_string(count) + " 30");
}

TEST_F(VListenerPorts, AThousandClientsAtOnceAreServedOrRefusedAndThreadsAreReused)
{
    ASSERT_TRUE(listener->setDefaultSettings(50, p1, 0));
    ASSERT_TRUE(accepting(p1));
    int madeBefore = EchoSession::made;
    for (int round = 0; round < 2; round++) {
        std::string result = runFlood(p1, 1000);
        std::printf("round %d of 1000 clients: %s", round + 1, result.c_str());
        SCOPED_TRACE(result);
        EXPECT_EQ(jsonNumber(result, "hung"), 0);
        EXPECT_EQ(jsonNumber(result, "garbled"), 0);
        EXPECT_EQ(jsonNumber(result, "served") + jsonNumber(result, "refused"), 1000);
        EXPECT_GE(jsonNumber(result, "served"), 50);
        EXPECT_TRUE(eventually([&] { return listener->getDispatcher()->getBusyChannels() == 0; }));
    }
    // Threads stay at the peak (the limit), not at the number of connections served.
    EXPECT_LE(listener->getDispatcher()->getTotalChannels(), 50);
    EXPECT_LE(EchoSession::made - madeBefore, 50);
}

// Serving acceptors take connections beside the acceptor and run the sessions themselves: the
// restriction, the channel limit with its busy reply, the limit 0 and a close with sessions
// still running hold whichever thread accepted.
class VListenerServing : public VListenerPorts {
protected:
    void SetUp() override
    {
        VListenerPorts::SetUp();
        listener->setServingAcceptors(4);
        listener->setBusyReply("BUSY\r\n");
    }
};

TEST_F(VListenerServing, EveryAcceptingThreadKeepsTheChecksAndLimits)
{
    std::string two = "{ MaxInputChannels = 2; Ports = ( { PortNumber = " + std::to_string(p1) +
                      "; }, { PortNumber = " + std::to_string(p2) +
                      "; RestrictionType = Deny; RestrictionData = \"127.0.0.1\"; } ); }";
    ASSERT_TRUE(apply(two));
    ASSERT_TRUE(accepting(p1));
    ASSERT_TRUE(accepting(p2));
    for (int i = 0; i < 20; i++) {
        // Two channels: the last echo's session may still be closing on its thread.
        ASSERT_TRUE(eventually([&] { return listener->getDispatcher()->getBusyChannels() == 0; })) << i;
        ASSERT_TRUE(echoes(p1)) << i;
        ASSERT_FALSE(echoes(p2)) << i;
    }
    EXPECT_TRUE(eventually([&] { return theLog->count("from [127.0.0.1] denied") == 20; }));
    ASSERT_TRUE(eventually([&] { return listener->getDispatcher()->getBusyChannels() == 0; }));
    int a = connectTo(p1);
    int b = connectTo(p1);
    ASSERT_TRUE(sendAll(a, "a\n") && readLine(a) == "a\r\n");
    ASSERT_TRUE(sendAll(b, "b\n") && readLine(b) == "b\r\n");
    for (int i = 0; i < 10; i++) {
        int c = connectTo(p1);
        ASSERT_GE(c, 0);
        EXPECT_EQ(readLine(c), "BUSY\r\n") << i;
        ::close(c);
    }
    EXPECT_TRUE(eventually([&] { return theLog->count("too many streams open") == 10; }));
    ::close(b);
    EXPECT_TRUE(eventually([&] { return listener->getDispatcher()->getBusyChannels() == 1; }));
    EXPECT_TRUE(echoes(p1));

    // The limit 0 closes the ports whichever thread the stop's connection reached.
    listener->setMaxChannels(0);
    ASSERT_TRUE(eventually([&] { return theLog->count(portLine("listener closed", p1)) == 1; }));
    EXPECT_EQ(connectTo(p1), -1);
    EXPECT_EQ(theLog->count("listener aborted"), 0);
    listener->setMaxChannels(2);
    ASSERT_TRUE(accepting(p1, 2));
    ASSERT_TRUE(eventually([&] { return listener->getDispatcher()->getBusyChannels() == 1; }));
    EXPECT_TRUE(echoes(p1));
    // The session on a stays open: closing the listener (TearDown) aborts it and returns.
    ASSERT_TRUE(sendAll(a, "still\n") && readLine(a) == "still\r\n");
}

// The acceptor leaves connections to free serving acceptors, and takes them itself for the pool
// once every serving acceptor holds a session.
TEST_F(VListenerServing, ClientsBeyondTheServingAcceptorsAreServedByThePool)
{
    ASSERT_TRUE(listener->setDefaultSettings(10, p1, 0));
    ASSERT_TRUE(accepting(p1));
    std::vector<int> held;
    for (int i = 0; i < 7; i++) {
        int fd = connectTo(p1);
        ASSERT_GE(fd, 0);
        std::string line = "held " + std::to_string(i) + "\n";
        ASSERT_TRUE(sendAll(fd, line) && readLine(fd) == "held " + std::to_string(i) + "\r\n") << i;
        held.push_back(fd);
    }
    EXPECT_EQ(listener->getDispatcher()->getBusyChannels(), 7);
    for (int fd : held) ::close(fd);
    EXPECT_TRUE(eventually([&] { return listener->getDispatcher()->getBusyChannels() == 0; }));
    for (int i = 0; i < 10; i++) ASSERT_TRUE(echoes(p1)) << i;
}

// A port that accepts on data serves a client that speaks at once and one silent past the
// kernel's wait, and still closes and opens again by its limit.
TEST_F(VListenerServing, APortThatAcceptsOnDataServesSilentClientsToo)
{
    listener->setAcceptOnData(true);
    ASSERT_TRUE(listener->setDefaultSettings(10, p1, 0));
    ASSERT_TRUE(accepting(p1));
    ASSERT_TRUE(echoes(p1));
    int silent = connectTo(p1);
    ASSERT_GE(silent, 0);
    ZTThread::delayInMilliseconds(2500);
    EXPECT_TRUE(sendAll(silent, "late\n") && readLine(silent) == "late\r\n");
    ::close(silent);
    listener->setMaxChannels(0);
    ASSERT_TRUE(eventually([&] { return theLog->count(portLine("listener closed", p1)) == 1; }));
    EXPECT_EQ(theLog->count("listener aborted"), 0);
    listener->setMaxChannels(10);
    ASSERT_TRUE(accepting(p1, 2));
    EXPECT_TRUE(echoes(p1));
}

TEST_F(VListenerServing, AThousandClientsAtOnceAreServedOrRefused)
{
    // The flood's clients take any reply to a refusal for a garbled answer.
    listener->setBusyReply(nullptr);
    ASSERT_TRUE(listener->setDefaultSettings(50, p1, 0));
    ASSERT_TRUE(accepting(p1));
    std::string result = runFlood(p1, 1000);
    SCOPED_TRACE(result);
    EXPECT_EQ(jsonNumber(result, "hung"), 0);
    EXPECT_EQ(jsonNumber(result, "garbled"), 0);
    EXPECT_EQ(jsonNumber(result, "served") + jsonNumber(result, "refused"), 1000);
    EXPECT_GE(jsonNumber(result, "served"), 50);
    EXPECT_TRUE(eventually([&] { return listener->getDispatcher()->getBusyChannels() == 0; }));
}

// With no descriptor left the acceptor keeps its port, pauses, refuses waiting clients cleanly
// with the busy reply through its reserve descriptor, logs a bounded number of lines, and
// serves again once descriptors are free.
TEST_F(VListenerPorts, OutOfDescriptorsRefusesCleanlyAndRecovers)
{
    listener->setBusyReply("BUSY\r\n");
    ASSERT_TRUE(listener->setDefaultSettings(50, p1, 0));
    ASSERT_TRUE(accepting(p1));
    ASSERT_TRUE(eventually([&] { return echoes(p1); }));
    // The session of that echo closes its socket on its own thread: wait, or it frees one more.
    ASSERT_TRUE(eventually([&] { return listener->getDispatcher()->getBusyChannels() == 0; }));
    // Clients made before the descriptors run out: connecting needs none.
    std::vector<int> clients;
    for (int i = 0; i < 4; i++) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        clients.push_back(fd);
    }
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lowered = saved;
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
    theLog->clear();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(p1);
    address.sin_addr.s_addr = htonl(0x7F000001u);
    for (int fd : clients)
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A descriptor another thread frees meanwhile lets one client in as usual.
    int busy = 0;
    for (int fd : clients) {
        ASSERT_TRUE(sendAll(fd, "ping\r\n"));
        std::string line = readLine(fd);
        EXPECT_TRUE(line == "BUSY\r\n" || line == "ping\r\n") << line;
        busy += line == "BUSY\r\n";
    }
    EXPECT_GE(busy, 3);
    int failedLines = theLog->count("'accept' call failed");
    EXPECT_GE(failedLines, 1);
    EXPECT_LE(failedLines, 2);
    EXPECT_EQ(theLog->count("listener aborted"), 0);
    for (int fd : filler) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    for (int fd : clients) ::close(fd);
    EXPECT_TRUE(eventually([&] { return echoes(p1); }));
    EXPECT_EQ(theLog->count("accepting connections"), 0);  // the port was never closed
}

// Past the open-files guard (the descriptor a connection gets is within 20 of the limit) each
// client gets the busy reply, and a flood of them one log line per interval, not one each.
TEST_F(VListenerPorts, OpenFilesGuardAnswersBusyAndLogsOncePerInterval)
{
    listener->setBusyReply("BUSY\r\n");
    ASSERT_TRUE(listener->setDefaultSettings(50, p1, 0));
    ASSERT_TRUE(accepting(p1));
    int savedLimit = OpenFilesLimit;
    // Every descriptor is at or above the guard.
    OpenFilesLimit = 21;
    theLog->clear();
    int busy = 0;
    for (int i = 0; i < 30; i++) {
        int fd = connectTo(p1);
        ASSERT_GE(fd, 0);
        timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        busy += readLine(fd) == "BUSY\r\n";
        ::close(fd);
    }
    OpenFilesLimit = savedLimit;
    EXPECT_EQ(busy, 30);
    int lines = theLog->count("too many files open");
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 2);
    EXPECT_TRUE(eventually([&] { return echoes(p1); }));
}

// The log interval is a length of time: refusals after a step of the clock back still get
// their line once it has passed, not after the length of the step.
TEST_F(VListenerPorts, RefusalLinesKeepTheirIntervalWhenTheClockStepsBack)
{
    listener->setBusyReply("BUSY\r\n");
    ASSERT_TRUE(listener->setDefaultSettings(50, p1, 0));
    ASSERT_TRUE(accepting(p1));
    struct Guard {
        int saved = OpenFilesLimit;
        ~Guard() { OpenFilesLimit = saved; }
    } guard;
    OpenFilesLimit = 21;
    theLog->clear();
    auto refused = [&] {
        int fd = connectTo(p1);
        timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        bool busy = fd >= 0 && readLine(fd) == "BUSY\r\n";
        if (fd >= 0) ::close(fd);
        return busy;
    };
    ASSERT_TRUE(refused());
    EXPECT_TRUE(eventually([&] { return theLog->count("too many files open") == 1; }));
    testsupport::SteppedClock back(-7200, 0);
    std::this_thread::sleep_for(std::chrono::seconds(11));
    ASSERT_TRUE(refused());
    EXPECT_TRUE(eventually([&] { return theLog->count("too many files open") == 2; }));
}

// Runs in a child started as "nobody" by the test below (PELUM_PORT_RULE_PORT names the port).
TEST(VListenerPortRule, ChildBindsLowPortsPlus8000)
{
    const char* given = std::getenv("PELUM_PORT_RULE_PORT");
    if (given == nullptr) GTEST_SKIP() << "runs only as the child of the port-rule test";
    ASSERT_NE(geteuid(), 0u);
    unsigned short low = static_cast<unsigned short>(std::atoi(given));
    auto module = ZBRef<TestModule>::adopt(new TestModule());
    auto* listener = new VListener(module.get(), EchoSession::make);
    ASSERT_TRUE(listener->setDefaultSettings(2, low, 0));
    ASSERT_TRUE(eventually([&] { return listener->getFirstPort(false) == low + 8000; }));
    ASSERT_TRUE(eventually([&] { return theLog->count(portLine("accepting connections", low + 8000)) == 1; }));
    EXPECT_TRUE(echoes(static_cast<unsigned short>(low + 8000)));
    ZBRef<VSettings> stored = ZBRef<VSettings>::adopt(listener->getSettings());
    EXPECT_EQ(stored->arrayForKey("Ports")->dictionaryAtIndex(0)->numberAtKey("PortNumber"), low);
    listener->close();
    listener->release();
}

TEST(VListenerPortRule, ProcessWithoutRightsListensOnPortPlus8000)
{
    if (geteuid() != 0 || getpwnam("nobody") == nullptr) GTEST_SKIP() << "needs root to drop to nobody";
    // A low port whose +8000 partner is free.
    unsigned short low = 0;
    for (unsigned short candidate = 1000; candidate < 1024 && low == 0; candidate++) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<unsigned short>(candidate + 8000));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) low = candidate;
        ::close(fd);
    }
    ASSERT_NE(low, 0);
    // The child keeps only the right to read every folder: a build in root's own home (mode
    // 0700) has shared libraries the user nobody could not reach. Low ports stay refused.
    std::string command = "PELUM_PORT_RULE_PORT=" + std::to_string(low) +
                          " setpriv --reuid=nobody --regid=nogroup --clear-groups"
                          " --inh-caps=+dac_read_search --ambient-caps=+dac_read_search /proc/" +
                          std::to_string(getpid()) +
                          "/exe --gtest_filter=VListenerPortRule.ChildBindsLowPortsPlus8000 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    EXPECT_EQ(pclose(pipe), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
}

} // namespace
