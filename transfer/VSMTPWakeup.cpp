// The SMTP module's side of queue wake-ups: what the server session's ETRN and ATRN ask of
// delivery, and the hand-over of an outgoing connection to the listener after our ATRN.

// foundation
#include "foundation/ZTLock.h"

// kernel
#include "kernel/VListener.h"
#include "kernel/VStream.h"

// queue
#include "queue/VQueue.h"

// this folder
#include "transfer/VSMTP.h"

namespace {

constinit const ZTConstantString NoOutputChannelError{"cannot allocate an SMTP output channel"};

}  // namespace

int VSMTP::wakeupDomain(const char* domain)
{
    if (queue == nullptr) return 0;
    log(4, "waking up %s", domain);
    return queue->resetHostDelay(domain);
}

ZTError VSMTP::startATRNDomain(const char*, ZTRendezvous*)
{
    return &NoOutputChannelError;
}

bool VSMTP::startATRNReceive(int socket, unsigned int peerAddress)
{
    return listener != nullptr && listener->putSocketJob(socket, peerAddress,
                                                         VStream::initialSecureNone);
}
