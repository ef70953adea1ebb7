// Sockets and host addresses: free functions over BSD sockets, IPv4 only.
// Addresses are unsigned 32-bit values and ports unsigned 16-bit values, both in host order;
// time-outs are whole seconds, a negative one waits without limit. Every socket made here is
// close-on-exec, and sends never raise SIGPIPE: a write to a closed peer is an error result.
// Errors: ZTSocketReadingTimeoutError, ZTSocketReadingEndError, ZTSocketWritingTimeoutError,
// ZTSocketFlowControlError, ZTSocketEmptyDatagramError and the ZTUnixError objects (a connect
// that runs out of time gives the one of ETIMEDOUT, "no response").
#pragma once

// foundation
#include "foundation/ZTError.h"

// "time-out": no input arrived within the time-out.
extern const ZTConstantString ZTSocketReadingTimeoutError;
// "connection closed by peer": the read met the end of the stream.
extern const ZTConstantString ZTSocketReadingEndError;
// "sending time-out": the peer took no byte within the time-out.
extern const ZTConstantString ZTSocketWritingTimeoutError;
// "flow control failure: send() returned 0".
extern const ZTConstantString ZTSocketFlowControlError;
// "empty datagram received".
extern const ZTConstantString ZTSocketEmptyDatagramError;
// "/etc/resolv.conf", the resolver configuration file.
extern const ZTConstantString ZTResolverConfigurationFile;

// Time-out of ZTConnectSocket when the caller gives none.
constexpr int ZTDefaultConnectTimeout = 60;

// A TCP listening socket bound to the address (0: any) and port, SO_REUSEADDR set, backlog
// SOMAXCONN. On failure *socket is -1 and nothing stays open.
[[nodiscard]] ZTError ZTCreateListenerSocket(int* socket, unsigned short port, unsigned address);

// Accepts one connection (repeated on EINTR); *newSocket is -1 unless it succeeds.
[[nodiscard]] ZTError ZTAcceptConnectionOnSocket(int listener, unsigned* peerAddress,
                                                 int* newSocket);

// Connects a new TCP socket to the address and port, waiting at most timeout seconds for the
// peer to answer. On failure the socket is closed and *socket is -1.
[[nodiscard]] ZTError ZTConnectSocket(int* socket, unsigned address, unsigned short port,
                                      int timeout = ZTDefaultConnectTimeout);

// Waits at most timeout seconds for input (0: does not wait), then receives once, at most size
// bytes. *received is 0 unless some bytes came.
[[nodiscard]] ZTError ZTReadFromSocket(int socket, void* buffer, unsigned size, int timeout,
                                       unsigned* received);

// ZTReadFromSocket for a wait that usually finds nothing yet: the receive itself sleeps, one
// call in place of a try, a poll and a second try, with the same results. The socket's receive
// time-out is set only when *timeoutSet (the one set before, seconds; 0 none) differs; where it
// cannot be set, or the socket does not block, the rest of the time goes the usual way.
[[nodiscard]] ZTError ZTReadFromSocketSleeping(int socket, void* buffer, unsigned size, int timeout,
                                               unsigned* received, int* timeoutSet);

// The same over two sockets at once; *fromSecond tells which one the bytes came from (the
// second is preferred when both have input).
[[nodiscard]] ZTError ZTReadFromAnySocket(int first, int second, void* buffer, unsigned size,
                                          int timeout, unsigned* received, bool* fromSecond);

// Sends what the socket takes now, without waiting; *sent tells how much (every byte, or fewer
// when the peer's window is full).
[[nodiscard]] ZTError ZTWriteToSocketNow(int socket, const void* bytes, unsigned length,
                                         unsigned* sent);

// Sends every byte. The time-out measures lack of progress: a peer that takes nothing from the
// send queue for that long ends the write with ZTSocketWritingTimeoutError (0: never waits);
// one that reads slowly but steadily is served whole.
[[nodiscard]] ZTError ZTWriteToSocket(int socket, const void* bytes, unsigned length,
                                      int timeout);

// The same with a time-out for the whole write: a peer that takes a byte now and then cannot
// hold it longer (negative: no limit).
[[nodiscard]] ZTError ZTWriteToSocketWithin(int socket, const void* bytes, unsigned length,
                                            int timeout);

// Keep-alive probes after idleSeconds without traffic, so that a peer gone without a FIN
// (power loss, a dropped route) ends its session long before its read time-out. On a listening
// socket the options pass to every connection it accepts. False when one was not taken.
bool ZTSetSocketKeepAlive(int socket, int idleSeconds);
// A listening socket: connections are accepted once their first bytes arrived, or after about
// the given seconds when they stay silent.
void ZTSetAcceptOnData(int socket, int seconds);
// Each write leaves at once, not held back until the previous segment is acknowledged.
void ZTSetSocketNoDelay(int socket);
// What arrived until the next read is acknowledged at once, not after the delay.
void ZTAcknowledgePromptly(int socket);

// Ends the sending side alone: the peer reads the end of the stream, and what it sent or still
// sends can be read. Nothing for -1.
void ZTShutdownSocketOutput(int socket);
// Ends the receiving side alone: a thread blocked reading returns, and what is written still
// goes to the peer. Nothing for -1.
void ZTShutdownSocketInput(int socket);
// Shut down both ways and close; nothing for -1. *socket is -1 afterwards.
void ZTCloseSocket(int* socket);
void ZTCloseListenerSocket(int* socket);
// Closes without a shutdown; *socket is -1 afterwards.
void ZTAbortConnectionAndCloseSocket(int* socket);
// Resets the connection (a zero linger time: what is still unsent is dropped, the peer gets a
// reset) and closes; *socket is -1 afterwards.
void ZTResetConnectionAndCloseSocket(int* socket);
// Shuts the socket down without closing it, so that a thread blocked on it returns; the owner
// still closes it.
void ZTAsyncAbortSocketConnection(int* socket);

// Local and peer address and port; either output may be null; both 0 when unknown.
void ZTSocketInetAddressAndPort(int socket, unsigned* address, unsigned short* port);
void ZTSocketPeerInetAddressAndPort(int socket, unsigned* address, unsigned short* port);

// A UDP socket bound to the address and port (0: the system chooses), receive buffer 32768.
// learnLocal: each datagram tells which of our addresses it was sent to (the receive's local).
// *socket is written only on success.
[[nodiscard]] ZTError ZTCreateDatagramSocket(int* socket, unsigned short port, unsigned address,
                                             bool learnLocal = false);
// from: the local address the datagram leaves from (0: the system chooses), for a socket bound
// to every address that answers from the one it was asked at.
[[nodiscard]] ZTError ZTSendDatagramToSocket(int socket, const void* bytes, unsigned length,
                                             unsigned address, unsigned short port,
                                             unsigned from = 0);
// Waits for one datagram. *length is the buffer size on entry and the datagram size on return;
// address, port and local may be null; local receives the address of ours the datagram was
// sent to (0 when the socket was not made to learn it). An empty datagram fails and sets no output.
[[nodiscard]] ZTError ZTReceiveDatagramFromSocket(int socket, void* buffer, unsigned* length,
                                                  unsigned* address, unsigned short* port,
                                                  unsigned* local = nullptr);

unsigned short ZTSwapHostShortToBig(unsigned short value);
unsigned short ZTSwapBigShortToHost(unsigned short value);
unsigned ZTSwapHostLongToBig(unsigned value);
unsigned ZTSwapBigLongToHost(unsigned value);

// Nothing to set up on this platform.
void ZTInitSockets();
void ZTCloseSockets();

// Up to max name-server addresses from the resolver configuration file (0 stands for the local
// host); returns how many were stored. The second form reads another file of that format.
int ZTGetDNSAddresses(unsigned* addresses, int max);
int ZTGetDNSAddressesFromFile(const char* path, unsigned* addresses, int max);
