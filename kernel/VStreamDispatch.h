// VStreamDispatch: the pool of session threads of one module. Each thread owns one session
// object made by the module's factory and takes jobs through one hand-over slot under the lock
// "Stream-Dispatch" (condition 0 empty, 1 a job waits; 1 for good after shutdown). A thread is
// made only when none is idle and fewer than the maximum are busy; threads are reused.
// "Stream-Counter" counts the threads that exist. No error objects: putJob answers false.
// Lock order: "Stream-Dispatch" before a session's "VStream socket" (abort at shutdown).
#pragma once

// system
#include <atomic>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTLock.h"

// this folder
#include "kernel/VStream.h"

class VModule;

class VStreamDispatch : public ZTObject {
public:
    using Factory = VStream* (*)();

    VStreamDispatch(VModule* module, Factory factory);
    ~VStreamDispatch() override;

    // True: a thread will run the job. False: refused; the caller keeps the socket or job.
    bool putJob(int socket, unsigned int address, const char* name);
    bool putJob(int socket, void* job, const char* name);
    bool putJob(int socket, VStream::streamJob job, const char* name);

    // The session thread between jobs: the new job's number, or -1 when the thread must end.
    int getJob(VStream* session, VStream::streamJob& job);
    void streamQuited();

    void setMaxStreams(int max) { maximum.store(max, std::memory_order_relaxed); }
    int getMaxStreams() const { return maximum.load(std::memory_order_relaxed); }
    bool canAssignStream() const { return getBusyChannels() < getMaxStreams(); }

    // The pool lock held between the two calls; the busy sessions in no particular order.
    ZTArray* lockAndGetBusyStreams();
    void unlock();

    int getBusyChannels() const { return busyCount.load(std::memory_order_relaxed); }
    int getTotalChannels() const { return threadCount.load(std::memory_order_relaxed); }
    int getJobID() const { return jobCounter.load(std::memory_order_relaxed); }

    void shutdown();
    void close();

    const ZTString* classID() const override;
    static const ZTConstantString ID;

private:
    // Under the pool lock; O(1) through the index each session keeps.
    void addBusy(VStream* session);
    void removeBusy(VStream* session);

    ZTArray* busy;
    Factory factory;
    std::atomic<int> maximum{0};
    ZTLock* lock;
    int slotSocket = -1;
    const char* slotName = nullptr;
    std::atomic<int> jobCounter{0};
    VStream::streamJob slotJob = 0;
    std::atomic<bool> isShutDown{false};
    std::atomic<bool> isClosed{false};
    ZTSemaphore* counter;
    VModule* module;
    std::atomic<int> busyCount{0};
    // Threads that exist and have not decided to end (pool lock); the semaphore lags behind.
    std::atomic<int> threadCount{0};
};
