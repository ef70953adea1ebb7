// The TLS members of the session until the SSL 3.0 record layer exists: a secure port or a
// STARTTLS-like command fails cleanly, leaving no TLS state on the session.

// this folder
#include "kernel/VSettings.h"
#include "kernel/VStream.h"

constinit const ZTConstantString StreamTLSNotAvailableError{"TLS is not available"};

ZTError VStream::acceptSecureConnection(int)
{
    log(3, "failed to accept a secure connection on %i from %i. %X", localAddress, peerAddress,
        &StreamTLSNotAvailableError);
    return &StreamTLSNotAvailableError;
}

ZTError VStream::startSecureConnection(const char*, const char*, int)
{
    log(3, "failed to establish a secure connection with %i. %X", peerAddress,
        &StreamTLSNotAvailableError);
    return &StreamTLSNotAvailableError;
}

ZTError VStream::closeSecureConnection(int)
{
    secureActive = false;
    return nullptr;
}

ZTError VStream::checkSecureConnectionIsPossible()
{
    log(1, "cannot start TLS on %i. %X", localAddress, &StreamTLSNotAvailableError);
    return &StreamTLSNotAvailableError;
}

ZTError VStream::rereadSecureData(char*, unsigned int, unsigned int&)
{
    return nullptr;
}

void VStream::changeSecureOwner(VStream* other)
{
    if (secureStream == nullptr) return;
    other->secureActive = secureActive;
    secureActive = false;
    other->secureStream = secureStream;
    secureStream = nullptr;
}

void VStream::getSecureSettings(VSettings*) {}

bool VStream::setSecureSettings(VSettings*)
{
    return true;
}
