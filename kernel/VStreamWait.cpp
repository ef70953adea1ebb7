// Waiting for the next command without a thread: what a session does before its pool parks it
// and when it runs again, and the wake-up other threads may send it.

// system
#include <poll.h>

#include <cstring>
#include <ctime>

// foundation
#include "foundation/ZTSockets.h"

// this folder
#include "kernel/VStream.h"
#include "kernel/VStreamDispatch.h"

long long VStreamMonotonicMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

void VStream::awaitCommand(int timeout, bool expectReply)
{
    if (loginPending && (timeout < 0 || timeout > loginTimeout)) timeout = loginTimeout;
    parkState.awaiting = true;
    parkState.awaitGrace = expectReply;
    parkState.awaitTimeout = timeout;
    parkState.lineDeadline = timeout < 0 ? 0 : VStreamMonotonicMilliseconds() + timeout * 1000LL;
}

bool VStream::endAfterHeldOutput()
{
    if (parkState.holdUntil == 0 || socket < 0) return false;
    awaitCommand(0, false);
    parkState.endAfterHold = true;
    return true;
}

bool VStream::waitsBriefly() const
{
    return socket >= 0 && parkState.awaitGrace && !parkState.holdOnly;
}

bool VStream::waitBriefly()
{
    if (!waitsBriefly()) return false;
    // Not a read bounded by a receive time-out: that one rounds up to the kernel's clock tick
    // (4 to 12 ms here), and a burst of new connections would find every worker still waiting.
    pollfd waiting{socket, POLLIN, 0};
    return ::poll(&waiting, 1, parkGraceMilliseconds) > 0;
}

void VStream::wake()
{
    parkState.wakePending.store(true);
    if (dispatcher != nullptr) dispatcher->poke(this, Resume::woken);
}

bool VStream::hasWholeCommand(const char* bytes, unsigned int length) const
{
    return std::memchr(bytes, '\n', length) != nullptr;
}

// Takes what has arrived without waiting. A line's time-out restarts with its first byte and not
// with later ones, so a peer sending a byte now and then cannot keep a line open for ever.
bool VStream::readyToResume(Resume& reason, bool waitFollows)
{
    reason = Resume::inputReady;
    if (inputCutOff()) {
        reason = Resume::aborted;
        return true;
    }
    // A held reply goes when its time has come; until then the session waits on the deadline
    // alone and reads nothing, so a client sending on meanwhile cannot make it spin.
    if (parkState.holdUntil != 0) {
        long long now = VStreamMonotonicMilliseconds();
        if (now < parkState.holdUntil) {
            parkState.holdOnly = true;
            parkState.lineDeadline = parkState.holdUntil;
            return false;
        }
        (void)releaseHeldOutput();
        // An ended job reads nothing more: it only waited to send.
        if (parkState.endAfterHold) {
            reason = Resume::timedOut;
            return true;
        }
        parkState.lineDeadline = parkState.awaitTimeout < 0 ? 0 : now + parkState.awaitTimeout * 1000LL;
    }
    if (parkState.wakePending.exchange(false)) {
        reason = Resume::woken;
        return true;
    }
    for (;;) {
        unsigned int unread = inputFill - inputPosition;
        if (unread > 0 && hasWholeCommand(inputBuffer + inputPosition, unread)) return true;
        if (parkState.pendingReadError != nullptr) return true;
        if (inputPosition > 0) {
            std::memmove(inputBuffer, inputBuffer + inputPosition, unread);
            inputFill = unread;
            inputPosition = 0;
        }
        // A line longer than the buffer is read on by readResponse itself.
        if (inputFill >= inputSize) return true;
        // A peer not about to answer, and an armed registration in the loop: whatever arrives
        // resumes the parked session, so it parks without the read (one less call per wake
        // when thousands idle). A secured stream may hold decrypted bytes the socket lacks.
        if (!parkState.awaitGrace && parkState.loopArmed && !secureActive) break;
        if (waitFollows && !secureActive) break;
        unsigned int count = 0;
        ZTError error = lowLevelRead(inputBuffer + inputFill, inputSize - inputFill, 0, count);
        if (error == &ZTSocketReadingTimeoutError) break;
        if (error != nullptr) {
            parkState.pendingReadError = error;
            return true;
        }
        if (unread == 0 && parkState.awaitTimeout >= 0)
            parkState.lineDeadline =
                VStreamMonotonicMilliseconds() + parkState.awaitTimeout * 1000LL;
        inputFill += count;
    }
    if (parkState.lineDeadline != 0 && VStreamMonotonicMilliseconds() >= parkState.lineDeadline) {
        reason = Resume::timedOut;
        return true;
    }
    return false;
}
