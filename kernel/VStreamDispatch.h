// VStreamDispatch: the session pool of one module. Sessions (made by the module's factory, kept
// and reused between jobs) hold a job each while busy; worker threads run them, bounded apart
// from the sessions: a session waiting parked for its next command (VStreamParking, the pool's
// event loop) holds no worker, and one whose worker waits on its peer mid-command leaves the
// bound (PeerWait). Jobs and resumed sessions queue for the workers under the lock
// "Stream-Dispatch" (condition 1 while a worker has something to take: queued work, or the end
// after shutdown); idle workers beyond a minimum end after a while, and workers for resumed
// sessions start outside the lock, each new one starting the next while work waits.
// "Stream-Counter" counts the workers that exist. No error objects: putJob answers false.
// Lock order: "Stream-Dispatch" before a session's "VStream socket" and before "stream parking".
#pragma once

// system
#include <algorithm>
#include <atomic>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTLock.h"

// this folder
#include "kernel/VStream.h"

class VModule;
class VStreamParking;

class VStreamDispatch : public ZTObject {
public:
    using Factory = VStream* (*)();

    // Workers a pool may run at once unless its owner says otherwise.
    static constexpr int defaultMaxWorkers = 256;
    // Idle workers kept; the others end after workerIdleSeconds without work.
    static constexpr int minWorkers = 2;
    static constexpr int workerIdleSeconds = 10;
    // Sessions kept for reuse when their jobs end; more are released.
    static constexpr int keptSessions = 256;

    VStreamDispatch(VModule* module, Factory factory);
    ~VStreamDispatch() override;

    // True: a worker will run the job. False: refused; the caller keeps the socket or job.
    // An accepted connection counts against its address's share of the pool (overShare set
    // when that refused it); the server's own addresses and the client hosts have no share.
    // from: what the listener that accepted the socket knows of it.
    bool putJob(int socket, unsigned int address, const char* name, bool* overShare = nullptr,
                VStream::Accepted from = {});
    // The same checks and counting as putJob, but the session runs on the calling thread, which
    // gets it back when the job ends or parks; started(context) is called once the session is
    // the pool's, before it runs. False: refused, the caller keeps the socket.
    bool runJobHere(int socket, unsigned int address, const char* name, bool* overShare,
                    void (*started)(void*), void* context, VStream::Accepted from = {});
    bool putJob(int socket, void* job, const char* name);
    bool putJob(int socket, VStream::streamJob job, const char* name);

    // The most sessions busy at once (connections and outgoing jobs); 0 refuses every job.
    void setMaxStreams(int max) { maximum.store(max, std::memory_order_relaxed); }
    int getMaxStreams() const { return maximum.load(std::memory_order_relaxed); }
    // The most of the channels one client address may hold, in percent of the maximum (at
    // least one channel).
    static constexpr int defaultAddressShare = 50;
    void setAddressShare(int percent) { addressShare.store(std::clamp(percent, 1, 100)); }
    int getAddressShare() const { return addressShare.load(std::memory_order_relaxed); }
    int addressChannels(unsigned int address);
    bool canAssignStream() const { return getBusyChannels() - uncounted.load() < getMaxStreams(); }
    // Called with no lock held whenever a job gives its channel back, so that an owner that
    // found every channel busy hands out its next job then rather than at its next retry.
    void setChannelFreedHook(void (*hook)()) { channelFreed.store(hook); }
    // A session that keeps its worker for a long page sent in pieces (the log monitor
    // following a file) stops counting against the channel limit until it rejoins; at most
    // maxUncounted at once (false: it still counts, and must not rejoin).
    static constexpr int maxUncounted = 16;
    bool leaveChannelCount();
    void rejoinChannelCount() { uncounted.fetch_sub(1); }
    // The most worker threads at once for accepted connections; one that finds all busy waits
    // for one. Prepared outgoing jobs always get a worker of their own.
    void setMaxWorkers(int max) { maxWorkers.store(max < 1 ? 1 : max); }
    int getMaxWorkers() const { return maxWorkers.load(); }

    // Held by a session while its worker waits on the peer in the middle of a job (a read that
    // found nothing, a write the peer's window stopped): that worker leaves the worker bound
    // until the wait ends, and queued work gets a worker of its own, so that clients stalling
    // their commands cannot leave the pool's other sessions without one. Threads stay bounded
    // by the channels. Nothing on a thread that is not a pool's worker.
    class PeerWait {
    public:
        PeerWait();
        ~PeerWait();
        PeerWait(const PeerWait&) = delete;
        PeerWait& operator=(const PeerWait&) = delete;

    private:
        VStreamDispatch* pool;
    };
    int getWorkersWaitingOnPeers() const { return peerWaits.load(); }

    // The pool lock held between the two calls; the busy sessions (running or parked) in no
    // particular order.
    ZTArray* lockAndGetBusyStreams();
    void unlock();
    // Aborts the session's job only while it is still the job named (the pool lock decides), so
    // that an abort meant for a job that has ended never reaches the session's next job.
    bool abortJob(VStream* session, int jobID);

    int getBusyChannels() const { return busyCount.load(std::memory_order_relaxed); }
    // Session objects that exist (busy and kept for reuse).
    int getTotalChannels() const { return sessionCount.load(std::memory_order_relaxed); }
    int getWorkers() const { return workerCount.load(std::memory_order_relaxed); }
    int getParkedSessions() const;
    // Parked sessions spread over count event loops (at most maxLoops), the jobs in turn, each
    // job's waits in one; with serveThere a loop runs the sessions it wakes itself, all of one
    // turn's before it sleeps again, instead of handing them to workers. Set before the first
    // park.
    static constexpr int maxLoops = 16;
    void setParkingLoops(int count, bool serveThere);
    bool servesInLoop() const { return serveInLoop.load(std::memory_order_relaxed); }
    // Busy sessions beyond twice the serving loops: a connection waiting between requests is
    // served sooner from a loop already awake than from a thread of its own.
    bool sharesLoops() const { return servesInLoop() && getBusyChannels() > 2 * loopCount.load(); }
    int getJobID() const { return jobCounter.load(std::memory_order_relaxed); }

    // shutdown aborts every busy session, leaving accepted connections able to hear why they
    // end; close waits for the last worker and cuts off, after stopGraceMilliseconds, the
    // sessions still writing.
    void shutdown();
    void close();
    static constexpr int stopGraceMilliseconds = 3000;

    const ZTString* classID() const override;
    static const ZTConstantString ID;

private:
    friend class VStream;
    friend class VStreamParking;

    struct Work {
        VStream* session;
        bool fresh;
        int socket;
        VStream::streamJob job;
        const char* name;
        VStream::Resume reason;
        VStream::Accepted from = {};
    };

    bool putCountedJob(int socket, VStream::streamJob job, const char* name,
                       unsigned int sharedAddress, bool* overShare, VStream::Accepted from = {});
    // Under the pool lock: the share and channel checks of a new job and its session (taken
    // from the idle ones or made); null when refused.
    ZBRef<VStream> admitJob(unsigned int sharedAddress, bool* overShare, bool& made);
    unsigned int sharedAddressOf(int socket, unsigned int address) const;
    // Under the pool lock; O(1) through the index each session keeps. A session counted
    // against its address gives that count back in removeBusy.
    void addBusy(VStream* session, unsigned int sharedAddress);
    void removeBusy(VStream* session);
    // Under the pool lock: a worker for the queued work, started when none is idle (beyond the
    // worker limit when ownWorker). False when none could be started and none exists.
    bool ensureWorker(ZTError& error, bool ownWorker);
    // Under the pool lock: up to most workers for the queued work, counted at once and started
    // by startReserved after the lock is given up (a failed start is uncounted, and logged
    // when no worker is left).
    int reserveWorkers(int most);
    void startReserved(int count);
    static constexpr int resubmitStarts = 4;
    // Under the pool lock: 1 while a waiting worker has something to take, else 0.
    int readyCondition() const;
    // Gives the pool lock up with the condition its waiting workers need.
    void unlockPool(ZBLockHolder& hold);
    // Under the pool lock: takes back the pool's reference of a session whose job has ended,
    // keeping the session for the next job or releasing it.
    void recycle(VStream* session);

    // A worker's wait on its peer begins: queued work that found no worker gets one started.
    void peerWaitBegins();
    // Workers that count against the bound: those not waiting on a peer.
    int boundWorkers() const { return workerCount.load() - peerWaits.load(); }

    static void workerEntry(ZTObject* pool);
    static void reservedWorkerEntry(ZTObject* pool);
    // reserved: started by startReserved, so counted in startingWorkers until it runs.
    void worker(bool reserved);
    // The session thread's parking: true when the loop holds the session now; otherwise the
    // reason it must run at once.
    bool park(VStream* session, VStream::Resume& reason);
    // Any thread: a parked session's wait ends (woken, aborted).
    void poke(VStream* session, VStream::Resume reason);
    // The parking loop: sessions run again (a turn's worth under one pool lock).
    void resubmit(const std::vector<std::pair<VStream*, VStream::Resume>>& sessions);
    // A serving loop: runs a woken session on its own thread, as a worker would.
    void runResumed(VStream* session, VStream::Resume reason);
    // A serving loop's thread that handed the loop over counts as a worker until its session's
    // step ends (joined true, then false), so that close waits for it.
    void serverLeft(bool joined);

    VStreamParking* parking(int slot, bool create);

    ZBRef<ZTArray> busy;
    Factory factory;
    std::atomic<int> maximum{0};
    std::atomic<int> addressShare{defaultAddressShare};
    // Busy jobs per client address with a share (pool lock); an address leaves at 0.
    std::unordered_map<unsigned int, int> perAddress;
    std::atomic<int> maxWorkers{defaultMaxWorkers};
    ZBRef<ZTLock> lock;
    // Each queued job carries the pool's reference of its session (taken back by recycle).
    std::deque<Work> queue;
    std::vector<ZBRef<VStream>> idleSessions;
    std::atomic<int> jobCounter{0};
    std::atomic<bool> isShutDown{false};
    std::atomic<bool> isClosed{false};
    ZBRef<ZTSemaphore> counter;
    VModule* module;
    std::atomic<int> busyCount{0};
    std::atomic<int> uncounted{0};
    std::atomic<void (*)()> channelFreed{nullptr};
    std::atomic<int> sessionCount{0};
    std::atomic<int> workerCount{0};
    std::atomic<int> peerWaits{0};
    // queue.size() as the last unlockPool left it, read without the lock.
    std::atomic<int> queuedWork{0};
    int waitingWorkers = 0;
    // Counted in workerCount, not yet taking work.
    int startingWorkers = 0;
    ZBLock parkingLock{"stream parking start"};
    // Each made once, on the first park into it, and read by any thread without a lock; owned
    // (one reference each), released by close or the destructor.
    std::atomic<VStreamParking*> loops[maxLoops]{};
    std::atomic<int> loopCount{1};
    std::atomic<bool> serveInLoop{false};
};
