// Socket I/O of the transfer tool; see MbxConnection.h.

// system
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// this folder
#include "tools/mbxtransfer/MbxConnection.h"
#include "tools/mbxtransfer/MbxText.h"

const char* const SocketError = "socket error";
const char* const FlowControlError = "flow control error";
const char* const ReadTimeOutError = "socket read time-out";
const char* const WriteTimeOutError = "socket write time-out";
const char* const PeerClosedError = "connection closed by peer";
const char* const EndlessReplyError = "too many responses to one command";
const char* const SlowAnswerError = "answer to one command too slow";

namespace {

bool traceOn = false;
constexpr int readTimeOutMillis = 20 * 1000;
constexpr int writeTimeOutMillis = 20 * 1000;
constexpr size_t literalPiece = 10240;

const char* traceName(const MbxConnection& connection)
{
    return connection.isSource ? "src" : "dst";
}

// The reason of a failed receive or send ("Connection reset by peer", ...): it tells a server
// that went away from one that broke.
const char* systemError()
{
    return errno != 0 ? std::strerror(errno) : SocketError;
}

// Waits until the socket is ready for the events; the time-out's error when it stays not.
const char* WaitFor(int socket, short events, int millis, const char* timeOutError)
{
    pollfd wait{socket, events, 0};
    int ready;
    do {
        ready = poll(&wait, 1, millis);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0)
        return timeOutError;
    return ready < 0 ? SocketError : nullptr;
}

// Waits for the socket to become readable, then receives once.
const char* ReceiveChunk(int socket, char* buffer, size_t size, size_t& received, int millis,
                         const char* timeOutError)
{
    if (const char* error = WaitFor(socket, POLLIN, millis, timeOutError))
        return error;
    ssize_t n;
    do {
        n = recv(socket, buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0)
        return PeerClosedError;
    if (n < 0)
        return systemError();
    received = static_cast<size_t>(n);
    return nullptr;
}

// ReceiveChunk within what is left of the answer's time as well as the read time-out.
const char* ReceiveAnswer(MbxConnection& connection, char* buffer, size_t size, size_t& received)
{
    using namespace std::chrono;
    const uint64_t earned = connection.answerBytes / connection.answerMinimumRate * 1000
        + connection.answerBytes % connection.answerMinimumRate * 1000 / connection.answerMinimumRate;
    const int64_t allowed = connection.answerGraceMillis
        + static_cast<int64_t>(std::min<uint64_t>(earned, INT64_MAX / 2));
    const int64_t left = allowed
        - duration_cast<milliseconds>(steady_clock::now() - connection.answerStart).count();
    if (left <= 0)
        return SlowAnswerError;
    const char* error = left < readTimeOutMillis
        ? ReceiveChunk(connection.socket, buffer, size, received, static_cast<int>(left), SlowAnswerError)
        : ReceiveChunk(connection.socket, buffer, size, received, readTimeOutMillis, ReadTimeOutError);
    if (error == nullptr)
        connection.answerBytes += received;
    return error;
}

// A connect cut short by a signal goes on in the background: wait for its outcome.
bool finishInterruptedConnect(int socket)
{
    pollfd wait{socket, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&wait, 1, -1);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    return ready > 0 && getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0
        && error == 0;
}

// How much of a message cut off is shown: enough to know it, not the mail itself.
constexpr size_t shownOfCutLiteral = 80;

[[noreturn]] void literalReadFailed(const MbxConnection& connection, const char* error,
                                    const char* received, size_t count, size_t total)
{
    std::string shown;
    if (count <= shownOfCutLiteral) {
        shown = Printable(std::string_view(received, count));
    } else {
        size_t cut = shownOfCutLiteral;
        while (cut > 0 && (static_cast<unsigned char>(received[cut]) & 0xC0) == 0x80)
            --cut; // not inside a UTF-8 character
        shown = Printable(std::string_view(received, cut)) + "... (" + std::to_string(count)
            + " of " + std::to_string(total) + " bytes received)";
    }
    std::fprintf(stderr, " *** %s: Read error: %s: %s\n",
                 connection.isSource ? "Source" : "Destination", error, shown.c_str());
    std::exit(1);
}

} // namespace

void SetTrace(bool verbose)
{
    traceOn = verbose;
}

bool TraceOn()
{
    return traceOn;
}

const char* ConnectToServer(MbxConnection& connection, uint32_t address, uint16_t port)
{
    connection.socket = socket(AF_INET, SOCK_STREAM, 0);
    if (connection.socket < 0) {
        connection.socket = -1;
        return SocketError;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(address);
    int rc = connect(connection.socket, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    bool connected = rc == 0 || (errno == EINTR && finishInterruptedConnect(connection.socket));
    if (!connected) {
        // The reason ("Connection refused", ...) is what tells a wrong port from a dead host.
        int reason = errno;
        close(connection.socket);
        connection.socket = -1;
        return reason != 0 ? std::strerror(reason) : SocketError;
    }
    // A command goes out whole or waits for the server's answer, so nothing is gained by
    // holding back small pieces; held back, the CR LF after a message waits for the message's
    // acknowledgement, which a server delays when it has nothing to answer yet.
    int noDelay = 1;
    setsockopt(connection.socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    connection.count = connection.position = 0;
    // The greeting is the first answer.
    AnswerProgressed(connection);
    return nullptr;
}

void CloseConnection(MbxConnection& connection)
{
    if (connection.socket < 0)
        return;
    shutdown(connection.socket, SHUT_RDWR);
    close(connection.socket);
    connection.socket = -1;
}

const char* ReadResponseLine(MbxConnection& connection, std::string& line, size_t maxChars)
{
    line.clear();
    connection.lineCut = false;
    // The literal marker the line may end with, followed through the part that is dropped:
    // lost, its literal would be read as response lines (message text taken for responses).
    enum { noMarker, inDigits, closed } marker = noMarker;
    uint64_t length = 0;
    bool digits = false;
    if (++connection.linesSinceCommand > maxLinesPerCommand)
        return EndlessReplyError;
    for (;;) {
        if (connection.position == connection.count) {
            if (connection.bytesSinceCommand > maxBytesPerCommand)
                return EndlessReplyError;
            size_t received = 0;
            if (const char* error = ReceiveAnswer(connection, connection.buffer,
                                                  sizeof connection.buffer, received))
                return error;
            connection.count = received;
            connection.position = 0;
        }
        char c = connection.buffer[connection.position++];
        ++connection.bytesSinceCommand;
        if (c == '\n')
            break;
        if (c == '\r')
            continue;
        if (line.size() < maxChars)
            line += c;
        else
            connection.lineCut = true;
        if (c == '{') {
            marker = inDigits;
            length = 0;
            digits = false;
        } else if (marker == inDigits && c >= '0' && c <= '9') {
            unsigned digit = static_cast<unsigned>(c - '0');
            length = length > (UINT64_MAX - digit) / 10 ? UINT64_MAX : length * 10 + digit;
            digits = true;
        } else if (marker == inDigits && c == '}' && digits) {
            marker = closed;
        } else {
            marker = noMarker;
        }
    }
    if (connection.lineCut && marker == closed)
        line += "{" + std::to_string(length) + "}";
    if (traceOn)
        std::printf("%s<: %s\n", traceName(connection), Printable(line).c_str());
    return nullptr;
}

void ReadResponseLineOrExit(MbxConnection& connection, std::string& line, size_t maxChars)
{
    if (const char* error = ReadResponseLine(connection, line, maxChars)) {
        if (connection.isSource)
            std::fprintf(stderr, " *** Source: read eror: %s\n", error);
        else
            std::fprintf(stderr, " *** Destination: read error: %s\n", error);
        std::exit(1);
    }
}

void ReadLiteral(MbxConnection& connection, char* target, size_t n)
{
    size_t done = std::min(n, connection.count - connection.position);
    std::copy_n(connection.buffer + connection.position, done, target);
    connection.position += done;
    while (done < n) {
        size_t received = 0;
        size_t piece = std::min(n - done, literalPiece);
        if (const char* error = ReceiveAnswer(connection, target + done, piece, received))
            literalReadFailed(connection, error, target, done, n);
        done += received;
    }
}

void DiscardLiteralOrExit(MbxConnection& connection, uint64_t n)
{
    uint64_t buffered = connection.count - connection.position;
    uint64_t done = std::min(n, buffered);
    connection.position += static_cast<size_t>(done);
    char scratch[literalPiece];
    while (done < n) {
        size_t received = 0;
        size_t piece = static_cast<size_t>(std::min<uint64_t>(n - done, sizeof scratch));
        if (const char* error = ReceiveAnswer(connection, scratch, piece, received))
            literalReadFailed(connection, error, "", 0, 0);
        done += received;
    }
}

const char* SendBytes(int socket, const char* bytes, size_t count)
{
    if (socket < 0)
        return SocketError;
    while (count > 0) {
        // MSG_NOSIGNAL: a peer that went away is a send error, not a SIGPIPE death.
        ssize_t n = send(socket, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A server that stops reading (in the middle of a large APPEND, say) must not hold
            // the run for ever: a send fails when nothing moves for as long as a read may wait.
            if (const char* error = WaitFor(socket, POLLOUT, writeTimeOutMillis, WriteTimeOutError))
                return error;
            continue;
        }
        if (n < 0)
            return systemError();
        if (n == 0)
            return FlowControlError;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return nullptr;
}

void SendTextOrExit(MbxConnection& connection, std::string_view wire, std::string_view trace)
{
    if (traceOn && !trace.empty())
        std::printf("%s>: %s\r\n", traceName(connection), Printable(trace).c_str());
    AnswerProgressed(connection);
    if (const char* error = SendBytes(connection.socket, wire.data(), wire.size())) {
        std::fprintf(stderr, " *** %s: send error: %s for %s\r\n",
                     connection.isSource ? "Source" : "Destination", error,
                     Printable(trace).c_str());
        std::exit(1);
    }
}
