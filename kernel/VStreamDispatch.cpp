// The session pool: one hand-over slot, threads made on demand and reused.

// foundation
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// this folder
#include "kernel/Server.h"
#include "kernel/VModule.h"
#include "kernel/VStreamDispatch.h"

constinit const ZTConstantString VStreamDispatch::ID{"VStreamDispatch"};

VStreamDispatch::VStreamDispatch(VModule* module, Factory factory)
    : ZTObject(plainObject),
      busy(new ZTArray(100, plainObject)),
      factory(factory),
      lock(new ZTLock("Stream-Dispatch")),
      counter(new ZTSemaphore("Stream-Counter")),
      module(module)
{
    counter->setLimit(2147483647);
}

VStreamDispatch::~VStreamDispatch()
{
    busy->release();
    lock->release();
    counter->release();
}

const ZTString* VStreamDispatch::classID() const
{
    return &ID;
}

void VStreamDispatch::addBusy(VStream* session)
{
    session->busyIndex = busy->count();
    busy->addObject(session);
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
    busyCount.store(busy->count(), std::memory_order_relaxed);
}

bool VStreamDispatch::putJob(int socket, unsigned int address, const char* name)
{
    return putJob(socket, VStream::streamJob(address), name);
}

bool VStreamDispatch::putJob(int socket, void* job, const char* name)
{
    return putJob(socket, reinterpret_cast<VStream::streamJob>(job), name);
}

bool VStreamDispatch::putJob(int socket, VStream::streamJob job, const char* name)
{
    // The slot stays full for good after a shutdown: a submitter that came in just before it
    // must not wait for an empty slot for ever.
    while (!lock->lockWhenCondition(0, ZTGMTNonExactTime() + 1)) {
        if (isShutDown.load()) return false;
    }
    bool result = true;
    int threads = threadCount.load(std::memory_order_relaxed);
    if (isShutDown.load() || busy->count() >= getMaxStreams()) {
        result = false;
    } else if (busy->count() >= threads) {
        VStream* session = factory != nullptr ? factory() : nullptr;
        if (session == nullptr) {
            result = false;
            if (module != nullptr) module->log(0, "Failed to create a VStream, n=%d", threads);
        } else {
            session->dispatcher = this;
            session->module = module;
            if (module != nullptr) module->log(5, "new VStream created, n=%d", threads);
            ZTError error = ZTThread::detachThread(VStream::starter, session, 0);
            if (error == nullptr) {
                counter->p();
                threadCount.fetch_add(1);
            } else {
                result = false;
                if (module != nullptr)
                    module->log(0, "Failed to create a VStream thread, n=%d. %X", threads, error);
                session->release();
            }
        }
    }
    if (result) {
        slotSocket = socket;
        slotJob = job;
        slotName = name;
    }
    lock->unlockWithCondition(result ? 1 : 0);
    return result;
}

int VStreamDispatch::getJob(VStream* session, VStream::streamJob& job)
{
    lock->lock();
    removeBusy(session);
    if (KillStreams && lock->getCondition() != 1) {
        int idle = threadCount.load() - busy->count();
        if (idle >= getMaxStreams() / 3) {
            // Counted out under the lock, so no submitter takes this thread for an idle one.
            threadCount.fetch_sub(1);
            lock->unlock();
            return -1;
        }
    }
    lock->unlock();
    lock->lockWhenCondition(1);
    int result = -1;
    if (!isShutDown.load()) {
        result = jobCounter.fetch_add(1) + 1;
        job = slotJob;
        session->takeJob(result, slotSocket, slotJob, slotName);
        slotSocket = -1;
        slotJob = 0;
        slotName = nullptr;
        addBusy(session);
    } else {
        threadCount.fetch_sub(1);
    }
    lock->unlockWithCondition(isShutDown.load() ? 1 : 0);
    return result;
}

void VStreamDispatch::streamQuited()
{
    counter->v();
}

ZTArray* VStreamDispatch::lockAndGetBusyStreams()
{
    lock->lock();
    return busy;
}

void VStreamDispatch::unlock()
{
    lock->unlock();
}

void VStreamDispatch::shutdown()
{
    if (isShutDown.load()) return;
    lock->lockWhenCondition(0);
    isShutDown.store(true);
    for (int i = 0; i < busy->count(); i++) static_cast<VStream*>(busy->objectAtIndex(i))->abort();
    lock->unlockWithCondition(1);
    counter->setLimit(1);
}

void VStreamDispatch::close()
{
    // The slot is reset once; a second close would wait for it for ever.
    if (isClosed.exchange(true)) return;
    if (!isShutDown.load()) shutdown();
    counter->p();
    counter->v();
    lock->lockWhenCondition(1);
    lock->unlockWithCondition(0);
    ZTThread::delayInMilliseconds(10);
    if (retainCount() != 1) ZTLog("+++ VStreamDispatch on close: refCount=%d", retainCount());
}
