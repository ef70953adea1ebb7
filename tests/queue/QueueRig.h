// The queue started in-process on a temporary base directory, with a delivering test module
// ("HANDOFF") that takes every address in a domain ending in ".test": its processor threads
// hand each recipient to a callback, then report it delivered (or failed, for local parts
// that begin with "fail"). Shared by the queue tests and the queue benchmark.
#pragma once

// system
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VModule.h"

// queue
#include "queue/VMessage.h"
#include "queue/VQueue.h"
#include "queue/VRouter.h"
#include "queue/VTempFile.h"
#include "queue/VTempFileSync.h"

inline void RemoveTree(const std::string& folder)
{
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

inline std::vector<std::string> FolderNames(const std::string& folder, const char* extension)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            size_t dot = name.rfind('.');
            if (dot != std::string::npos && name.substr(dot + 1) == extension) names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

// Writes log lines to standard error when PELUM_QUEUE_LOG is set (debugging aid).
class StderrLog : public VLog {
public:
    void log(const char* source, const char* name, int level, const char* format, ZTLogArgs args) override
    {
        char text[256];
        char* end = ZTFormLogLine(format, args, text, sizeof text - 1);
        *end = 0;
        std::fprintf(stderr, "%d %s %s %s\n", level, source ? source : "SYSTEM", name ? name : "", text);
    }
};

class HandOffModule : public VModule {
public:
    using Callback = std::function<void(VMessage*, VAddress*)>;

    HandOffModule(int processors, Callback callback) : VModule("HANDOFF"), callback(std::move(callback))
    {
        joinRoleList(NonLocalRouteModules);
        queue = new VHostsQueue(this);
        for (int i = 0; i < processors; i++) threads.emplace_back([this] { run(); });
    }

    ZTError routeNonLocalAddress(char (*host)[255], char (*user)[255], bool*) override
    {
        size_t n = std::strlen(*host);
        if (n < 5 || std::strcmp(*host + n - 5, ".test") != 0) return nullptr;
        (void)user;
        return &RouteFoundCode;
    }

    void enqueue(VMessage* message, const char* host, VAddress* first, VAddress* last) override
    {
        queue->enqueueMessageToHost(host, new messageBatch(message, first, last, nullptr));
    }

    void shutdown() override
    {
        stopping = true;
        queue->stop();
        for (auto& thread : threads) thread.join();
        threads.clear();
    }

    void close() override
    {
        queue->close();
        queue->release();
        queue = nullptr;
        VModule::close();
    }

    std::atomic<int> handedOff{0};

private:
    void run()
    {
        while (!stopping.load()) {
            ZBAutoreleasePool pool;
            VHost* host = queue->getWaitingHost(ZTGMTTime() + 1);
            if (host == nullptr) continue;
            for (;;) {
                messageBatch* batch = host->lockedFirstBatch();
                if (batch == nullptr) break;
                VMessage* message = batch->message;
                while (VAddress* address = batch->first) {
                    bool fail = std::strncmp(address->getAddress(), "<fail", 5) == 0 ||
                                std::strncmp(address->getAddress(), "fail", 4) == 0;
                    if (!fail && callback) callback(message, address);
                    handedOff++;
                    VReportText refusal = fail ? VReportText::made("mailbox refused the message") : nullptr;
                    batch->doneAddress(address, fail ? VDeliveryOutcome::Failed : VDeliveryOutcome::Delivered,
                                       std::move(refusal));
                }
                batch->done(VDeliveryOutcome::Delivered, nullptr);
            }
            queue->releaseActiveHost(host);
        }
    }

    Callback callback;
    VHostsQueue* queue;
    std::vector<std::thread> threads;
    std::atomic<bool> stopping{false};
};

// The queue with the test module, started on a base directory and stopped in the server's
// order. ZTThread::init must have run in the process.
class QueueRig {
public:
    // installModules runs before the enqueuer starts (modules join the module list it walks).
    QueueRig(const std::string& base, int processors, HandOffModule::Callback callback,
             const std::function<void()>& installModules = nullptr)
        : base(base)
    {
        ZBAutoreleasePool pool;
        mkdir(base.c_str(), 0700);
        BaseDirectoryName =
            ZBRef<ZTString>::adopt(new ZTString(base.c_str(), ZTObject::plainObject));
        std::string settings = base + "/Settings";
        mkdir(settings.c_str(), 0700);
        SettingsDirectoryName =
            ZBRef<ZTString>::adopt(new ZTString(settings.c_str(), ZTObject::plainObject));
        SetClusterZoneInfo("main.example");
        if (std::getenv("PELUM_QUEUE_LOG") != nullptr && SystemLog.load() == nullptr) {
            LogEverything = true;
            SystemLog.store(new StderrLog());
        }
        VModule::init();
        module = new HandOffModule(processors, std::move(callback));
        VMessage::init();
        started = VTempFile::startCreating();
        VRouter::init();
        if (installModules) installModules();
        VMessage::startEnqueuer();
    }

    ~QueueRig()
    {
        ZBAutoreleasePool pool;
        VMessage::stopEnqueuer();
        VModule::closeAll();
        VMessage::retire();
        VModule::retire();
        VTempFile::stopCreating();
        VTempFile::retire();
        VRouter::retire();
        SettingsDirectoryName = nullptr;
        BaseDirectoryName = nullptr;
    }

    // Writes and submits one message; its number, or 0 when it was refused. Needs the queue
    // files only, so installModules may call it too.
    static uint32_t submit(const std::vector<std::string>& recipients, const std::string& text,
                    const char* returnPath = "<sender@main.example>")
    {
        return submitWith(recipients, [&text](uint32_t) { return text; }, returnPath);
    }
    // As submit, with the text made from the file's number.
    static uint32_t submitWith(const std::vector<std::string>& recipients,
                               const std::function<std::string(uint32_t)>& textFor,
                               const char* returnPath = "<sender@main.example>")
    {
        ZBAutoreleasePool pool;
        VTempFileHolder file = VTempFile::getFresh();
        if (file == nullptr) return 0;
        uint32_t id = file->getFileID().numericValue();
        std::string text = textFor(id);
        addressOptions options;
        if (file->writeEnvelope(false, returnPath, nullptr, nullptr) != nullptr) return 0;
        for (const std::string& recipient : recipients) {
            if (file->writeEnvelope(true, recipient.c_str(), &options, nullptr) != nullptr) return 0;
        }
        (void)file->writeReceivedBy("client.example", nullptr, "[127.0.0.1]", "SMTP", nullptr, nullptr);
        (void)file->writeBufferConvertingCRLF(text.data(), unsigned(text.size()));
        return VTempFile::submit(std::move(file)) == nullptr ? id : 0;
    }

    // Waits (bounded) until no message is queued.
    bool waitUntilEmpty(int seconds)
    {
        for (int i = 0; i < seconds * 100; i++) {
            if (VMessage::nTotalMessages.load() == 0 && VMessage::enqueuerQueueSize() == 0 &&
                FolderNames(base + "/Queue", "msg").empty())
                return true;
            usleep(10000);
        }
        return false;
    }

    std::string base;
    HandOffModule* module;
    bool started = false;
};
