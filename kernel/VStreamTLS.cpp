// The TLS members of the session: accepting, starting, checking and closing SSL 3.0 on the
// session's socket, the hand-over of the record layer, and the two server-wide TLS settings.
// The record layer reaches the socket through the session's VSecureOwner side (VStreamIO.cpp).

// system
#include <algorithm>

// this folder
#include "kernel/VTLS.h"
#include "kernel/VSettings.h"
#include "kernel/VStream.h"

ZTError VStream::runHandshake(int timeout, bool accepting, const char* hostName,
                              const char* relayName)
{
    int bound = timeout;
    if (loginPending && (bound < 0 || bound > loginTimeout)) bound = loginTimeout;
    handshakeDeadline = bound < 0 ? 0 : VStreamMonotonicMilliseconds() + bound * 1000LL;
    const char* unread = inputBuffer + inputPosition;
    unsigned int buffered = inputFill - inputPosition;
    // A secured session's buffer holds its decrypted input, which a refused accept keeps.
    bool plain = secureStream == nullptr;
    ZTError error = accepting
        ? TLSAcceptSecure(this, secureStream, unread, buffered, localAddress, peerAddress, timeout)
        : TLSStartSecure(this, secureStream, unread, buffered, hostName, relayName, peerAddress, timeout);
    handshakeDeadline = 0;
    // What lay unread went to the record layer as the start of the handshake: sent in the
    // clear, it is never taken as the secured session's input, whatever the outcome.
    if (plain) inputPosition = inputFill;
    ZT_TRY(error);
    secureActive = true;
    return nullptr;
}

ZTError VStream::acceptSecureConnection(int timeout)
{
    return runHandshake(timeout, true, nullptr, nullptr);
}

ZTError VStream::startSecureConnection(const char* hostName, const char* relayName, int timeout)
{
    return runHandshake(timeout, false, hostName, relayName);
}

ZTError VStream::closeSecureConnection(int timeout)
{
    secureActive = false;
    TLSCloseSecure(this, secureStream, timeout);
    return nullptr;
}

ZTError VStream::checkSecureConnectionIsPossible()
{
    return TLSCheckSecurePossible(this, secureStream, localAddress);
}

bool VStream::canOfferSecureConnection() const
{
    return !secureActive && TLSCanOfferSecure(secureStream, localAddress);
}

ZTError VStream::rereadSecureData(char* buffer, unsigned int size, unsigned int& count)
{
    if (!secureActive) return nullptr;
    return TLSRereadSecure(*secureStream, buffer, size, count);
}

unsigned int VStream::secureReadSize(unsigned int size) const
{
    if (!secureActive || secureStream == nullptr) return size;
    return std::min(size, TLSRawRoom(*secureStream));
}

void VStream::changeSecureOwner(VStream* other)
{
    if (secureStream == nullptr) return;
    other->secureActive = secureActive;
    secureActive = false;
    secureStream->changeOwner(other);
    other->secureStream = secureStream;
    secureStream = nullptr;
}

void VStream::secureLog(int level, const char* format, ZTLogArgs args)
{
    if (module == nullptr || level > module->getLogLevel()) return;
    logArgs(level, format, args);
}

void VStream::getSecureSettings(VSettings* settings)
{
    TLSGetSecureSettings(settings);
}

bool VStream::setSecureSettings(VSettings* settings)
{
    return TLSSetSecureSettings(settings);
}
