// Client connections reading lines from a scripted peer, and the pool's reuse of idle
// connections by back-end address.

// foundation
#include "foundation/ZTSockets.h"
#include "foundation/ZTStringConv.h"

// kernel
#include "kernel/VStreamProxy.h"

// this folder
#include "KernelTestSupport.h"

namespace {

// Accepts connections on a port of every loopback address and sends each one the pieces
// given, each after its pause in milliseconds.
class Peer {
public:
    struct Piece {
        int pauseMilliseconds;
        std::string text;
    };
    explicit Peer(std::string text) : Peer(std::vector<Piece>{{0, std::move(text)}}) {}
    explicit Peer(std::vector<Piece> pieces, unsigned short fixedPort = 0) : script(std::move(pieces))
    {
        port = fixedPort != 0 ? fixedPort : kerneltest::freePort();
        EXPECT_EQ(ZTCreateListenerSocket(&listener, port, 0), nullptr);
        worker = std::thread([this] {
            for (;;) {
                unsigned address = 0;
                int fd = -1;
                if (ZTAcceptConnectionOnSocket(listener, &address, &fd) != nullptr) return;
                accepted++;
                open.push_back(fd);
                bool first = true;
                for (const Piece& piece : script) {
                    if (stopping) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(piece.pauseMilliseconds));
                    if (first) firstWrite = std::chrono::steady_clock::now().time_since_epoch().count();
                    first = false;
                    (void)ZTWriteToSocket(fd, piece.text.data(), unsigned(piece.text.size()), 5);
                }
            }
        });
    }
    ~Peer()
    {
        stopping = true;
        ZTAsyncAbortSocketConnection(&listener);
        worker.join();
        ZTCloseListenerSocket(&listener);
        for (int fd : open) ::close(fd);
    }
    unsigned short port = 0;
    std::atomic<int> accepted{0};
    // When the last connection's first piece was written (steady clock ticks).
    std::atomic<std::chrono::steady_clock::rep> firstWrite{0};

private:
    std::vector<Piece> script;
    std::atomic<bool> stopping{false};
    int listener = -1;
    std::thread worker;
    std::vector<int> open;
};

constexpr unsigned loopback = 0x7F000001;

TEST(VClientStream, ReadsLinesIntoBothBufferForms)
{
    Peer peer("123456789\r\n1234567890\r\na\rb\r\n\r\nc\rd\r\n");
    VClientStream* stream = new VClientStream();
    ASSERT_EQ(stream->openConnection(loopback, peer.port), nullptr);
    char line[10];
    ASSERT_EQ(stream->readTextResponse(line, sizeof line, 5), nullptr);
    EXPECT_STREQ(line, "123456789");
    EXPECT_EQ(stream->readTextResponse(line, sizeof line, 5), &ResponseLineTooLongError);
    // The rest of the long line (its line end) stays unread.
    ASSERT_EQ(stream->readTextResponse(line, sizeof line, 5), nullptr);
    EXPECT_STREQ(line, "");
    // A CR inside a line is dropped here, kept by the data form.
    ASSERT_EQ(stream->readTextResponse(line, sizeof line, 5), nullptr);
    EXPECT_STREQ(line, "ab");
    ZBMutableData data;
    ASSERT_EQ(stream->readTextResponse(data, 5), nullptr);
    EXPECT_EQ(data.length(), 1u);
    ASSERT_EQ(stream->readTextResponse(data, 5), nullptr);
    EXPECT_EQ(std::string(data.bytes(), data.length()), std::string("c\rd\0", 4));
    EXPECT_EQ(stream->readTextResponse(data, 1), &ZTSocketReadingTimeoutError);
    stream->release();
}

TEST(VClientStream, ACREndingOneReadIsKeptUnlessAnLFFollows)
{
    // Each piece comes in a read of its own: a lone CR at the end of one stays in the line,
    // one followed by the LF in the next read is its line end.
    Peer peer({{0, "a\r"}, {300, "b\r"}, {300, "\nc\r"}, {300, "\r"}, {300, "\r\n"}});
    VClientStream* stream = new VClientStream();
    ASSERT_EQ(stream->openConnection(loopback, peer.port), nullptr);
    ZBMutableData data;
    ASSERT_EQ(stream->readTextResponse(data, 5), nullptr);
    EXPECT_EQ(std::string(data.bytes(), data.length()), std::string("a\rb\0", 4));
    ASSERT_EQ(stream->readTextResponse(data, 5), nullptr);
    EXPECT_EQ(std::string(data.bytes(), data.length()), std::string("c\r\r\0", 4));
    stream->release();
}

TEST(VClientStream, LongDataLinesSpanManyReads)
{
    std::string text(5000, 'x');
    Peer peer(text + "\r\n");
    VClientStream* stream = new VClientStream();
    ASSERT_EQ(stream->openConnection(loopback, peer.port), nullptr);
    ZBMutableData data;
    ASSERT_EQ(stream->readTextResponse(data, 5), nullptr);
    EXPECT_EQ(data.length(), 5001u);
    EXPECT_EQ(std::string(data.bytes(), 5000), text);
    stream->release();
}

// A peer that sends a byte now and then holds the reader no longer than the time-out from the
// line's first byte; the wait for that first byte is a time-out of its own. The peer's pauses
// keep well clear of the time-outs, since a loaded machine runs its thread late; the drip's
// bound counts from its first byte's write for the same reason.
TEST(VClientStream, TimeOutBoundsTheWholeLine)
{
    std::vector<Peer::Piece> drip{{0, "2"}};
    for (int i = 0; i < 24; i++) drip.push_back({250, "x"});
    drip.push_back({250, "\r\n"});
    struct Case {
        const char* name;
        std::vector<Peer::Piece> pieces;
        int timeout;
        bool arrives;
    };
    // Unbounded, the drip's line would be whole 6.25 s after its first byte. A late first byte
    // and the rest each come 1.8 s inside the 4 s time-out; a time-out counted from the call
    // would end the wait for the rest at 4 s, or at 4.2 s with its wait rounded up to seconds.
    const Case cases[] = {
        {"a byte every quarter second", drip, 2, false},
        {"a late first byte, the rest soon after it", {{2200, "2"}, {2200, "00 ok\r\n"}}, 4, true},
    };
    for (bool dataForm : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (dataForm ? ", data form" : ", buffer form"));
            Peer peer(c.pieces);
            VClientStream* stream = new VClientStream();
            ASSERT_EQ(stream->openConnection(loopback, peer.port), nullptr);
            auto started = std::chrono::steady_clock::now();
            char line[100];
            ZBMutableData data;
            ZTError error = dataForm ? stream->readTextResponse(data, c.timeout)
                                     : stream->readTextResponse(line, sizeof line, c.timeout);
            auto ended = std::chrono::steady_clock::now();
            if (c.arrives) {
                EXPECT_EQ(error, nullptr);
                EXPECT_STREQ(dataForm ? data.bytes() : line, "200 ok");
            } else {
                EXPECT_EQ(error, &ZTSocketReadingTimeoutError);
                // The line's time-out starts with the call or the first byte, whichever is later.
                std::chrono::steady_clock::time_point first{std::chrono::steady_clock::duration(peer.firstWrite.load())};
                if (first > ended || first < started) first = started;
                EXPECT_LT(std::chrono::duration<double>(ended - first).count(), 4.5);
            }
            stream->release();
        }
    }
}

TEST(VClientStream, CountedReadTakesBufferedBytesFirst)
{
    // A line, then 300 binary bytes: the line read buffers some of them.
    std::string binary;
    for (int i = 0; i < 300; i++) binary.push_back(char(i));
    Peer peer("ok\r\n" + binary);
    VClientStream* stream = new VClientStream();
    ASSERT_EQ(stream->openConnection(loopback, peer.port), nullptr);
    char line[10];
    ASSERT_EQ(stream->readTextResponse(line, sizeof line, 5), nullptr);
    EXPECT_STREQ(line, "ok");
    char head[2];
    ASSERT_EQ(stream->readCounted(head, 2, 5), nullptr);
    EXPECT_EQ(std::string(head, 2), binary.substr(0, 2));
    std::string rest(298, 0);
    ASSERT_EQ(stream->readCounted(rest.data(), 298, 5), nullptr);
    EXPECT_EQ(rest, binary.substr(2));
    // Nothing more comes: the time-out, not a wait for ever.
    EXPECT_EQ(stream->readCounted(head, 1, 1), &ZTSocketReadingTimeoutError);
    stream->release();
}

// A connection whose protocol steps are counted; resume fails when asked to.
struct CountingProxy : VStreamProxy {
    CountingProxy(VProxyDispatcher* d, int n) : VStreamProxy(d, n) {}
    ZTError resumeProtocol() override { return failResume ? &BackendResponseTooLongError : nullptr; }
    void closeProtocol() override { closed++; }
    static inline bool failResume = false;
    static inline int closed = 0;
};

VStreamProxy* makeCounting(VProxyDispatcher* dispatcher, int number)
{
    return new CountingProxy(dispatcher, number);
}

TEST(VProxyDispatcher, ReusesIdleConnectionsByAddress)
{
    Peer peer("hello\r\n");
    VProxyDispatcher* pool = new VProxyDispatcher("TESTPOOL", makeCounting);
    pool->setPort(peer.port);
    ZTError error = nullptr;
    const unsigned a = loopback, b = 0x7F000002;
    VStreamProxy* first = pool->getStream(a, error);
    ASSERT_NE(first, nullptr) << error;
    VStreamProxy* second = pool->getStream(b, error);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->getConnectionNumber(), 1);
    EXPECT_EQ(second->getConnectionNumber(), 2);
    first->free();
    second->free();
    EXPECT_EQ(pool->idleCount(), 2);
    // B's connection came back last, but a request for A gets A's.
    VStreamProxy* again = pool->getStream(a, error);
    EXPECT_EQ(again, first);
    EXPECT_TRUE(kerneltest::eventually([&] { return peer.accepted.load() == 2; }));
    again->free();

    // A dead idle connection is dropped and a new one made.
    CountingProxy::failResume = true;
    VStreamProxy* fresh = pool->getStream(a, error);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->getConnectionNumber(), 3);
    CountingProxy::failResume = false;

    pool->setMaxToKeep(-1);
    EXPECT_EQ(pool->idleCount(), 1);
    pool->setMaxToKeep(0);
    EXPECT_EQ(pool->idleCount(), 0);
    // With nothing to keep, a returned connection is closed politely and released.
    CountingProxy::closed = 0;
    fresh->free();
    EXPECT_EQ(CountingProxy::closed, 1);
    EXPECT_EQ(pool->idleCount(), 0);
    pool->release();
}

TEST(VProxyDispatcher, FailedConnectIsReported)
{
    VProxyDispatcher* pool = new VProxyDispatcher("TESTPOOL", makeCounting);
    pool->setPort(kerneltest::freePort());
    ZTError error = nullptr;
    EXPECT_EQ(pool->getStream(loopback, error), nullptr);
    EXPECT_NE(error, nullptr);
    EXPECT_GE(kerneltest::theLog->count("failed to connect to [127.0.0.1]"), 1);
    pool->release();
}

// A peer that stays down while its users retry: the first failure and the recovery are
// logged at the failure level, the repeats only in the low-level trace.
TEST(VProxyDispatcher, RepeatedConnectFailuresAreLoggedOnceAtTheFailureLevel)
{
    kerneltest::theLog->clear();
    VProxyDispatcher* pool = new VProxyDispatcher("DOWNPOOL", makeCounting);
    const unsigned short port = kerneltest::freePort();
    pool->setPort(port);
    pool->setLogLevel(5);
    pool->setMaxToKeep(0);
    ZTError error = nullptr;
    auto failures = [](const char* level) {
        return kerneltest::theLog->count(std::string("|") + level + "|failed to connect to [127.0.0.1]");
    };
    for (int i = 0; i < 3; i++) EXPECT_EQ(pool->getStream(loopback, error), nullptr);
    EXPECT_EQ(failures("1"), 1);
    EXPECT_EQ(failures("4"), 2);
    {
        Peer peer(std::vector<Peer::Piece>{{0, "hello\r\n"}}, port);
        VStreamProxy* back = pool->getStream(loopback, error);
        ASSERT_NE(back, nullptr) << error;
        back->free();
        EXPECT_EQ(kerneltest::theLog->count("|1|connected to [127.0.0.1]"), 1);
        back = pool->getStream(loopback, error);
        ASSERT_NE(back, nullptr) << error;
        back->free();
        EXPECT_EQ(kerneltest::theLog->count("|1|connected to [127.0.0.1]"), 1);
    }
    // Down again: a new outage, told again.
    EXPECT_EQ(pool->getStream(loopback, error), nullptr);
    EXPECT_EQ(failures("1"), 2);
    pool->release();
}

}  // namespace

namespace {

TEST(VStreamProxy, TraceOfSentDataShowsOnlyTheCommandWord)
{
    Peer peer("+OK\r\n");
    VProxyDispatcher* pool = new VProxyDispatcher("TESTPOOL", makeCounting);
    pool->setPort(peer.port);
    pool->setLogLevel(5);
    ZTError error = nullptr;
    VStreamProxy* stream = pool->getStream(loopback, error);
    ASSERT_NE(stream, nullptr) << error;
    const std::string command = "PASS sEcReT-pw\r\n";
    ZBMutableData data(command.data(), command.size());
    ASSERT_EQ(stream->sendAndReadResponse(data, 5), nullptr);
    EXPECT_STREQ(data.bytes(), "+OK");
    EXPECT_EQ(kerneltest::theLog->count("sEcReT-pw"), 0);
    EXPECT_GE(kerneltest::theLog->count("out: PASS (16 bytes)"), 1);
    pool->setMaxToKeep(0);
    stream->free();
    pool->release();
}

}  // namespace
