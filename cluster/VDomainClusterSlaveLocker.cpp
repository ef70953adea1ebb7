// The member role: its start and stop, the locker connection with its receiver thread, the
// service connection, and the keep-alive and polling thread. A member whose controller fails
// stops the whole server; it never reconnects.

// system
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"

// domains
#include "domains/VDomainLayer.h"

// admin
#include "admin/VProxyAdmin.h"

// this folder
#include "cluster/VDomainClusterSlave.h"
#include "cluster/VDomainClusterSlavePrivate.h"

using Block = VDomainClusterSlave::controllerRequestBlock;

constinit const ZTConstantString VDomainClusterSlave::ControllerConnectionError{"Cluster Controller error"};
constinit const ZTConstantString VDomainClusterSlave::ControllerResponseFormatError{
    "Cluster controller response format error"};
constinit const ZTConstantString VDomainClusterSlave::ControllerResponseSyncError{
    "Cluster controller response sync error"};

std::atomic<unsigned int> VDomainClusterSlave::Private::controllerAddress{0};

unsigned int VDomainClusterSlave::controller() { return Private::controllerAddress.load(); }
ZBRef<VProxyAdmin> VDomainClusterSlave::Private::serviceStream;
std::atomic<unsigned int> VDomainClusterSlave::Private::nextUpdateCheck{0};

ZBLock& VDomainClusterSlave::Private::serviceLock()
{
    static ZBLock lock("Cluster Slave");
    return lock;
}

namespace {

constexpr int defaultReceiverTimeout = 120;
constexpr int writeTimeout = 30;
constexpr unsigned int startWait = 15;
constexpr unsigned int quitWait = 5;
// Condition values of the locker lock besides request numbers.
constexpr int idle = 0;
constexpr int receiverStarted = -2;
constexpr int receiverEnded = -1;
// Condition values of the watch lock.
constexpr int watchStop = 1;
constexpr int watchEnded = 2;

std::atomic<int> receiverTimeout{defaultReceiverTimeout};

// Everything below under lockerLock(), except the stream pointer, which is set before the
// receiver starts and dropped after it ended.
ZBLock& lockerLock()
{
    static ZBLock lock("VControllerClient");
    return lock;
}
ZBRef<VProxyAdmin> lockerStream;
bool receiverRunning = false;
int lastRequestNumber = 0;
ZTError lockerError = nullptr;
// Set once the member says good-bye: the connection's end is then no failure.
bool lockerQuitting = false;
dQueue<Block> requestQueue;
std::atomic<unsigned int> lastRequestTime{0};

ZBLock& watchLock()
{
    static ZBLock lock("Cluster keep-alive");
    return lock;
}
bool watchRunning = false;

unsigned int keepAlivePeriod()
{
    int period = receiverTimeout.load() / 8;
    return period > 0 ? unsigned(period) : 1u;
}

}  // namespace

unsigned int VDomainClusterSlave::Private::updatePeriod()
{
    int period = receiverTimeout.load() / 4;
    return period > 0 ? unsigned(period) : 1u;
}

namespace {

void appendWord(char*& cursor, char* end, const char* word)
{
    for (const char* p = word; *p != 0 && cursor < end; p++) *cursor++ = *p;
}

ZTError sendLockerCommand(char* line, unsigned int length, Block* block)
{
    if (std::strncmp(line, "CTL ", 4) != 0) return &VDomainClusterSlave::ControllerConnectionError;
    ZBLockHolder hold(lockerLock());
    if (lockerError != nullptr) return lockerError;
    if (!receiverRunning || !lockerStream) return &VDomainClusterSlave::ControllerConnectionError;
    if (++lastRequestNumber > 9999) lastRequestNumber = 1;
    int number = lastRequestNumber;
    for (int i = 7, n = number; i >= 4; i--, n /= 10) line[i] = char('0' + n % 10);
    lastRequestTime = ZTMonotonicSeconds();
    // The lock is held from the write until the block is queued, so the receiver cannot see
    // the reply first.
    ZT_TRY(lockerStream->writeData(line, length, writeTimeout));
    block->text[0] = 0;
    block->requestNumber = number;
    requestQueue.enqueue(block);
    hold.waitForCondition(number);
    hold.unlockWithCondition(idle);
    return nullptr;
}

void lockerReceiver(ZTObject*)
{
    {
        ZBLockHolder hold(lockerLock());
        receiverRunning = true;
        hold.unlockWithCondition(receiverStarted);
    }
    char line[VDomainClusterSlave::lineLimit + 1];
    ZTError failure = nullptr;
    bool quitting = false;
    for (;;) {
        ZTError error = lockerStream->readTextResponse(line, sizeof line, receiverTimeout.load());
        ZBLockHolder hold(lockerLock(), idle);
        int number = 0;
        const char* text = nullptr;
        if (error != nullptr) failure = error;
        else if (!VDomainClusterSlave::readLockerReply(line, number, text))
            failure = &VDomainClusterSlave::ControllerResponseFormatError;
        else if (requestQueue.first() == nullptr || requestQueue.first()->requestNumber != number)
            failure = &VDomainClusterSlave::ControllerResponseSyncError;
        if (failure != nullptr) {
            lockerError = failure;
            quitting = lockerQuitting;
            break;
        }
        Block* block = requestQueue.first();
        std::strncpy(block->text, text, sizeof block->text - 1);
        block->text[sizeof block->text - 1] = 0;
        requestQueue.dequeue(block);
        hold.unlockWithCondition(number);
    }
    unsigned int controller = VDomainClusterSlave::Private::controllerAddress.load();
    if (quitting)
        VDomainClusterSlave::clusterLog(2, "locker connection to controller %i closed", controller);
    else if (failure == &VDomainClusterSlave::ControllerResponseFormatError ||
             failure == &VDomainClusterSlave::ControllerResponseSyncError)
        // A whole line was read: it shows what the controller sent.
        VDomainClusterSlave::clusterLog(0, "locker connection to controller %i ended: %X (line '%s')",
                                        controller, failure, std::string(line).substr(0, 60).c_str());
    else
        VDomainClusterSlave::clusterLog(0, "locker connection to controller %i ended: %X", controller, failure);
    // At once, not at the next request: a poll in progress must not delay the stop. Before
    // the end is signalled, so that a retire that waited for it has seen the whole of it.
    if (!quitting) AbendServer();
    // Every waiting request is woken with an empty reply, one at a time.
    ZBLockHolder hold(lockerLock(), idle);
    while (Block* block = requestQueue.first()) {
        block->text[0] = 0;
        requestQueue.dequeue(block);
        hold.unlockWithCondition(block->requestNumber);
        hold.relockWhenCondition(idle);
    }
    receiverRunning = false;
    hold.unlockWithCondition(receiverEnded);
}

ZTError lockerInit(unsigned int controller)
{
    ZTError error = nullptr;
    ZBRef<VProxyAdmin> stream = ZBRef<VProxyAdmin>::adopt(VProxyAdmin::getStream(controller, error));
    if (stream) error = stream->setServerData("CLUSTERMEMBER", isClusterFrontEnd ? "FRONTEND" : nullptr,
                                              nullptr, nullptr);
    if (error != nullptr) {
        VDomainClusterSlave::clusterLog(0, "locker failed to connect to controller %i. %X", controller, error);
        return error;
    }
    lockerStream = stream;
    return nullptr;
}

ZTError lockerStart()
{
    ZT_TRY(ZTThread::detachThread(lockerReceiver, nullptr, 0));
    ZBLockHolder hold(lockerLock(), receiverStarted, ZTGMTNonExactTime() + startWait);
    bool started = receiverRunning;
    hold.unlockWithCondition(idle);
    return started ? nullptr : &VDomainClusterSlave::ControllerConnectionError;
}

void lockerRetire()
{
    if (!lockerStream) return;
    bool running = false;
    {
        ZBLockHolder hold(lockerLock());
        running = receiverRunning && lockerError == nullptr;
        lockerQuitting = true;
    }
    if (running) {
        Block block;
        (void)VDomainClusterSlave::sendControllerCommand("QUIT", "a", "b", &block);
    }
    ZBLockHolder hold(lockerLock());
    if (receiverRunning && !hold.waitForCondition(receiverEnded, ZTGMTNonExactTime() + quitWait)) {
        // A controller that neither answers nor closes: the receiver is woken by the shutdown.
        ::shutdown(lockerStream->getSocket(), SHUT_RDWR);
        hold.waitForCondition(receiverEnded);
    }
    hold.unlockWithCondition(idle);
    lockerStream = nullptr;
}

ZTError serviceInit(unsigned int controller)
{
    ZTError error = nullptr;
    ZBRef<VProxyAdmin> stream = ZBRef<VProxyAdmin>::adopt(VProxyAdmin::getStream(controller, error));
    if (stream) error = stream->setServerData("WATCHCLUSTER", nullptr, nullptr, nullptr);
    if (error != nullptr) {
        VDomainClusterSlave::clusterLog(0, "service failed to connect to controller %i. %X", controller, error);
        return error;
    }
    ZBLockHolder hold(VDomainClusterSlave::Private::serviceLock());
    VDomainClusterSlave::Private::serviceStream = stream;
    return nullptr;
}

void serviceRetire()
{
    ZBRef<VProxyAdmin> stream;
    {
        ZBLockHolder hold(VDomainClusterSlave::Private::serviceLock());
        std::swap(stream, VDomainClusterSlave::Private::serviceStream);
    }
    // Not given back to the pool: the controller keeps this connection as a watcher.
}

// The keep-alive and the update poll, on a thread of their own so that neither a slow
// controller nor a lost one stalls the main loop.
void clientWatchDog(ZTObject*)
{
    ZBLockHolder hold(watchLock());
    while (!endFlag.load()) {
        // A second on the monotonic clock: a deadline from the wall clock would stretch by a
        // step of it that came between reading it and waiting.
        hold.waitForConditionFor(watchStop, 1);
        if (hold.condition() == watchStop || endFlag.load()) break;
        hold.unlock();
        {
            ZBAutoreleasePool pool;
            unsigned int now = ZTMonotonicSeconds();
            if (lastRequestTime.load() + keepAlivePeriod() <= now) {
                Block block;
                (void)VDomainClusterSlave::sendControllerCommand("NOOP", "a", "b", &block);
            }
            if (!endFlag.load() && now >= VDomainClusterSlave::Private::nextUpdateCheck.load())
                VDomainClusterSlave::checkUpdates();
        }
        hold.relock();
    }
    watchRunning = false;
    hold.unlockWithCondition(watchEnded);
}

void watchStart()
{
    {
        ZBLockHolder hold(watchLock());
        watchRunning = true;
        hold.unlockWithCondition(idle);
    }
    if (ZTError error = ZTThread::detachThread(clientWatchDog, nullptr, 0)) {
        VDomainClusterSlave::clusterLog(0, "keep-alive thread failed to start. %X", error);
        ZBLockHolder hold(watchLock());
        watchRunning = false;
        AbendServer();
    }
}

void watchRetire()
{
    ZBLockHolder hold(watchLock());
    if (!watchRunning) {
        // Ended on its own (the server stops): the lock goes back to idle.
        hold.unlockWithCondition(idle);
        return;
    }
    hold.unlockWithCondition(watchStop);
    hold.relockWhenCondition(watchEnded);
    hold.unlockWithCondition(idle);
}

}  // namespace

const VDomainLocal::ClusterRole VDomainClusterSlave::role{&VDomainClusterSlave::init,
                                                          &VDomainClusterSlave::retire};

void VDomainClusterSlave::setReceiverTimeout(int seconds)
{
    receiverTimeout = seconds > 0 ? seconds : defaultReceiverTimeout;
}

void VDomainClusterSlave::init()
{
    ZBAutoreleasePool pool;
    unsigned int controller = ZTStringToInetAddress(ClusterControllerParm != nullptr ? ClusterControllerParm : "");
    Private::controllerAddress = controller;
    Private::nextUpdateCheck = 0;
    lastRequestTime = 0;
    {
        ZBLockHolder hold(lockerLock());
        lockerError = nullptr;
        lockerQuitting = false;
        lastRequestNumber = 0;
    }
    if (controller == 0) {
        clusterLog(0, "the controller address '%s' is not a dotted IPv4 address",
                   ClusterControllerParm != nullptr ? ClusterControllerParm : "");
        AbendServer();
        return;
    }
    if (lockerInit(controller) != nullptr || serviceInit(controller) != nullptr) {
        AbendServer();
        return;
    }
    ZTError error = nullptr;
    ZBRef<ZTObject> names;
    {
        ZBLockHolder hold(Private::serviceLock());
        names = ZBRef<ZTObject>::adopt(
            Private::serviceStream->getServerData("LISTCONTROLLEDDOMAINS", &ZTArray::ID, error));
    }
    if (error == nullptr) {
        ServerLog(2, "CLUSTER (SLAVE, controller=%i) installed", controller);
        auto* list = static_cast<ZTArray*>(names.get());
        for (int i = 0; i < list->count(); i++) {
            const char* name = list->objectAtIndexOfClass(i, &ZTString::ID) != nullptr ? list->cStringAtIndex(i) : nullptr;
            if (name == nullptr) continue;
            if (checkAccountName(name) != nullptr) {
                clusterLog(1, "controller listed a bad domain name: skipped");
                continue;
            }
            (new VDomainClusterSlave(name))->close();
        }
        error = lockerStart();
    }
    VDomainLayer::setSharedDomainCreator(createSharedDomain);
    watchStart();
    if (error != nullptr) {
        ServerLog(0, "CLUSTER (SLAVE, controller=%i) failed: %X", controller, error);
        AbendServer();
    }
}

void VDomainClusterSlave::stopPolling() { watchRetire(); }

void VDomainClusterSlave::retire()
{
    watchRetire();
    lockerRetire();
    serviceRetire();
    VDomainLayer::setSharedDomainCreator(nullptr);
    ServerLog(2, "CLUSTER (SLAVE) closed");
}

ZTError VDomainClusterSlave::sendControllerCommand(const char* verb, const char* name, const char* domain,
                                                   controllerRequestBlock* block)
{
    char* cursor = block->text;
    char* end = block->text + sizeof block->text - 1;
    for (const char* word : {"CTL 0000 ", verb, " ", name, " ", domain, "\r\n"}) appendWord(cursor, end, word);
    unsigned int length = unsigned(cursor - block->text);
    if (length >= sizeof block->text - 1 || length < 2 || cursor[-1] != '\n' || cursor[-2] != '\r')
        return &ControllerConnectionError;
    *cursor = 0;
    if (ZTError error = sendLockerCommand(block->text, length, block)) {
        clusterLog(0, "locker failed on (%s). %X", verb, error);
        AbendServer();
        return &ControllerConnectionError;
    }
    return nullptr;
}

bool VDomainClusterSlave::readLockerReply(const char* line, int& number, const char*& text)
{
    if (line == nullptr || std::strncmp(line, "CTL ", 4) != 0) return false;
    number = 0;
    for (int i = 4; i < 8; i++) {
        if (line[i] < '0' || line[i] > '9') return false;
        number = number * 10 + (line[i] - '0');
    }
    if (line[8] != 0 && line[8] != ' ') return false;
    text = line + 8;
    return number > 0;
}

ZTObject* VDomainClusterSlave::Private::get(const char* command, const char* domain, const char* account,
                                            const ZTString* expectedClass, ZTError& error, const ZBData* data)
{
    ZBLockHolder hold(serviceLock());
    if (!serviceStream) {
        error = &ControllerConnectionError;
        return nullptr;
    }
    ZTObject* object = serviceStream->getAccountData(command, domain, account, expectedClass, error, data);
    noteOutOfStep();
    return object;
}

ZTError VDomainClusterSlave::Private::set(const char* command, const char* domain, const char* account,
                                          const char* word1, const char* word2, ZTObject* object)
{
    ZBLockHolder hold(serviceLock());
    if (!serviceStream) return &ControllerConnectionError;
    ZTError error = serviceStream->setAccountData(command, domain, account, word1, word2, object);
    noteOutOfStep();
    return error;
}

void VDomainClusterSlave::Private::noteOutOfStep()
{
    // A controller that lost a reply can answer nothing more on this connection, and it is
    // never opened again: the poll comes at once and stops the member, rather than every
    // request meanwhile failing on it.
    if (serviceStream && serviceStream->outOfStep()) nextUpdateCheck = 0;
}
