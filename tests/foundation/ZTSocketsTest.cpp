// Sockets against independent Python peers (socket_peers.py) and against themselves, on
// 127.0.0.1 only.

// system
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTLog.h"
#include "foundation/ZTSockets.h"
#include "foundation/ZTUnixError.h"

// tests
#include "tests/support/Loopback.h"

// this folder
#include "PythonPeer.h"

namespace {

// The calls take and return addresses in host byte order, with the first octet in the top byte.
constexpr unsigned Loopback = 0x7F000001;

// Uses the steady clock, so a change of the system time during a test cannot distort the time-out
// checks.
double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A descriptor without this flag would stay open in programs the process starts, and a connection
// held open there would not end when its owner closes it.
bool isCloseOnExec(int fd)
{
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// A connected pair over loopback: a listener of our own, one connect, one accept.
struct LoopbackPair {
    // -1 stands for no socket, and the closing calls accept it, so the destructor also works after
    // a test has closed one end itself.
    int listener = -1;
    int client = -1;
    int server = -1;
    // The order matters: port 0 lets the system choose, so the port must be asked for before
    // connecting. One thread is enough because the kernel completes the connection from the
    // listener's queue before it is accepted. EXPECT is used because ASSERT returns from the
    // function, which a constructor does not allow.
    LoopbackPair()
    {
        EXPECT_EQ(ZTCreateListenerSocket(&listener, 0, Loopback), nullptr);
        unsigned short port = 0;
        ZTSocketInetAddressAndPort(listener, nullptr, &port);
        EXPECT_EQ(ZTConnectSocket(&client, Loopback, port, 5), nullptr);
        unsigned peer = 0;
        EXPECT_EQ(ZTAcceptConnectionOnSocket(listener, &peer, &server), nullptr);
        EXPECT_EQ(peer, Loopback);
    }
    ~LoopbackPair()
    {
        ZTCloseSocket(&client);
        ZTCloseSocket(&server);
        ZTCloseListenerSocket(&listener);
    }
};

// Collects text until the first result that is not success, so a time-out ends it just as the end
// of the stream does.
std::string readAll(int socket, int timeout)
{
    std::string text;
    char buffer[256];
    unsigned got = 0;
    while (ZTReadFromSocket(socket, buffer, sizeof buffer, timeout, &got) == nullptr)
        text.append(buffer, got);
    return text;
}

// Connects to a Python peer once it says it is ready; -1 when it did not start or answer.
int connectToPeer(PythonPeer& peer)
{
    // A port of 0 means that the peer gave none, and then no connection is tried.
    unsigned short port = peer.readyPort();
    int socket = -1;
    if (port == 0 || ZTConnectSocket(&socket, Loopback, port, 5) != nullptr) return -1;
    return socket;
}

} // namespace

TEST(ZTSockets, ReadTimeOutZeroAndEndOfStream)
{
    LoopbackPair pair;
    char buffer[16];
    // 99 is a marker: the later check for 0 shows that the count is set on failure too, not just
    // left alone.
    unsigned got = 99;
    auto start = std::chrono::steady_clock::now();
    // A time-out of 0 only looks for waiting data and returns at once, so half a second is ample.
    EXPECT_EQ(ZTReadFromSocket(pair.client, buffer, sizeof buffer, 0, &got),
              &ZTSocketReadingTimeoutError);
    EXPECT_LT(secondsSince(start), 0.5);
    EXPECT_EQ(got, 0u);

    ASSERT_EQ(ZTWriteToSocket(pair.server, "hello", 5, 5), nullptr);
    ASSERT_EQ(ZTReadFromSocket(pair.client, buffer, sizeof buffer, 5, &got), nullptr);
    EXPECT_EQ(std::string(buffer, got), "hello");

    // Closing resets the variable to -1. The client has already taken all that was sent, so its
    // next read meets the end of the stream and not leftover data.
    ZTCloseSocket(&pair.server);
    EXPECT_EQ(pair.server, -1);
    got = 99;
    EXPECT_EQ(ZTReadFromSocket(pair.client, buffer, sizeof buffer, 5, &got),
              &ZTSocketReadingEndError);
    EXPECT_EQ(got, 0u);
}

TEST(ZTSockets, CloseOfNoSocketAndAddresses)
{
    int none = -1;
    // Each of the three ways to end a connection must accept -1 and leave it unchanged.
    ZTCloseSocket(&none);
    ZTAbortConnectionAndCloseSocket(&none);
    ZTAsyncAbortSocketConnection(&none);
    EXPECT_EQ(none, -1);

    LoopbackPair pair;
    unsigned address = 0, peerAddress = 0;
    unsigned short port = 0, peerPort = 0, listenPort = 0;
    // A null pointer is allowed for a part the caller does not want, here the address.
    ZTSocketInetAddressAndPort(pair.listener, nullptr, &listenPort);
    ZTSocketInetAddressAndPort(pair.client, &address, &port);
    ZTSocketPeerInetAddressAndPort(pair.client, &peerAddress, &peerPort);
    EXPECT_EQ(address, Loopback);
    EXPECT_EQ(peerAddress, Loopback);
    EXPECT_EQ(peerPort, listenPort);
    // Ports the system chooses lie above 32767: they must come back unsigned.
    EXPECT_GT(static_cast<int>(port), 1023);
    unsigned short serverPeerPort = 0;
    // The two ends must agree: the port the server sees as its peer's is the client's own local
    // port.
    ZTSocketPeerInetAddressAndPort(pair.server, nullptr, &serverPeerPort);
    EXPECT_EQ(serverPeerPort, port);

    // A listening socket has no peer. The results are then set to 0, which the 7s would reveal if
    // the call had skipped them.
    unsigned unknownAddress = 7;
    unsigned short unknownPort = 7;
    ZTSocketPeerInetAddressAndPort(pair.listener, &unknownAddress, &unknownPort);
    EXPECT_EQ(unknownAddress, 0u);
    EXPECT_EQ(unknownPort, 0);

    for (int fd : {pair.listener, pair.client, pair.server}) EXPECT_TRUE(isCloseOnExec(fd));
    int datagram = -1;
    ASSERT_EQ(ZTCreateDatagramSocket(&datagram, 0, Loopback), nullptr);
    EXPECT_TRUE(isCloseOnExec(datagram));
    ZTCloseSocket(&datagram);
}

TEST(ZTSockets, ListenerOnPortInUseFails)
{
    int first = -1;
    ASSERT_EQ(ZTCreateListenerSocket(&first, 0, Loopback), nullptr);
    unsigned short port = 0;
    ZTSocketInetAddressAndPort(first, nullptr, &port);
    // Starts as something other than -1 to show that a failed call sets the result to -1, so the
    // caller has nothing to close.
    int second = 5;
    ZTError error = ZTCreateListenerSocket(&second, port, Loopback);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->cString(), "network address (port) is already in use");
    EXPECT_EQ(second, -1);
    ZTCloseListenerSocket(&first);
}

TEST(ZTSockets, ConnectRefusedClosesTheSocket)
{
    // Binding and closing a listener yields a port number that nothing listens on any more, so the
    // connection is refused at once and not left to time out.
    int probe = -1;
    ASSERT_EQ(ZTCreateListenerSocket(&probe, 0, Loopback), nullptr);
    unsigned short port = 0;
    ZTSocketInetAddressAndPort(probe, nullptr, &port);
    ZTCloseListenerSocket(&probe);

    int socket = 5;
    EXPECT_EQ(ZTConnectSocket(&socket, Loopback, port, 5), ZTUnixError(ECONNREFUSED));
    EXPECT_EQ(socket, -1);
}

TEST(ZTSockets, ConnectToUnansweringPeerTimesOut)
{
    PythonPeer peer({"backlog"});
    unsigned short port = peer.readyPort();
    ASSERT_NE(port, 0);
    int socket = 5;
    auto start = std::chrono::steady_clock::now();
    // With a limit of 1 second the call must give up by itself. The upper bound of 5 leaves room
    // for a loaded machine, yet lies far below the time the system would go on trying.
    EXPECT_EQ(ZTConnectSocket(&socket, Loopback, port, 1), ZTUnixError(ETIMEDOUT));
    double took = secondsSince(start);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(socket, -1);
}

TEST(ZTSockets, PeerClosingMidLine)
{
    PythonPeer peer({"closer"});
    int socket = connectToPeer(peer);
    ASSERT_NE(socket, -1);
    // The bytes sent before the close still arrive, although no line end follows them. readAll
    // drops the reason it stopped, so the read below checks that it is the end of the stream, and
    // that asking again gives the same result.
    EXPECT_EQ(readAll(socket, 10), "half a li");
    char buffer[8];
    unsigned got = 1;
    EXPECT_EQ(ZTReadFromSocket(socket, buffer, sizeof buffer, 5, &got), &ZTSocketReadingEndError);

    // Writing to the closed peer is an error result, never a SIGPIPE that ends the process.
    signal(SIGPIPE, SIG_DFL);
    std::string line(65536, 'x');
    ZTError error = nullptr;
    // The peer's reset may take a moment to arrive: keep writing, a bounded number of times.
    for (int i = 0; i < 100 && error == nullptr; ++i) {
        error = ZTWriteToSocket(socket, line.data(), static_cast<unsigned>(line.size()), 5);
        if (error == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Which of the two errors comes depends on whether the write meets the reset itself or a
    // connection already known to be broken.
    EXPECT_TRUE(error == ZTUnixError(EPIPE) || error == ZTUnixError(ECONNRESET))
        << (error ? error->cString() : "no error");
    ZTCloseSocket(&socket);
}

// The read ends by its time-out, never sooner; later only as far as a loaded machine holds
// this thread back. So the shortest of a few tries is what must be near the second, and a try
// held back until the answer came shows nothing either way.
TEST(ZTSockets, SlowPeerReadTimeOutThenAnswer)
{
    // Starts far above any real time, so the loop runs at least once, and the final check fails if
    // no try ended in a time-out.
    double shortest = 1e9;
    // Each try gets a new peer and connection, and the first one that takes less than 2.5 seconds
    // ends the loop.
    for (int attempt = 0; attempt < 3 && shortest >= 2.5; attempt++) {
        PythonPeer peer({"slow"});
        int socket = connectToPeer(peer);
        ASSERT_NE(socket, -1);
        ASSERT_EQ(ZTWriteToSocket(socket, "question\n", 9, 5), nullptr);

        char buffer[64];
        unsigned got = 0;
        auto start = std::chrono::steady_clock::now();
        ZTError error = ZTReadFromSocket(socket, buffer, sizeof buffer, 1, &got);
        double took = secondsSince(start);
        // The answer was already there when this thread got to run, so the try is dropped without
        // touching shortest.
        if (error == nullptr) {
            ZTCloseSocket(&socket);
            continue;
        }
        EXPECT_EQ(error, &ZTSocketReadingTimeoutError);
        EXPECT_GE(took, 0.9);
        shortest = std::min(shortest, took);

        // A time-out must leave the connection usable: the late answer still arrives on the same
        // socket. It may come in several pieces, so reading goes on until the LF.
        std::string answer;
        while (answer.find('\n') == std::string::npos &&
               ZTReadFromSocket(socket, buffer, sizeof buffer, 10, &got) == nullptr)
            answer.append(buffer, got);
        EXPECT_EQ(answer, "answer: question\n");
        ZTCloseSocket(&socket);
    }
    EXPECT_LT(shortest, 2.5);
}

TEST(ZTSockets, WriteToPeerThatNeverReadsTimesOut)
{
    PythonPeer peer({"silent"});
    int socket = connectToPeer(peer);
    ASSERT_NE(socket, -1);
    // Far more than the socket buffers on both sides can hold.
    std::vector<char> bytes(64u << 20, 'y');
    auto start = std::chrono::steady_clock::now();
    // 64u << 20 is 67108864 bytes. The write fills the buffers, then waits for room that never
    // comes until its 2 seconds are over.
    EXPECT_EQ(ZTWriteToSocket(socket, bytes.data(), static_cast<unsigned>(bytes.size()), 2),
              &ZTSocketWritingTimeoutError);
    double took = secondsSince(start);
    // The lower bound is a little under 2 seconds to allow for timer rounding; the upper one only
    // has to tell a time-out from a hang.
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 15.0);
    ZTCloseSocket(&socket);
}

TEST(ZTSockets, AsyncAbortEndsABlockedRead)
{
    LoopbackPair pair;
    ZTError result = nullptr;
    std::thread reader([&] {
        char buffer[8];
        unsigned got = 0;
        // A time-out of -1 waits without limit, so only the abort from the other thread can end
        // this read.
        result = ZTReadFromSocket(pair.client, buffer, sizeof buffer, -1, &got);
    });
    // Gives the reader time to block inside the read, which is the case to be tested.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The call takes a pointer, so it gets a copy; comparing that with pair.client afterwards
    // shows that the number was not reset to -1. The pair's destructor does the closing.
    int socket = pair.client;
    ZTAsyncAbortSocketConnection(&socket);
    // Joining comes before result is looked at, since the other thread writes it without a lock.
    reader.join();
    EXPECT_EQ(result, &ZTSocketReadingEndError);
    EXPECT_EQ(socket, pair.client); // still open, for the owner to close
}

TEST(ZTSockets, ReadFromEitherSocket)
{
    LoopbackPair a, b;
    char buffer[16];
    unsigned got = 0;
    bool fromSecond = false;
    // With nothing waiting on either socket, a time-out of 0 returns at once with the same error
    // as a read from one socket.
    EXPECT_EQ(ZTReadFromAnySocket(a.client, b.client, buffer, sizeof buffer, 0, &got, &fromSecond),
              &ZTSocketReadingTimeoutError);

    ASSERT_EQ(ZTWriteToSocket(b.server, "two", 3, 5), nullptr);
    ASSERT_EQ(ZTReadFromAnySocket(a.client, b.client, buffer, sizeof buffer, 5, &got, &fromSecond),
              nullptr);
    EXPECT_TRUE(fromSecond);
    EXPECT_EQ(std::string(buffer, got), "two");

    // fromSecond is still true from the read before, so finding it false shows that the call sets
    // it both ways.
    ASSERT_EQ(ZTWriteToSocket(a.server, "one", 3, 5), nullptr);
    ASSERT_EQ(ZTReadFromAnySocket(a.client, b.client, buffer, sizeof buffer, 5, &got, &fromSecond),
              nullptr);
    EXPECT_FALSE(fromSecond);
    EXPECT_EQ(std::string(buffer, got), "one");

    // The end of one stream is reported even though the other connection is still open.
    ZTCloseSocket(&a.server);
    EXPECT_EQ(ZTReadFromAnySocket(a.client, b.client, buffer, sizeof buffer, 5, &got, &fromSecond),
              &ZTSocketReadingEndError);
    EXPECT_EQ(got, 0u);
}

TEST(ZTSockets, BurstOf500ConnectionsLosesNone)
{
    int listener = -1;
    // The listener must exist and its port be known before the peer starts, because the peer gets
    // the port as an argument.
    ASSERT_EQ(ZTCreateListenerSocket(&listener, 0, Loopback), nullptr);
    unsigned short port = 0;
    ZTSocketInetAddressAndPort(listener, nullptr, &port);

    // The expected "done 500 0" below repeats this number as text, so the two must be changed
    // together.
    constexpr int Count = 500;
    PythonPeer peer({"burst", std::to_string(port), std::to_string(Count)});
    std::set<int> seen;
    std::vector<int> accepted;
    for (int i = 0; i < Count; ++i) {
        pollfd p{listener, POLLIN, 0};
        // Accepting would wait for ever if a connection had been lost. Polling first ends the loop
        // after 30 idle seconds, and the size check below then reports the loss.
        if (poll(&p, 1, 30000) != 1) break;
        int socket = -1;
        unsigned address = 0;
        ASSERT_EQ(ZTAcceptConnectionOnSocket(listener, &address, &socket), nullptr);
        EXPECT_EQ(address, Loopback);
        accepted.push_back(socket);
    }
    // Reading begins only after all connections have been accepted, so the listener's queue is
    // emptied as fast as possible. Each connection sends its number as a line, which may arrive in
    // pieces.
    for (int socket : accepted) {
        std::string line;
        char buffer[16];
        unsigned got = 0;
        while (line.find('\n') == std::string::npos &&
               ZTReadFromSocket(socket, buffer, sizeof buffer, 10, &got) == nullptr)
            line.append(buffer, got);
        seen.insert(std::atoi(line.c_str()));
    }
    EXPECT_EQ(peer.readyLine(), "done 500 0");
    EXPECT_EQ(accepted.size(), static_cast<size_t>(Count));
    // A set drops duplicates, so 500 entries with 0 as the smallest and 499 as the largest mean
    // that each number from 0 to 499 came exactly once.
    EXPECT_EQ(seen.size(), static_cast<size_t>(Count));
    EXPECT_EQ(*seen.begin(), 0);
    EXPECT_EQ(*seen.rbegin(), Count - 1);
    for (int socket : accepted) {
        int s = socket;
        ZTCloseSocket(&s);
    }
    ZTCloseListenerSocket(&listener);
}

TEST(ZTSockets, DatagramsToAnEchoPeer)
{
    PythonPeer peer({"udpecho"});
    unsigned short port = peer.readyPort();
    ASSERT_NE(port, 0);
    int socket = -1;
    ASSERT_EQ(ZTCreateDatagramSocket(&socket, 0, Loopback), nullptr);
    ASSERT_EQ(ZTSendDatagramToSocket(socket, "ping", 4, Loopback, port), nullptr);
    char buffer[64];
    // Goes in as the room in the buffer and comes back as the length of the datagram, here 4.
    unsigned length = sizeof buffer;
    unsigned from = 0;
    unsigned short fromPort = 0;
    pollfd p{socket, POLLIN, 0};
    // The receiving call has no time-out argument, so polling first keeps a lost datagram from
    // blocking the test.
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_EQ(ZTReceiveDatagramFromSocket(socket, buffer, &length, &from, &fromPort), nullptr);
    EXPECT_EQ(std::string(buffer, length), "ping");
    EXPECT_EQ(from, Loopback);
    EXPECT_EQ(fromPort, port);
    ZTCloseSocket(&socket);
}

// A socket bound to every address learns which one each datagram was sent to, and its reply
// leaves from that one: a peer with a connected socket takes only answers from where it asked.
TEST(ZTSockets, DatagramAnswersLeaveFromTheAddressAsked)
{
    int server = -1;
    // Address 0 binds to every local address. The last argument asks for the destination address
    // of each datagram, which the receive below returns in local.
    ASSERT_EQ(ZTCreateDatagramSocket(&server, 0, 0, true), nullptr);
    unsigned short port = 0;
    ZTSocketInetAddressAndPort(server, nullptr, &port);
    // All three lie in the loopback network, whose addresses Linux accepts without any set-up.
    // Using more than the usual one shows that the address is really reported and not assumed.
    for (unsigned asked : {Loopback, 0x7F000002u, 0x7F2D0607u}) {
        SCOPED_TRACE(asked);
        int client = testsupport::connectDatagram(asked, port);
        ASSERT_GE(client, 0);
        ASSERT_EQ(::send(client, "ask", 3, 0), 3);
        char buffer[16];
        unsigned length = sizeof buffer, from = 0, local = 0;
        unsigned short fromPort = 0;
        ASSERT_EQ(ZTReceiveDatagramFromSocket(server, buffer, &length, &from, &fromPort, &local), nullptr);
        EXPECT_EQ(std::string(buffer, length), "ask");
        EXPECT_EQ(local, asked);
        // Passing local as the source is what makes the answer arrive. Otherwise the system could
        // pick another loopback address, and the client's connected socket would discard the
        // datagram, so the poll below would time out.
        ASSERT_EQ(ZTSendDatagramToSocket(server, "answer", 6, from, fromPort, local), nullptr);
        pollfd p{client, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        EXPECT_EQ(::recv(client, buffer, sizeof buffer, 0), 6);
        ::close(client);
    }
    ZTCloseSocket(&server);
}

TEST(ZTSockets, EmptyDatagramFailsAndSetsNothing)
{
    int receiver = -1, sender = -1;
    ASSERT_EQ(ZTCreateDatagramSocket(&receiver, 0, Loopback), nullptr);
    ASSERT_EQ(ZTCreateDatagramSocket(&sender, 0, Loopback), nullptr);
    unsigned short port = 0;
    ZTSocketInetAddressAndPort(receiver, nullptr, &port);
    // A datagram without content is valid to send, so the failure belongs to the receiving side
    // alone.
    ASSERT_EQ(ZTSendDatagramToSocket(sender, "", 0, Loopback, port), nullptr);
    char buffer[8];
    unsigned length = sizeof buffer, from = 7;
    unsigned short fromPort = 7;
    EXPECT_EQ(ZTReceiveDatagramFromSocket(receiver, buffer, &length, &from, &fromPort),
              &ZTSocketEmptyDatagramError);
    // Unlike a stream read, which sets its count to 0, this failure leaves the length and both
    // sender values as the caller had them.
    EXPECT_EQ(length, sizeof buffer);
    EXPECT_EQ(from, 7u);
    EXPECT_EQ(fromPort, 7);

    int untouched = 42;
    unsigned short usedPort = port;
    // The port is still held by receiver, so creation fails. The variable keeps its 42 here,
    // whereas a failed listener or connect sets its result to -1.
    EXPECT_NE(ZTCreateDatagramSocket(&untouched, usedPort, Loopback), nullptr);
    EXPECT_EQ(untouched, 42);
    ZTCloseSocket(&receiver);
    ZTCloseSocket(&sender);
}

TEST(ZTSockets, ByteOrder)
{
    // The system's own conversions serve as the reference, so the checks hold on either byte
    // order. On a little-endian machine 0x1234 becomes 0x3412.
    EXPECT_EQ(ZTSwapHostShortToBig(0x1234), htons(0x1234));
    // 0xABCD has its top bit set, so a conversion through a signed short would come back negative
    // and fail.
    EXPECT_EQ(ZTSwapBigShortToHost(htons(0xABCD)), 0xABCD);
    EXPECT_EQ(ZTSwapHostLongToBig(0x7F000001u), htonl(0x7F000001u));
    EXPECT_EQ(ZTSwapBigLongToHost(htonl(0xC0A80001u)), 0xC0A80001u);
}

namespace {

// The sink is a plain function without a context argument, so what it collects has to live outside
// the test.
std::vector<std::string> consoleLines;

// Each call becomes one entry. The length is used because the text is not assumed to end in a null
// byte.
void collectConsole(const char* text, unsigned length)
{
    consoleLines.emplace_back(text, length);
}

// One resolver file and what reading it must give: at most max addresses, in file order and host
// byte order, and the number of complaints about unreadable ones.
struct ResolverCase {
    const char* label;
    const char* text;
    int max;
    std::vector<unsigned> expected;
    int badFormatLines;
};

} // namespace

TEST(ZTSockets, NameServersFromAResolverFile)
{
    // An address of all zeros counts as a result, while "bad" is reported and takes no slot, so
    // the first case gives two addresses. Keywords are matched by case, which leaves out
    // "Nameserver"; a tab may separate the address, and text after it is ignored.
    const ResolverCase cases[] = {
        {"good, local and bad", "nameserver 10.0.0.1\nnameserver 0.0.0.0\nnameserver bad\n", 3,
         {0x0A000001u, 0}, 1},
        {"stops at max", "nameserver 1.1.1.1\nnameserver 2.2.2.2\nnameserver 3.3.3.3\n"
                         "nameserver 4.4.4.4\n", 2, {0x01010101u, 0x02020202u}, 0},
        {"other lines and tabs", "# comment\ndomain example.org\nsearch a b\n"
                                 "nameserver\t192.168.1.10 # text\nNameserver 9.9.9.9\n", 4,
         {0xC0A8010Au}, 0},
        {"last line without LF", "nameserver 0.0.0.0", 2, {0}, 0},
    };
    char path[] = "/tmp/ztresolvXXXXXX";
    // Only the unique name is needed, so the descriptor is closed at once; each case then rewrites
    // the file, and "w" empties it first.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ZTSetConsoleSink(collectConsole);
    for (const ResolverCase& c : cases) {
        SCOPED_TRACE(c.label);
        FILE* f = fopen(path, "w");
        fputs(c.text, f);
        fclose(f);
        consoleLines.clear();
        // Eight slots are more than the largest max in the table, which is 4.
        unsigned addresses[8] = {};
        int count = ZTGetDNSAddressesFromFile(path, addresses, c.max);
        // Stops the test on a mismatch, because the loop below uses count as the index bound for
        // expected.
        ASSERT_EQ(count, static_cast<int>(c.expected.size()));
        for (int i = 0; i < count; ++i) EXPECT_EQ(addresses[i], c.expected[i]);
        int bad = 0;
        for (auto& line : consoleLines) {
            // Other console output is passed over; only lines that start with this message are
            // counted.
            if (line.find("bad format for a nameserver address in the file") != 0) continue;
            ++bad;
            // The rest of the line, without its LF, is shown.
            EXPECT_EQ(line, std::string("bad format for a nameserver address in the file ") +
                                path + ": bad\n");
        }
        EXPECT_EQ(bad, c.badFormatLines);
    }
    // With the file gone, the same path now serves for the missing-file case: no addresses and
    // exactly one message.
    unlink(path);
    consoleLines.clear();
    unsigned addresses[2];
    EXPECT_EQ(ZTGetDNSAddressesFromFile(path, addresses, 2), 0);
    ASSERT_EQ(consoleLines.size(), 1u);
    EXPECT_EQ(consoleLines[0], std::string("file ") + path + " does not exist\n");

    consoleLines.clear();
    // A directory exists and can be opened, but reading it as a file fails, which leads to a
    // different message from that of a missing file.
    EXPECT_EQ(ZTGetDNSAddressesFromFile("/tmp", addresses, 2), 0);
    ASSERT_EQ(consoleLines.size(), 1u);
    // rfind with position 0 tests for a prefix, so the error number that follows may be anything.
    EXPECT_EQ(consoleLines[0].rfind("failed to read the file /tmp. Error Code=", 0), 0u)
        << consoleLines[0];
    // Takes the collector out again, so that later tests do not log into consoleLines.
    ZTSetConsoleSink(nullptr);
}
