// The WebUser session table (a queue in order of last use, and an index by number so that a
// look-up costs the same with ten sessions or ten thousand): login, look-up, logout, the
// time-out thread and the layer's start and end.

// system
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBLock.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// crypto
#include "crypto/CRYHMAC.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSNMP.h"
#include "kernel/VSettings.h"
#include "kernel/VStreamLogin.h"

// accounts
#include "accounts/VAccount.h"

// web
#include "web/VHTTPInput.h"

// this folder
#include "webuser/VWebMailbox.h"
#include "webuser/VWebSession.h"
#include "webuser/VWebSessionTable.h"

std::atomic<int> VWebSessionTable::numOpenSessions{0};
std::atomic<int> VWebSessionTable::processedSessions{0};
std::atomic<int> VWebSessionTable::processedRequests{0};
std::atomic<int> VWebSessionTable::timeoutedSessions{0};

VWebSessionTable& VWebSessionTable::shared()
{
    static VWebSessionTable table;
    return table;
}

void VWebSessionTable::append(VWebSession* session)
{
    queue.enqueue(session);
    session->queued = true;
}

void VWebSessionTable::unlink(VWebSession* session) { queue.dequeue(session); }

unsigned int VWebSessionTable::clock() { return ZTMonotonicSeconds(); }

bool VWebSessionTable::overdue(const VWebSession* session, unsigned int now)
{
    return (unsigned long long)session->lastAccess + unsigned(timeoutSeconds.load()) <= now;
}

void VWebSessionTable::timeOut(VWebSession* session)
{
    timeoutedSessions++;
    session->log(3, "time-out. Address was %i", session->clientAddress);
    dequeue(session);
}

namespace {

constexpr unsigned int firstPassSeconds = 5;
// A shorter Timeout set meanwhile is seen within this many seconds.
constexpr unsigned int longestSleepSeconds = 60;

VWebSessionTable& table() { return VWebSessionTable::shared(); }

// The agent's WebUser group.
SNMPObjectDescr openSessionsDescr = VSNMP::integerObject("numOpenSessions", 1,
                                                         &VWebSessionTable::numOpenSessions,
                                                         "current number of open sessions");
SNMPObjectDescr processedSessionsDescr = VSNMP::integerObject("processedSessions", 10,
                                                              &VWebSessionTable::processedSessions,
                                                              "total number of sessions");
SNMPObjectDescr processedRequestsDescr = VSNMP::integerObject("processedRequests", 11,
                                                              &VWebSessionTable::processedRequests,
                                                              "total number of retrieved objects");
SNMPObjectDescr timeoutedSessionsDescr = VSNMP::integerObject("timeoutedSessions", 12,
                                                              &VWebSessionTable::timeoutedSessions,
                                                              "total number of timed out sessions");
SNMPObjectDescr* const webUserDescrs[] = {&openSessionsDescr, &processedSessionsDescr,
                                          &processedRequestsDescr, &timeoutedSessionsDescr, nullptr};
SNMPObjectDescr* const noDescrs[] = {nullptr};

}  // namespace

void VWebSessionTable::installSNMP() { VSNMP::setGroupTable(3, webUserDescrs); }
void VWebSessionTable::removeSNMP() { VSNMP::setGroupTable(3, noDescrs); }

// --- Login, look-up, logout ------------------------------------------------------------------

VWebSession* VWebSessionTable::createSession(VAccount* account, const char* password,
                                             const char* serverCode, unsigned int clientAddress,
                                             bool secured, ZTError& error)
{
    error = nullptr;
    unsigned int address = clientAddress;
    // Answered at once: the caller counts a failure and holds its answer.
    error = account->checkLoginPassword(password, saslClearTextMethod, &address,
                                        secured ? saslOnSecureChannel : nullptr);
    if (error != nullptr) return nullptr;
    {
        ZBLockHolder holder(table().lock);
        int open = numOpenSessions.load();
        if (open >= maxSessions.load()) {
            holder.unlock();
            ServerLog(3, "failed to create a WebUser session: %d sessions already open", open);
            error = &VWebSession::TooManySessionsError;
            return nullptr;
        }
    }

    ZBAutoreleasePool pool;
    ZBRef<VWebSession> session = ZBRef<VWebSession>::adopt(new VWebSession(account, serverCode, clientAddress));
    if (!session->makeSecrets()) {
        // The account stays the caller's.
        session->account = nullptr;
        error = &VWebSession::SessionFailedError;
        return nullptr;
    }
    // A copy of its own: the account's info keeps the stored dictionary, which other sessions
    // of the account read too.
    ZBRef<ZTDictionary> stored = ZBRef<ZTDictionary>::adopt(account->getWebUserSettings());
    session->settings = ZBRef<VSettings>::adopt(stored ? new VSettings(*stored, ZTObject::plainObject)
                                                       : new VSettings(ZTObject::plainObject));
    session->restoreInitialViewerSettings();
    session->restoreViewerSettings();

    // Locked before anyone can find it; the table's lock is taken inside the session's.
    session->lock.lock();
    {
        ZBLockHolder holder(table().lock);
        if (numOpenSessions.load() >= maxSessions.load()) {
            holder.unlock();
            session->lock.unlock();
            session->account = nullptr;
            error = &VWebSession::TooManySessionsError;
            return nullptr;
        }
        session->number = ++processedSessions;
        table().append(session.get());
        table().byNumber[session->number] = session.get();
        numOpenSessions++;
        processedRequests++;
        // The table's reference.
        session->retain();
    }
    session->log(2, "logged in from %i", clientAddress);
    return session.pass();
}

VWebSession* VWebSessionTable::findAndLockSession(int number, const char* token, unsigned int length,
                                                  const char* cookie, unsigned int clientAddress)
{
    if (length != VWebSession::tokenLength || token == nullptr) return nullptr;
    ZBRef<VWebSession> expired;
    VWebSession* found = nullptr;
    {
        VWebSessionTable& sessions = table();
        ZBLockHolder holder(sessions.lock);
        processedRequests++;
        auto at = sessions.byNumber.find(number);
        if (at == sessions.byNumber.end()) return nullptr;
        VWebSession* session = at->second;
        unsigned int now = clock();
        if (overdue(session, now)) {
            // The time-out thread may not have come round yet: the session ends now.
            expired = ZBRef<VWebSession>::adopt(session);
            sessions.timeOut(session);
        } else if (session->viewerSettings.ipWatch && clientAddress != session->clientAddress) {
            session->log(1, "has been opened from %i, accesses from %i", session->clientAddress,
                         clientAddress);
        } else if (!CRYConstantTimeEqual(token, session->token, VWebSession::tokenLength)) {
            session->log(1, "has been opened from %i, access token is incorrect", session->clientAddress);
        } else if (cookie == nullptr || std::strlen(cookie) != VWebSession::cookieLength ||
                   !CRYConstantTimeEqual(cookie, session->cookie, VWebSession::cookieLength)) {
            session->log(1, "has been opened from %i, session cookie is missing or incorrect",
                         session->clientAddress);
        } else {
            sessions.unlink(session);
            session->lastAccess = now;
            sessions.append(session);
            session->retain();
            found = session;
        }
    }
    // expired drops the table's reference here, outside the lock.
    if (found == nullptr) return nullptr;
    found->lock.lock();
    // A request that waited behind a logout finds the session gone.
    bool stillQueued;
    {
        ZBLockHolder holder(table().lock);
        stillQueued = found->queued;
    }
    if (!stillQueued) {
        found->releaseAndUnlock();
        return nullptr;
    }
    return found;
}

bool VWebSessionTable::isOpen(const VWebSession* session)
{
    ZBLockHolder holder(table().lock);
    return session->queued;
}

bool VWebSessionTable::dequeue(VWebSession* session)
{
    if (!session->queued) return false;
    unlink(session);
    byNumber.erase(session->number);
    session->queued = false;
    numOpenSessions--;
    return true;
}

void VWebSessionTable::close(VWebSession* session)
{
    bool wasQueued;
    {
        ZBLockHolder holder(table().lock);
        wasQueued = table().dequeue(session);
    }
    if (wasQueued) session->release();
}

void VWebSessionTable::forgetMailboxInSessions(VAccount& account, const char* name, bool withSub)
{
    // A session keeps every mailbox it has shown open until it ends, and one left in another
    // tab or browser (its mailbox page refreshing) would keep the account refusing to rename or
    // remove them for as long as it lives.
    char own[256];
    *account.putFullName(own, own + sizeof own - 1) = '\0';
    std::vector<ZBRef<VWebSession>> others;
    {
        VWebSessionTable& sessions = table();
        ZBLockHolder holder(sessions.lock);
        for (VWebSession* session = sessions.first(); session != nullptr;
             session = dQueue<VWebSession>::nextInQueue(session)) {
            if (session->account == nullptr) continue;
            char theirs[256];
            *session->account->putFullName(theirs, theirs + sizeof theirs - 1) = '\0';
            if (std::strcmp(own, theirs) == 0) others.emplace_back(session);
        }
    }
    for (ZBRef<VWebSession>& other : others) {
        // Never waits: two sessions renaming at once would each wait for the other; the
        // caller's own session (held by this thread) is passed over too.
        if (!other->lock.tryLock()) continue;
        if (isOpen(other.get())) other->forgetOpenMailbox(name, withSub);
        other->lock.unlock();
    }
    // A session that ended meanwhile goes with the last reference, here, outside the table's lock.
}

int VWebSessionTable::forEachSession(const std::function<void(const VWebSession&, unsigned int)>& visit)
{
    VWebSessionTable& sessions = table();
    ZBLockHolder holder(sessions.lock);
    unsigned int now = clock();
    for (const VWebSession* session = sessions.first(); session != nullptr;
         session = dQueue<VWebSession>::nextInQueue(session))
        visit(*session, now);
    return numOpenSessions.load();
}

// --- The time-out thread -----------------------------------------------------------------------

int VWebSessionTable::closeOverdueSessions(unsigned int now)
{
    std::vector<ZBRef<VWebSession>> gone;
    {
        VWebSessionTable& sessions = table();
        ZBLockHolder holder(sessions.lock);
        while (sessions.first() != nullptr && overdue(sessions.first(), now)) {
            VWebSession* session = sessions.first();
            gone.push_back(ZBRef<VWebSession>::adopt(session));
            sessions.timeOut(session);
        }
    }
    // Destructions (each closes an account) run here, outside the lock.
    return int(gone.size());
}

void VWebSessionTable::timeouter(ZTObject*)
{
    if (ZTThread* self = ZTThread::currentThread()) self->setNameAndID("WebUser timeouter", 0);
    VWebSessionTable& sessions = table();
    unsigned int deadline = clock() + firstPassSeconds;
    for (;;) {
        {
            // The wait takes a wall-clock deadline: the seconds left, counted from the exact clock.
            unsigned int left = deadline - std::min(deadline, clock());
            ZBLockHolder holder(sessions.lock, -1, ZTGMTTime() + left);
            if (!holder.timedOut()) {
                holder.unlockWithCondition(-2);
                return;
            }
        }
        ZBAutoreleasePool pool;
        unsigned int now = clock();
        (void)closeOverdueSessions(now);
        ZBLockHolder holder(sessions.lock);
        unsigned int timeout = unsigned(timeoutSeconds.load());
        deadline = sessions.first() != nullptr ? sessions.first()->lastAccess + timeout : now + timeout;
        if (deadline > now + longestSleepSeconds) deadline = now + longestSleepSeconds;
        if (deadline <= now) deadline = now + 1;
    }
}

// --- Start and end ----------------------------------------------------------------------------

void VWebSessionTable::init()
{
    logLevel = LogEverything ? 5 : 2;
    VWebSessionTable& sessions = table();
    {
        ZBLockHolder holder(sessions.lock);
        sessions.started = true;
    }
    ZBAutoreleasePool pool;
    restoreSettings();
    VWebSession::initWebUserDefaultStockSettings();
    VWebSession::initMailPages();
    VWebSession::initComposePages();
    // The page sets of the session (mailboxes, messages, compose, settings) start here, each
    // installing its handlers with setPageHandler before the listeners open.
    if (WebMonitorProcessors != nullptr) WebMonitorProcessors->add(WebMonitor, "WebUser", wholePrefix);
    if (WebSettingsProcessors != nullptr) WebSettingsProcessors->add(WebSettings, "WebUser", wholePrefix);
    if (ZTThread::detachThread(timeouter, nullptr, 0) == nullptr) {
        ZBLockHolder holder(sessions.lock);
        sessions.timeouterRunning = true;
    } else {
        ServerLog(0, "failed to start the WebUser timeouter");
    }
}

void VWebSessionTable::retire()
{
    VWebSessionTable& sessions = table();
    {
        ZBLockHolder holder(sessions.lock);
        if (!sessions.started) return;
        sessions.started = false;
        if (sessions.timeouterRunning) {
            holder.unlockWithCondition(-1);
            holder.relock();
            (void)holder.waitForCondition(-2);
            sessions.timeouterRunning = false;
        }
        holder.unlockWithCondition(0);
    }
    for (;;) {
        ZBRef<VWebSession> gone;
        {
            ZBLockHolder holder(sessions.lock);
            if (sessions.first() == nullptr) break;
            gone = ZBRef<VWebSession>::adopt(sessions.first());
            sessions.dequeue(gone.get());
        }
    }
    if (WebSettingsProcessors != nullptr) WebSettingsProcessors->remove(WebSettings);
    if (WebMonitorProcessors != nullptr) WebMonitorProcessors->remove(WebMonitor);
    retireSettings();
    VWebMailboxColumns::Retire();
}
