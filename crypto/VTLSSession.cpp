// The TLS session cache: completed sessions under their random ids, most recently used at the
// head of one list, idle ones towards the tail where the sweep drops them. An id index keeps
// lookups independent of the number of cached sessions.

// system
#include <cstring>
#include <string>
#include <unordered_map>

// foundation
#include "foundation/ZBLinkFields.h"
#include "foundation/ZBLock.h"
#include "foundation/ZTLog.h"

// this folder
#include "crypto/CRYRandom.h"
#include "crypto/CRYWipe.h"
#include "crypto/VSecureStream.h"
#include "crypto/VTLSSession.h"

std::atomic<int> VTLSSession::entries{0};
std::atomic<int> VTLSSession::inUse{0};
std::atomic<int> VTLSSession::lastNumber{0};
std::atomic<int> VTLSSession::timeToLive{60};
std::atomic<int> VTLSSession::logLevel{1};
std::atomic<VTLSSession::LogSink> VTLSSession::logSink{nullptr};

constinit const ZTConstantString VTLSSession::ID{"VTLSSession"};

namespace {

ZBLock& cacheLock()
{
    static ZBLock lock("TLS Sessions");
    return lock;
}

VTLSSession* head = nullptr;
VTLSSession* tail = nullptr;
unsigned int lastSweep = 0;
// Holds the cache's reference to each entry; the list only orders them.
std::unordered_map<std::string, ZBRef<VTLSSession>>* sessionIndex = nullptr;

std::string key(const unsigned char* id) { return std::string(reinterpret_cast<const char*>(id), 32); }

std::unordered_map<std::string, ZBRef<VTLSSession>>& theIndex()
{
    if (sessionIndex == nullptr) sessionIndex = new std::unordered_map<std::string, ZBRef<VTLSSession>>();
    return *sessionIndex;
}

void unlink(VTLSSession* s)
{
    ZBLinkUnlink<&VTLSSession::prev, &VTLSSession::next>(head, tail, s);
}

void enqueueInHead(VTLSSession* s)
{
    if (s->next != nullptr) ZTLog("+++ enqueueInHead: next!=NIL");
    ZBLinkPrepend<&VTLSSession::prev, &VTLSSession::next>(head, tail, s);
}

void enqueueInTail(VTLSSession* s)
{
    if (s->next != nullptr) ZTLog("+++ enqueueInTail: next!=NIL");
    ZBLinkAppend<&VTLSSession::prev, &VTLSSession::next>(head, tail, s);
}

// Takes an entry held by the cache alone off the list and gives the cache's reference back.
void drop(VTLSSession* s)
{
    unlink(s);
    s->cached = false;
    --VTLSSession::entries;
    theIndex().erase(key(s->sessionId));   // s may be gone now
}

// Entries in use sit at the head side and idle ones follow in the order they became idle, so
// the first idle entry from the head is the one idle longest.
void dropLongestIdle()
{
    for (VTLSSession* s = head; s != nullptr; s = s->next)
        if (s->retainCount() == 1 && s->idleSince != 0xFFFFFFFF) return drop(s);
}

}  // namespace

VTLSSession::VTLSSession(const CRYCipherSuiteClass* suite, unsigned char version, VSecureOwner* owner)
    : ZTObject(plainObject), version(version), suite(suite)
{
    CRYRandom::fillWithRandomData(sessionId, idLength);
    std::memset(masterSecret, 0, sizeof masterSecret);
    {
        ZBLockHolder holder(cacheLock());
        number = ++lastNumber;
        ++inUse;
    }
    log(2, "created for %s-%d, cipher=%d", owner != nullptr ? owner->secureOwnerName() : "",
        owner != nullptr ? owner->secureOwnerJob() : 0, (int)suite->code[1]);
}

VTLSSession::~VTLSSession()
{
    if (prev != nullptr || next != nullptr) ZTLog("+++ VTLSSession::~VTLSSession: links are not clear");
    CRYWipe(masterSecret, sizeof masterSecret);
    log(2, "released");
}

const ZTString* VTLSSession::classID() const { return &ID; }

void VTLSSession::logArgs(int level, const char* format, ZTLogArgs args) const
{
    LogSink sink = logSink.load(std::memory_order_acquire);
    if (sink == nullptr) return;
    char name[16];
    std::snprintf(name, sizeof name, "%d", (int)number);
    sink(name, level, format, args);
}

void VTLSSession::init()
{
    ZBLockHolder holder(cacheLock());
    lastSweep = 0;
    theIndex();
}

void VTLSSession::retire()
{
    ZBLockHolder holder(cacheLock());
    while (VTLSSession* s = head) {
        unlink(s);
        s->cached = false;
        --entries;
    }
    // Drops the cache's references.
    delete sessionIndex;
    sessionIndex = nullptr;
}

void VTLSSession::enterCache()
{
    ZBLockHolder holder(cacheLock());
    if (cached) return;
    cached = true;
    idleSince = 0xFFFFFFFF;
    enqueueInHead(this);
    theIndex()[key(sessionId)] = ZBRef<VTLSSession>(this);
    ++entries;
    if (entries > maxCached) dropLongestIdle();
}

VTLSSession* VTLSSession::findSession(const unsigned char* id, unsigned int length, VSecureOwner* owner)
{
    if (length != idLength || id == nullptr) return nullptr;
    VTLSSession* found = nullptr;
    {
        ZBLockHolder holder(cacheLock());
        auto& map = theIndex();
        auto it = map.find(key(id));
        if (it == map.end()) return nullptr;
        // The caller's reference, given back by close().
        found = ZBRef<VTLSSession>(it->second).pass();
        found->idleSince = 0xFFFFFFFF;
        unlink(found);
        enqueueInHead(found);
        ++inUse;
    }
    found->log(2, "resumed for %s-%d, refCount=%d", owner != nullptr ? owner->secureOwnerName() : "",
               owner != nullptr ? owner->secureOwnerJob() : 0, found->retainCount());
    return found;
}

void VTLSSession::close(VSecureOwner* owner)
{
    {
        ZBLockHolder holder(cacheLock());
        log(2, "closed by %s-%d, refCount=%d", owner != nullptr ? owner->secureOwnerName() : "",
            owner != nullptr ? owner->secureOwnerJob() : 0, retainCount() - 1);
        --inUse;
        if (cached && retainCount() == 2) {
            idleSince = ZTMonotonicSeconds();
            unlink(this);
            enqueueInTail(this);
        }
    }
    release();
}

void VTLSSession::recycler()
{
    unsigned int now = ZTMonotonicSeconds();
    if (now - lastSweep < (unsigned int)(timeToLive / 2)) return;
    ZBLockHolder holder(cacheLock());
    VTLSSession* s = tail;
    while (s != nullptr) {
        VTLSSession* before = s->prev;
        if (s->retainCount() > 1) break;
        if (s->idleSince != 0xFFFFFFFF && now - s->idleSince > (unsigned int)timeToLive) drop(s);
        s = before;
    }
    lastSweep = now;
}

int VTLSSession::cachedCount()
{
    ZBLockHolder holder(cacheLock());
    return (int)theIndex().size();
}
