// Session I/O and connection control. Reads and writes go through the SSL 3.0 record layer
// while it is active; the record layer itself reaches the socket through secureRawRead/Write.

// system
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <utility>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTSockets.h"

// this folder
#include "kernel/VTLS.h"
#include "kernel/VStream.h"
#include "kernel/VModule.h"
#include "kernel/VStreamDispatch.h"

namespace {

// Integration tests cut the wait for a peer that takes no data from minutes to seconds;
// nobody else sets it.
int writeSecondsCap()
{
    static const int cap = [] {
        const char* seam = std::getenv("PELUM_TEST_WRITE_SECONDS");
        return seam != nullptr && std::atoi(seam) > 0 ? std::atoi(seam) : 0;
    }();
    return cap;
}

} // namespace

ZTError VStream::lowLevelRead(char* buffer, unsigned int size, int timeout, unsigned int& count)
{
    count = 0;
    if (ZTError error = parkState.takeReadError()) return error;
    // A session that reads on without parking first sends what it held: its client waits for it.
    if (parkState.holdUntil != 0 && timeout != 0) (void)releaseHeldOutput();
    if (secureActive) return TLSReadSecure(*secureStream, buffer, size, timeout, count);
    return secureRawRead(buffer, size, timeout, count);
}

ZTError VStream::waitingRead(char* buffer, unsigned int size, int timeout, unsigned int& count)
{
    count = 0;
    // Whatever lowLevelRead does besides reading goes its way.
    if (secureActive || loginPending || socket < 0 || parkState.holdUntil != 0 ||
        parkState.pendingReadError != nullptr)
        return lowLevelRead(buffer, size, timeout, count);
    {
        VStreamDispatch::PeerWait wait;
        ZT_TRY(ZTReadFromSocketSleeping(socket, buffer, size, timeout, &count, &receiveTimeoutSet));
    }
    bytesRead += count;
    readCount++;
    return nullptr;
}

ZTError VStream::secureRawRead(char* buffer, unsigned int size, int timeout, unsigned int& got)
{
    got = 0;
    if (loginPending && (timeout < 0 || timeout > loginTimeout)) timeout = loginTimeout;
    if (handshakeDeadline != 0) {
        long long left = handshakeDeadline - VStreamMonotonicMilliseconds();
        int most = left <= 0 ? 0 : int((left + 999) / 1000);
        if (timeout < 0 || timeout > most) timeout = most;
    }
    // What has arrived is taken at once; only a read that must wait for the peer leaves the
    // pool's worker bound.
    ZTError error = ZTReadFromSocket(socket, buffer, size, 0, &got);
    // Nothing left behind that arrived before this read (a secured stream may hold some).
    if (!secureActive && (error == &ZTSocketReadingTimeoutError || (error == nullptr && got < size)))
        parkState.drained = true;
    if (error == &ZTSocketReadingTimeoutError && timeout != 0) {
        VStreamDispatch::PeerWait wait;
        error = ZTReadFromSocket(socket, buffer, size, timeout, &got);
    }
    ZT_TRY(error);
    if (got == 0) return &ZTSocketReadingEndError;
    bytesRead += got;
    readCount++;
    return nullptr;
}

void VStream::holdOutput(long long until)
{
    if (socket >= 0 && until > VStreamMonotonicMilliseconds()) parkState.holdUntil = until;
}

bool VStream::releaseHeldOutput()
{
    parkState.holdUntil = 0;
    parkState.holdOnly = false;
    std::string held;
    held.swap(parkState.heldOutput);
    return held.empty() || writeToSocket(held.data(), unsigned(held.size()), 60);
}

bool VStream::writeToSocket(const void* bytes, unsigned int length, int timeout)
{
    if (parkState.holdUntil != 0) {
        if (parkState.heldOutput.size() + length <= maxHeldOutput) {
            parkState.heldOutput.append(static_cast<const char*>(bytes), length);
            return true;
        }
        if (!releaseHeldOutput()) return false;
    }
    if (int cap = writeSecondsCap(); cap > 0 && (timeout < 0 || timeout > cap)) timeout = cap;
    const char* p = static_cast<const char*>(bytes);
    unsigned int left = length;
    while (left > 0) {
        unsigned int chunk = std::min(left, 131072u);
        unsigned int now = 0;
        ZTError error = ZTWriteToSocketNow(socket, p, chunk, &now);
        if (error == nullptr && now < chunk) {
            VStreamDispatch::PeerWait wait;
            if (writeDeadline != 0) {
                long long left = writeDeadline - VStreamMonotonicMilliseconds();
                error = ZTWriteToSocketWithin(socket, p + now, chunk - now,
                                              left <= 0 ? 0 : int((left + 999) / 1000));
            } else {
                error = ZTWriteToSocket(socket, p + now, chunk - now, timeout);
            }
        }
        if (error != nullptr) {
            log(3, "write failed. %X", error);
            writeFailed = true;
            return false;
        }
        bytesWritten += chunk;
        writeCount++;
        p += chunk;
        left -= chunk;
    }
    return true;
}

bool VStream::secureRawWrite(const void* bytes, unsigned int length, int timeout)
{
    return writeToSocket(bytes, length, timeout);
}

// A secured session's data is never traced: what was protected on the wire stays out of the log.
bool VStream::writeData(const void* bytes, unsigned int length, int timeout)
{
    if (secureActive) {
        if (ZTError error = TLSWriteSecure(*secureStream, bytes, length, timeout)) {
            log(3, "write failed. %X", error);
            writeFailed = true;
            return false;
        }
        return true;
    }
    if (secureStream == nullptr) {
        if (binaryData) log(5, "out: %P", length, bytes);
        else log(5, "out: %p", length, bytes);
    }
    return writeToSocket(bytes, length, timeout);
}

bool VStream::writeDataPair(const void* first, unsigned int firstLength, const void* second,
                            unsigned int secondLength, int timeout)
{
    // Records, the trace and a held reply see the joined bytes, as one write would give them.
    if (secureStream != nullptr || parkState.holdUntil != 0 || socket < 0 ||
        (module != nullptr && module->getLogLevel() >= 5)) {
        std::string joined(static_cast<const char*>(first), firstLength);
        joined.append(static_cast<const char*>(second), secondLength);
        return writeData(joined.data(), unsigned(joined.size()), timeout);
    }
    iovec pieces[2] = {{const_cast<void*>(first), firstLength}, {const_cast<void*>(second), secondLength}};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = 2;
    ssize_t sent;
    do {
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    // What did not go at once (a full window, or an error to be told) goes the usual way.
    size_t done = sent > 0 ? size_t(sent) : 0;
    if (done > 0) {
        bytesWritten += unsigned(done);
        writeCount++;
    }
    if (done < firstLength &&
        !writeToSocket(static_cast<const char*>(first) + done, unsigned(firstLength - done), timeout))
        return false;
    done = done > firstLength ? done - firstLength : 0;
    return done >= secondLength ||
           writeToSocket(static_cast<const char*>(second) + done, unsigned(secondLength - done), timeout);
}

bool VStream::writeData(const ZBData* data, int timeout)
{
    return writeData(data->bytes(), data->length(), timeout);
}

bool VStream::writeString(const char* text, int timeout)
{
    return writeData(text, unsigned(std::strlen(text)), timeout);
}

bool VStream::writeDataWithin(const void* bytes, unsigned int length, int timeout)
{
    writeDeadline = VStreamMonotonicMilliseconds() + std::max(timeout, 0) * 1000LL;
    bool written = writeData(bytes, length, timeout);
    writeDeadline = 0;
    return written;
}

// Any thread. The descriptor stays with the session's own thread, which closes it: closing it
// here would let a new connection reuse the number while the session still writes to it.
void VStream::abort()
{
    if (aborted.exchange(true)) return;
    log(3, "abort request");
    {
        ZBLockHolder holder(socketLock);
        if (!abortHeld) shutForAbort();
    }
    // A session parked on a held reply alone hears nothing of its socket: it must not wait
    // out the hold (a stop would wait with it).
    if (dispatcher != nullptr) dispatcher->poke(this, Resume::aborted);
}

void VStream::abortForStop()
{
    char probe[300];
    bool farewell = acceptedJob && formStopFarewell(probe, sizeof probe) != 0;
    {
        ZBLockHolder holder(socketLock);
        if (!aborted.load()) stopFarewellDue.store(farewell);
        if (stopHeld) {
            stopDeferred = true;
            return;
        }
    }
    abort();
}

void VStream::cutOffAfterStop()
{
    {
        ZBLockHolder holder(socketLock);
        if (!std::exchange(stopDeferred, false)) {
            if (stopFarewellDue.exchange(false) && !abortHeld) shutForAbort();
            return;
        }
    }
    log(4, "no answer before the stop's cut-off");
    abort();
}

void VStream::shutForAbort()
{
    if (socket == -1) return;
    if (stopFarewellDue.load()) ZTShutdownSocketInput(socket);
    else ZTAsyncAbortSocketConnection(&socket);
}

void VStream::sayStopFarewell()
{
    {
        ZBLockHolder holder(socketLock);
        if (!stopFarewellDue.exchange(false)) return;
    }
    char text[300];
    unsigned int length = socket != -1 && !writeFailed ? formStopFarewell(text, sizeof text) : 0;
    if (length != 0) {
        log(4, "telling the client that the server stops");
        (void)writeDataWithin(text, length, stopFarewellSeconds);
    }
    // Nothing more is written: a closing handshake to a client that reads nothing would hold
    // the stop.
    ZBLockHolder holder(socketLock);
    ZTAsyncAbortSocketConnection(&socket);
}

VStream::AbortHold::AbortHold(VStream& stream) : stream(stream)
{
    ZBLockHolder holder(stream.socketLock);
    isHeld = !stream.aborted.load();
    if (isHeld) stream.abortHeld = true;
}

VStream::AbortHold::~AbortHold()
{
    if (!isHeld) return;
    ZBLockHolder holder(stream.socketLock);
    stream.abortHeld = false;
    if (stream.aborted.load()) stream.shutForAbort();
}

VStream::StopHold::StopHold(VStream& stream) : stream(stream)
{
    ZBLockHolder holder(stream.socketLock);
    stream.stopHeld = true;
}

VStream::StopHold::~StopHold()
{
    bool deferred;
    {
        ZBLockHolder holder(stream.socketLock);
        stream.stopHeld = false;
        deferred = std::exchange(stream.stopDeferred, false);
    }
    if (deferred) stream.abort();
}

void VStream::attachSocket(int newSocket)
{
    ZBLockHolder holder(socketLock);
    socket = newSocket;
    receiveTimeoutSet = 0;
    // A new descriptor may reuse the old number: the parking loop has not seen it yet.
    parkState.forgetRegistration();
    // An abort that came while the connection was being made ends it now.
    if (aborted.load() && socket != -1) ZTAsyncAbortSocketConnection(&socket);
}

void VStream::detachSocket()
{
    ZBLockHolder holder(socketLock);
    if (writeFailed) ZTResetConnectionAndCloseSocket(&socket);
    else ZTCloseSocket(&socket);
    writeFailed = false;
}

void VStream::abortConnection()
{
    sayStopFarewell();
    ZBLockHolder holder(socketLock);
    if (socket == -1) return;
    log(4, "aborting connection");
    ZTAbortConnectionAndCloseSocket(&socket);
}

void VStream::passIOsubsystem(VStream* other)
{
    {
        ZBLockHolder holder(other->socketLock);
        ZTCloseSocket(&other->socket);
    }
    {
        ZBLockHolder mine(socketLock);
        ZBLockHolder theirs(other->socketLock);
        other->socket = socket;
        socket = -1;
        other->parkState.forgetRegistration();
    }
    if (other->inputBuffer != nullptr && inputBuffer != nullptr) {
        unsigned int room = other->inputSize - other->inputFill;
        unsigned int unread = std::min(room, inputFill - inputPosition);
        std::memcpy(other->inputBuffer + other->inputFill, inputBuffer + inputPosition, unread);
        other->inputFill += unread;
    }
    other->peerAddress = peerAddress;
    other->localAddress = localAddress;
    other->localPort = localPort;
    changeSecureOwner(other);
    log(4, "i/o subsystem passed");
    other->log(4, "i/o subsystem inherited");
}
