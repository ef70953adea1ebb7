// The PIPE module: delivery to programs of the "AppDirectory" folder (recipients at the
// domain "pipe"; run without a shell, as the "ProgramUser" account, never as root, with a
// clean environment), and the "PIPE reader" thread that queues the files programs drop into
// "Submitted". Created once by InstallPIPE; the module list owns it. readerLock guards the reader
// and the deliverer threads, settingsLock the folder and user names, the host queue's lock the
// running deliverers (then "quick monitor" for each one's recipient).
#pragma once

// system
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// foundation
#include "foundation/ZBRef.h"

// kernel
#include "kernel/VModule.h"

// this folder
#include "queue/VDeliveryOutcome.h"

extern const ZTConstantString PIPEDeliveredText;            // "Delivered to an external application"
extern const ZTConstantString BadApplicationNameError;      // "Bad External Application Name"
extern const ZTConstantString NoApplicationsDirectoryError; // "External Applications Directory is not specified"

// Its setting keys, which the WebAdmin pages use too.
extern const ZTConstantString keyAppDirectory;  // "AppDirectory"
extern const ZTConstantString keyExecTimeOut;   // "ExecTimeOut"
extern const ZTConstantString keyPollInterval;  // "PollInterval"

class VHost;
class VHostsQueue;

// One deliverer thread of the module, listed while it runs.
struct VPIPEDeliverer {
    int number = 0;
    std::atomic<VAddress*> current{nullptr};
    // The current recipient's command line, set with current under "quick monitor".
    std::string commandLine;
    std::atomic<const char*> status{"waiting for a thread"};
    std::atomic<uint32_t> statusTime{0};
    void stamp(const char* text);
};

class VPIPE : public VModule {
public:
    // "ProgramUser": the system user programs run as (only a Master administrator sets it).
    static const ZTConstantString keyProgramUser;

    VPIPE();
    ~VPIPE() override;
    void close() override;
    bool setSettings(const VSettings* settings) override;
    VSettings* getSettings() override;
    void shutdown() override;
    [[nodiscard]] ZTError routeNonLocalAddress(char (*host)[255], char (*user)[255], bool* canRelay) override;
    const char* hostReportString() override;
    void enqueue(VMessage* message, const char* host, VAddress* first, VAddress* last) override;

    // The program and its arguments of a PIPE command line, as the literal argument words of
    // the task's command line; false when the program could leave the program folder.
    static bool composeCommand(const char* folder, const char* commandLine, std::string& out);

    // The program folder ("AppDirectory", empty when not set) and "ProgramUser" of the last
    // settings, for other runners of programs (rule actions).
    static void programSettings(std::string& folder, std::string& user);
    // An address routed here that no alias of the routing table named: one written as a
    // program address, which SMTP takes only from a sender who may relay.
    static bool isWrittenAddress(const char* address);

    // One running deliverer as the "PIPE" monitor shows it: without a current recipient the
    // host and message fields are empty.
    struct DelivererShown {
        int number = 0;
        const char* status = nullptr;
        uint32_t statusTime = 0;
        bool running = false;
        std::string host;
        int batches = 0;
        std::string commandLine;
        unsigned int message = 0;
        unsigned int size = 0;
        std::string returnPath;
    };
    std::vector<DelivererShown> showDeliverers();
    VHostsQueue* getHostsQueue() const { return hostsQueue.get(); }

    // The folder the reader watches (base directory, "/Submitted"), made mode 0700.
    static std::string submittedFolder();
    // One pass over the folder, ending after the current file once a stop is requested; true
    // when a submission file was taken or set aside. Files still being written are left, and
    // noted in pending. After a file meets a full disk only smaller ones are tried, and unless
    // one of them is taken the next pass waits a whole poll interval.
    bool scanSubmitted();

private:
    // The command line of a recipient: its route through this module.
    std::string routedCommand(const char* address);
    // Starts the reader and (withDeliverers) the deliverers MaxChannels asks for that are not
    // running; a thread the system refuses is logged and tried again on the next call.
    void startThreads(bool withDeliverers);
    void startReader();
    void stopReader();
    void deliverer();
    void runBatches(VPIPEDeliverer& self, VHost* host);
    // One recipient through its program: delivered, failed, or delayed (the program asked to
    // try again later), and the text of its report.
    VDeliveryOutcome runProgram(VMessage* message, const char* commandLine, std::string& text);

    ZBRef<VHostsQueue> hostsQueue;
    std::vector<std::thread> deliverers;
    // Deliverer threads started and not yet ended (readerLock): ended threads stay in
    // deliverers until shutdown joins them.
    int liveDeliverers = 0;
    // Under the host queue's lock.
    std::vector<VPIPEDeliverer*> running;
    int lastDelivererNumber = 0;
    std::atomic<bool> stopping{false};
    std::atomic<unsigned> jobCounter{0};
    // Read by enqueue on the queue's threads.
    std::atomic<int> maxDeliverers{1};
    std::atomic<int> execTimeOut{120};
    mutable std::mutex settingsLock;
    std::string appDirectory;
    std::string programUser = "nobody";

    std::mutex readerLock;
    std::condition_variable readerWake;
    // Set under readerLock; read without it between two submission files.
    std::atomic<bool> stopRequested{false};
    // The last pass left a file that was still being written (the reader's own).
    bool pending = false;
    std::atomic<int> pollInterval{15};
    std::thread readerThread;
};

void InstallPIPE();
