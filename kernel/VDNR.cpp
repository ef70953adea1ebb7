// The resolver's state, its transactions over UDP and TCP, the receiver thread and settings.

// system
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

// foundation
#include "foundation/ZBLinkFields.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTPollDeadline.h"
#include "foundation/ZTSockets.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"
#include "foundation/ZTUnixError.h"

// this folder
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VDNR.h"
#include "kernel/VSettings.h"

constinit const ZTConstantString HostUnknownError{"host name is unknown"};
constinit const ZTConstantString DNRTimeoutError{"DNS transaction timeout"};
constinit const ZTConstantString DNRSystemError{"DNR System Error"};
constinit const ZTConstantString DNRNameTooLongError{"domain name is too long"};
constinit const ZTConstantString DNRBadNameError{"domain name is not valid"};
constinit const ZTConstantString DNRBadPortError{"port number is not valid"};
constinit const ZTConstantString DNRBadResponseError{"Bad DNS response"};
constinit const ZTConstantString DNRTruncatedError{"Truncated DNS response"};
constinit const ZTConstantString DNRResponseTooLongError{"DNS response is too long"};
constinit const ZTConstantString DNRResponseTooShortError{"DNS response is too short"};
constinit const ZTConstantString DNRBadQuestionError{"bad Q data format in DNS response"};
constinit const ZTConstantString DNRNoADataError{"no DNS A-data returned"};
constinit const ZTConstantString DNRNoMXDataError{"no DNS MX-data returned"};
constinit const ZTConstantString DNREmptyAError{"DNS A-record is empty"};
constinit const ZTConstantString DNREmptyMXError{"DNS MX-record is empty"};
constinit const ZTConstantString DNRBadARecordError{"bad RR format in DNS A response"};
constinit const ZTConstantString DNRBadMXRecordError{"bad RR format in DNS MX response"};
constinit const ZTConstantString DNRBadMXFormatError{"bad MX record format"};

constinit const ZTConstantString keyDNRLogLevel{"DNRLogLevel"};
constinit const ZTConstantString keyDNRMaxRequests{"DNRMaxRequests"};

namespace {

constinit const ZTConstantString rcode0{"OK"};
constinit const ZTConstantString rcode1{"DNR format error"};
constinit const ZTConstantString rcode2{"DNS server failure"};
constinit const ZTConstantString rcode4{"DNS operation is not implemented"};
constinit const ZTConstantString rcode5{"DNS operation is refused"};
constinit const ZTConstantString rcode6{"DNS code 6"};
constinit const ZTConstantString rcode7{"DNS code 7"};
constinit const ZTConstantString rcode8{"DNS code 8"};
constinit const ZTConstantString rcode9{"DNS code 9"};
constinit const ZTConstantString rcode10{"DNS code 10"};
constinit const ZTConstantString rcode11{"DNS code 11"};
constinit const ZTConstantString rcode12{"DNS code 12"};
constinit const ZTConstantString rcode13{"DNS code 13"};
constinit const ZTConstantString rcode14{"DNS code 14"};
constinit const ZTConstantString rcode15{"DNS code 15"};
const ZTConstantString* const rcodeErrors[16] = {
    &rcode0, &rcode1, &rcode2, &HostUnknownError, &rcode4, &rcode5, &rcode6, &rcode7, &rcode8, &rcode9, &rcode10, &rcode11, &rcode12, &rcode13, &rcode14, &rcode15};

const char* const typeNames[16] = {"T0", "A",  "NS",  "T3",  "T4",  "CNAME", "T6",    "T7",
                                   "T8", "T9", "T10", "T11", "PTR", "HINFO", "T14", "MX"};

constexpr int maxServers = 10;
constexpr int udpTries = 5;
// As long as a TCP answer's 16-bit length says: a domain of many MX records needs more than 4 kB.
constexpr unsigned int tcpMaxResponse = 65535;
// A name server may send a datagram past 512 bytes without setting TC; one cut to fit a
// smaller buffer would never parse, and the domain's mail would wait until it expired.
constexpr unsigned int udpBufferSize = tcpMaxResponse;
constexpr int tcpTimeout = 30;
constexpr unsigned short dnsPort = 53;

struct DNSRequest {
    DNSRequest* prev = nullptr;
    DNSRequest* next = nullptr;
    int id = 0;
    unsigned int server = 0;
    // Its own socket, on a port of its own: an answer must come to it, from a server it asked.
    int socket = -1;
    unsigned int asked[udpTries];
    int askedCount = 0;
    const char* name = nullptr;
    unsigned char query[300];
    unsigned int queryLength = 0;
    unsigned char response[tcpMaxResponse];
    unsigned int responseLength = 0;
    bool answered = false;

    void log(int level, const char* format, const auto&... values) const
    {
        if (level > VDNR::getLogLevel()) return;
        char source[16];
        snprintf(source, sizeof source, "DNR-%05d", id);
        VDNR::logArgs(source, name, level, format, ZTLogArgPack(values...));
    }
};

// The server list is replaced whole; readers copy it under a short spin-free snapshot.
struct ServerList {
    unsigned int addresses[maxServers];
    int count;
};
std::atomic<ServerList*> servers{nullptr};
// Lists replaced while look-ups may still read them; freed at retire.
ServerList* oldLists[64];
int oldListCount = 0;

int dnrSocket = -1;
// Wakes the receiver to poll the socket of a request just queued.
int wakePipe[2] = {-1, -1};
// Sockets of requests that left the queue. Only the receiver closes them, between two polls,
// so it never polls a descriptor that has been closed and perhaps reused (lock held).
std::vector<int> leftSockets;
unsigned int ownAddress = 0;
unsigned short ownPort = 0;
ZTLock* dnrLock = nullptr;
ZTSemaphore* dnrLimit = nullptr;
DNSRequest* firstRequest = nullptr;
DNSRequest* lastRequest = nullptr;
std::atomic<bool> receiverRunning{false};
std::atomic<bool> stopping{false};
std::atomic<int> logLevel{3};
std::atomic<int> tryWaitUnit{7};
// The limit of transactions in flight, kept while the semaphore does not exist.
std::atomic<int> requestLimit{10};

unsigned int get16(const unsigned char* p)
{
    return (unsigned int)p[0] << 8 | p[1];
}

// A request ID from the kernel's random source, never 0 and not already pending (lock held).
int newRequestID()
{
    for (;;) {
        uint16_t value = 0;
        if (getrandom(&value, sizeof value, 0) != (ssize_t)sizeof value) continue;
        int id = value;
        if (id == 0) continue;
        bool used = false;
        for (DNSRequest* r = firstRequest; r != nullptr; r = r->next) used |= r->id == id;
        if (!used) return id;
    }
}

void enqueue(DNSRequest* request)
{
    ZBLinkAppend<&DNSRequest::prev, &DNSRequest::next>(firstRequest, lastRequest, request);
}

void dequeue(DNSRequest* request)
{
    ZBLinkUnlink<&DNSRequest::prev, &DNSRequest::next>(firstRequest, lastRequest, request);
}

// A late answer from a server asked on an earlier try still counts.
bool wasAsked(const DNSRequest& request, unsigned int address)
{
    for (int i = 0; i < request.askedCount; i++)
        if (request.asked[i] == address) return true;
    return false;
}

// The receiver serves every socket from one thread: a readiness that comes to nothing (a
// datagram dropped for its checksum) must not leave it blocked on one of them.
[[nodiscard]] ZTError nonBlocking(int socket)
{
    int flags = fcntl(socket, F_GETFL);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) return ZTUnixError(errno);
    return nullptr;
}

// A socket on a port drawn at random from the unprivileged range, so that a forger off the
// path must guess the port as well as the ID; the system's choice when the draws are taken.
[[nodiscard]] ZTError openQuerySocket(int* socket)
{
    ZTError error = nullptr;
    bool bound = false;
    for (int i = 0; i < 16 && !bound; i++) {
        uint16_t value = 0;
        if (getrandom(&value, sizeof value, 0) != (ssize_t)sizeof value) break;
        unsigned short port = (unsigned short)(1024 + value % (65536 - 1024));
        bound = ZTCreateDatagramSocket(socket, port, 0) == nullptr;
    }
    if (!bound) ZT_TRY(ZTCreateDatagramSocket(socket, 0, 0));
    if ((error = nonBlocking(*socket)) != nullptr) ZTCloseSocket(socket);
    return error;
}

void wakeReceiver()
{
    char byte = 1;
    // A full pipe already holds a wake-up.
    (void)!write(wakePipe[1], &byte, 1);
}

// Lock held. Once the receiver has ended nothing polls the socket, so it closes at once.
void leaveQueue(DNSRequest& request)
{
    dequeue(&request);
    if (request.socket < 0) return;
    if (receiverRunning) leftSockets.push_back(request.socket);
    else ZTCloseSocket(&request.socket);
    request.socket = -1;
}

unsigned char foldCase(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : c;
}

// An answer belongs to the request only when it carries the request's ID and asks the same
// question (name without regard to case, type and class); anything else may be forged.
bool answersRequest(const DNSRequest& request, const unsigned char* data, unsigned int length)
{
    if (length < 12 || (int)get16(data) != request.id) return false;
    if (get16(data + 4) != 1) return false;
    unsigned int question = request.queryLength - 12;
    if (length < 12 + question) return false;
    for (unsigned int i = 0; i < question; i++)
        if (foldCase(data[12 + i]) != foldCase(request.query[12 + i])) return false;
    return true;
}

[[nodiscard]] ZTError udpTransaction(DNSRequest& request, int type)
{
    if (dnrLock == nullptr) return &DNRSystemError;
    ZT_TRY(openQuerySocket(&request.socket));
    request.askedCount = 0;
    ZBLockHolder hold(*dnrLock, 0);
    request.id = newRequestID();
    request.query[0] = (unsigned char)(request.id >> 8);
    request.query[1] = (unsigned char)request.id;
    request.answered = false;
    request.log(4, "%s-request", typeNames[type & 15]);
    enqueue(&request);
    wakeReceiver();
    for (int i = 0; i < udpTries && !stopping && !request.answered; i++) {
        ServerList* list = servers.load(std::memory_order_acquire);
        request.server = list->addresses[i % list->count];
        request.asked[request.askedCount++] = request.server;
        hold.unlockWithCondition(0);
        ZTError error = ZTSendDatagramToSocket(request.socket, request.query, request.queryLength,
                                               request.server, dnsPort);
        if (error != nullptr) {
            // The receiver may be handing this request its answer right now.
            for (;;) {
                hold.relock();
                int condition = hold.condition();
                if (condition == 0 || condition == request.id) break;
                hold.unlock();
                ZTThread::delayInMilliseconds(20);
            }
            leaveQueue(request);
            hold.unlockWithCondition(0);
            request.log(1, "Failed to send to DNS %i. %X", request.server, error);
            return error;
        }
        request.log(4, "request sent to %i", request.server);
        unsigned int deadline = ZTGMTNonExactTime() + (unsigned int)(tryWaitUnit * (i + 1));
        (void)hold.relockWhenCondition(request.id, deadline);
        if (hold.condition() == request.id) request.answered = true;
    }
    leaveQueue(request);
    if (!request.answered) {
        // The lock may hold 0 or, after a late hand-over to a stopped wait, our own ID.
        hold.unlockWithCondition(0);
        request.log(3, "time-out");
        return &DNRTimeoutError;
    }
    hold.unlockWithCondition(0);
    return stopping ? &DNRTimeoutError : nullptr;
}

// One wait of tcpTimeout for all of it: a name server sending a byte now and then would else
// hold the look-up, and a unit of the limit, for as long as it likes.
[[nodiscard]] ZTError readExactly(int socket, unsigned char* buffer, unsigned int length)
{
    const ZTPollDeadline deadline(tcpTimeout);
    unsigned int got = 0;
    while (got < length) {
        int left = (deadline.remainingMilliseconds() + 999) / 1000;
        if (left <= 0) return &ZTSocketReadingTimeoutError;
        unsigned int n = 0;
        ZT_TRY(ZTReadFromSocket(socket, buffer + got, length - got, left, &n));
        got += n;
    }
    return nullptr;
}

[[nodiscard]] ZTError tcpExchange(DNSRequest& request, int socket)
{
    unsigned char prefix[2] = {(unsigned char)(request.queryLength >> 8),
                               (unsigned char)request.queryLength};
    ZT_TRY(ZTWriteToSocket(socket, prefix, 2, tcpTimeout));
    ZT_TRY(ZTWriteToSocket(socket, request.query, request.queryLength, tcpTimeout));
    ZT_TRY(readExactly(socket, prefix, 2));
    unsigned int length = get16(prefix);
    if (length > tcpMaxResponse) return &DNRResponseTooLongError;
    ZT_TRY(readExactly(socket, request.response, length));
    request.responseLength = length;
    if (length >= 12 && !answersRequest(request, request.response, length))
        return &DNRBadResponseError;
    return nullptr;
}

[[nodiscard]] ZTError tcpTransaction(DNSRequest& request, int type)
{
    if (dnrLock == nullptr) return &DNRSystemError;
    {
        ZBLockHolder hold(*dnrLock, 0);
        request.id = newRequestID();
        hold.unlockWithCondition(0);
    }
    request.query[0] = (unsigned char)(request.id >> 8);
    request.query[1] = (unsigned char)request.id;
    request.log(4, "TCP %s-request to %i", typeNames[type & 15], request.server);
    int socket = -1;
    ZTError error = ZTConnectSocket(&socket, request.server, dnsPort, tcpTimeout);
    if (error == nullptr) error = tcpExchange(request, socket);
    ZTCloseSocket(&socket);
    if (error != nullptr)
        request.log(3, "TCP %s-request to %i failed. %X", typeNames[type & 15], request.server,
                    error);
    return error;
}

// The common part of every look-up: query, TCP repeat when truncated, result code.
[[nodiscard]] ZTError lookup(DNSRequest& request, const char* name, int type)
{
    ZTError error = nullptr;
    request.name = name;
    request.queryLength = VDNR::buildQuery(name, type, request.query, sizeof request.query, error);
    if (request.queryLength == 0) {
        VDNR::log(3, "name too long: %s", name);
        return error;
    }
    if (dnrLimit == nullptr) return &DNRSystemError;
    dnrLimit->p();
    error = udpTransaction(request, type);
    dnrLimit->v();
    if (error != nullptr) return error;
    if (request.responseLength < 12) return &DNRResponseTooShortError;
    if (request.response[2] & 2) {
        dnrLimit->p();
        error = tcpTransaction(request, type);
        dnrLimit->v();
        if (error != nullptr) return error;
        if (request.responseLength < 12) return &DNRResponseTooShortError;
    }
    bool qr = request.response[2] & 0x80;
    bool tc = request.response[2] & 2;
    int rcode = request.response[3] & 15;
    int level = (!qr || tc) ? 1 : rcode == 0 ? 5 : 3;
    request.log(level, "%s:%s%s%s", typeNames[type & 15], qr ? "" : "(qr=0), ",
                rcodeErrors[rcode], tc ? "(TRUNCATED)" : "");
    if (!qr) return &DNRBadResponseError;
    if (tc) return &DNRTruncatedError;
    return rcode == 0 ? nullptr : rcodeErrors[rcode];
}

// A datagram that came to a request's socket (or to the resolver's own, which no request uses).
void takeResponse(int socket, const unsigned char* data, unsigned int length, unsigned int sender,
                  unsigned short senderPort)
{
    int id = (int)get16(data);
    ZBLockHolder hold(*dnrLock, 0);
    DNSRequest* request = firstRequest;
    while (request != nullptr && request->socket != socket) request = request->next;
    if (request != nullptr &&
        (request->answered || senderPort != dnsPort || !wasAsked(*request, sender) ||
         !answersRequest(*request, data, length)))
        request = nullptr;
    if (request == nullptr) {
        VDNR::log(3, "got response from %i for an unqueued request %d; discarded", sender, id);
        return;
    }
    memcpy(request->response, data, length);
    request->responseLength = length;
    request->log(5, "got %d bytes from %i:%P", length, sender, length, data);
    // Hands the answer to the waiting request and waits until it has taken it.
    hold.unlockWithCondition(id);
    (void)hold.relockWhenCondition(0);
}

}  // namespace

int VDNR::getLogLevel()
{
    return logLevel.load(std::memory_order_relaxed);
}

void VDNR::logArgs(const char* source, const char* name, int level, const char* format,
                   ZTLogArgs args)
{
    VLog* log = SystemLog.load(std::memory_order_acquire);
    if (log != nullptr) log->log(source, name, level, format, args);
}

void VDNR::setTryWaitUnit(int seconds)
{
    tryWaitUnit = seconds > 0 ? seconds : 1;
}

void VDNR::readAddresses()
{
    ServerList* list = new ServerList;
    list->count = ZTGetDNSAddresses(list->addresses, maxServers);
    for (int i = 0; i < list->count; i++)
        if (list->addresses[i] == 0) list->addresses[i] = 0x7F000001;
    if (list->count <= 0) {
        list->addresses[0] = 0x7F000001;
        list->count = 1;
    }
    ServerList* old = servers.exchange(list, std::memory_order_acq_rel);
    // Look-ups may still walk the old list; it is kept until retire.
    if (old != nullptr) {
        if (oldListCount < 64) oldLists[oldListCount++] = old;
    }
}

void VDNR::init()
{
    if (LogEverything) logLevel = 5;
    ZTError error = ZTCreateDatagramSocket(&dnrSocket, 0, 0);
    if (error == nullptr && (error = nonBlocking(dnrSocket)) != nullptr) ZTCloseSocket(&dnrSocket);
    if (error == nullptr && pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = ZTUnixError(errno);
        ZTCloseSocket(&dnrSocket);
    }
    if (error != nullptr) {
        dnrSocket = -1;
        ServerLog(0, "Failed to create a DNR socket: %X", error);
        stopping = true;
        AbendServer();
        return;
    }
    readAddresses();
    ZTSocketInetAddressAndPort(dnrSocket, &ownAddress, &ownPort);
    if (ownAddress == 0) ownAddress = 0x7F000001;
    dnrLock = new ZTLock("DNR");
    dnrLimit = new ZTSemaphore("DNR Limit");
    dnrLimit->setLimit(requestLimit);
    stopping = false;
    dnrLock->announceCondition(-1);
    error = ZTThread::detachThread(receiver, nullptr, 0);
    if (error != nullptr) {
        ServerLog(0, "Failed to create a DNR socket: %X", error);
        stopping = true;
        AbendServer();
        return;
    }
    // The receiver runs once the condition is 0.
    ZBLockHolder started(*dnrLock, 0);
}

void VDNR::receiver(ZTObject*)
{
    ZTThread* self = ZTThread::currentThread();
    if (self != nullptr) self->setNameAndID("DNR Receiver", 0);
    {
        ZBLockHolder hold(*dnrLock, -1);
        receiverRunning = true;
        hold.unlockWithCondition(0);
    }
    std::vector<unsigned char> buffer(udpBufferSize);
    std::vector<pollfd> polled;
    while (!stopping) {
        {
            ZBLockHolder hold(*dnrLock, 0);
            for (int& socket : leftSockets) ZTCloseSocket(&socket);
            leftSockets.clear();
            polled.assign({{dnrSocket, POLLIN, 0}, {wakePipe[0], POLLIN, 0}});
            for (DNSRequest* r = firstRequest; r != nullptr; r = r->next)
                if (r->socket >= 0) polled.push_back({r->socket, POLLIN, 0});
            hold.unlockWithCondition(0);
        }
        if (poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) continue;
            ServerLog(1, "DNR Receiving failed. %X", ZTUnixError(errno));
            ZTThread::delayInMilliseconds(20);
            continue;
        }
        if (stopping) break;
        if (polled[1].revents != 0) {
            char drain[64];
            while (read(wakePipe[0], drain, sizeof drain) > 0) {
            }
        }
        for (size_t i = 0; i < polled.size(); i++) {
            if (i == 1 || polled[i].revents == 0) continue;
            unsigned int length = udpBufferSize;
            unsigned int sender = 0;
            unsigned short senderPort = 0;
            ZTError error = ZTReceiveDatagramFromSocket(polled[i].fd, buffer.data(), &length, &sender,
                                                        &senderPort);
            if (stopping) break;
            if (error == ZTUnixError(EAGAIN)) continue;
            if (error != nullptr) {
                ServerLog(1, "DNR Receiving failed. %X", error);
                continue;
            }
            if (length < 12) continue;
            takeResponse(polled[i].fd, buffer.data(), length, sender, senderPort);
        }
    }
    ZBLockHolder hold(*dnrLock);
    receiverRunning = false;
    hold.unlockWithCondition(-1);
}

void VDNR::stop()
{
    if (dnrLock == nullptr) return;
    stopping = true;
    ZBLockHolder hold(*dnrLock, 0);
    log(4, "closing");
    if (receiverRunning) {
        hold.unlock();
        int killer = -1;
        if (ZTCreateDatagramSocket(&killer, 0, 0) == nullptr) {
            (void)ZTSendDatagramToSocket(killer, "aaaaaaaaaa", 10, ownAddress, ownPort);
            (void)hold.relockWhenCondition(-1);
            ZTCloseSocket(&killer);
        } else {
            log(0, "failed to create a killer socket, doing it the hard way");
            ZTCloseSocket(&dnrSocket);
            wakeReceiver();
            (void)hold.relockWhenCondition(-1);
        }
    }
    while (DNSRequest* request = firstRequest) {
        request->log(3, "aborting transaction on close");
        // The waiting request wakes, sees the stopping flag, leaves the queue and sets 0.
        hold.unlockWithCondition(request->id);
        (void)hold.relockWhenCondition(0);
    }
    hold.unlockWithCondition(0);
    log(4, "closed");
}

void VDNR::retire()
{
    if (!stopping) ZTLog("+++ DNR close: not stopped");
    if (firstRequest != nullptr) ZTLog("+++ DNR close: request queue is not empty");
    if (dnrLock != nullptr) {
        ZTObject::release(dnrLock);
        dnrLock = nullptr;
        dnrLimit->release();
        dnrLimit = nullptr;
        ZTCloseSocket(&dnrSocket);
        for (int& socket : leftSockets) ZTCloseSocket(&socket);
        leftSockets.clear();
        close(wakePipe[0]);
        close(wakePipe[1]);
        wakePipe[0] = wakePipe[1] = -1;
    }
    delete servers.exchange(nullptr);
    for (int i = 0; i < oldListCount; i++) delete oldLists[i];
    oldListCount = 0;
}

ZTError VDNR::searchAddresses(const char* name, unsigned int* addresses, int capacity)
{
    addresses[0] = 0;
    unsigned int literal = ZTStringToInetAddress(name);
    if (literal != 0) {
        addresses[0] = literal;
        addresses[1] = 0;
        return nullptr;
    }
    DNSRequest* request = new DNSRequest;
    ZTError error = lookup(*request, name, 1);
    if (error == nullptr)
        error = parseAddresses(request->response, request->responseLength, addresses, capacity);
    delete request;
    if (error != nullptr) addresses[0] = 0;
    return error;
}

ZTError VDNR::searchAddressesWithPort(const char* name, unsigned int* addresses, int capacity,
                                      int* port)
{
    const char* colon = static_cast<const char*>(memchr(name, ':', strnlen(name, 128)));
    if (colon == nullptr) return searchAddresses(name, addresses, capacity);
    // "[a.b.c.d:port]", the literal with its port inside the brackets: cut at the colon it
    // would be looked up as the name "[a.b.c.d".
    unsigned int literalPort = 0;
    if (name[0] == '[') {
        if (unsigned int literal = ZTStringToInetAddressAndPort(name, &literalPort)) {
            if (literalPort < 1 || literalPort > 65535) return &DNRBadPortError;
            addresses[0] = literal;
            addresses[1] = 0;
            if (port != nullptr) *port = int(literalPort);
            return nullptr;
        }
    }
    // A port past 16 bits would connect to another one, cut short.
    if (ZTPortTextOutOfRange(colon + 1)) return &DNRBadPortError;
    char host[130];
    memcpy(host, name, (size_t)(colon - name));
    host[colon - name] = 0;
    if (port != nullptr) *port = ZTStringToNum(colon + 1);
    return searchAddresses(host, addresses, capacity);
}

ZTError VDNR::searchMXRecords(const char* domain, dnsMXSearchResult* result, unsigned int size)
{
    result->count = 0;
    DNSRequest* request = new DNSRequest;
    ZTError error = lookup(*request, domain, 15);
    if (error == nullptr)
        error = parseMXRecords(request->response, request->responseLength, result, size);
    delete request;
    return error;
}

void VDNR::getSettings(VSettings* settings)
{
    settings->addInt(logLevel, &keyDNRLogLevel);
    settings->addInt(requestLimit, &keyDNRMaxRequests);
}

bool VDNR::setSettings(const VSettings* settings)
{
    bool ok = true;
    ok &= settings->getLogLevel(logLevel, &keyDNRLogLevel);
    int limit = requestLimit;
    if (settings->getInt(&limit, 1, 10000, &keyDNRMaxRequests)) {
        requestLimit = limit;
        if (dnrLimit != nullptr) dnrLimit->setLimit(limit);
    } else {
        ok = false;
    }
    return ok;
}

ZTMutableString* VDNR::stringWithDNSAddresses()
{
    ZTMutableString* text = new ZTMutableString(ZTObject::plainObject);
    ServerList* list = servers.load(std::memory_order_acquire);
    for (int i = 0; list != nullptr && i < list->count; i++) {
        char buffer[24];
        ZTInetAddressToString(list->addresses[i], buffer, sizeof buffer);
        if (i > 0) text->appendCString(", ");
        text->appendCString(buffer);
    }
    return text;
}
