// One listening port: its acceptor thread, the accept loop and the stop protocol.

// system
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZTProcessInfo.h"
#include "foundation/ZTSockets.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"
#include "foundation/ZTUnixError.h"

// this folder
#include "kernel/Server.h"
#include "kernel/VListener.h"
#include "kernel/VModule.h"
#include "kernel/VSettings.h"

constinit const ZTConstantString VListenProcessor::ID{"VListenProcessor"};
constinit const ZTConstantString AbortRequestError{"Abort Request"};
constinit const ZTConstantString TooManyStreamsError{"Too many streams open"};
constinit const ZTConstantString TooManySocketsError{"Too many sockets open"};

namespace {

constinit const char typeNone[] = "None";
constinit const char typeDeny[] = "Deny";
constinit const char typeGrant[] = "Grant";

// Acceptors that have not yet made their first try, and the failures of those that did (a
// port closed since, as when the settings replace the built-in ports, no longer counts).
std::mutex startMutex;
int untriedPorts = 0;
std::vector<std::pair<const VListenProcessor*, std::string>> failedPorts;
std::vector<std::pair<const VListener*, std::string>> unopenedPorts;

void withdrawFailure(const VListenProcessor* processor)
{
    std::lock_guard<std::mutex> guard(startMutex);
    std::erase_if(failedPorts, [processor](const auto& entry) { return entry.first == processor; });
}
constinit const char errorMarker[] = "*ERROR*";
constexpr unsigned int loopback = 0x7F000001u;
constexpr int firstBackOff = 100;
constexpr int longestBackOff = 1000;

bool descriptorsExhausted(ZTError error)
{
    return error == ZTUnixError(EMFILE) || error == ZTUnixError(ENFILE) ||
           error == ZTUnixError(ENOBUFS) || error == ZTUnixError(ENOMEM);
}

enum { portRunning = 0, portEnded = 1, portStopRequested = 2 };

} // namespace

constinit const char* const VListenProcessor::restrictionTypes[] = {typeNone, typeDeny, typeGrant,
                                                                   nullptr};

template <typename... A>
void VListenProcessor::log(int level, const char* format, const A&... values) const
{
    VModule* module = listener->getModule();
    if (module != nullptr) module->log(level, format, values...);
}

VListenProcessor::VListenProcessor(VListener* listener, unsigned short port, unsigned int address)
    : ZTObject(plainObject),
      listener(listener),
      address(address),
      port(port),
      effectivePort(port),
      lock(ZBRef<ZTLock>::adopt(new ZTLock("VListenProcessor"))),
      security(VStream::initialSecureNone),
      restrictionType(typeNone),
      restrictionList(ZBRef<VIPList>::adopt(new VIPList()))
{
    {
        std::lock_guard<std::mutex> guard(startMutex);
        untriedPorts++;
    }
    if (ZTError error = ZTThread::detachThread(startAcceptor, this, 0)) {
        // No acceptor: the port stays closed, which must fail a start as a failed bind does.
        lock->announceCondition(portEnded);
        log(1, "failed to start listener on port %d(%i). %X", int(port), address, error);
        tellFirstTry(port, error);
    }
}

void VListenProcessor::tellFirstTry(unsigned short bound, ZTError error)
{
    if (firstTryTold) return;
    firstTryTold = true;
    std::lock_guard<std::mutex> guard(startMutex);
    untriedPorts--;
    if (error == nullptr || aborting.load()) return;
    char dotted[24];
    ZTInetAddressToString(address, dotted, sizeof dotted);
    failedPorts.emplace_back(this, "port " + std::to_string(bound) +
                                       (address != 0 ? std::string("(") + dotted + ")" : "") + ": " +
                                       error->cString());
}

std::vector<std::string> VListenProcessor::startFailures(int seconds)
{
    for (int waited = 0; waited < seconds * 20; waited++) {
        {
            std::lock_guard<std::mutex> guard(startMutex);
            if (untriedPorts <= 0) break;
        }
        ZTThread::delayInMilliseconds(50);
    }
    std::lock_guard<std::mutex> guard(startMutex);
    std::vector<std::string> lines;
    for (const auto& entry : failedPorts) {
        // A listener the settings turned off (no channels) opens nothing: its built-in ports
        // tried before the settings were read do not count.
        VStreamDispatch* pool = entry.first->listener->getDispatcher();
        if (pool != nullptr && pool->getMaxStreams() != 0) lines.push_back(entry.second);
    }
    for (const auto& entry : unopenedPorts) {
        VStreamDispatch* pool = entry.first->getDispatcher();
        if (pool != nullptr && pool->getMaxStreams() != 0) lines.push_back(entry.second);
    }
    return lines;
}

void VListenProcessor::tellUnopened(const VListener* listener, std::string line)
{
    std::lock_guard<std::mutex> guard(startMutex);
    unopenedPorts.emplace_back(listener, std::move(line));
}

void VListenProcessor::withdrawListener(const VListener* listener)
{
    std::lock_guard<std::mutex> guard(startMutex);
    std::erase_if(unopenedPorts, [listener](const auto& entry) { return entry.first == listener; });
    // Ports a freed listener leaves running keep their entries, and their pointer to it.
    std::erase_if(failedPorts, [listener](const auto& entry) { return entry.first->listener == listener; });
}

bool VListenProcessor::readPortAddress(const VSettings* entry, unsigned int* address)
{
    unsigned int read = 0;
    if (!entry->getInetAddress(&read, &keyPortAddress)) return false;
    if (read == 0) {
        // Only a written zero address means all addresses.
        const char* text = entry->cStringForKey(&keyPortAddress);
        if (text != nullptr && text[std::strspn(text, "0.[] \t")] != '\0') return false;
    }
    *address = read;
    return true;
}

VListenProcessor::~VListenProcessor()
{
    withdrawFailure(this);
    lock->announceCondition(portRunning);
}

const ZTString* VListenProcessor::classID() const
{
    return &ID;
}

const char* VListenProcessor::getSecurity() const
{
    ZBLockHolder holder(settingsLock);
    return security;
}

const char* VListenProcessor::getRestrictionType() const
{
    ZBLockHolder holder(settingsLock);
    return restrictionType;
}

bool VListenProcessor::admits(unsigned int peer) const
{
    const char* type;
    ZBRef<VIPList> list;
    bool broken;
    {
        ZBLockHolder holder(settingsLock);
        type = restrictionType;
        list = restrictionList;
        broken = restrictionBroken;
    }
    if (type == typeNone) return true;
    if (type == typeGrant) return !broken && list->isInList(peer);
    return !list->isInList(peer);
}

bool VListenProcessor::setSettings(VSettings* entry)
{
    bool ok = true;
    const char* newSecurity = getSecurity();
    const char* newType = getRestrictionType();
    ok = entry->getEnum(&newSecurity, VStream::initialSecureModes, &keyInitialSecurity) && ok;
    ok = entry->getEnum(&newType, restrictionTypes, &keyRestrictionType) && ok;

    ZTString* data = entry->stringForKey(&keyRestrictionData);
    ZBRef<VIPList> list = ZBRef<VIPList>::adopt(new VIPList());
    ZBRef<ZTMutableString> text;
    bool broken = false;
    if (data != nullptr && ZTString::inClass(data) && data->length() != 0) {
        text = ZBRef<ZTMutableString>::adopt(new ZTMutableString(data->cString(), plainObject));
        unsigned int offset = 0;
        if (!list->readFromString(text->cString(), &offset)) {
            ok = false;
            broken = true;
            if (std::strcmp(text->cString() + offset, errorMarker) != 0)
                text->insertCString(errorMarker, offset);
        }
    } else if (newType != typeGrant) {
        // Without addresses a Deny list lets everybody in; a Grant list lets nobody in.
        newType = typeNone;
    }
    ZBLockHolder holder(settingsLock);
    security = newSecurity;
    restrictionType = newType;
    restrictionList = std::move(list);
    restrictionBroken = broken;
    restrictionText = std::move(text);
    return ok;
}

VSettings* VListenProcessor::getSettings() const
{
    auto* settings = new VSettings(plainObject);
    settings->addInt(port, &keyPortNumber);
    if (address != 0) settings->addInetAddress(&address, &keyPortAddress);
    ZBLockHolder holder(settingsLock);
    if (security == VStream::initialSecureRequired) settings->addString(security, &keyInitialSecurity);
    if (restrictionType != typeNone) settings->addString(restrictionType, &keyRestrictionType);
    if (restrictionText) settings->addString(restrictionText->cString(), &keyRestrictionData);
    return settings;
}

int VListenProcessor::findMySettings(ZTArray* entries) const
{
    for (int i = 0; i < entries->count(); i++) {
        ZTDictionary* dictionary = entries->dictionaryAtIndex(i);
        if (dictionary == nullptr) continue;
        ZBAutoreleasePool pool;
        VSettings* entry = VSettings::Of(dictionary);
        int number = 0;
        if (entry->objectForKey(&keyPortNumber) == nullptr ||
            !entry->getInt(&number, 1, 65535, &keyPortNumber) || number != port)
            continue;
        unsigned int entryAddress = 0;
        if (!readPortAddress(entry, &entryAddress) || entryAddress != address)
            continue;
        return i;
    }
    return -1;
}

void VListenProcessor::startAcceptor(ZTObject* processor)
{
    static_cast<VListenProcessor*>(processor)->acceptor();
}

void VListenProcessor::acceptor()
{
    ZTThread* self = ZTThread::currentThread();
    if (self != nullptr) self->setNameAndID("tcp acceptor", port);
    log(4, "listener thread started");
    reserveDescriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    VStreamDispatch* pool = listener->getDispatcher();
    ZBLockHolder hold(*lock);
    while (hold.condition() != portStopRequested) {
        hold.unlock();
        unsigned short bound = ZTProcessInfo::canUseSystemPort(short(port))
                                   ? port
                                   : static_cast<unsigned short>(port + 8000);
        effectivePort.store(bound);
        if (pool->getMaxStreams() != 0 && !aborting.load() && port != 0) {
            int listening = -1;
            ZTError error = ZTCreateListenerSocket(&listening, bound, address);
            tellFirstTry(bound, error);
            if (error == nullptr) {
                // Accepted sockets inherit the probes: set once here, not on each connection.
                keepAliveSet = ZTSetSocketKeepAlive(listening, VStream::keepAliveSeconds);
                if (listener->getAcceptOnData()) ZTSetAcceptOnData(listening, 1);
                log(2, "accepting connections on port %d(%i)", int(bound), address);
                // A stop that came between the bind and now must not meet a blocking accept:
                // abort only self-connects once the listening port is set, under this lock.
                hold.relock();
                bool run = !aborting.load() && hold.condition() != portStopRequested &&
                           pool->getMaxStreams() != 0;
                if (run) {
                    socket = listening;
                    listeningPort.store(bound);
                }
                hold.unlock();
                if (run) {
                    startServing(listening);
                    acceptConnections();
                    stopServing();
                }
                hold.relock();
                listeningPort.store(0);
                socket = -1;
                hold.unlock();
                ZTCloseSocket(&listening);
                log(2, "listener closed on port %d(%i)", int(bound), address);
                hold.relock();
                continue;
            }
            listener->setError(error);
            log(1, "failed to start listener on port %d(%i). %X", int(bound), address, error);
            (void)hold.relockWhenCondition(portStopRequested, ZTGMTNonExactTime() + 60);
            continue;
        }
        tellFirstTry(bound, nullptr);
        (void)hold.relockWhenCondition(portStopRequested, ZTGMTNonExactTime() + 5);
    }
    tellFirstTry(0, nullptr);
    if (reserveDescriptor >= 0) ::close(reserveDescriptor);
    reserveDescriptor = -1;
    log(2, "listener thread finished");
    hold.unlockWithCondition(portEnded);
}

void VListenProcessor::acceptConnections()
{
    VStreamDispatch* pool = listener->getDispatcher();
    for (;;) {
        ZTError pending = &AbortRequestError;
        int failures = 0;
        unsigned int peer = 0;
        int connection = -1;
        // Each hand-over to the pool wakes a worker: the serving acceptors take what they can.
        if (!waitForBusyServing()) return;
        bool lookAgain = false;
        while (!aborting.load()) {
            // With serving acceptors the socket does not block: wait for a connection, and
            // leave it to them again once one is free or was faster.
            pollfd ready{socket, POLLIN, 0};
            if (serving && ::poll(&ready, 1, 100) <= 0) {
                lookAgain = true;
                break;
            }
            ZTError error = ZTAcceptConnectionOnSocket(socket, &peer, &connection);
            if (serving && error != nullptr && error == ZTUnixError(EAGAIN)) {
                lookAgain = true;
                break;
            }
            if (error == nullptr) {
                pending = nullptr;
                break;
            }
            // A serving acceptor took the stop's connection and shut the socket.
            if (aborting.load()) return;
            // Rebinding would not bring descriptors back: the listener stays and pauses.
            if (descriptorsExhausted(error)) {
                outOfDescriptors(error);
                continue;
            }
            if (++failures > 9) {
                pending = error;
                break;
            }
            listener->setError(error);
            log(3, "the 'accept' call failed. %X", error);
        }
        if (lookAgain) continue;
        if (pending != nullptr) {
            listener->setError(pending);
            log(1, "listener aborted: the 'accept' call failed. %X", pending);
            return;
        }
        if (backOffMilliseconds != 0) {
            if (failuresUnlogged > 0)
                log(3, "the 'accept' call failed %d times: descriptors ran out", failuresUnlogged);
            backOffMilliseconds = failuresUnlogged = 0;
        }
        log(5, "connection request from %i, socket=%d", peer, connection);
        if (aborting.load()) {
            ZTAbortConnectionAndCloseSocket(&connection);
            return;
        }
        if (!takeConnection(connection, peer, nullptr) && pool->getMaxStreams() == 0) return;
    }
}

bool VListenProcessor::takeConnection(int connection, unsigned int peer, ServingSlot* slot)
{
    VStreamDispatch* pool = listener->getDispatcher();
    unsigned short bound = effectivePort.load();
    if (!admits(peer)) {
        ZTAbortConnectionAndCloseSocket(&connection);
        log(3, "connection to port %d(%i) from %i denied", int(bound), address, peer);
        return false;
    }
    if (OpenFilesLimit > 20 && connection >= OpenFilesLimit - 20) {
        listener->setError(&TooManySocketsError);
        {
            // A flood of such connections gets one line per interval, each the busy reply.
            std::lock_guard<std::mutex> guard(refusalMutex);
            unsigned int now = ZTMonotonicSeconds();
            guardRefusalsUnlogged++;
            if (now >= nextGuardLogTime) {
                if (guardRefusalsUnlogged == 1)
                    log(3, "too many files open (fd=%d), connection rejected", connection);
                else
                    log(3, "too many files open (fd=%d), %d connections rejected", connection,
                        guardRefusalsUnlogged);
                guardRefusalsUnlogged = 0;
                nextGuardLogTime = now + 10;
            }
        }
        refuseBusy(connection);
        return false;
    }
    bool overShare = false;
    // A port bound to one address is the connection's local end: the session need not ask.
    VStream::Accepted from{keepAliveSet, address, address != 0 ? bound : static_cast<unsigned short>(0)};
    bool taken = slot != nullptr ? pool->runJobHere(connection, peer, getSecurity(), &overShare,
                                                    servingStarted, slot, from)
                                 : pool->putJob(connection, peer, getSecurity(), &overShare, from);
    if (taken) return true;
    if (overShare) {
        // One address at its share: its new connections get the busy reply, with one line per
        // interval however many there are.
        {
            std::lock_guard<std::mutex> guard(refusalMutex);
            unsigned int now = ZTMonotonicSeconds();
            shareRefusalsUnlogged++;
            if (now >= nextShareLogTime) {
                log(3, "%i holds its share of the channels, %d connections to port %d rejected",
                    peer, shareRefusalsUnlogged, int(bound));
                shareRefusalsUnlogged = 0;
                nextShareLogTime = now + 10;
            }
        }
        refuseBusy(connection);
        // Not a reason for the acceptor to leave its loop.
        return true;
    }
    listener->setError(&TooManyStreamsError);
    refuseBusy(connection);
    log(3, "too many streams open, connection to port %d(%i) from %i rejected", int(bound),
        address, peer);
    return false;
}

// --- Serving acceptors -----------------------------------------------------------------------

// One bound socket's serving acceptors. Each holds a descriptor of its own for the socket, so
// that the acceptor may close its own and bind again while one of them still ends a session.
// "touching" counts those that may still reach the port or its listener (all but the ones
// inside a session, which the pool's busy count covers); the acceptor lets the port go only
// when none is left.
struct VListenProcessor::ServingGroup {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
    int touching = 0;
    // Those free to take the next connection (not in a session, not pausing after a failure):
    // while one is, the acceptor leaves the connections to them.
    int free = 0;
    VListenProcessor* processor = nullptr;
};

// An idle serving acceptor waits in a poller of its own, registered for exclusive wake-ups,
// and accepts only once woken: the socket's lock is then taken once per connection, where a
// blocking accept takes it on the way in and again on each wake, and with many threads on the
// port that lock became the cost of a short request. A connection wakes one waiting thread,
// the first registered, so a light load stays on a few warm threads.
struct VListenProcessor::ServingSlot {
    std::shared_ptr<ServingGroup> group;
    int descriptor = -1;
    // Set when the session started: touching was given up.
    bool released = false;
    // -1: waits in poll, which wakes every thread.
    int poller = -1;
    ~ServingSlot()
    {
        if (poller >= 0) ::close(poller);
    }
    // Until a connection waits or the socket shut; false on an interruption.
    bool waitForConnection() const;
};

bool VListenProcessor::ServingSlot::waitForConnection() const
{
    epoll_event event{};
    pollfd ready{descriptor, POLLIN, 0};
    return (poller >= 0 ? ::epoll_wait(poller, &event, 1, -1) : ::poll(&ready, 1, -1)) > 0;
}

void VListenProcessor::servingStarted(void* context)
{
    auto* slot = static_cast<ServingSlot*>(context);
    ServingGroup& group = *slot->group;
    std::lock_guard<std::mutex> guard(group.mutex);
    slot->released = true;
    group.touching--;
    // Only the stop and an acceptor waiting for the last free one to go wait on this.
    if (--group.free == 0 || group.stopped) group.changed.notify_all();
}

bool VListenProcessor::waitForBusyServing()
{
    std::shared_ptr<ServingGroup> group = serving;
    if (!group) return true;
    std::unique_lock<std::mutex> guard(group->mutex);
    // A stop wakes the accept this comes back to, or the serving acceptor that took its
    // connection; the time bound covers a stop that comes while this waits.
    while (group->free > 0 && !group->stopped && !aborting.load())
        (void)group->changed.wait_for(guard, std::chrono::milliseconds(100));
    return !aborting.load();
}

void VListenProcessor::startServing(int listening)
{
    VStreamDispatch* pool = listener->getDispatcher();
    int count = std::min(listener->getServingAcceptors(), pool->getMaxStreams());
    if (count <= 0) return;
    auto group = std::make_shared<ServingGroup>();
    group->processor = this;
    // A woken thread that another one beat to the connection goes back to its poller rather
    // than into the socket's wait queue; the acceptor waits in poll for the same reason.
    int flags = ::fcntl(listening, F_GETFL);
    if (flags < 0 || ::fcntl(listening, F_SETFL, flags | O_NONBLOCK) < 0) return;
    serving = group;
    for (int i = 0; i < count; i++) {
        int descriptor = ::fcntl(listening, F_DUPFD_CLOEXEC, 0);
        if (descriptor < 0) break;
        {
            std::lock_guard<std::mutex> guard(group->mutex);
            group->touching++;
            group->free++;
        }
        auto* slot = new ServingSlot{group, descriptor, false};
        slot->poller = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLEXCLUSIVE;
        if (slot->poller >= 0 && ::epoll_ctl(slot->poller, EPOLL_CTL_ADD, descriptor, &event) < 0) {
            ::close(slot->poller);
            slot->poller = -1;
        }
        if (ZTThread::detachThread(servingEntry, reinterpret_cast<ZTObject*>(slot), 0) != nullptr) {
            delete slot;
            ::close(descriptor);
            std::lock_guard<std::mutex> guard(group->mutex);
            group->touching--;
            group->free--;
            break;
        }
    }
}

void VListenProcessor::stopServing()
{
    std::shared_ptr<ServingGroup> group = std::move(serving);
    if (!group) return;
    std::unique_lock<std::mutex> guard(group->mutex);
    group->stopped = true;
    // Every accept waiting on the socket returns.
    if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
    group->changed.wait(guard, [&] { return group->touching == 0; });
}

void VListenProcessor::servingEntry(ZTObject* context)
{
    std::unique_ptr<ServingSlot> slot(reinterpret_cast<ServingSlot*>(context));
    ServingGroup& group = *slot->group;
    VListenProcessor* processor = group.processor;
    if (ZTThread* self = ZTThread::currentThread()) self->setNameAndID("tcp acceptor", processor->port);
    // touching is held from here on, except inside a session.
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(group.mutex);
            if (group.stopped) break;
        }
        if (!slot->waitForConnection()) continue;
        unsigned int peer = 0;
        int connection = -1;
        ZTError failed = ZTAcceptConnectionOnSocket(slot->descriptor, &peer, &connection);
        if (failed != nullptr && failed == ZTUnixError(EAGAIN)) continue;
        if (failed != nullptr) {
            // Failures are the acceptor's to report and pace; a stop is at most a moment away.
            setFree(group, false);
            ZTThread::delayInMilliseconds(processor->aborting.load() ? 5 : 50);
            setFree(group, true);
            continue;
        }
        if (processor->aborting.load()) {
            // The stop's own connection, or one beside it: the acceptor leaves too.
            ZTAbortConnectionAndCloseSocket(&connection);
            ::shutdown(slot->descriptor, SHUT_RDWR);
            continue;
        }
        processor->log(5, "connection request from %i, socket=%d", peer, connection);
        slot->released = false;
        (void)processor->takeConnection(connection, peer, slot.get());
        if (!slot->released) continue;
        // Back from a session: nothing of the port may be touched once it stops.
        std::lock_guard<std::mutex> guard(group.mutex);
        if (group.stopped) {
            ::close(slot->descriptor);
            return;
        }
        group.touching++;
        group.free++;
    }
    ::close(slot->descriptor);
    std::lock_guard<std::mutex> guard(group.mutex);
    group.touching--;
    group.free--;
    group.changed.notify_all();
}

void VListenProcessor::setFree(ServingGroup& group, bool free)
{
    std::lock_guard<std::mutex> guard(group.mutex);
    group.free += free ? 1 : -1;
    if (group.free == 0) group.changed.notify_all();
}

// Accepting fails while the process has no descriptor left; the connections wait in the accept
// queue. One of them is taken with the reserve descriptor and refused cleanly per pause, the pause
// grows from 100 ms to a second, and one line per interval tells how often it happened.
void VListenProcessor::outOfDescriptors(ZTError error)
{
    listener->setError(error);
    unsigned int now = ZTMonotonicSeconds();
    failuresUnlogged++;
    if (now >= nextLogTime) {
        if (failuresUnlogged == 1) log(3, "the 'accept' call failed. %X", error);
        else log(3, "the 'accept' call failed %d times. %X", failuresUnlogged, error);
        failuresUnlogged = 0;
        nextLogTime = now + 10;
    }
    if (reserveDescriptor >= 0) {
        ::close(reserveDescriptor);
        reserveDescriptor = -1;
        unsigned int peer = 0;
        int connection = -1;
        if (ZTAcceptConnectionOnSocket(socket, &peer, &connection) == nullptr) refuseBusy(connection);
    }
    if (reserveDescriptor < 0) reserveDescriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    backOffMilliseconds = backOffMilliseconds == 0 ? firstBackOff
                                                   : std::min(2 * backOffMilliseconds, longestBackOff);
    for (int waited = 0; waited < backOffMilliseconds && !aborting.load(); waited += 50)
        ZTThread::delayInMilliseconds(50);
}

void VListenProcessor::refuseBusy(int connection)
{
    busyRefusals++;
    // A port that starts with the TLS handshake cannot take a clear-text line.
    const char* reply = listener->getBusyReply();
    if (reply != nullptr && getSecurity() != VStream::initialSecureRequired)
        (void)!::send(connection, reply, std::strlen(reply), MSG_NOSIGNAL | MSG_DONTWAIT);
    ZTCloseSocket(&connection);
}

void VListenProcessor::abort()
{
    withdrawFailure(this);
    for (;;) {
        unsigned short listening = 0;
        bool done = false;
        {
            ZBLockHolder hold(*lock);
            aborting.store(true);
            listening = listeningPort.load();
            done = hold.condition() == portEnded || listening == 0;
        }
        if (done) break;
        int wake = -1;
        (void)ZTConnectSocket(&wake, address != 0 ? address : loopback, listening, 2);
        // A port that accepts on data takes the connection only once a byte came.
        if (wake != -1) (void)!::send(wake, "\n", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int step = 0; step < 10 && listeningPort.load() != 0; step++)
            ZTThread::delayInMilliseconds(30);
        ZTAbortConnectionAndCloseSocket(&wake);
    }
    aborting.store(false);
}

void VListenProcessor::close()
{
    withdrawFailure(this);
    ZBLockHolder hold(*lock);
    aborting.store(true);
    if (hold.condition() != portEnded) {
        hold.unlockWithCondition(portStopRequested);
        abort();
        aborting.store(true);
        (void)hold.relockWhenCondition(portEnded);
    }
    hold.unlock();
    // A first try that ended while the stop was under way is not the start's either.
    withdrawFailure(this);
}
