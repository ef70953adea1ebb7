// What a session calls to use SSL 3.0: accept or start a secure connection on its socket, check
// whether one could start, read and write through the record layer, take bytes read elsewhere,
// close, and the two server-wide TLS settings. The session keeps the VSecureStream pointer and
// its TLS flag; it implements VSecureOwner (plain socket I/O and its log) for the record layer.
// Everything runs on the session's thread. Failures are error objects; after a failed accept or
// start the session has no record layer.
#pragma once

// foundation
#include "foundation/ZTError.h"

// crypto
#include "crypto/VSecureStream.h"

class VKeyAndCert;
class VSettings;

extern const ZTConstantString TLSAlreadySecuredError;   // "connection is already secured"
extern const ZTConstantString TLSNoCertificateError;    // "domain has no certificate"

// How the key pair of a connection's local address is found. The domain layer installs its own
// answers; until then every address is served with the server-wide pair, and no address counts
// as having a certificate of its own.
struct VTLSDomainHooks {
    // The pair (a new reference) or null; domainName receives the domain's name.
    VKeyAndCert* (*readKeyAndCert)(unsigned int localAddress, char (*domainName)[255], ZTError& error);
    // Null when the domain of the address has a certificate of its own.
    ZTError (*hasActiveCert)(unsigned int localAddress, char (*domainName)[255]);
};
extern VTLSDomainHooks TLSDomainHooks;

// Server handshake. unread: bytes the session has buffered but not processed (a client may
// send the start of its hello with STARTTLS); the record layer takes them as its first raw
// input, so they are read only as records, and the session must not read them again.
[[nodiscard]] ZTError TLSAcceptSecure(VSecureOwner* owner, VSecureStream*& stream, const char* unread,
                                      unsigned int unreadCount, unsigned int localAddress,
                                      unsigned int peerAddress, int timeout);
// Client handshake, unread as above; serverName null means no certificate name check.
[[nodiscard]] ZTError TLSStartSecure(VSecureOwner* owner, VSecureStream*& stream, const char* unread,
                                     unsigned int unreadCount, const char* serverName, const char* otherName,
                                     unsigned int peerAddress, int timeout);
[[nodiscard]] ZTError TLSCheckSecurePossible(VSecureOwner* owner, const VSecureStream* stream,
                                             unsigned int localAddress);
// Whether the domain of this local address has a key and certificate of its own (the check
// STARTTLS makes, nothing logged): what decides offering STARTTLS or STLS.
bool TLSCanOfferSecure(const VSecureStream* stream, unsigned int localAddress);
// Application data in records of at most 16,384 bytes.
[[nodiscard]] ZTError TLSWriteSecure(VSecureStream& stream, const void* data, unsigned int length, int timeout);
[[nodiscard]] ZTError TLSReadSecure(VSecureStream& stream, char* buffer, unsigned int size, int timeout,
                                    unsigned int& got);
// Bytes the caller read from the socket itself (count in: raw bytes; out: plain bytes ready,
// 0 when no whole record is buffered yet).
[[nodiscard]] ZTError TLSRereadSecure(VSecureStream& stream, char* buffer, unsigned int size, unsigned int& count);
// How many raw bytes the caller may read for TLSRereadSecure once no whole record is buffered.
unsigned int TLSRawRoom(const VSecureStream& stream);
// Sends close_notify, destroys the record layer (its session goes back to the cache).
void TLSCloseSecure(VSecureOwner* owner, VSecureStream*& stream, int timeout);

// The session cache with the server around it: its log lines in the system log, its sweep as a
// cycle task, its counters in the SNMP agent's security group.
void TLSSessionCacheInit();
void TLSSessionCacheRetire();

void TLSGetSecureSettings(VSettings* settings);
// True when both values were acceptable; an absent key keeps the current value.
bool TLSSetSecureSettings(VSettings* settings);

extern const ZTConstantString keyTLSLogLevel;       // "TLSLogLevel"
extern const ZTConstantString keyTLSTimeToLive;     // "TLSTimeToLive"
