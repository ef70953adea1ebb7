// The TLS members of the session: accepting, starting, checking and closing SSL 3.0 on the
// session's socket, the hand-over of the record layer, and the two server-wide TLS settings.
// The record layer reaches the socket through the session's VSecureOwner side (VStreamIO.cpp).

// system
#include <algorithm>

// this folder
#include "kernel/VTLS.h"
#include "kernel/VSettings.h"
#include "kernel/VStream.h"

ZTError VStream::acceptSecureConnection(int timeout)
{
    ZT_TRY(TLSAcceptSecure(this, secureStream, inputFill - inputPosition, localAddress, peerAddress,
                           timeout));
    secureActive = true;
    return nullptr;
}

ZTError VStream::startSecureConnection(const char* hostName, const char* relayName, int timeout)
{
    ZT_TRY(TLSStartSecure(this, secureStream, inputFill - inputPosition, hostName, relayName,
                          peerAddress, timeout));
    secureActive = true;
    return nullptr;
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
