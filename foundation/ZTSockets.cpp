// TCP and UDP sockets over BSD sockets. The sockets stay in blocking mode for their owners;
// the waits here are poll() calls against a monotonic deadline, and the transfers use
// MSG_DONTWAIT so that a spurious wake-up goes back to waiting instead of blocking.

// system
#include <arpa/inet.h>
#include <cstring>
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

// this folder
#include "foundation/ZTPollDeadline.h"
#include "foundation/ZTSockets.h"
#include "foundation/ZTUnixError.h"

// Opens, connects, reads, writes and closes IPv4 sockets, with addresses and ports in host byte
// order at the interface. Transfers try the system call first and wait in poll() only when it
// would block; interrupted calls are repeated. Results come back as a ZTError, null for success,
// and time-outs, a closed peer and an empty datagram have constants of their own here. A stream
// descriptor of -1 means closed: the closing functions store it and do nothing when they find it.
// Both full writes share one loop and differ only in how waitForRoom measures time.
constinit const ZTConstantString ZTSocketReadingTimeoutError{"time-out"};
constinit const ZTConstantString ZTSocketReadingEndError{"connection closed by peer"};
constinit const ZTConstantString ZTSocketWritingTimeoutError{"sending time-out"};
constinit const ZTConstantString ZTSocketFlowControlError{
    "flow control failure: send() returned 0"};
constinit const ZTConstantString ZTSocketEmptyDatagramError{"empty datagram received"};
constinit const ZTConstantString ZTResolverConfigurationFile{"/etc/resolv.conf"};

namespace {

// A burst of connects waits in the accept queue instead of being dropped; the system caps the
// value at its own maximum (net.core.somaxconn).
constexpr int ListenBacklog = SOMAXCONN;
constexpr int DatagramReceiveBuffer = 32768;

sockaddr_in makeAddress(unsigned address, unsigned short port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    return sa;
}

// Must run before any other call that can change errno, so the failure paths take the error first
// and close the descriptor afterwards.
[[nodiscard]] ZTError lastError()
{
    return ZTUnixError(errno);
}

// Closes a descriptor without disturbing errno, which the caller still has to report.
void closeKeepingErrno(int fd)
{
    int saved = errno;
    ::close(fd);
    errno = saved;
}

bool setBlocking(int fd, bool blocking)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    // Changes only the one flag and writes the others back as they were read.
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

// Waits until the connect in progress ends or the deadline passes; returns the errno value
// of the outcome (0: connected).
int finishConnect(int fd, ZTPollDeadline& deadline)
{
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        // The deadline is fixed by the caller, so a wait resumed after a signal gets only the time
        // that is left.
        int n = ::poll(&p, 1, deadline.remainingMilliseconds());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ETIMEDOUT;
        // Writable means only that the attempt has ended, not that it succeeded. SO_ERROR holds
        // the outcome, for example ECONNREFUSED, or 0 for a connection.
        int soError = 0;
        socklen_t len = sizeof soError;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) < 0) return errno;
        return soError;
    }
}

// Bytes still in the send queue (not yet taken by the peer); -1 when the system cannot tell.
int unsentBytes(int socket)
{
    int queued = 0;
    return ::ioctl(socket, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// Either result pointer may be null. If the call fails, as for the peer of an unconnected socket,
// or the address is not IPv4, the results are 0.
void getAddress(int socket, bool peer, unsigned* address, unsigned short* port)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int rc = peer ? getpeername(socket, reinterpret_cast<sockaddr*>(&sa), &len)
                  : getsockname(socket, reinterpret_cast<sockaddr*>(&sa), &len);
    bool ok = rc == 0 && sa.sin_family == AF_INET;
    if (address) *address = ok ? ntohl(sa.sin_addr.s_addr) : 0;
    if (port) *port = ok ? ntohs(sa.sin_port) : 0;
}

} // namespace

ZTError ZTCreateListenerSocket(int* socket, unsigned short port, unsigned address)
{
    *socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (*socket < 0) {
        *socket = -1;
        return lastError();
    }
    // Lets a restarted server bind its port while connections of the earlier run are still in
    // TIME_WAIT; without it bind would fail with EADDRINUSE.
    int one = 1;
    setsockopt(*socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = makeAddress(address, port);
    if (::bind(*socket, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ||
        ::listen(*socket, ListenBacklog) < 0) {
        ZTError error = lastError();
        ::close(*socket);
        *socket = -1;
        return error;
    }
    return nullptr;
}

ZTError ZTAcceptConnectionOnSocket(int listener, unsigned* peerAddress, int* newSocket)
{
    *newSocket = -1;
    sockaddr_in sa{};
    for (;;) {
        // Set anew on each pass, because accept4 overwrites it with the size of the address it
        // stored.
        socklen_t len = sizeof sa;
        int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
        if (fd >= 0) {
            *newSocket = fd;
            if (peerAddress) *peerAddress = ntohl(sa.sin_addr.s_addr);
            return nullptr;
        }
        if (errno != EINTR) return lastError();
    }
}

ZTError ZTConnectSocket(int* socket, unsigned address, unsigned short port, int timeout)
{
    // Non-blocking while connecting, so that an unanswered peer costs at most the time-out.
    *socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (*socket < 0) {
        *socket = -1;
        return lastError();
    }
    sockaddr_in sa = makeAddress(address, port);
    int outcome = 0;
    if (::connect(*socket, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        outcome = errno;
        // An interrupted non-blocking connect goes on in the background, as one in progress.
        if (outcome == EINPROGRESS || outcome == EINTR) {
            ZTPollDeadline deadline(timeout);
            outcome = finishConnect(*socket, deadline);
        }
    }
    // The owner expects a blocking socket, so a connection that cannot be switched back counts as
    // failed and is closed below.
    if (outcome == 0 && !setBlocking(*socket, true)) outcome = errno;
    if (outcome != 0) {
        ::close(*socket);
        *socket = -1;
        return ZTUnixError(outcome);
    }
    return nullptr;
}

ZTError ZTReadFromSocket(int socket, void* buffer, unsigned size, int timeout, unsigned* received)
{
    *received = 0;
    // One deadline for the whole call: wake-ups without data do not extend the time-out.
    ZTPollDeadline deadline(timeout);
    // Callers read when input is expected: receiving first saves the poll whenever it is there.
    for (;;) {
        ssize_t got = ::recv(socket, buffer, size, MSG_DONTWAIT);
        if (got > 0) {
            *received = static_cast<unsigned>(got);
            return nullptr;
        }
        // Zero bytes mean that the peer has ended its output. A size of 0 would give the same
        // result, so callers must pass room for at least one byte.
        if (got == 0) return &ZTSocketReadingEndError;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return lastError();
        for (;;) {
            pollfd p{socket, POLLIN, 0};
            int n = ::poll(&p, 1, deadline.remainingMilliseconds());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return &ZTSocketReadingTimeoutError;
            break;
        }
    }
}

ZTError ZTReadFromSocketSleeping(int socket, void* buffer, unsigned size, int timeout,
                                 unsigned* received, int* timeoutSet)
{
    *received = 0;
    // For SO_RCVTIMEO a zero would mean waiting without limit, so time-outs of 0 or less go to the
    // polling variant.
    if (timeout <= 0) return ZTReadFromSocket(socket, buffer, size, timeout, received);
    ZTPollDeadline deadline(timeout);
    // *timeoutSet remembers what this socket was last given and saves a system call when the same
    // time-out comes again. It belongs to one descriptor and must be reset when another socket
    // takes its place.
    if (*timeoutSet != timeout) {
        timeval limit{timeout, 0};
        if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
            return ZTReadFromSocket(socket, buffer, size, timeout, received);
        *timeoutSet = timeout;
    }
    for (;;) {
        ssize_t got = ::recv(socket, buffer, size, 0);
        if (got > 0) {
            *received = static_cast<unsigned>(got);
            return nullptr;
        }
        if (got == 0) return &ZTSocketReadingEndError;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return lastError();
        break;
    }
    // The socket's time-out ran out, or the descriptor does not block.
    int left = deadline.remainingMilliseconds();
    // A non-blocking descriptor gets here at once with nearly all its time left, and polling takes
    // over for the rest. Milliseconds are rounded up to seconds: 1500 gives 2, and 1 gives 1
    // instead of 0.
    if (left <= 0) return &ZTSocketReadingTimeoutError;
    return ZTReadFromSocket(socket, buffer, size, (left + 999) / 1000, received);
}

ZTError ZTReadFromAnySocket(int first, int second, void* buffer, unsigned size, int timeout,
                            unsigned* received, bool* fromSecond)
{
    *received = 0;
    ZTPollDeadline deadline(timeout);
    for (;;) {
        pollfd p[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
        int n = ::poll(p, 2, deadline.remainingMilliseconds());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return lastError();
        if (n == 0) return &ZTSocketReadingTimeoutError;
        // Any event counts, also a hang-up or an error, since the recv below then reports it. When
        // both sockets are ready the second one wins. *fromSecond is set before receiving, so it
        // also tells which socket an end or a receive error came from.
        bool useSecond = p[1].revents != 0;
        *fromSecond = useSecond;
        ssize_t got = ::recv(useSecond ? second : first, buffer, size, MSG_DONTWAIT);
        if (got > 0) {
            *received = static_cast<unsigned>(got);
            return nullptr;
        }
        if (got == 0) return &ZTSocketReadingEndError;
        // A wake-up without data goes back to polling both sockets, within the same deadline.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return lastError();
    }
}

ZTError ZTWriteToSocketNow(int socket, const void* bytes, unsigned length, unsigned* sent)
{
    *sent = 0;
    const char* cursor = static_cast<const char*>(bytes);
    while (*sent < length) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // could end the process.
        ssize_t n = ::send(socket, cursor + *sent, length - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            *sent += static_cast<unsigned>(n);
            continue;
        }
        if (n == 0) return &ZTSocketFlowControlError;
        if (errno == EINTR) continue;
        // A full queue is a success here. The caller must compare *sent with length and send the
        // remainder later.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return nullptr;
        return lastError();
    }
    return nullptr;
}

namespace {

// Waits for room in a full send queue. Without a bound the time-out measures lack of progress:
// a peer that reads slowly but steadily drains the queue and is given another turn. With one,
// the whole write must end by the deadline.
ZTError waitForRoom(int socket, int timeout, const ZTPollDeadline* bound)
{
    if (bound != nullptr) {
        // Checked before polling, because a peer that keeps making a little room would make every
        // poll succeed and carry the write past its deadline.
        if (bound->hasPassed()) return &ZTSocketWritingTimeoutError;
        pollfd p{socket, POLLOUT, 0};
        int n = ::poll(&p, 1, bound->remainingMilliseconds());
        if (n < 0 && errno != EINTR) return lastError();
        // An interrupted poll also returns null: writeAll then tries to send, and comes back here
        // if the queue is still full.
        return n == 0 ? &ZTSocketWritingTimeoutError : nullptr;
    }
    ZTPollDeadline deadline(timeout);
    int queued = unsentBytes(socket);
    for (;;) {
        pollfd p{socket, POLLOUT, 0};
        int n = ::poll(&p, 1, deadline.remainingMilliseconds());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return lastError();
        if (n > 0) return nullptr;
        int now = unsentBytes(socket);
        // With a time-out of 10 seconds, a queue that shrinks from 50000 to 30000 bytes earns
        // another 10 seconds; if it then still holds 30000, the write fails. A time-out of 0 or
        // less gets no second turn, nor does a queue whose size is unknown.
        if (timeout <= 0 || queued < 0 || now < 0 || now >= queued) return &ZTSocketWritingTimeoutError;
        queued = now;
        deadline = ZTPollDeadline(timeout);
    }
}

// After an error part of the data may already be on its way, and the count is not reported, so the
// caller cannot simply repeat the write on the same connection.
ZTError writeAll(int socket, const void* bytes, unsigned length, int timeout, const ZTPollDeadline* bound)
{
    const char* cursor = static_cast<const char*>(bytes);
    while (length > 0) {
        ssize_t sent = ::send(socket, cursor, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            cursor += sent;
            length -= static_cast<unsigned>(sent);
            continue;
        }
        if (sent == 0) return &ZTSocketFlowControlError;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return lastError();
        ZT_TRY(waitForRoom(socket, timeout, bound));
    }
    return nullptr;
}

}  // namespace

ZTError ZTWriteToSocket(int socket, const void* bytes, unsigned length, int timeout)
{
    // The time-out applies to each stall, so the whole write may take much longer than it.
    return writeAll(socket, bytes, length, timeout, nullptr);
}

ZTError ZTWriteToSocketWithin(int socket, const void* bytes, unsigned length, int timeout)
{
    // Started before the first send, so that sending and waiting together count against the
    // time-out.
    ZTPollDeadline deadline(timeout);
    return writeAll(socket, bytes, length, timeout, &deadline);
}

bool ZTSetSocketKeepAlive(int socket, int idleSeconds)
{
    int one = 1;
    // An idle time of 60 seconds gives probes every 30, 20 gives 10, and 1 gives 1. With four
    // probes, a silent peer on an idle connection is given up after about 60 + 4 * 30 = 180
    // seconds in the first case.
    int interval = idleSeconds >= 60 ? 30 : (idleSeconds > 1 ? idleSeconds / 2 : 1);
    int probes = 4;
    bool ok = setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) == 0;
    // The call stands before "&& ok" so that each option is still set after an earlier one has
    // failed; the result is true only if all four succeeded.
    ok = setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) == 0 && ok;
    ok = setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 && ok;
    return setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0 && ok;
}

// The listener reports a connection only when its first data has arrived, so accepting is usually
// followed by a read that need not wait. If the option is refused, accepting works as usual.
void ZTSetAcceptOnData(int socket, int seconds)
{
    (void)setsockopt(socket, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
}

// Switches off Nagle's algorithm: small writes leave at once instead of waiting for the
// acknowledgement of earlier ones.
void ZTSetSocketNoDelay(int socket)
{
    int one = 1;
    (void)setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The system may drop this mode again by itself, so it has to be set anew whenever a prompt
// acknowledgement matters.
void ZTAcknowledgePromptly(int socket)
{
    int one = 1;
    (void)setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// The peer reads the end of the data while this side can still receive. The descriptor stays open
// and must still be closed.
void ZTShutdownSocketOutput(int socket)
{
    if (socket != -1) ::shutdown(socket, SHUT_WR);
}

void ZTShutdownSocketInput(int socket)
{
    if (socket != -1) ::shutdown(socket, SHUT_RD);
}

void ZTCloseSocket(int* socket)
{
    // The shutdown that follows acts on the connection itself, even if a duplicate of the
    // descriptor exists, and wakes threads blocked on it; close alone would do neither.
    if (*socket == -1) return;
    ::shutdown(*socket, SHUT_RDWR);
    ::close(*socket);
    *socket = -1;
}

void ZTCloseListenerSocket(int* socket)
{
    ZTCloseSocket(socket);
}

// Without a shutdown only this descriptor goes away; a duplicate, such as one held by a forked
// process, keeps the connection up.
void ZTAbortConnectionAndCloseSocket(int* socket)
{
    if (*socket == -1) return;
    ::close(*socket);
    *socket = -1;
}

void ZTResetConnectionAndCloseSocket(int* socket)
{
    if (*socket == -1) return;
    // Lingering switched on with 0 seconds makes close discard unsent data and reset the
    // connection instead of ending it in the normal way.
    linger none{1, 0};
    (void)::setsockopt(*socket, SOL_SOCKET, SO_LINGER, &none, sizeof none);
    ::close(*socket);
    *socket = -1;
}

// Wakes a thread that is blocked on the socket but leaves the descriptor and *socket alone. The
// owner still closes it, so the number cannot be reused while that thread is using it.
void ZTAsyncAbortSocketConnection(int* socket)
{
    if (*socket == -1) return;
    ::shutdown(*socket, SHUT_RDWR);
}

// After binding to port 0, this tells which port the system picked.
void ZTSocketInetAddressAndPort(int socket, unsigned* address, unsigned short* port)
{
    getAddress(socket, false, address, port);
}

void ZTSocketPeerInetAddressAndPort(int socket, unsigned* address, unsigned short* port)
{
    getAddress(socket, true, address, port);
}

ZTError ZTCreateDatagramSocket(int* socket, unsigned short port, unsigned address, bool learnLocal)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // On failure *socket keeps its old value, unlike in ZTCreateListenerSocket, which sets it to
    // -1.
    if (fd < 0) return lastError();
    int size = DatagramReceiveBuffer;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Needed for the local result of ZTReceiveDatagramFromSocket; without this option no address
    // arrives with the datagram.
    if (learnLocal) {
        int on = 1;
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    sockaddr_in sa = makeAddress(address, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        ZTError error = lastError();
        closeKeepingErrno(fd);
        return error;
    }
    *socket = fd;
    return nullptr;
}

ZTError ZTSendDatagramToSocket(int socket, const void* bytes, unsigned length, unsigned address,
                               unsigned short port, unsigned from)
{
    sockaddr_in sa = makeAddress(address, port);
    iovec io{const_cast<void*>(bytes), length};
    msghdr message{};
    message.msg_name = &sa;
    message.msg_namelen = sizeof sa;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    // With from 0 no control data is attached and the system picks the source address. Otherwise
    // ipi_spec_dst carries it, and the interface index left at 0 leaves the choice of interface to
    // routing.
    if (from != 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = htonl(from);
        std::memcpy(CMSG_DATA(header), &info, sizeof info);
    }
    for (;;) {
        ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        // A datagram is taken whole or not at all, so there is no remainder to send.
        if (sent >= 0) return nullptr;
        if (errno != EINTR) return lastError();
    }
}

ZTError ZTReceiveDatagramFromSocket(int socket, void* buffer, unsigned* length, unsigned* address,
                                    unsigned short* port, unsigned* local)
{
    sockaddr_in sa{};
    for (;;) {
        // *length is the buffer's room on entry and the datagram's size on success. The message is
        // built anew on each pass because recvmsg writes its own lengths into it.
        iovec io{buffer, *length};
        msghdr message{};
        message.msg_name = &sa;
        message.msg_namelen = sizeof sa;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
        if (local) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
        }
        ssize_t got = ::recvmsg(socket, &message, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return lastError();
        // Returns before any result is stored, so the length, address and port keep their old
        // values.
        if (got == 0) return &ZTSocketEmptyDatagramError;
        *length = static_cast<unsigned>(got);
        if (address) *address = ntohl(sa.sin_addr.s_addr);
        if (port) *port = ntohs(sa.sin_port);
        if (local) {
            *local = 0;
            for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
                if (h->cmsg_level != IPPROTO_IP || h->cmsg_type != IP_PKTINFO) continue;
                // Copied out instead of being read in place, so the control data's alignment does
                // not matter.
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(h), sizeof info);
                // The address a reply should come from: the one asked, or for a broadcast the
                // interface's own.
                *local = ntohl(info.ipi_spec_dst.s_addr);
            }
        }
        return nullptr;
    }
}

// On a little-endian machine port 80, 0x0050, becomes 0x5000; on a big-endian one these four
// functions change nothing.
unsigned short ZTSwapHostShortToBig(unsigned short value) { return htons(value); }
unsigned short ZTSwapBigShortToHost(unsigned short value) { return ntohs(value); }
unsigned ZTSwapHostLongToBig(unsigned value) { return htonl(value); }
unsigned ZTSwapBigLongToHost(unsigned value) { return ntohl(value); }

// Neither function does anything, as BSD sockets need no process-wide set-up, so no call order
// depends on them.
void ZTInitSockets() {}
void ZTCloseSockets() {}
