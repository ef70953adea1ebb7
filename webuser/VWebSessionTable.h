// VWebSessionTable: the WebUser session layer around the sessions: the table of live sessions
// (a queue in order of last use and an index by number), login, look-up and logout, the
// time-out thread, the SNMP counters and the "WebUser" settings in force with their WebAdmin
// pages. One object (shared()); VWebSession keeps one session.
// Locks: "WebUser" guards the table and the counters; a holder of a session's "WebUser Session"
// may take "WebUser", never the reverse. "WebUser settings" (VWebSessionSettings.cpp) is taken
// alone.
// Errors: VWebSession::TooManySessionsError, SessionFailedError, the account layer's.
#pragma once

// system
#include <atomic>
#include <functional>
#include <string>
#include <unordered_map>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTError.h"
#include "foundation/ZTObject.h"

// domains
#include "domains/VDomainAccount.h"

class VAccount;
class VMutableData;
class VWebSession;
class VWebSettings;

class VWebSessionTable {
public:
    static VWebSessionTable& shared();

    // --- The layer. init is the last start-up step (after the router), retire the first
    // shutdown step; installSNMP/removeSNMP hang the four counters into the agent's WebUser
    // group before it runs.
    static void init();
    static void retire();
    static void installSNMP();
    static void removeSNMP();

    // The login: the password checked (the caller's peer address and connection security), the
    // session limit, then a new session, locked, with one reference for the caller. On success
    // the session owns the account; on failure (null, error set) the account stays the caller's.
    static VWebSession* createSession(VAccount* account, const char* password,
                                      const char* serverCode, unsigned int clientAddress,
                                      bool secured, ZTError& error);
    // The session of that number, retained and locked, when its token and cookie are given and
    // (IP watch on) the address is the one it was opened from; null otherwise. An overdue
    // session is closed, not returned.
    static VWebSession* findAndLockSession(int number, const char* token, unsigned int length,
                                           const char* cookie, unsigned int clientAddress);
    // Takes the session out of the table (logout); requests holding it finish.
    static void close(VWebSession* session);
    // Still in the table (not logged out or timed out).
    static bool isOpen(const VWebSession* session);
    // The sessions of the account let the mailbox (with withSub those inside it too) go from
    // their open mailboxes, so that the account may rename or remove it; a session busy with a
    // request at that moment, the caller's own among them, keeps its own.
    static void forgetMailboxInSessions(VAccount& account, const char* name, bool withSub);

    // The sessions' clock (seconds of the monotonic clock): their creation, last use and
    // time-out follow it, so that a step of the wall clock neither ends every session at once
    // nor keeps an idle one open for the length of the step.
    static unsigned int clock();
    // Calls visit for every open session, least recently used first, under the "WebUser" lock
    // (visit takes no other lock and reads only the session's number, address, name and
    // times, with now on the sessions' clock); returns the number of open sessions.
    static int forEachSession(const std::function<void(const VWebSession&, unsigned int now)>& visit);
    // The time-out thread's body.
    static void timeouter(ZTObject*);
    // Closes every session whose last use lies Timeout seconds before now (the sessions'
    // clock); returns how many.
    // The time-out thread's pass (exposed for tests).
    static int closeOverdueSessions(unsigned int now);

    // --- Counters (SNMP) and the WebUser settings in force (VWebSessionSettings.cpp).
    static std::atomic<int> numOpenSessions;
    static std::atomic<int> processedSessions;
    static std::atomic<int> processedRequests;
    static std::atomic<int> timeoutedSessions;
    static std::atomic<int> logLevel;
    static std::atomic<int> timeoutSeconds;
    static std::atomic<int> maxSessions;
    static constexpr unsigned int maxPrefixLength = 49;
    static constexpr unsigned int maxCGIDirectoryLength = 127;
    static std::string personalWebSitePrefix();
    static std::string systemCGIDirectory();
    // Reads the settings file at start-up (a bad one stops the start), and writes it.
    static void restoreSettings();
    [[nodiscard]] static ZTError updateSettings(const char* userName);
    // The WebAdmin pages "Settings/WebUser" and "Monitors/WebUser".
    static VMutableData* WebSettings(VWebSettings* request, char* path);
    static VMutableData* WebMonitor(VWebSettings* request, char* path);
    // A personal-site prefix the site can use: not empty, no "/" or "\", not a realm's start.
    static bool isUsablePrefix(const char* prefix);

private:
    // The settings tables and texts go (retire).
    static void retireSettings();

    // Everything below is under "WebUser", whose condition also stops the time-out thread:
    // 0 running, -1 asked to stop, -2 stopped.
    void append(VWebSession* session);
    void unlink(VWebSession* session);
    VWebSession* first() const { return queue.first(); }
    static bool overdue(const VWebSession* session, unsigned int now);
    // The session leaves by its time-out: counted and logged; the caller drops the reference
    // once the lock is given up.
    void timeOut(VWebSession* session);
    // Out of the queue; true when it was queued.
    bool dequeue(VWebSession* session);

    ZBLock lock{"WebUser"};
    // In order of last use: the first is the least recently used, so the time-out thread looks
    // only at the front.
    dQueue<VWebSession> queue;
    std::unordered_map<int, VWebSession*> byNumber;
    bool started = false;
    bool timeouterRunning = false;
};
