// New-mail notification over the finger port: delivering threads queue IPv4 addresses in a
// ring of 50 slots (at most 49 pending, each address once) under the lock "NotifyMail"; a
// cycle task of the main loop takes one per turn and sends "nm_notifyuser" CR LF to port 79.
// Connections are made without blocking: a pending connection is checked on later turns and
// dropped after a few seconds. Installed by the InitRetire record of the composition root.
#pragma once

// Queues a notification to the address (host order, as ZTStringToInetAddress gives it); 0 is
// ignored, a pending address is not queued twice, a full ring logs and drops the request.
void NotifyUserFinger(unsigned int address);

class VNotifyMail {
public:
    static void init();
    static void retire();
    // One turn of the sending task (the main loop runs it; tests call it).
    static void cycle();
    // Addresses waiting in the ring, and connections under way (tests).
    static int pendingCount();
    static int connectingCount();
    // The port notifications go to (79; tests use a free one).
    static void setPort(unsigned short port);
};
