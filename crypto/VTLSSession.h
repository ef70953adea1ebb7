// VTLSSession: one negotiated SSL 3.0 session (suite, version, master secret) under a 32-byte
// random id, and the cache of completed sessions for resumption (VTLSSession.cpp).
// Entries are shared by reference count between the cache and the streams using them; the cache
// sits under the lock "TLS Sessions", taken alone. Nothing fails: a missing entry is null.
#pragma once

// system
#include <atomic>
#include <cstdint>

// foundation
#include "foundation/ZTLog.h"
#include "foundation/ZTObject.h"

// this folder
#include "crypto/CRYTLS.h"

class VSecureOwner;

// One negotiated session: suite, version and master secret under a 32-byte random id. Made at a
// hello (count 1, the connection's); it joins the cache only once both Finished messages have
// been verified, so a failed handshake leaves nothing behind to resume.
class VTLSSession : public ZTObject {
public:
    static constexpr unsigned int idLength = 32;
    // The most entries the cache keeps: one peer opening full handshakes would otherwise grow
    // it for a whole time to live. Past it the entry idle longest goes first.
    static constexpr int maxCached = 10000;

    VTLSSession(const CRYCipherSuiteClass* suite, unsigned char version, VSecureOwner* owner);
    ~VTLSSession() override;
    const ZTString* classID() const override;

    // The cache's start-up and shutdown; the server's TLS glue (kernel/VTLS.cpp) adds the log
    // sink, the sweep as a cycle task and the SNMP counters around them.
    static void init();
    static void retire();

    // A cached entry for resumption with a new reference, or null.
    static VTLSSession* findSession(const unsigned char* id, unsigned int length, VSecureOwner* owner);
    // Puts a completed session into the cache (the cache takes its own reference); a full
    // cache drops the entry idle longest, if any is idle.
    void enterCache();
    // Gives the connection's reference back.
    void close(VSecureOwner* owner);
    // The sweep (a cycle task): drops entries idle for longer than the time to live.
    static void recycler();

    void log(int level, const char* format, const auto&... values) const
    {
        if (level <= logLevel) logArgs(level, format, ZTLogArgPack(values...));
    }

    // Changed under the cache lock; the SNMP agent and the tests read them without it.
    static std::atomic<int> entries;
    static std::atomic<int> inUse;
    static std::atomic<int> lastNumber;
    static std::atomic<int> timeToLive;
    static std::atomic<int> logLevel;
    // Where entries log (source "TLS", the entry's number as name); lines are dropped while no
    // sink is installed.
    using LogSink = void (*)(const char* name, int level, const char* format, ZTLogArgs args);
    static std::atomic<LogSink> logSink;
    static int cachedCount();

    // The cache's order of use, most recent first (cache lock).
    VTLSSession* prev = nullptr;
    VTLSSession* next = nullptr;
    uint32_t idleSince = 0xFFFFFFFF;  // monotonic seconds; 0xFFFFFFFF while in use
    unsigned char version;
    int32_t number = 0;
    unsigned char sessionId[idLength];
    const CRYCipherSuiteClass* suite;
    unsigned char masterSecret[48];
    // SHA-1 of the certificate the server showed: a session resumes only where that certificate
    // serves, so one domain's session never continues on another domain's address.
    unsigned char certificateDigest[20] = {};
    bool cached = false;

    static const ZTConstantString ID;

private:
    void logArgs(int level, const char* format, ZTLogArgs args) const;
};
