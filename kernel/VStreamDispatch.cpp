// The session pool: sessions reused between jobs, workers bounded apart from them and ended
// when idle, one queue of new jobs and resumed sessions.

// system
#include <algorithm>
#include <utility>

// foundation
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// this folder
#include "kernel/Server.h"
#include "kernel/VIPLists.h"
#include "kernel/VModule.h"
#include "kernel/VStreamDispatch.h"
#include "kernel/VStreamParking.h"

constinit const ZTConstantString VStreamDispatch::ID{"VStreamDispatch"};

namespace {
// The pool whose worker runs on this thread; null on any other thread.
thread_local VStreamDispatch* workerPool = nullptr;
}  // namespace

VStreamDispatch::VStreamDispatch(VModule* module, Factory factory)
    : ZTObject(plainObject),
      busy(ZBRef<ZTArray>::adopt(new ZTArray(100, plainObject))),
      factory(factory),
      lock(ZBRef<ZTLock>::adopt(new ZTLock("Stream-Dispatch"))),
      counter(ZBRef<ZTSemaphore>::adopt(new ZTSemaphore("Stream-Counter"))),
      module(module)
{
    counter->setLimit(2147483647);
}

VStreamDispatch::~VStreamDispatch()
{
    // The loops go first, before the sessions they may still name.
    for (auto& one : loops) ZBRef<VStreamParking>::adopt(one.exchange(nullptr)).reset();
}

const ZTString* VStreamDispatch::classID() const
{
    return &ID;
}

void VStreamDispatch::addBusy(VStream* session, unsigned int sharedAddress)
{
    session->busyIndex = busy->count();
    busy->addObject(session);
    if (sharedAddress != 0) {
        session->sharedAddress = sharedAddress;
        perAddress[sharedAddress]++;
    }
    busyCount.store(busy->count(), std::memory_order_relaxed);
}

void VStreamDispatch::removeBusy(VStream* session)
{
    int index = session->busyIndex;
    if (index < 0 || busy->objectAtIndex(index) != session) return;
    int last = busy->count() - 1;
    if (index != last) {
        auto* moved = static_cast<VStream*>(busy->objectAtIndex(last));
        busy->setObjectForIndex(moved, index);
        moved->busyIndex = index;
    }
    busy->removeLastObjects(1);
    session->busyIndex = -1;
    if (unsigned int address = std::exchange(session->sharedAddress, 0u); address != 0) {
        auto counted = perAddress.find(address);
        if (counted != perAddress.end() && --counted->second <= 0) perAddress.erase(counted);
    }
    busyCount.store(busy->count(), std::memory_order_relaxed);
}

bool VStreamDispatch::leaveChannelCount()
{
    int now = uncounted.load();
    while (now < maxUncounted)
        if (uncounted.compare_exchange_weak(now, now + 1)) return true;
    return false;
}

// The condition says whether a waiting worker has something to do: queued work, or, after the
// shutdown, the end once no session is left.
int VStreamDispatch::readyCondition() const
{
    bool ready = !queue.empty() || (isShutDown.load() && busy->count() == 0);
    return ready ? 1 : 0;
}

void VStreamDispatch::unlockPool(ZBLockHolder& hold)
{
    queuedWork.store(int(queue.size()), std::memory_order_relaxed);
    hold.unlockWithCondition(readyCondition());
}

VStreamDispatch::PeerWait::PeerWait()
{
    // A serving loop's thread hands the loop over first, and waits as a worker.
    VStreamParking::leaveLoop();
    pool = workerPool;
    if (pool != nullptr) pool->peerWaitBegins();
}

VStreamDispatch::PeerWait::~PeerWait()
{
    if (pool != nullptr) pool->peerWaits.fetch_sub(1);
}

void VStreamDispatch::peerWaitBegins()
{
    peerWaits.fetch_add(1);
    if (queuedWork.load(std::memory_order_relaxed) == 0) return;
    ZBLockHolder hold(*lock);
    int starting = reserveWorkers(1);
    unlockPool(hold);
    startReserved(starting);
}

bool VStreamDispatch::ensureWorker(ZTError& error, bool ownWorker)
{
    int workers = workerCount.load();
    if (int(queue.size()) <= waitingWorkers + startingWorkers) return true;
    if (boundWorkers() >= getMaxWorkers() && !ownWorker) return workers > 0;
    error = ZTThread::detachThread(workerEntry, this, 0);
    if (error != nullptr) return workers > 0;
    counter->p();
    workerCount.fetch_add(1);
    return true;
}

unsigned int VStreamDispatch::sharedAddressOf(int socket, unsigned int address) const
{
    bool shared = socket != -1 && address != 0 && !VIPLists::isLocalIPAddress(address) &&
                  !VIPLists::isSpecifiedClientAddress(address);
    return shared ? address : 0;
}

bool VStreamDispatch::putJob(int socket, unsigned int address, const char* name, bool* overShare,
                             VStream::Accepted from)
{
    return putCountedJob(socket, VStream::streamJob(address), name, sharedAddressOf(socket, address),
                         overShare, from);
}

int VStreamDispatch::addressChannels(unsigned int address)
{
    ZBLockHolder hold(*lock);
    auto counted = perAddress.find(address);
    int n = counted == perAddress.end() ? 0 : counted->second;
    unlockPool(hold);
    return n;
}

bool VStreamDispatch::putJob(int socket, void* job, const char* name)
{
    return putJob(socket, reinterpret_cast<VStream::streamJob>(job), name);
}

bool VStreamDispatch::putJob(int socket, VStream::streamJob job, const char* name)
{
    return putCountedJob(socket, job, name, 0, nullptr);
}

ZBRef<VStream> VStreamDispatch::admitJob(unsigned int sharedAddress, bool* overShare, bool& made)
{
    made = false;
    int sessions = sessionCount.load();
    // One address may hold its share of the channels: idle connections from a single client
    // cannot shut everyone else out.
    if (sharedAddress != 0) {
        auto counted = perAddress.find(sharedAddress);
        int held = counted == perAddress.end() ? 0 : counted->second;
        int share = std::max(1, int(static_cast<long long>(getMaxStreams()) * getAddressShare() / 100));
        if (held >= share) {
            if (overShare != nullptr) *overShare = true;
            return {};
        }
    }
    ZBRef<VStream> session;
    if (isShutDown.load() || busy->count() - uncounted.load() >= getMaxStreams()) return session;
    if (!idleSessions.empty()) {
        session = std::move(idleSessions.back());
        idleSessions.pop_back();
    } else if (!(session = ZBRef<VStream>::adopt(factory != nullptr ? factory() : nullptr))) {
        if (module != nullptr) module->log(0, "Failed to create a VStream, n=%d", sessions);
    } else {
        made = true;
        session->dispatcher = this;
        session->module = module;
        sessionCount.fetch_add(1);
        if (module != nullptr) module->log(5, "new VStream created, n=%d", sessions);
    }
    return session;
}

bool VStreamDispatch::putCountedJob(int socket, VStream::streamJob job, const char* name,
                                    unsigned int sharedAddress, bool* overShare, VStream::Accepted from)
{
    if (overShare != nullptr) *overShare = false;
    if (isShutDown.load()) return false;
    ZBLockHolder hold(*lock);
    bool result = false;
    int sessions = sessionCount.load();
    bool made = false;
    ZBRef<VStream> session = admitJob(sharedAddress, overShare, made);
    if (session) {
        ZTError error = nullptr;
        queue.push_back({session.get(), true, socket, job, name, VStream::Resume::inputReady, from});
        // A prepared outgoing job runs start to end on its worker: the channel limit alone
        // bounds those, as it always did.
        if (ensureWorker(error, socket == -1)) {
            addBusy(session.get(), sharedAddress);
            // The queued job carries the pool's reference from here on.
            (void)session.pass();
            result = true;
        } else {
            queue.pop_back();
            if (module != nullptr)
                module->log(0, "Failed to create a VStream thread, n=%d. %X", sessions, error);
            if (made) sessionCount.fetch_sub(1);
            else idleSessions.push_back(std::move(session));
        }
    }
    unlockPool(hold);
    return result;
}

bool VStreamDispatch::runJobHere(int socket, unsigned int address, const char* name, bool* overShare,
                                 void (*started)(void*), void* context, VStream::Accepted from)
{
    if (overShare != nullptr) *overShare = false;
    if (isShutDown.load()) return false;
    unsigned int sharedAddress = sharedAddressOf(socket, address);
    VStream::streamJob job = VStream::streamJob(address);
    ZBLockHolder hold(*lock);
    bool made = false;
    ZBRef<VStream> session = admitJob(sharedAddress, overShare, made);
    if (!session) {
        unlockPool(hold);
        return false;
    }
    addBusy(session.get(), sharedAddress);
    VStream* running = session.pass();
    running->takeJob(jobCounter.fetch_add(1) + 1, socket, job, name, from);
    running->parkingSlot.store(running->jobID % loopCount.load(), std::memory_order_relaxed);
    unlockPool(hold);
    if (started != nullptr) started(context);
    bool parkedNow = running->startJob(job);
    if (!parkedNow) {
        hold.relock();
        removeBusy(running);
        recycle(running);
        unlockPool(hold);
        if (auto hook = channelFreed.load()) hook();
    }
    return true;
}

// Under the pool lock: a session whose job has ended is kept for the next job or released.
void VStreamDispatch::recycle(VStream* session)
{
    ZBRef<VStream> ended = ZBRef<VStream>::adopt(session);
    int kept = int(idleSessions.size());
    bool drop = isShutDown.load() || kept >= keptSessions ||
                (KillStreams && kept >= getMaxStreams() / 3);
    if (!drop) {
        idleSessions.push_back(std::move(ended));
        return;
    }
    sessionCount.fetch_sub(1);
}

int VStreamDispatch::reserveWorkers(int most)
{
    int wanted = int(queue.size()) - waitingWorkers - startingWorkers;
    int room = getMaxWorkers() - boundWorkers();
    int count = std::max(0, std::min({wanted, room, most}));
    for (int i = 0; i < count; i++) counter->p();
    workerCount.fetch_add(count);
    startingWorkers += count;
    return count;
}

void VStreamDispatch::startReserved(int count)
{
    ZTError error = nullptr;
    int failed = 0;
    for (int i = 0; i < count; i++) {
        ZTError failure = ZTThread::detachThread(reservedWorkerEntry, this, 0);
        if (failure != nullptr) {
            error = failure;
            failed++;
        }
    }
    if (failed == 0) return;
    ZBLockHolder hold(*lock);
    startingWorkers -= failed;
    workerCount.fetch_sub(failed);
    for (int i = 0; i < failed; i++) counter->v();
    // Worth a line only when no worker is left to take the queued work.
    if (module != nullptr && workerCount.load() == 0)
        module->log(0, "Failed to create a VStream thread, n=%d. %X", sessionCount.load(), error);
    unlockPool(hold);
}

void VStreamDispatch::workerEntry(ZTObject* pool)
{
    static_cast<VStreamDispatch*>(pool)->worker(false);
}

void VStreamDispatch::reservedWorkerEntry(ZTObject* pool)
{
    static_cast<VStreamDispatch*>(pool)->worker(true);
}

void VStreamDispatch::worker(bool reserved)
{
    ZTThread* self = ZTThread::currentThread();
    const ZTString* named = nullptr;
    workerPool = this;
    if (module != nullptr) module->log(5, "stream thread started");
    ZBLockHolder hold(*lock);
    if (reserved) startingWorkers--;
    for (;;) {
        if (queue.empty()) {
            if (isShutDown.load() && busy->count() == 0) break;
            // With "--KillStreams" a worker ends at once while a third of the limit stays idle.
            if (KillStreams && !isShutDown.load() && waitingWorkers + 1 > getMaxStreams() / 3)
                break;
            waitingWorkers++;
            bool woken = hold.waitForCondition(1, ZTGMTNonExactTime() + workerIdleSeconds);
            waitingWorkers--;
            if (!woken && queue.empty() && !isShutDown.load() && workerCount.load() > minWorkers)
                break;
            continue;
        }
        Work work = queue.front();
        queue.pop_front();
        VStream* session = work.session;
        if (work.fresh) {
            session->takeJob(jobCounter.fetch_add(1) + 1, work.socket, work.job, work.name, work.from);
            // Connections one after another go to the loops in turn.
            session->parkingSlot.store(session->jobID % loopCount.load(), std::memory_order_relaxed);
        }
        // Many sessions runnable at once (a wake of thousands): each new worker starts the
        // next, so thread start-ups run side by side and off the pool lock.
        int starting = queue.empty() ? 0 : reserveWorkers(1);
        unlockPool(hold);
        startReserved(starting);
        if (self != nullptr && named != session->classID()) {
            named = session->classID();
            self->setNameAndID(named->cString(), 0);
        }
        bool parkedNow = work.fresh ? session->startJob(work.job) : session->resumeJob(work.reason);
        hold.relock();
        if (!parkedNow) {
            removeBusy(session);
            recycle(session);
            if (auto hook = channelFreed.load()) {
                unlockPool(hold);
                hook();
                hold.relock();
            }
        }
    }
    workerPool = nullptr;
    workerCount.fetch_sub(1);
    // The pool may be released once the count reaches 0: keep what the last steps touch.
    ZBRef<ZTSemaphore> units = counter;
    unlockPool(hold);
    units->v();
}

bool VStreamDispatch::park(VStream* session, VStream::Resume& reason)
{
    VStreamParking* parkingLoop = parking(session->parkingSlot.load(std::memory_order_relaxed), true);
    if (parkingLoop == nullptr) {
        reason = VStream::Resume::inputReady;
        return false;
    }
    return parkingLoop->park(session, reason);
}

void VStreamDispatch::poke(VStream* session, VStream::Resume reason)
{
    VStreamParking* parkingLoop = parking(session->parkingSlot.load(std::memory_order_relaxed), false);
    if (parkingLoop != nullptr) parkingLoop->poke(session, reason);
}

void VStreamDispatch::resubmit(const std::vector<std::pair<VStream*, VStream::Resume>>& sessions)
{
    if (sessions.empty()) return;
    ZBLockHolder hold(*lock);
    for (const auto& [session, reason] : sessions)
        queue.push_back({session, false, -1, 0, nullptr, reason});
    // The loop starts a few workers outside the lock, and they start more while work waits.
    int starting = reserveWorkers(resubmitStarts);
    unlockPool(hold);
    startReserved(starting);
}

void VStreamDispatch::runResumed(VStream* session, VStream::Resume reason)
{
    if (session->resumeJob(reason)) return;
    ZBLockHolder hold(*lock);
    removeBusy(session);
    recycle(session);
    unlockPool(hold);
    if (auto hook = channelFreed.load()) hook();
}

void VStreamDispatch::serverLeft(bool joined)
{
    if (joined) {
        counter->p();
        workerCount.fetch_add(1);
        workerPool = this;
        return;
    }
    workerPool = nullptr;
    ZBRef<ZTSemaphore> units = counter;
    {
        ZBLockHolder hold(*lock);
        workerCount.fetch_sub(1);
        unlockPool(hold);
    }
    units->v();
}

void VStreamDispatch::setParkingLoops(int count, bool serveThere)
{
    loopCount.store(std::clamp(count, 1, maxLoops));
    serveInLoop.store(serveThere);
}

VStreamParking* VStreamDispatch::parking(int slot, bool create)
{
    std::atomic<VStreamParking*>& loop = loops[slot < 0 || slot >= maxLoops ? 0 : slot];
    VStreamParking* current = loop.load();
    if (current != nullptr || !create) return current;
    ZBLockHolder holder(parkingLock);
    current = loop.load();
    if (current == nullptr) {
        ZBRef<VStreamParking> made = ZBRef<VStreamParking>::adopt(new VStreamParking(this));
        if (made->start()) current = made.pass();
        loop.store(current);
    }
    return current;
}

int VStreamDispatch::getParkedSessions() const
{
    int count = 0;
    for (const auto& one : loops)
        if (VStreamParking* parkingLoop = one.load()) count += parkingLoop->parkedCount();
    return count;
}

// The one place the pool lock is held across calls: the monitors' pair, which the lock's
// owner check keeps honest (an unlock without the lock throws).
ZTArray* VStreamDispatch::lockAndGetBusyStreams()
{
    lock->lock();
    return busy.get();
}

void VStreamDispatch::unlock()
{
    lock->unlockWithCondition(readyCondition());
}

bool VStreamDispatch::abortJob(VStream* session, int jobID)
{
    ZBLockHolder hold(*lock);
    int index = session->busyIndex;
    bool current = index >= 0 && busy->objectAtIndex(index) == session && session->jobID == jobID;
    if (current) session->abort();
    unlockPool(hold);
    return current;
}

void VStreamDispatch::shutdown()
{
    if (isShutDown.load()) return;
    ZBLockHolder hold(*lock);
    isShutDown.store(true);
    for (int i = 0; i < busy->count(); i++) static_cast<VStream*>(busy->objectAtIndex(i))->abortForStop();
    unlockPool(hold);
}

void VStreamDispatch::close()
{
    if (isClosed.exchange(true)) return;
    shutdown();
    // Parked sessions come back through the loop after their abort; the last worker ends
    // once none is left. A session still writing when the farewells' time is up (a client
    // that reads nothing) is cut off then.
    long long cutOffAt = VStreamMonotonicMilliseconds() + stopGraceMilliseconds;
    for (;;) {
        ZBLockHolder hold(*lock);
        bool done = busy->count() == 0 && workerCount.load() == 0 && queue.empty();
        if (!done && cutOffAt != 0 && VStreamMonotonicMilliseconds() >= cutOffAt) {
            for (int i = 0; i < busy->count(); i++) static_cast<VStream*>(busy->objectAtIndex(i))->cutOffAfterStop();
            cutOffAt = 0;
        }
        unlockPool(hold);
        if (done) break;
        ZTThread::delayInMilliseconds(5);
    }
    for (auto& one : loops) ZBRef<VStreamParking>::adopt(one.exchange(nullptr)).reset();
    {
        ZBLockHolder hold(*lock);
        sessionCount.fetch_sub(int(idleSessions.size()));
        idleSessions.clear();
        hold.unlockWithCondition(0);
    }
    ZTThread::delayInMilliseconds(10);
    if (retainCount() != 1) ZTLog("+++ VStreamDispatch on close: refCount=%d", retainCount());
}
