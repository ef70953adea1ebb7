// VNotifyMail: the ring of pending notifications and the non-blocking sender.

// system
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

// foundation
#include "foundation/ZTLock.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"
#include "kernel/ServerTasks.h"

// this folder
#include "queue/VNotifyMail.h"

namespace {

// Queues IPv4 addresses from any thread and lets one periodic task turn each into a short TCP
// message. NotifyUserFinger writes the ring under notifyLock; cycle first looks after the
// connections under way, then takes at most one address out and hands it to StartConnection. A
// connection that does not complete at once waits in a list that CheckConnections polls on later
// turns. init must run before anything is queued, since a null notifyLock makes both ends return
// early.
constexpr unsigned ringSize = 50;
// How long a connection may take before it is given up (checked once per loop turn).
constexpr unsigned connectSeconds = 10;
const char request[] = "nm_notifyuser\r\n";

ZTLock* notifyLock = nullptr;
unsigned int ring[ringSize];
// Written under the lock; the sending task's quick test reads them without it.
std::atomic<unsigned> writeIndex{0};
std::atomic<unsigned> readIndex{0};
std::atomic<unsigned short> fingerPort{79};

struct Connecting {
    int socket;
    unsigned int started;
};
std::vector<Connecting> connecting;  // main thread only

void Finish(Connecting& c)
{
    ::close(c.socket);
    c.socket = -1;
}

// Checks connections under way without waiting: a connected one gets the request.
void CheckConnections()
{
    // Called at the start of each cycle, even when the ring is empty, so connections under way
    // still finish or time out.
    if (connecting.empty()) return;
    std::vector<pollfd> fds;
    for (const Connecting& c : connecting) fds.push_back({c.socket, POLLOUT, 0});
    (void)::poll(fds.data(), nfds_t(fds.size()), 0);
    unsigned int now = ZTGMTNonExactTime();
    // fds and connecting share indexes, so nothing is erased inside this loop; Finish marks an
    // entry with socket -1 and the erase afterwards drops it.
    for (size_t i = 0; i < connecting.size(); i++) {
        Connecting& c = connecting[i];
        if ((fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            int error = 0;
            socklen_t length = sizeof error;
            // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded. A
            // refused connection is closed without a request.
            if (getsockopt(c.socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
                (void)::send(c.socket, request, sizeof request - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            // Either way the socket is closed here, and no reply is read.
            Finish(c);
        } else if (now - c.started > connectSeconds) {
            Finish(c);
        }
    }
    std::erase_if(connecting, [](const Connecting& c) { return c.socket < 0; });
}

void StartConnection(unsigned int address)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(fingerPort.load());
    peer.sin_addr.s_addr = htonl(address);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    if (rc == 0) {
        (void)::send(fd, request, sizeof request - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
    } else if (errno == EINPROGRESS) {
        connecting.push_back({fd, ZTGMTNonExactTime()});
    } else {
        ::close(fd);  // not retried, not logged
    }
}

}  // namespace

void NotifyUserFinger(unsigned int address)
{
    if (address == 0 || notifyLock == nullptr) return;
    ZBLockHolder hold(*notifyLock);
    unsigned w = writeIndex.load(), r = readIndex.load();
    // One slot stays empty so that equal indexes can only mean an empty ring: with r = 0 and w =
    // 49, (49 + 1) % 50 is 0, which counts as full.
    if ((w + 1) % ringSize == r) {
        ServerLog(1, "NotifyMail table is full");
        return;
    }
    for (unsigned i = r; i != w; i = (i + 1) % ringSize)
        if (ring[i] == address) return;
    ring[w] = address;
    writeIndex.store((w + 1) % ringSize);
}

void VNotifyMail::cycle()
{
    CheckConnections();
    if (readIndex.load() == writeIndex.load() || notifyLock == nullptr) return;
    unsigned int address = 0;
    {
        ZBLockHolder hold(*notifyLock);
        unsigned r = readIndex.load();
        // Tested again under the lock, because the test above ran without it. Address 0 can then
        // stand for "nothing taken", as NotifyUserFinger never queues it.
        if (r != writeIndex.load()) {
            address = ring[r];
            readIndex.store((r + 1) % ringSize);
        }
    }
    if (address == 0) return;
    ServerLog(4, "sending finger notification to %i", address);
    StartConnection(address);
}

int VNotifyMail::pendingCount()
{
    // Adding ringSize keeps the unsigned difference from wrapping: w = 2 and r = 48 give (2 + 50 -
    // 48) % 50 = 4.
    return int((writeIndex.load() + ringSize - readIndex.load()) % ringSize);
}

int VNotifyMail::connectingCount() { return int(connecting.size()); }
void VNotifyMail::setPort(unsigned short port) { fingerPort.store(port); }

void VNotifyMail::init()
{
    if (notifyLock != nullptr) return;
    notifyLock = new ZTLock("NotifyMail");
    InstallCycleTask(cycle);
}

void VNotifyMail::retire()
{
    if (notifyLock == nullptr) return;
    RemoveCycleTask(cycle);
    for (Connecting& c : connecting) Finish(c);
    connecting.clear();
    notifyLock->release();
    notifyLock = nullptr;
    // Addresses still waiting are discarded, so a later init starts with an empty ring.
    writeIndex = readIndex = 0;
}
