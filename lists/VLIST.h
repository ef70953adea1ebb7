// The LIST module: it claims list, listserver and group addresses in local routing, queues
// their batches in its own host queue and runs the "ListProcessor" threads that serve them
// (and, when idle, the lists' digest and clean-up scan); on a cluster member it sends a shared
// domain's list and listserver addresses to the controller, which holds those lists. Its close
// releases every list object (their files stay), so that no list keeps an owner account past
// the modules' shutdown.
// Created once by InstallLIST; the module list owns it. "LIST channels" guards the processor
// records and their numbering; the host queue has its own lock. Errors: none of its own.
#pragma once

// system
#include <atomic>
#include <vector>

// foundation
#include "foundation/ZBLock.h"

// kernel
#include "kernel/VModule.h"

class VHostsQueue;
class VListProcessor;

// Its setting keys, which the WebAdmin pages use too.
extern const ZTConstantString keyListProcessors;  // "ListProcessors"

class VLIST : public VModule {
public:
    VLIST();
    ~VLIST() override;

    void close() override;
    bool setSettings(const VSettings* settings) override;
    VSettings* getSettings() override;
    // On a cluster member a shared domain's list and listserver addresses go to the controller.
    ZTError routeLocalAddress(VDomain* domain, char (*host)[255], char (*user)[255],
                              bool* canRelay) override;
    const char* hostReportString() override;
    void enqueue(VMessage* message, const char* host, VAddress* first, VAddress* last) override;

    // Tops the running processors up to the wanted number; never stops one.
    void setThreads();
    // Whether a processor is still registered.
    bool check_alive();
    int wantedProcessors() const { return nListProcessors.load(std::memory_order_relaxed); }
    int processorCount();
    VHostsQueue* hostsQueue() const { return listHostsQueue; }
    bool closed() const { return listModuleClosed.load(std::memory_order_acquire); }

    // A processor thread ends: its record leaves the registry.
    void processorFinished(VListProcessor* processor);
    template <typename F>
    void forEachProcessor(F visit)
    {
        ZBLockHolder hold(listChannelsLock);
        for (VListProcessor* processor : listProcessors) visit(processor);
    }

    static VLIST* theListModule;

    // The host names of routing: the listserver of every domain, and groups.
    static constexpr char listServerHostPrefix = '*';
    static constexpr char groupHostPrefix = '#';

private:
    static void startProcessor(ZTObject* processor);

    VHostsQueue* listHostsQueue;
    ZBLock listChannelsLock{"LIST channels"};
    std::vector<VListProcessor*> listProcessors;  // retained, in order of start
    int nextProcessorNumber = 1;
    std::atomic<int> nListProcessors{2};
    std::atomic<bool> listModuleClosed{false};
};

void InstallLIST();
