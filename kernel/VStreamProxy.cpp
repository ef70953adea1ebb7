// Client connections and the back-end connection pool.

// system
#include <algorithm>
#include <cstdio>
#include <cstring>

// foundation
#include "foundation/ZTPollDeadline.h"
#include "foundation/ZTSockets.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VStreamProxy.h"

// A ZTError is the address of such a string and nullptr means success, so errors are compared by
// pointer. With constinit they are initialised before any code runs.
constinit const ZTConstantString ResponseLineTooLongError{"server response line is too long"};
constinit const ZTConstantString BackendResponseTooLongError{"backend server response is too long"};
constinit const ZTConstantString VClientStream::ID{"VClientStream"};
constinit const ZTConstantString VStreamProxy::ID{"VStreamProxy"};
constinit const ZTConstantString VProxyDispatcher::ID{"VProxyDispatcher"};

// ---- VClientStream

VClientStream::VClientStream() : ZTObject(plainObject) {}

VClientStream::~VClientStream()
{
    ZTAbortConnectionAndCloseSocket(&socket);
}

const ZTString* VClientStream::classID() const
{
    return &ID;
}

ZTError VClientStream::openConnection(unsigned int address, int port, int timeout)
{
    // The old socket and its unread bytes go first, so that nothing from the former peer is read
    // as an answer from the new one.
    ZTAbortConnectionAndCloseSocket(&socket);
    readFill = readPosition = 0;
    ZT_TRY(ZTConnectSocket(&socket, address, (unsigned short)port, timeout));
    // Requests and relayed commands are short writes that wait for their answers.
    ZTSetSocketNoDelay(socket);
    return nullptr;
}

void VClientStream::closeConnection()
{
    ZTCloseSocket(&socket);
}

void VClientStream::resetConnection()
{
    ZTResetConnectionAndCloseSocket(&socket);
    readFill = readPosition = 0;
}

ZTError VClientStream::writeData(const void* bytes, unsigned int length, int timeout)
{
    return ZTWriteToSocket(socket, bytes, length, timeout);
}

ZTError VClientStream::writeData(const ZBData& data, int timeout)
{
    return ZTWriteToSocket(socket, data.bytes(), data.length(), timeout);
}

ZTError VClientStream::fillBuffer(int timeout)
{
    // Emptied before the read, so a failed read leaves no old bytes to be taken again.
    readPosition = readFill = 0;
    unsigned int got = 0;
    ZT_TRY(ZTReadFromSocket(socket, readBuffer, readBufferSize, timeout, &got));
    readFill = got;
    return nullptr;
}

namespace {

// The time-out counts from the call for a line's first byte and from that byte for the rest, so
// a peer that sends a byte now and then cannot hold the reader past it.
class LineDeadline {
public:
    // started is true when the buffer already holds bytes of the line; the single time-out then
    // counts from the call and byteCame does not renew it.
    LineDeadline(int timeout, bool started) : timeout(timeout), started(started), end(timeout) {}

    // Seconds for the next read: what is left of the line's time-out, at least 0.
    int nextWait() const
    {
        if (timeout < 0) return timeout;
        // Rounded up to whole seconds, so a remainder of 1 ms still waits 1 second instead of 0,
        // and 1500 ms gives 2. A negative time-out is passed on unchanged above.
        return (end.remainingMilliseconds() + 999) / 1000;
    }

    void byteCame()
    {
        if (started) return;
        started = true;
        end = ZTPollDeadline(timeout);
    }

private:
    int timeout;
    bool started;
    ZTPollDeadline end;
};

}  // namespace

ZTError VClientStream::readTextResponse(char* buffer, unsigned int size, int timeout)
{
    unsigned int stored = 0;
    LineDeadline deadline(timeout, readPosition < readFill);
    // With size 4, "abc" and its LF fit: the LF is met at stored 3 and the NUL takes the last
    // byte. "abcd" fills the buffer, the loop ends and the error is returned with no NUL written.
    while (stored < size) {
        if (readPosition >= readFill) {
            ZT_TRY(fillBuffer(deadline.nextWait()));
            deadline.byteCame();
            continue;
        }
        char c = readBuffer[readPosition++];
        if (c == '\n') {
            buffer[stored] = 0;
            return nullptr;
        }
        // Drops a CR anywhere in the line, whereas the data-buffer form removes only the one
        // before the LF.
        if (c != '\r') buffer[stored++] = c;
    }
    return &ResponseLineTooLongError;
}

// Works on whole chunks: each pass searches the buffered bytes for an LF, appends what comes
// before it and refills when none is found. After an error the data may hold part of a line.
ZTError VClientStream::readTextResponse(ZBMutableData& line, int timeout)
{
    line.setLength(0);
    LineDeadline deadline(timeout, readPosition < readFill);
    // A CR that ended the last read, held until the next byte shows whether it ends the line.
    bool heldCR = false;
    for (;;) {
        if (readPosition >= readFill) {
            ZT_TRY(fillBuffer(deadline.nextWait()));
            deadline.byteCame();
            continue;
        }
        char* start = readBuffer + readPosition;
        unsigned int available = readFill - readPosition;
        // The held CR turned out to be content. "ab CR" followed by a read of "c LF" gives "ab CR
        // c", while "ab CR" followed by "LF" gives "ab".
        if (heldCR && *start != '\n') line.appendBytes("\r", 1);
        heldCR = false;
        char* lf = static_cast<char*>(memchr(start, '\n', available));
        if (lf == nullptr) {
            unsigned int take = available;
            if (readBuffer[readFill - 1] == '\r') {
                take--;
                heldCR = true;
            }
            line.appendBytes(start, take);
            readPosition = readFill;
            if (line.length() > maxResponseLength) return &BackendResponseTooLongError;
            continue;
        }
        char* end = lf;
        // The test against start keeps lf[-1] within the unread bytes; an LF that comes first has
        // no CR of this line before it here.
        if (lf > start && lf[-1] == '\r') end = lf - 1;
        *end = 0;
        // The NUL has just overwritten the CR or LF in readBuffer, and the extra 1 copies it
        // along. An empty line therefore has length 1, not 0.
        line.appendBytes(start, (unsigned int)(end - start) + 1);
        readPosition = (unsigned int)(lf - readBuffer) + 1;
        return nullptr;
    }
}

ZTError VClientStream::readCounted(void* bytes, unsigned int length, int timeout)
{
    auto* out = static_cast<unsigned char*>(bytes);
    // Earlier line reads may have fetched bytes beyond their LF; these come first or the data
    // would be out of order. The remainder goes straight into the caller's memory, past
    // readBuffer.
    unsigned int buffered = readFill - readPosition;
    if (buffered > length) buffered = length;
    memcpy(out, readBuffer + readPosition, buffered);
    readPosition += buffered;
    unsigned int stored = buffered;
    while (stored < length) {
        unsigned int got = 0;
        ZT_TRY(ZTReadFromSocket(socket, out + stored, length - stored, timeout, &got));
        stored += got;
    }
    return nullptr;
}

bool VClientStream::hasIdleInput()
{
    if (readPosition < readFill) return true;
    char byte = 0;
    unsigned int got = 0;
    // Only a time-out of this zero-wait read means a quiet connection. A byte that does arrive is
    // lost, so after true the connection is no longer fit for use.
    return ZTReadFromSocket(socket, &byte, 1, 0, &got) != &ZTSocketReadingTimeoutError;
}

unsigned int VClientStream::getLocalAddress()
{
    unsigned int address = 0;
    ZTSocketInetAddressAndPort(socket, &address, nullptr);
    return address;
}

int VClientStream::getLocalPort()
{
    unsigned short port = 0;
    ZTSocketInetAddressAndPort(socket, nullptr, &port);
    return port;
}

// ---- VStreamProxy

VStreamProxy::VStreamProxy(VProxyDispatcher* owner, int number)
    : dispatcher(owner), connectionNumber(number)
{
}

VStreamProxy::~VStreamProxy() = default;

const ZTString* VStreamProxy::classID() const
{
    return &ID;
}

ZTError VStreamProxy::openProtocol()
{
    return nullptr;
}

void VStreamProxy::closeProtocol() {}

ZTError VStreamProxy::suspendProtocol()
{
    return nullptr;
}

ZTError VStreamProxy::resumeProtocol()
{
    return nullptr;
}

// Best effort: the answer is read but not judged, and the socket is left open for the caller to
// drop.
void VStreamProxy::quitLine(int timeout)
{
    if (writeData("QUIT\r\n", 6, timeout) != nullptr) return;
    char line[1024];
    (void)readTextResponse(line, sizeof line, timeout);
}

ZTError VStreamProxy::resumeLine(unsigned int rested, unsigned int probeAfter, int timeout, ZTError dead)
{
    // Must come before the NOOP, or a line already waiting would be taken as its answer.
    if (hasIdleInput()) return dead;
    // With probeAfter 30, a rest of 30 seconds is accepted without a probe and one of 31 sends
    // NOOP. Write and read errors are returned as they are, not as dead.
    if (rested <= probeAfter) return nullptr;
    ZT_TRY(writeData("NOOP\r\n", 6, timeout));
    char line[1024];
    ZT_TRY(readTextResponse(line, sizeof line, timeout));
    return line[0] == '2' ? nullptr : dead;
}

// The pool may release the object during this call, so the caller must not touch it afterwards.
void VStreamProxy::free()
{
    dispatcher->putStream(this);
}

void VStreamProxy::logArgs(int level, const char* format, ZTLogArgs args) const
{
    if (level > dispatcher->getLogLevel()) return;
    VLog* log = SystemLog.load(std::memory_order_acquire);
    if (log == nullptr) return;
    char name[16];
    // The remainder keeps the name at six digits: connection 1234567 is logged as "234567".
    snprintf(name, sizeof name, "%06d", connectionNumber % 1000000);
    log->log(dispatcher->getName(), name, level, format, args);
}

// data serves as both request and answer: the request is gone after the call, and on success data
// holds the line with its counted NUL.
ZTError VStreamProxy::sendAndReadResponse(ZBMutableData& data, int timeout)
{
    // What goes out can be a back-end login carrying a password: trace the command word only.
    if (binaryData) {
        log(5, "out: %d bytes", int(data.length()));
    } else {
        // For "USER bob" word stops at 4, so the trace shows "USER" and the total length only.
        std::size_t word = 0;
        while (word < data.length() && data.bytes()[word] != ' ' && data.bytes()[word] != '\r' &&
               data.bytes()[word] != '\n')
            word++;
        log(5, "out: %p (%d bytes)", word, data.bytes(), int(data.length()));
    }
    ZTError error = writeData(data, timeout);
    // Cleared even when the write failed, so that a caller cannot mistake its own request for an
    // answer.
    data.setLength(0);
    if (error == nullptr) error = readTextResponse(data, timeout);
    if (error != nullptr) {
        log(1, "failed. %X", error);
        return error;
    }
    log(5, "inp: %p", data.length(), data.bytes());
    return nullptr;
}

// ---- VProxyDispatcher

VProxyDispatcher::VProxyDispatcher(const char* poolName, Factory maker)
    : ZTObject(plainObject), factory(maker), name(ZTCopyCString(poolName))
{
}

// Connections hold a plain pointer to their dispatcher and log under its name, so the idle ones go
// before the name is freed. Connections still in use must be given back before this.
VProxyDispatcher::~VProxyDispatcher()
{
    dropIdle(0);
    ZTFreeMem(&name);
}

const ZTString* VProxyDispatcher::classID() const
{
    return &ID;
}

void VProxyDispatcher::dropIdle(unsigned int keep)
{
    // Released outside the lock: a destructor closes a socket.
    std::vector<ZBRef<VStreamProxy>> dropped;
    // Declared after dropped and so destroyed before it: the lock is released first, then the
    // connections. Swapping the two declarations would close sockets under the lock.
    ZBLockHolder hold(lock);
    while (idle.size() > keep) {
        dropped.push_back(std::move(idle.back()));
        idle.pop_back();
    }
}

void VProxyDispatcher::setPort(int newPort)
{
    if (newPort == port) return;
    dropIdle(0);
    port = newPort;
}

void VProxyDispatcher::setMaxToKeep(int max)
{
    if (max < 0) return;
    // Stored before the surplus is dropped, so that connections given back from now on are
    // measured against the new limit. With 5 idle and max 2, the 3 most recently returned go.
    maxToKeep = max;
    dropIdle((unsigned int)max);
}

int VProxyDispatcher::idleCount()
{
    ZBLockHolder hold(lock);
    return (int)idle.size();
}

// Tries idle connections to the address first and connects only when none resumes. On failure it
// returns nullptr and error tells why.
VStreamProxy* VProxyDispatcher::getStream(unsigned int address, ZTError& error)
{
    error = nullptr;
    for (;;) {
        ZBRef<VStreamProxy> found;
        {
            ZBLockHolder hold(lock);
            // Runs from the back, where putStream appends, so the first match is the one returned
            // last. It leaves the list here, which keeps other threads from taking it while it
            // resumes without the lock.
            for (size_t i = idle.size(); i-- > 0;) {
                if (idle[i]->backendAddress == address) {
                    found = std::move(idle[i]);
                    idle.erase(idle.begin() + (long)i);
                    break;
                }
            }
        }
        if (!found) break;
        found->log(4, "resuming protocol");
        // pass hands the reference to the caller. A connection that fails to resume is released at
        // the end of this pass and the next idle one is tried; each pass removes one entry, so the
        // loop ends.
        if (found->resumeProtocol() == nullptr) return found.pass();
        found->log(4, "releasing");
    }

    int number = 0;
    {
        ZBLockHolder hold(lock);
        number = ++counter;
    }
    // The factory's new object comes with one reference, which is adopted so that every way out
    // below either passes it on or releases it.
    ZBRef<VStreamProxy> connection = ZBRef<VStreamProxy>::adopt(factory(this, number));
    connection->backendAddress = address;
    // Read once, so that the connect, the log and noteOutcome speak of the same port even if
    // setPort runs meanwhile.
    int target = port.load();
    connection->log(4, "connecting to %i:%d", address, target);
    error = connection->openConnection(address, target, connectTimeout.load());
    if (error == nullptr) {
        connection->log(4, "opening protocol");
        error = connection->openProtocol();
    }
    // A target that stays down while its users retry would fill the log: its first failure
    // and its recovery are told at the failure level, the repeats in the low-level trace.
    if (error == nullptr) {
        if (noteOutcome(address, target, false)) connection->log(1, "connected to %i:%d again", address, target);
        return connection.pass();
    }
    bool first = noteOutcome(address, target, true);
    connection->log(first ? 1 : 4, "failed to connect to %i:%d. %X", address, target, error);
    return nullptr;
}

bool VProxyDispatcher::noteOutcome(unsigned int address, int port, bool failed)
{
    // The address fills the upper 32 bits and the port the lower: 0x7F000001 with port 25 gives
    // 0x7F00000100000019. The cast must precede the shift, which would not fit in 32 bits.
    unsigned long long target = (unsigned long long)address << 32 | (unsigned int)port;
    ZBLockHolder hold(lock);
    auto found = std::find(failing.begin(), failing.end(), target);
    // Nothing changes when a failure is already listed or a success is not. Otherwise the target
    // is added or removed and the caller logs it at level 1.
    if (failed == (found != failing.end())) return false;
    if (failed)
        failing.push_back(target);
    else
        failing.erase(found);
    return true;
}

// Takes over the caller's reference. The connection joins the idle list only if there is room and
// its protocol can be suspended; otherwise it is closed and released.
void VProxyDispatcher::putStream(VStreamProxy* given)
{
    ZBRef<VStreamProxy> connection = ZBRef<VStreamProxy>::adopt(given);
    if (idleCount() < maxToKeep) {
        connection->log(4, "suspending protocol");
        // Called without the lock, as it may talk to the peer, and before the push, since a listed
        // connection can be taken by another thread at once.
        if (connection->suspendProtocol() == nullptr) {
            ZBLockHolder hold(lock);
            idle.push_back(std::move(connection));
            return;
        }
    }
    connection->log(4, "closing protocol");
    // Reached with a full pool or after a failed suspend, so an override must cope with a protocol
    // that is already broken.
    connection->closeProtocol();
    connection->log(4, "releasing");
}
