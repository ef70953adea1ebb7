// The session base on one end of a socket pair: line reading and its limits, raw blocks, the
// keyword parsers, the session label and the abort from another thread.

// system
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <vector>

// foundation
#include "foundation/ZTSockets.h"

// mailformats
#include "mailformats/VRFCReader.h"

// this folder
#include "KernelTestSupport.h"

namespace {

using kerneltest::theLog;
using kerneltest::TestModule;

// A session attached to a socket as the worker would attach it to a job.
class LineSession : public kerneltest::SocketSession {
public:
    using SocketSession::SocketSession;
    // Only the pool aborts a session; the test stands in for it, and for the end of a job.
    using VStream::abort;
    using VStream::detachSocket;
    void setLine(const char* text)
    {
        unsigned int n = unsigned(std::strlen(text));
        ASSERT_TRUE(expandRespBuffer(n + 1));
        std::memcpy(inputLine.text(), text, n + 1);
        inputLine.setLength(n);
        inputLine.setPosition(0);
    }
    std::string rest() const { return std::string(inputLine.rest()); }
    VStreamLine& current() { return inputLine; }
    unsigned int position() const { return inputLine.position(); }
    unsigned int size() const { return inputLine.size(); }
    unsigned int unread() const { return inputFill - inputPosition; }
    bool overflowed() const { return inputLine.overflowed(); }
    bool isAborted() const { return aborted.load(); }
    void hideAfterWords(int words) { traceWords = words; }
    void setJob(int id, char letter)
    {
        jobID = id;
        kindLetter = letter;
    }
};

struct Pair {
    int mine = -1;
    int peer = -1;
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, &mine), 0); }
    ~Pair()
    {
        if (peer != -1) ::close(peer);
    }
};

class VStreamLines : public ::testing::Test {
protected:
    ZBRef<TestModule> module = ZBRef<TestModule>::adopt(new TestModule());
    Pair pair;
    ZBRef<LineSession> session;
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        pair.mine = fds[0];
        pair.peer = fds[1];
        session = ZBRef<LineSession>::adopt(new LineSession(module.get(), fds[0]));
    }
    // Writes from another thread, so that large inputs cannot block the test.
    std::thread writer(std::string text, bool closeAfter = false)
    {
        int fd = pair.peer;
        if (closeAfter) pair.peer = -1;
        return std::thread([fd, text, closeAfter] {
            kerneltest::sendAll(fd, text);
            if (closeAfter) ::close(fd);
        });
    }
};

TEST_F(VStreamLines, LineEndsAndCarriageReturns)
{
    std::thread w = writer("one\r\ntw\ro\n\r\nlast", true);
    ASSERT_TRUE(session->readResponse(5));
    EXPECT_EQ(session->line(), "one");
    ASSERT_TRUE(session->readResponse(5));
    EXPECT_EQ(session->line(), "two");
    ASSERT_TRUE(session->readResponse(5));
    EXPECT_EQ(session->line(), "");
    // An unterminated last line is not a line.
    EXPECT_FALSE(session->readResponse(5));
    w.join();
}

TEST_F(VStreamLines, LongestLineAndTheOverlongLineAfterIt)
{
    std::string longest(65535, 'a');
    std::string overlong(65536, 'b');
    std::thread w = writer(longest + "\r\n" + overlong + "\r\nNEXT\r\n");
    ASSERT_TRUE(session->readResponse(5));
    EXPECT_EQ(session->line().size(), 65535u);
    EXPECT_EQ(session->size(), 65536u);
    EXPECT_FALSE(session->readResponse(5));
    EXPECT_TRUE(session->overflowed());
    EXPECT_EQ(theLog->count("response buffer overflow (65536)"), 1);
    // The rest of the long line was consumed: the next command is the next line.
    ASSERT_TRUE(session->readResponse(5));
    EXPECT_EQ(session->line(), "NEXT");
    w.join();
}

TEST_F(VStreamLines, LineRunningOnWithoutLineFeedIsCutOff)
{
    std::thread w = writer(std::string(3u << 20, 'x'));
    EXPECT_FALSE(session->readResponse(5));
    EXPECT_TRUE(session->isAborted());
    EXPECT_EQ(session->socketNumber(), -1);
    EXPECT_FALSE(session->readResponse(5));
    ::shutdown(pair.peer, SHUT_RDWR);
    w.join();
}

TEST_F(VStreamLines, BlocksTakeBufferedBytesFirstAndRefuseHugeLengths)
{
    ASSERT_TRUE(kerneltest::sendAll(pair.peer, "L\n1234"));
    ASSERT_TRUE(session->readResponse(5));
    EXPECT_EQ(session->unread(), 4u);
    std::thread w = writer("567890");
    char* block = session->readViaBuffer(10, 5);
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, "1234567890");
    ZTFreeMem(&block);
    // A peer's length of 0xFFFFFFFF must not wrap into a small block.
    EXPECT_EQ(session->readViaBuffer(0xFFFFFFFFu, 5), nullptr);
    EXPECT_EQ(session->readViaBuffer(VStream::maxBlockLength + 1, 5), nullptr);
    w.join();
    // readIntoBuffer drops what was still unread.
    ASSERT_TRUE(kerneltest::sendAll(pair.peer, "fresh\n"));
    ASSERT_EQ(session->readIntoBuffer(5), nullptr);
    ASSERT_TRUE(session->readResponse(5));
    EXPECT_EQ(session->line(), "fresh");
}

TEST_F(VStreamLines, AbortFromAnotherThreadWakesTheReaderAndKeepsTheDescriptor)
{
    int fd = session->socketNumber();
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        session->abort();
        session->abort();
    });
    EXPECT_FALSE(session->readResponse(30));
    aborter.join();
    EXPECT_EQ(theLog->count("abort request"), 1);
    // Only the owner closes the descriptor.
    EXPECT_EQ(session->socketNumber(), fd);
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(session->readIntoBuffer(5), &StreamAbortedError);
}

// The sleeping receive of a kept connection: what arrives, the time-out, an abort and the end,
// alike on a descriptor that does not block (where the receive cannot sleep).
TEST_F(VStreamLines, WaitingReadEndsLikeAnyRead)
{
    using Clock = std::chrono::steady_clock;
    for (bool nonBlocking : {false, true}) {
        SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
        int fd = session->socketNumber();
        if (nonBlocking) {
            ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
        }
        char buffer[64];
        unsigned int count = 0;

        std::thread sent = writer("GET");
        ASSERT_EQ(session->waitingRead(buffer, sizeof buffer, 10, count), nullptr);
        sent.join();
        EXPECT_EQ(std::string(buffer, count), "GET");

        auto started = Clock::now();
        EXPECT_EQ(session->waitingRead(buffer, sizeof buffer, 1, count), &ZTSocketReadingTimeoutError);
        EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(900));
        EXPECT_EQ(count, 0u);

        // The time-out set for the last wait does not cut a longer one short.
        std::thread slow([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            kerneltest::sendAll(pair.peer, "HEAD");
        });
        ASSERT_EQ(session->waitingRead(buffer, sizeof buffer, 10, count), nullptr);
        slow.join();
        EXPECT_EQ(std::string(buffer, count), "HEAD");
    }

    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        session->abort();
    });
    auto started = Clock::now();
    char buffer[64];
    unsigned int count = 0;
    EXPECT_NE(session->waitingRead(buffer, sizeof buffer, 30, count), nullptr);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
    aborter.join();
}

TEST_F(VStreamLines, WaitingReadReportsThePeersEnd)
{
    std::thread closing = writer("", true);
    char buffer[64];
    unsigned int count = 0;
    EXPECT_EQ(session->waitingRead(buffer, sizeof buffer, 10, count), &ZTSocketReadingEndError);
    closing.join();
}

TEST_F(VStreamLines, CredentialLinesAreTracedWithoutTheSecret)
{
    // The word readers end a word at a TAB as at a blank, and so does the trace.
    for (const char* line : {"PASS  s3cret", "PASS\ts3cret", "PASS \t s3cret"}) {
        SCOPED_TRACE(line);
        theLog->clear();
        ASSERT_TRUE(kerneltest::sendAll(pair.peer, std::string(line) + "\r\nNOOP x\r\n"));
        session->hideAfterWords(1);
        ASSERT_TRUE(session->readResponse(5));
        EXPECT_EQ(session->line(), line);
        ASSERT_TRUE(session->readResponse(5));
        EXPECT_EQ(theLog->count("|5|inp: PASS"), 1);
        EXPECT_EQ(theLog->count("s3cret"), 0);
        // Only the one line was cut.
        EXPECT_EQ(theLog->count("|5|inp: NOOP x"), 1);
    }
}

TEST_F(VStreamLines, PassingTheConnectionCarriesTheUnreadInput)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    auto other = ZBRef<LineSession>::adopt(new LineSession(module.get(), fds[0]));
    ASSERT_TRUE(kerneltest::sendAll(pair.peer, "first\nsecond\n"));
    ASSERT_TRUE(session->readResponse(5));
    int fd = session->socketNumber();
    session->passIOsubsystem(other.get());
    EXPECT_EQ(session->socketNumber(), -1);
    EXPECT_EQ(other->socketNumber(), fd);
    ASSERT_TRUE(other->readResponse(5));
    EXPECT_EQ(other->line(), "second");
    ASSERT_TRUE(kerneltest::sendAll(pair.peer, "third\n"));
    ASSERT_TRUE(other->readResponse(5));
    EXPECT_EQ(other->line(), "third");
    EXPECT_EQ(theLog->count("i/o subsystem inherited"), 1);
}

std::string messageText;
ZTError collect(void*, const char* bytes, unsigned int count, bool)
{
    messageText.append(bytes, count);
    return nullptr;
}

// The dot reader advances the session's own cursor: the line after the message is the next
// command, whether it came in the same read or not.
TEST_F(VStreamLines, DotReaderSharesTheInputCursor)
{
    messageText.clear();
    ASSERT_TRUE(kerneltest::sendAll(pair.peer, "DATA\r\nSubject: x\r\n\r\nbody\r\n..dot\r\n.\r\nQUIT\r\n"));
    ASSERT_TRUE(session->readResponse(5));
    EXPECT_EQ(session->line(), "DATA");
    ASSERT_EQ(RFCReader::read(VStream::rfcInputFunc, collect, session.get(), true, 1), nullptr);
    EXPECT_NE(messageText.find("body\n.dot\n"), std::string::npos) << messageText;
    ASSERT_TRUE(session->readResponse(5));
    EXPECT_EQ(session->line(), "QUIT");
}

struct ParseCase {
    const char* label;
    const char* line;
    char op;  // k checkKey, w checkCommand, n checkKeyNoSpace, c checkKeyWithColon, s checkSymbol
    const char* key;
    bool result;
    const char* rest;
};

TEST_F(VStreamLines, KeywordParsers)
{
    const ParseCase cases[] = {
        {"longer word", "QUITE", 'k', "QUIT", false, "QUITE"},
        {"lower case", "quit", 'k', "QUIT", true, ""},
        {"blanks consumed", "  QUIT   now", 'k', "QUIT", true, "now"},
        {"tab is no blank", "\tQUIT", 'k', "QUIT", false, "\tQUIT"},
        {"key with colon", "MAIL FROM:<a@b>", 'k', "MAIL FROM:", true, "<a@b>"},
        {"short line", "QU", 'k', "QUIT", false, "QU"},
        {"word runs on", "NOOP-x", 'w', "NOOP", false, "NOOP-x"},
        {"word with a dot", "LOGOUT.now", 'w', "LOGOUT", false, "LOGOUT.now"},
        {"word then blanks", " noop  x", 'w', "NOOP", true, "x"},
        {"word ends the line", "QUIT", 'w', "QUIT", true, ""},
        {"no-space keeps blanks", "BODY= 8BIT", 'n', "BODY=", true, " 8BIT"},
        {"no-space any follower", "SIZEX", 'n', "SIZE", true, "X"},
        {"colon after blank", "Subject :x", 'c', "Subject", true, "x"},
        {"colon lower case", "subject:x", 'c', "Subject", true, "x"},
        {"colon longer name", "Subjects:x", 'c', "Subject", false, "Subjects:x"},
        {"colon missing", "Subject x", 'c', "Subject", false, "Subject x"},
        {"symbol keeps blanks", "  ( a", 's', "(", true, " a"},
        {"symbol absent", "  a", 's', "(", false, "a"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.label);
        session->setLine(c.line);
        bool result = false;
        switch (c.op) {
        case 'k': result = session->checkKey(c.key); break;
        case 'w': result = session->checkCommand(c.key); break;
        case 'n': result = session->checkKeyNoSpace(c.key); break;
        case 'c': result = session->checkKeyWithColon(c.key); break;
        default: result = session->checkSymbol(c.key[0]); break;
        }
        EXPECT_EQ(result, c.result);
        // A failure consumes only the leading blanks.
        std::string expected = c.rest;
        if (!c.result && c.line[0] == ' ') expected = std::string(c.line).substr(std::string(c.line).find_first_not_of(' '));
        EXPECT_EQ(session->rest(), expected);
    }
}

// Whatever a session kind asks of it, the cursor never passes the end of the line, and a
// rewrite in place ends the line where it says.
TEST_F(VStreamLines, CursorStaysInsideTheLine)
{
    session->setLine("LOGIN ann secret");
    VStreamLine& line = session->current();
    line.setPosition(100);
    EXPECT_EQ(line.position(), 16u);
    EXPECT_EQ(line.restLength(), 0u);
    EXPECT_EQ(line.rest()[0], '\0');
    line.setPosition(6);
    EXPECT_STREQ(line.rest(), "ann secret");
    line.setLength(9);
    EXPECT_STREQ(line.text(), "LOGIN ann");
    EXPECT_EQ(line.position(), 6u);
    line.setLength(3);
    line.advance(5);
    EXPECT_EQ(line.position(), 3u);
    line.assign("abc def", 7);
    EXPECT_EQ(line.position(), 0u);
    EXPECT_FALSE(session->checkKey("abcd"));
    EXPECT_TRUE(session->checkKey("ABC"));
    EXPECT_STREQ(line.rest(), "def");
}

TEST_F(VStreamLines, WordsAndNumbers)
{
    char word[4];
    session->setLine("abcdef gh");
    session->readStringFromResponse(word, sizeof word);
    EXPECT_STREQ(word, "abc");
    EXPECT_EQ(session->rest(), " gh");
    session->readStringFromResponse(word, sizeof word);
    EXPECT_STREQ(word, "gh");
    session->readStringFromResponse(word, sizeof word);
    EXPECT_STREQ(word, "");

    session->setLine(" 12ab");
    EXPECT_EQ(session->readNumberFromResponse(), 12u);
    EXPECT_EQ(session->rest(), "ab");
    session->setLine("  x1");
    EXPECT_EQ(session->readNumberFromResponse(), 0u);
    EXPECT_EQ(session->rest(), "x1");
    // Past the largest value it stays there instead of wrapping (4294967297 would read as 1).
    session->setLine("4294967297 z");
    EXPECT_EQ(session->readNumberFromResponse(), 4294967295u);
    EXPECT_EQ(session->rest(), " z");
}

TEST_F(VStreamLines, SessionLabel)
{
    char label[32];
    struct { int job; char letter; const char* module; const char* expected; } cases[] = {
        {7, 0, "POP", "POP-00007"},
        {112, 'I', "SMTP", "SMTPI-00112"},
        {123456, 0, "POP", "POP-23456"},
        {1, 0, "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234", "ABCDEFGHIJKLMNOPQRSTUV-00001"},
    };
    for (auto& c : cases) {
        auto named = ZBRef<TestModule>::adopt(new TestModule(c.module));
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ::close(fds[1]);
        auto labelled = ZBRef<LineSession>::adopt(new LineSession(named.get(), fds[0]));
        labelled->setJob(c.job, c.letter);
        labelled->formLabel(label);
        EXPECT_STREQ(label, c.expected);
    }
    theLog->clear();
    session->setJob(42, 0);
    session->log(3, "hello %d", 5);
    EXPECT_EQ(theLog->count("TEST-00042||3|hello 5"), 1);
    module->setLevel(2);
    session->log(3, "quiet");
    EXPECT_EQ(theLog->count("quiet"), 0);
}

} // namespace

// A client that stops reading: the write gives up at its time-out, and the close that follows
// resets the connection instead of leaving the kernel to drain megabytes for minutes.
TEST(VStreamWrites, AGivenUpWriteResetsTheConnection)
{
    ZBRef<TestModule> module = ZBRef<TestModule>::adopt(new TestModule());
    int listening = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 1), 0);
    ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);
    int peer = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int mine = ::accept(listening, nullptr, nullptr);
    ASSERT_GE(mine, 0);
    ::close(listening);
    ZBRef<LineSession> session = ZBRef<LineSession>::adopt(new LineSession(module.get(), mine));
    std::vector<char> big(8 << 20, 'x');
    EXPECT_FALSE(session->writeData(big.data(), unsigned(big.size()), 1));
    session->detachSocket();
    // The peer reads what reached it, then the reset, never an orderly end.
    timeval limit{10, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[65536];
    ssize_t got = 0;
    int error = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        got = ::recv(peer, buffer, sizeof buffer, 0);
        if (got <= 0) {
            error = got < 0 ? errno : 0;
            break;
        }
    }
    EXPECT_LT(got, 0);
    EXPECT_EQ(error, ECONNRESET);
    ::close(peer);
}
