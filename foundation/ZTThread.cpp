// Detached threads and the two locks the foundation needs before anything else runs.

// system
#include <pthread.h>
#include <sys/select.h>

#include <atomic>
#include <cerrno>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"

// this folder
#include "foundation/ZTLock.h"
#include "foundation/ZTThread.h"

constinit const ZTConstantString ZTThread::ID{"ZTThread"};
constinit const ZTConstantString ZTThread::ThreadCreationError{"Failed to create a thread"};

// Plain pointers, not holders: detached threads touch the count lock as they end, so it must
// not be destroyed by the program's exit; only retire, after the count reached 0, frees them.
ZTLock* ZTThread::retainLock = nullptr;
ZTLock* ZTThread::threadsLock = nullptr;

namespace {

pthread_attr_t threadAttributes;
bool attributesMade = false;
thread_local ZTThread* currentThreadObject = nullptr;
ZBRef<ZTThread> mainThreadObject;
std::atomic<bool> failNextCreation{false};

void* returnAtOnce(void*) { return nullptr; }

// Adds delta to the live-thread count (the condition of "ZTThreadsLock"); false before init.
bool countThread(int delta)
{
    ZTLock* lock = ZTThread::threadsLock;
    if (lock == nullptr) return false;
    ZBLockHolder hold(*lock);
    hold.unlockWithCondition(hold.condition() + delta);
    return true;
}

} // namespace

ZTThread::ZTThread(Function threadFunction, ZTObject* threadArgument)
    : ZTObject(plainObject), function(threadFunction), argument(threadArgument)
{
}

ZTThread::~ZTThread() = default;

void ZTThread::init()
{
    pthread_attr_init(&threadAttributes);
    pthread_attr_setdetachstate(&threadAttributes, PTHREAD_CREATE_DETACHED);
    attributesMade = true;
    // Wakes the system's thread machinery before the first real thread is needed.
    pthread_t warmUp;
    (void)pthread_create(&warmUp, &threadAttributes, returnAtOnce, nullptr);
    mainThreadObject = ZBRef<ZTThread>::adopt(new ZTThread(nullptr, nullptr));
    currentThreadObject = mainThreadObject.get();
    ZTLock::init();
    retainLock = new ZTLock("retain");
    threadsLock = new ZTLock("ZTThreadsLock");
}

void ZTThread::retire()
{
    if (threadsLock != nullptr) {
        {
            // Waits until no counted thread is left.
            ZBLockHolder none(*threadsLock, 0);
        }
        ZTObject::release(threadsLock);
        threadsLock = nullptr;
    }
    ZTObject::release(retainLock);
    retainLock = nullptr;
    ZTLock::retire();
    if (mainThreadObject != nullptr) {
        currentThreadObject = nullptr;
        mainThreadObject.reset();
    }
    if (attributesMade) {
        pthread_attr_destroy(&threadAttributes);
        attributesMade = false;
    }
}

ZTThread* ZTThread::currentThread() { return currentThreadObject; }

void ZTThread::failNextCreationForTesting() { failNextCreation.store(true); }

int ZTThread::liveThreads()
{
    ZTLock* lock = threadsLock;
    return lock != nullptr ? lock->getCondition() : 0;
}

void* ZTThread::starter(void* threadObject)
{
    // The thread's own reference, handed over by detachThread.
    auto self = ZBRef<ZTThread>::adopt(static_cast<ZTThread*>(threadObject));
    currentThreadObject = self.get();
    self->function(self->argument);
    // The object goes before the count drops, so retire cannot finish while it is in use; a
    // counted thread keeps the lock alive, since retire waits for the count to reach 0.
    ZBLockHolder hold(self->counted ? threadsLock : nullptr);
    self.reset();
    if (hold.ownsLock()) hold.unlockWithCondition(hold.condition() - 1);
    currentThreadObject = nullptr;
    return nullptr;
}

ZTError ZTThread::detachThread(Function function, ZTObject* argument, unsigned int)
{
    auto thread = ZBRef<ZTThread>::adopt(new ZTThread(function, argument));
    // Counted before the thread exists: a retire right after this call must wait for it.
    thread->counted = countThread(+1);
    pthread_attr_t defaults;
    pthread_attr_t* attributes = &threadAttributes;
    if (!attributesMade) {
        pthread_attr_init(&defaults);
        pthread_attr_setdetachstate(&defaults, PTHREAD_CREATE_DETACHED);
        attributes = &defaults;
    }
    pthread_t system;
    int result = failNextCreation.exchange(false) ? EAGAIN
                                                   : pthread_create(&system, attributes, starter, thread.get());
    if (attributes == &defaults) pthread_attr_destroy(&defaults);
    if (result != 0) {
        if (thread->counted) countThread(-1);
        return &ThreadCreationError;
    }
    // The new thread owns the object from here on.
    (void)thread.pass();
    return nullptr;
}

void ZTThread::setNameAndID(const char* newName, int id)
{
    name = newName != nullptr ? newName : "";
    threadID = id;
}

const ZTString* ZTThread::classID() const { return &ID; }

const ZTString* ZTThread::description() const
{
    ZTMutableString* text = new ZTMutableString("<", autoreleasedObject);
    text->appendString(&ID);
    text->appendSymbol(' ');
    text->appendString(ZTString::stringWithAddress(this));
    if (name[0] != 0) {
        text->appendSymbol(' ');
        text->appendCString(name);
    }
    if (threadID != 0) {
        text->appendSymbol(' ');
        text->appendNumber(threadID);
    }
    text->appendSymbol('>');
    return text;
}

void ZTThread::delayInMilliseconds(int milliseconds)
{
    if (milliseconds <= 0) return;
    timeval timeout;
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_usec = (milliseconds % 1000) * 1000;
    select(0, nullptr, nullptr, nullptr, &timeout);
}

void ZTThread::yieldToSystem() {}
