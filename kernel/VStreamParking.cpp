// The pool's event loop: parking sessions on epoll with their deadlines, and handing them back.

// system
#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>

// foundation
#include "foundation/ZTThread.h"

// this folder
#include "kernel/VStreamDispatch.h"
#include "kernel/VStreamParking.h"

constinit const ZTConstantString VStreamParking::ID{"VStreamParking"};

namespace {

constexpr int eventsPerTurn = 256;

} // namespace

VStreamParking::VStreamParking(VStreamDispatch* pool) : ZTObject(plainObject), pool(pool) {}

VStreamParking::~VStreamParking()
{
    stop();
}

const ZTString* VStreamParking::classID() const
{
    return &ID;
}

bool VStreamParking::start()
{
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epollFd < 0 || wakeFd < 0) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wakeFd;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event) != 0) return false;
    sleepingUntil = LLONG_MAX;
    running = ZTThread::detachThread(entry, this, 0) == nullptr;
    return running;
}

void VStreamParking::stop()
{
    bool wait;
    {
        ZBLockHolder holder(guard);
        wait = running && !stopping;
        stopping = true;
        if (wait) signal();
    }
    if (wait && ended.lockWhenCondition(1)) ended.unlockWithCondition(0);
    running = false;
    for (auto& poked : pokes) poked.first->release();
    pokes.clear();
    if (epollFd >= 0) ::close(epollFd);
    if (wakeFd >= 0) ::close(wakeFd);
    epollFd = wakeFd = -1;
}

void VStreamParking::signal()
{
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
}

int VStreamParking::parkedCount() const
{
    ZBLockHolder holder(guard);
    return parked;
}

bool VStreamParking::park(VStream* session, VStream::Resume& reason)
{
    ZBLockHolder holder(guard);
    reason = VStream::Resume::inputReady;
    int fd = session->socket;
    if (stopping || fd < 0) return false;
    if (session->aborted.load()) {
        reason = VStream::Resume::aborted;
        return false;
    }
    if (session->wakePending.exchange(false)) {
        reason = VStream::Resume::woken;
        return false;
    }
    // One-shot: the loop hears of the socket once per wait, never while the session runs.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.fd = fd;
    int first = session->inEventLoop ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(epollFd, first, fd, &event) != 0) {
        // A socket handed over from another session may be known under the other operation.
        int second = first == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        if ((errno != EEXIST && errno != ENOENT) || epoll_ctl(epollFd, second, fd, &event) != 0)
            return false;
    }
    session->inEventLoop = true;
    if (size_t(fd) >= byDescriptor.size()) byDescriptor.resize(size_t(fd) + 1024, nullptr);
    byDescriptor[size_t(fd)] = session;
    session->parked = true;
    parked++;
    session->parkDeadline = session->lineDeadline;
    if (session->parkDeadline != 0) {
        timers.emplace(session->parkDeadline, session);
        if (session->parkDeadline < sleepingUntil) signal();
    }
    return true;
}

void VStreamParking::poke(VStream* session, VStream::Resume reason)
{
    session->retain();
    ZBLockHolder holder(guard);
    pokes.emplace_back(session, reason);
    // One wake-up per turn: the loop takes every poke queued before it drains the list.
    if (pokes.size() == 1 && running && !stopping) signal();
}

void VStreamParking::unpark(VStream* session)
{
    int fd = session->socket;
    if (fd >= 0 && size_t(fd) < byDescriptor.size() && byDescriptor[size_t(fd)] == session)
        byDescriptor[size_t(fd)] = nullptr;
    if (session->parkDeadline != 0) timers.erase({session->parkDeadline, session});
    session->parked = false;
    parked--;
}

void VStreamParking::entry(ZTObject* loop)
{
    static_cast<VStreamParking*>(loop)->run();
}

void VStreamParking::run()
{
    if (ZTThread* self = ZTThread::currentThread()) self->setNameAndID("stream loop", 0);
    epoll_event events[eventsPerTurn];
    std::vector<std::pair<VStream*, VStream::Resume>> ready;
    std::vector<std::pair<VStream*, VStream::Resume>> seen;
    for (;;) {
        int wait = -1;
        {
            ZBLockHolder holder(guard);
            if (stopping) break;
            sleepingUntil = timers.empty() ? LLONG_MAX : timers.begin()->first;
            if (!timers.empty()) {
                long long left = sleepingUntil - VStreamMonotonicMilliseconds();
                wait = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : int(left));
            }
        }
        int count = epoll_wait(epollFd, events, eventsPerTurn, wait);
        if (count < 0) count = 0;
        ready.clear();
        {
            ZBLockHolder holder(guard);
            sleepingUntil = LLONG_MAX;
            if (stopping) break;
            for (int i = 0; i < count; i++) {
                int fd = events[i].data.fd;
                if (fd == wakeFd) {
                    uint64_t value;
                    (void)!::read(wakeFd, &value, sizeof value);
                    continue;
                }
                VStream* session = size_t(fd) < byDescriptor.size() ? byDescriptor[size_t(fd)] : nullptr;
                if (session != nullptr && session->parked) {
                    unpark(session);
                    ready.emplace_back(session, VStream::Resume::inputReady);
                }
            }
            seen.swap(pokes);
            for (auto& poked : seen) {
                if (!poked.first->parked) continue;
                unpark(poked.first);
                ready.push_back(poked);
            }
            long long now = VStreamMonotonicMilliseconds();
            while (!timers.empty() && timers.begin()->first <= now) {
                VStream* session = timers.begin()->second;
                unpark(session);
                ready.emplace_back(session, VStream::Resume::timedOut);
            }
        }
        pool->resubmit(ready);
        for (auto& poked : seen) poked.first->release();
        seen.clear();
    }
    ended.lock();
    ended.unlockWithCondition(1);
}
