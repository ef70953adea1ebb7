// Secure connections of sessions: the accept, start, check, I/O and close steps around the
// record layer, the key pair lookup, the TLS settings and the session cache's place in the
// server (its log, its sweep and its SNMP counters).

// system
#include <cstring>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTSockets.h"

// crypto
#include "crypto/VSecureStream.h"
#include "crypto/VTLSSession.h"

// this folder
#include "kernel/Server.h"
#include "kernel/ServerTasks.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VCryptography.h"
#include "kernel/VSNMP.h"
#include "kernel/VSettings.h"
#include "kernel/VTLS.h"

// Wraps a session's socket in a record layer and keeps one rule throughout: the caller's stream
// pointer is non-null exactly while a secure connection exists. Accept and start build the stream,
// run the handshake, and either leave it with the session or destroy it and null the pointer;
// close ends it the same way. Certificate questions go through TLSDomainHooks, so accepting and
// offering follow whichever answers are installed there. The remaining code ties the session cache
// to the server's log, cycle tasks, SNMP agent and settings, all working on the static members of
// VTLSSession.
constinit const ZTConstantString TLSAlreadySecuredError{"connection is already secured"};
constinit const ZTConstantString TLSNoCertificateError{"domain has no certificate"};
constinit const ZTConstantString keyTLSLogLevel{"TLSLogLevel"};
constinit const ZTConstantString keyTLSTimeToLive{"TLSTimeToLive"};

namespace {

// Ignores the address, so one server-wide pair answers for all of them. The caller owns the
// returned reference and must release it.
VKeyAndCert* serverPairFor(unsigned int, char (*domainName)[255], ZTError& error)
{
    GetClusterZoneInfo(domainName);
    VKeyAndCert* pair = VCryptography::copyServerKeyAndCert();
    error = pair == nullptr ? &TLSNoCertificateError : nullptr;
    return pair;
}

// Fails for every address, so with the default hooks secure connections are not offered, although
// an accept can still succeed with the pair from serverPairFor.
[[nodiscard]] ZTError noOwnCertificate(unsigned int, char (*domainName)[255])
{
    GetClusterZoneInfo(domainName);
    return &TLSNoCertificateError;
}

// The cache counters in the agent's security group.
SNMPObjectDescr openSessions{"numOpenTLSSessions", VSNMP::tObjectType, VSNMP::tInteger, 1,
                             SNMPObjectDescr::integer, &VTLSSession::entries, nullptr, nullptr,
                             "current number of open TLS sessions"};
SNMPObjectDescr activeSessions{"numActiveTLSSessions", VSNMP::tObjectType, VSNMP::tInteger, 2,
                               SNMPObjectDescr::integer, &VTLSSession::inUse, nullptr, nullptr,
                               "current number of open TLS connections"};
SNMPObjectDescr processedSessions{"processedTLSSessions", VSNMP::tObjectType, VSNMP::tInteger, 10,
                                  SNMPObjectDescr::integer, &VTLSSession::lastNumber, nullptr, nullptr,
                                  "total number of processed TLS sessions"};
// The entries hold the addresses of the cache's own counters, so nothing here has to update them.
// The null ends the table.
SNMPObjectDescr* const securityDescrs[] = {&openSessions, &activeSessions, &processedSessions, nullptr};

void sessionLog(const char* name, int level, const char* format, ZTLogArgs args)
{
    // Loaded once, so the pointer tested is the pointer used; with no system log the line is
    // dropped.
    VLog* systemLog = SystemLog.load(std::memory_order_acquire);
    if (systemLog != nullptr) systemLog->log("TLS", name, level, format, args);
}

void ownerLog(VSecureOwner* owner, int level, const char* format, const auto&... values)
{
    // The argument pack is a temporary that dies when this statement ends, so the line has to be
    // formatted within the call.
    owner->secureLog(level, format, ZTLogArgPack(values...));
}

}  // namespace

VTLSDomainHooks TLSDomainHooks = {&serverPairFor, &noOwnCertificate};

void TLSSessionCacheInit()
{
    VSNMP::setGroupTable(4, securityDescrs);
    // Sink and level are set before init, so whatever it logs has somewhere to go. The sweep is
    // installed last, once there is a cache to sweep; retiring runs in the reverse order.
    VTLSSession::logSink = &sessionLog;
    VTLSSession::logLevel = LogEverything ? 5 : 1;
    VTLSSession::init();
    InstallCycleTask(&VTLSSession::recycler);
}

void TLSSessionCacheRetire()
{
    RemoveCycleTask(&VTLSSession::recycler);
    VTLSSession::retire();
}

ZTError TLSAcceptSecure(VSecureOwner* owner, VSecureStream*& stream, const char* unread,
                        unsigned int unreadCount, unsigned int localAddress, unsigned int peerAddress,
                        int timeout)
{
    if (stream != nullptr) return &TLSAlreadySecuredError;
    char domain[255] = "";
    ZTError error = nullptr;
    VKeyAndCert* pair = TLSDomainHooks.readKeyAndCert(localAddress, &domain, error);
    if (pair == nullptr) {
        // Errors are compared by address, not by text. A hook that returns neither pair nor error
        // counts as having no certificate, so the caller never sees success without a stream.
        if (error == &TLSNoCertificateError || error == nullptr) {
            // The cast passes a pointer; without it the template would bind to the whole 255-byte
            // array.
            ownerLog(owner, 1, "cannot start TLS: domain %s has no certificate", (const char*)domain);
            return &TLSNoCertificateError;
        }
        ownerLog(owner, 1, "cannot start TLS on %i. %X", localAddress, error);
        return error;
    }
    // Adopts the reference the hook handed over, so it is released on every return below.
    ZBRef<VKeyAndCert> held = ZBRef<VKeyAndCert>::adopt(pair);
    stream = new VSecureStream(owner, unread, unreadCount);
    error = stream->serverLogin(pair->key, pair->certificate, timeout);
    if (error == nullptr) {
        ownerLog(owner, 4, "secure connection accepted");
        return nullptr;
    }
    // A browser speaking plain HTTP would only show the alert's bytes as a page.
    if (error != &TLSPlainHTTPError) stream->sendAbortRecord(SSL3AlertUnexpectedMessage);
    // The alert needs the stream, so it is deleted only now. The pointer must then be nulled, or
    // the next attempt would be refused as already secured.
    delete stream;
    stream = nullptr;
    ownerLog(owner, 3, "failed to accept a secure connection on %i from %i. %X", localAddress, peerAddress, error);
    return error;
}

ZTError TLSStartSecure(VSecureOwner* owner, VSecureStream*& stream, const char* unread,
                       unsigned int unreadCount, const char* serverName, const char* otherName,
                       unsigned int peerAddress, int timeout)
{
    if (stream != nullptr) return &TLSAlreadySecuredError;
    stream = new VSecureStream(owner, unread, unreadCount);
    ZTError error = stream->clientLogin(serverName, otherName, timeout);
    if (error == nullptr) {
        ownerLog(owner, 4, "secure connection established");
        return nullptr;
    }
    // Unlike the accept, every failed client handshake sends the alert.
    stream->sendAbortRecord(SSL3AlertUnexpectedMessage);
    delete stream;
    stream = nullptr;
    ownerLog(owner, 3, "failed to establish a secure connection with %i. %X", peerAddress, error);
    return error;
}

bool TLSCanOfferSecure(const VSecureStream* stream, unsigned int localAddress)
{
    if (stream != nullptr) return false;
    char domain[255] = "";
    // A null error means the certificate exists, hence the comparison.
    return TLSDomainHooks.hasActiveCert(localAddress, &domain) == nullptr;
}

ZTError TLSCheckSecurePossible(VSecureOwner* owner, const VSecureStream* stream, unsigned int localAddress)
{
    if (stream != nullptr) return &TLSAlreadySecuredError;
    char domain[255] = "";
    ZTError error = TLSDomainHooks.hasActiveCert(localAddress, &domain);
    if (error == &TLSNoCertificateError) {
        ownerLog(owner, 1, "cannot start TLS: domain %s has no certificate", (const char*)domain);
    } else if (error != nullptr) {
        ownerLog(owner, 1, "cannot start TLS on %i. %X", localAddress, error);
    }
    return error;
}

ZTError TLSWriteSecure(VSecureStream& stream, const void* data, unsigned int length, int timeout)
{
    return stream.writeApplicationData(data, length, timeout);
}

ZTError TLSReadSecure(VSecureStream& stream, char* buffer, unsigned int size, int timeout, unsigned int& got)
{
    return stream.readApplicationData(buffer, size, timeout, got);
}

// The buffer serves both ways: raw bytes are pushed into the stream before plain bytes overwrite
// them. With 300 raw bytes of an unfinished record, the zero-timeout read times out, which becomes
// success with count 0. A count of 0 on entry just reads what is already buffered. If the push
// fails, count still holds the raw number, so test the error first.
ZTError TLSRereadSecure(VSecureStream& stream, char* buffer, unsigned int size, unsigned int& count)
{
    if (count > 0) ZT_TRY(stream.pushRawData(buffer, count));
    count = 0;
    unsigned int got = 0;
    ZTError error = stream.readApplicationData(buffer, size, 0, got);
    if (error == &ZTSocketReadingTimeoutError) return nullptr;
    count = got;
    return error;
}

unsigned int TLSRawRoom(const VSecureStream& stream)
{
    // Unsigned subtraction, which relies on the buffered bytes never exceeding the buffer size.
    return VSecureStream::rawBufferSize - stream.bufferedRawBytes();
}

void TLSCloseSecure(VSecureOwner* owner, VSecureStream*& stream, int timeout)
{
    // Makes a repeated close harmless.
    if (stream == nullptr) return;
    ownerLog(owner, 4, "TLS connection is closing");
    stream->sendCloseNotify(timeout);
    delete stream;
    stream = nullptr;
}

void TLSGetSecureSettings(VSettings* settings)
{
    settings->addInt(VTLSSession::logLevel, &keyTLSLogLevel);
    settings->addTimeDelta(VTLSSession::timeToLive, &keyTLSTimeToLive);
}

bool TLSSetSecureSettings(VSettings* settings)
{
    // Both start from the current values, which are written back below.
    int level = VTLSSession::logLevel;
    int live = VTLSSession::timeToLive;
    bool good = settings->getInt(&level, 0, 5, &keyTLSLogLevel);
    // The call stands left of && so that it runs even after a bad level: with level 9 and a time
    // of 60 seconds the result is false, yet the new time is still applied.
    good = settings->getTimeDelta(&live, 15, 2147483647, &keyTLSTimeToLive) && good;
    VTLSSession::logLevel = level;
    VTLSSession::timeToLive = live;
    return good;
}
