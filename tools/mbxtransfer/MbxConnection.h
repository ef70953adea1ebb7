// The connection layer of the transfer tool: one IPv4 client connection per server, a
// 1024-byte receive buffer, line and literal reads with a 20-second time-out, and sends that
// give up when the server takes nothing for as long.
// ReadLiteral and the functions named ...OrExit end the program with status 1 on a socket
// failure (the tool's way with a broken connection); the others hand back one of the error
// texts below.
// The trace ("src>:", "dst<:", ...) goes to standard output when verbose is on.
#pragma once

// system
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern const char* const SocketError;        // "socket error"; a failed receive or send
                                             // gives the system's reason instead
extern const char* const FlowControlError;   // "flow control error"
extern const char* const ReadTimeOutError;   // "socket read time-out"
extern const char* const WriteTimeOutError;  // "socket write time-out"
extern const char* const PeerClosedError;    // "connection closed by peer"
extern const char* const EndlessReplyError;  // "too many responses to one command"
extern const char* const SlowAnswerError;    // "answer to one command too slow"

struct MbxConnection {
    int socket = -1;
    bool isSource = true;
    char buffer[1024];
    size_t count = 0;     // bytes in buffer
    size_t position = 0;  // next byte to hand out
    bool lineCut = false; // the last line read was longer than its limit
    // Response lines and their bytes since the last command piece was sent.
    uint64_t linesSinceCommand = 0;
    uint64_t bytesSinceCommand = 0;
    // The answer's clock: since the last command piece went out (or the answer progressed),
    // with every byte received since, literals included.
    std::chrono::steady_clock::time_point answerStart = std::chrono::steady_clock::now();
    uint64_t answerBytes = 0;
    // One answer may take answerGraceMillis and a second more for each answerMinimumRate
    // bytes it brought, so a server trickling a byte now and then cannot hold the run for ever.
    int64_t answerGraceMillis = 120 * 1000;
    uint64_t answerMinimumRate = 4096;
};

// What one command may be answered with before the server is taken to answer without end
// (a FETCH counts from its last message copied): some four million lines, or 1 GB of them.
constexpr uint64_t maxLinesPerCommand = uint64_t{1} << 22;
constexpr uint64_t maxBytesPerCommand = uint64_t{1} << 30;

// The answer so far has made progress (a message copied): the bounds count afresh.
inline void AnswerProgressed(MbxConnection& connection)
{
    connection.linesSinceCommand = connection.bytesSinceCommand = 0;
    connection.answerStart = std::chrono::steady_clock::now();
    connection.answerBytes = 0;
}

// Line limits: the shared line buffer and the short buffer used for destination replies.
constexpr size_t lineLimit = 10239;
constexpr size_t shortLineLimit = 1023;

// Set once from the command line.
void SetTrace(bool verbose);
bool TraceOn();

// Connects to an IPv4 address and port (host order); null on success.
const char* ConnectToServer(MbxConnection& connection, uint32_t address, uint16_t port);
void CloseConnection(MbxConnection& connection);

// Reads one line (CR dropped, LF ends it) keeping at most maxChars characters; the rest of an
// over-long line is read and dropped, except a literal marker "{n}" that ends it, which is kept
// after the part taken so that the literal is still read as one (lineCut tells). Traced. Null
// on success; EndlessReplyError once the lines or their bytes since the last command sent pass
// the bounds above, SlowAnswerError once the answer takes longer than its bytes allow.
const char* ReadResponseLine(MbxConnection& connection, std::string& line, size_t maxChars);
// The same; a failure prints the read-error message and exits with status 1.
void ReadResponseLineOrExit(MbxConnection& connection, std::string& line, size_t maxChars);

// Reads exactly n literal bytes into target (which holds at least n bytes); untraced.
// A failure (SlowAnswerError too) prints the literal read-error message with the part
// received (its first 80 bytes and the count, when longer) and exits.
void ReadLiteral(MbxConnection& connection, char* target, size_t n);
// Reads and drops n literal bytes without holding them; exits like ReadLiteral.
void DiscardLiteralOrExit(MbxConnection& connection, uint64_t n);

// Sends all bytes; null on success, else the system's reason, SocketError,
// FlowControlError or WriteTimeOutError.
const char* SendBytes(int socket, const char* bytes, size_t count);
// Sends one piece of a command line (wire ends in CR LF): traces trace, the same piece without
// its line end and without secrets, when not empty; on a failure prints the send-error
// message naming trace and exits with status 1.
void SendTextOrExit(MbxConnection& connection, std::string_view wire, std::string_view trace);
