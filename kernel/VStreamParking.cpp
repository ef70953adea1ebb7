// The pool's event loop: parking sessions on epoll with their deadlines, and handing them back.

// system
#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

// foundation
#include "foundation/ZTThread.h"

// this folder
#include "kernel/VStreamDispatch.h"
#include "kernel/VStreamParking.h"

constinit const ZTConstantString VStreamParking::ID{"VStreamParking"};

namespace {

constexpr int eventsPerTurn = 256;
// Woken sessions handed back per pool lock hold: small slices drain the queue between them and
// each one must wake sleeping workers again; large ones hold parkers off longer.
constexpr size_t wokenPerSlice = 1024;

// The loop whose turn this thread is serving; cleared when it hands the loop over.
thread_local VStreamParking* servingLoop = nullptr;
thread_local bool loopLeft = false;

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
    ZBLockHolder holder(pokeGuard);
    pokesOpen = running;
    return running;
}

void VStreamParking::stop()
{
    bool wait;
    {
        ZBLockHolder holder(guard);
        wait = running && !stopping;
        stopping = true;
        ZBLockHolder pokesHeld(pokeGuard);
        pokesOpen = false;
        if (wait) signal();
    }
    if (wait) {
        ZBLockHolder hold(ended, 1);
        hold.unlockWithCondition(0);
    }
    running = false;
    {
        ZBLockHolder holder(pokeGuard);
        pokes.clear();
    }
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
    VStreamParkState& state = session->parkState;
    reason = VStream::Resume::inputReady;
    int fd = session->socket;
    if (stopping || fd < 0) return false;
    if (session->aborted.load()) {
        reason = VStream::Resume::aborted;
        return false;
    }
    if (state.wakePending.exchange(false)) {
        reason = VStream::Resume::woken;
        return false;
    }
    if (size_t(fd) >= byDescriptor.size()) {
        byDescriptor.resize(size_t(fd) + 1024, nullptr);
        armedFor.resize(byDescriptor.size(), nullptr);
    }
    // One-shot: the loop hears of the socket once per wait, never while the session runs. A
    // session woken by a poke still has its registration armed: input that came meanwhile
    // is an event the loop has not yet taken, so it parks again without the call.
    // A serving loop's registration is edge-triggered and stays armed between waits: a
    // session that found its socket empty since input last woke it parks without the call,
    // as whatever came after that is an event still to be taken.
    // A held reply waits for its deadline alone: input does not end that wait.
    bool edge = pool->servesInLoop();
    bool registered = state.inEventLoop && armedFor[size_t(fd)] == session;
    if (!state.holdOnly && (!registered || (edge && !state.drained))) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | (edge ? EPOLLET : EPOLLONESHOT);
        event.data.fd = fd;
        int first = state.inEventLoop ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        if (epoll_ctl(epollFd, first, fd, &event) != 0) {
            // A socket handed over from another session may be known under the other operation.
            int second = first == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
            if ((errno != EEXIST && errno != ENOENT) || epoll_ctl(epollFd, second, fd, &event) != 0)
                return false;
        }
        state.inEventLoop = true;
        armedFor[size_t(fd)] = session;
        // Arming reports what is there now.
        state.drained = true;
    }
    if (!state.holdOnly) state.loopArmed = true;
    byDescriptor[size_t(fd)] = session;
    state.parked = true;
    state.parkedIn.store(this, std::memory_order_relaxed);
    parked++;
    state.parkDeadline = state.lineDeadline;
    if (state.parkDeadline != 0) {
        // The loop files it among the timers: the hold here stays short.
        arrivals.emplace_back(state.parkDeadline, session);
        if (state.parkDeadline < sleepingUntil) signal();
    }
    return true;
}

void VStreamParking::poke(VStream* session, VStream::Resume reason)
{
    ZBRef<VStream> held(session);
    ZBLockHolder holder(pokeGuard);
    pokes.emplace_back(std::move(held), reason);
    // One wake-up per turn: the loop takes every poke queued before it drains the list.
    if (pokes.size() == 1 && pokesOpen) signal();
}

void VStreamParking::unpark(VStream* session)
{
    VStreamParkState& state = session->parkState;
    int fd = session->socket;
    if (fd >= 0 && size_t(fd) < byDescriptor.size() && byDescriptor[size_t(fd)] == session)
        byDescriptor[size_t(fd)] = nullptr;
    if (state.parkDeadline != 0) timers.erase({state.parkDeadline, session});
    state.parked = false;
    state.parkedIn.store(nullptr, std::memory_order_relaxed);
    parked--;
}

void VStreamParking::leaveLoop()
{
    VStreamParking* loop = servingLoop;
    if (loop == nullptr) return;
    servingLoop = nullptr;
    // No thread for the loop: this one stays it and the others wait their turn.
    if (ZTThread::detachThread(entry, loop, 0) != nullptr) return;
    loopLeft = true;
    loop->pool->serverLeft(true);
}

bool VStreamParking::serve(const std::vector<std::pair<VStream*, VStream::Resume>>& ready)
{
    for (size_t i = 0; i < ready.size(); i++) {
        servingLoop = this;
        pool->runResumed(ready[i].first, ready[i].second);
        servingLoop = nullptr;
        if (loopLeft) {
            loopLeft = false;
            pool->resubmit({ready.begin() + long(i) + 1, ready.end()});
            pool->serverLeft(false);
            return false;
        }
    }
    return true;
}

void VStreamParking::entry(ZTObject* loop)
{
    static_cast<VStreamParking*>(loop)->run();
}

void VStreamParking::settleArrivals()
{
    for (auto& arrival : arrivals) timers.insert(arrival);
    arrivals.clear();
}

void VStreamParking::run()
{
    if (ZTThread* self = ZTThread::currentThread()) self->setNameAndID("stream loop", 0);
    epoll_event events[eventsPerTurn];
    std::vector<std::pair<VStream*, VStream::Resume>> ready;
    std::vector<std::pair<ZBRef<VStream>, VStream::Resume>> seen;
    for (;;) {
        int wait = -1;
        {
            ZBLockHolder holder(guard);
            if (stopping) break;
            settleArrivals();
            sleepingUntil = timers.empty() ? LLONG_MAX : timers.begin()->first;
            if (!timers.empty()) {
                long long left = sleepingUntil - VStreamMonotonicMilliseconds();
                wait = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : int(left));
            }
        }
        int count = epoll_wait(epollFd, events, eventsPerTurn, wait);
        if (count < 0) count = 0;
        ready.clear();
        bool edge = pool->servesInLoop();
        {
            ZBLockHolder holder(guard);
            // Awake until it looks at the timers again: a session parked meanwhile needs no
            // signal (thousands re-park during one turn's hand-back).
            sleepingUntil = LLONG_MIN;
            if (stopping) break;
            settleArrivals();
            for (int i = 0; i < count; i++) {
                int fd = events[i].data.fd;
                if (fd == wakeFd) {
                    uint64_t value;
                    (void)!::read(wakeFd, &value, sizeof value);
                    continue;
                }
                if (size_t(fd) >= byDescriptor.size()) continue;
                VStream* session = byDescriptor[size_t(fd)];
                bool wakes = session != nullptr && session->parkState.parked;
                if (!edge) armedFor[size_t(fd)] = nullptr;
                else if (wakes && session->parkState.holdOnly) wakes = false;
                // Input for a session that runs or holds a reply: the registration goes, so
                // that more input does not wake the loop again, and its next park adds it.
                if (edge && !wakes && armedFor[size_t(fd)] != nullptr) {
                    (void)epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
                    armedFor[size_t(fd)] = nullptr;
                }
                if (wakes) {
                    unpark(session);
                    ready.emplace_back(session, VStream::Resume::inputReady);
                }
            }
            ZBLockHolder pokesHeld(pokeGuard);
            seen.swap(pokes);
        }
        // Woken sessions go back a slice at a time: the first run while the loop hands back
        // the rest, and a session parking meanwhile waits for one slice at most.
        // A serving loop takes them all and runs them itself.
        bool serving = pool->servesInLoop();
        size_t next = 0;
        for (bool last = false; !last;) {
            {
                ZBLockHolder holder(guard);
                settleArrivals();
                size_t end = serving ? seen.size() : std::min(seen.size(), next + wokenPerSlice);
                for (; next < end; next++) {
                    VStream* session = seen[next].first.get();
                    // A poke meant for a wait in another loop (a job since started) is not ours.
                    if (session->parkState.parkedIn.load(std::memory_order_relaxed) != this) continue;
                    // A wake the session took while it ran (it found the flag) leaves its poke
                    // behind: that one must not wake the session again once it parks.
                    if (seen[next].second == VStream::Resume::woken && !session->parkState.wakePending.load())
                        continue;
                    // An abort of a job that has ended since must not end the next one.
                    if (seen[next].second == VStream::Resume::aborted && !session->aborted.load()) continue;
                    unpark(session);
                    ready.emplace_back(session, seen[next].second);
                }
                last = next == seen.size();
                long long now = last ? VStreamMonotonicMilliseconds() : 0;
                while (last && !timers.empty() && timers.begin()->first <= now) {
                    VStream* session = timers.begin()->second;
                    unpark(session);
                    ready.emplace_back(session, VStream::Resume::timedOut);
                }
            }
            if (serving) continue;
            pool->resubmit(ready);
            ready.clear();
        }
        seen.clear();
        if (serving && !serve(ready)) return;
        ready.clear();
    }
    ZBLockHolder hold(ended);
    hold.unlockWithCondition(1);
}
