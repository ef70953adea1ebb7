// The queue-file service for the queue's fuzz targets: a base directory of its own (in
// /dev/shm when there is one, so that the syncs cost little), the module list and the router
// with nothing installed, and the creator thread, started once per process. No enqueuer runs:
// a submitted file stays in "Queue" for the target to read back and remove.
#pragma once

// system
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VModule.h"

// queue
#include "queue/VMessage.h"
#include "queue/VMessagePrivate.h"
#include "queue/VRouter.h"
#include "queue/VTempFile.h"

// tests
#include "tests/queue/QueueRig.h"

namespace queuefuzz {

inline std::string& Base()
{
    static std::string base;
    return base;
}

// The "Queue" folder, once the service runs; empty when it could not start.
inline std::string StartQueueFiles()
{
    static bool started = [] {
        ZTThread::init();
        ZTInitNonExactTime();
        char folder[64];
        std::snprintf(folder, sizeof folder, "%s/queuefuzz.XXXXXX",
                      access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
        if (mkdtemp(folder) == nullptr) return false;
        Base() = folder;
        // The creator stops first: it would go on filling the folder being removed.
        std::atexit([] {
            VTempFile::stopCreating();
            RemoveTree(Base());
        });
        ZBAutoreleasePool pool;
        BaseDirectoryName = ZBRef<ZTString>::adopt(new ZTString(folder, ZTObject::plainObject));
        std::string settings = Base() + "/Settings";
        mkdir(settings.c_str(), 0700);
        SettingsDirectoryName =
            ZBRef<ZTString>::adopt(new ZTString(settings.c_str(), ZTObject::plainObject));
        SetClusterZoneInfo("main.example");
        VModule::init();
        VRouter::init();
        return VTempFile::startCreating();
    }();
    return started ? Base() + "/Queue" : std::string();
}

// A queue file scanned into a message as the enqueuer scans one (its groups dropped); the
// message's recipients go with it.
class ScannedFile {
public:
    explicit ScannedFile(VTempFile* file)
        : message(ZBRef<VMessage>::adopt(new VMessage(file->getFileID(), file->getFileSize())))
    {
        message->setKeepFile();
        tempRoute* routes = nullptr;
        scanned = message->scan(file, &routes, false) == nullptr;
        ClearTempRoutes(routes);
    }
    ~ScannedFile()
    {
        while (VAddress* address = message->firstActive) {
            message->firstActive = address->nextInMessage;
            address->release();
        }
        message->lastActive = nullptr;
    }
    ScannedFile(const ScannedFile&) = delete;
    ScannedFile& operator=(const ScannedFile&) = delete;

    ZBRef<VMessage> message;
    bool scanned = false;
};

// Removes the .msg files of the queue folder (what a submission left).
inline void RemoveSubmitted(const std::string& queue)
{
    for (const std::string& name : FolderNames(queue, "msg")) unlink((queue + "/" + name).c_str());
}

}  // namespace queuefuzz
