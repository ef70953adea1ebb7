// The PIPE module: its registry entry and the "PIPE reader" thread that turns the files
// programs drop into "Submitted" (extension "sub", renamed in once complete) into queued
// messages. Created once by InstallPIPE; the module list owns it. readerLock guards the
// reader's stop request; the per-file state belongs to the reader thread alone.
#pragma once

// system
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// kernel
#include "kernel/VModule.h"

class VPIPE : public VModule {
public:
    VPIPE();
    ~VPIPE() override;
    void close() override;
    bool setSettings(const VSettings* settings) override;
    VSettings* getSettings() override;

    // The folder the reader watches (base directory, "/Submitted"), made mode 0700.
    static std::string submittedFolder();
    // One pass over the folder; true when a submission file was found.
    static bool scanSubmitted();

private:
    void reader();
    void stopReader();

    std::mutex readerLock;
    std::condition_variable readerWake;
    bool stopRequested = false;
    std::atomic<int> pollInterval{15};
    std::thread readerThread;
};

void InstallPIPE();
