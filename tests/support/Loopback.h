// Loopback: a client connection to a port of 127.0.0.1, or a datagram socket connected to a
// port of any loopback address, for tests that speak to a server they started themselves. No
// errors: -1 when the connection is refused.
#pragma once

// system
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace testsupport {

// A socket of the type connected to address:port (host order). receiveSeconds > 0: each read
// gives up after that long (a hung server fails the test rather than holding it).
inline int connectSocket(int type, unsigned address, unsigned short port, int receiveSeconds)
{
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    if (receiveSeconds > 0) {
        timeval limit{receiveSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    return fd;
}

// A TCP connection to 127.0.0.1:port.
inline int connectLoopback(unsigned short port, int receiveSeconds = 0)
{
    return connectSocket(SOCK_STREAM, INADDR_LOOPBACK, port, receiveSeconds);
}

// A datagram socket that sends only to address:port (host order) and takes answers only from
// there, as a manager behind a stateful firewall does. receiveSeconds as above.
inline int connectDatagram(unsigned address, unsigned short port, int receiveSeconds = 0)
{
    return connectSocket(SOCK_DGRAM, address, port, receiveSeconds);
}

}  // namespace testsupport
