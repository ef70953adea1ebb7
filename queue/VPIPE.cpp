// The PIPE module and its submission-folder reader.

// system
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// this folder
#include "queue/VPIPE.h"
#include "queue/VPIPESubmission.h"
#include "queue/VQueue.h"
#include "queue/VRouter.h"

constinit const ZTConstantString keyPollInterval{"PollInterval"};
constinit const ZTConstantString keyAppDirectory{"AppDirectory"};
constinit const ZTConstantString keyExecTimeOut{"ExecTimeOut"};

namespace {

// Submission files that could be neither taken nor renamed, by name, with what they were: a
// file removed, or replaced by a new one of the same name, is no longer held back.
struct FileIdentity {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec changed;
    bool operator==(const FileIdentity& other) const
    {
        return device == other.device && inode == other.inode && size == other.size &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};
std::mutex stuckLock;
std::map<std::string, FileIdentity> stuck;

bool IdentityOf(const std::string& path, FileIdentity& identity)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    identity = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    return true;
}

// The folder and user of the module's programs, for the rules' "Execute" actions.
std::mutex sharedSettingsLock;
std::string sharedFolder;
std::string sharedUser = "nobody";

bool HasExtension(const std::string& name, const char* extension)
{
    size_t dot = name.rfind('.');
    return dot != std::string::npos && name.compare(dot + 1, std::string::npos, extension) == 0;
}

}  // namespace

constinit const ZTConstantString VPIPE::keyProgramUser{"ProgramUser"};

// The base directory as an absolute path: the kernel names it "" once it is the current
// directory, and base + "/name" would then point into the root folder.
static std::string BaseFolderPath()
{
    std::string base = BaseDirectoryName != nullptr ? BaseDirectoryName->cString() : "";
    if (!base.empty()) return base;
    char here[4096];
    return getcwd(here, sizeof here) != nullptr ? std::string(here) : std::string(".");
}

std::string VPIPE::submittedFolder() { return BaseFolderPath() + "/Submitted"; }

VPIPE::VPIPE() : VModule("PIPE")
{
    hostsQueue = ZBRef<VHostsQueue>::adopt(new VHostsQueue(this));
    joinRoleList(NonLocalRouteModules);
    std::string folder = submittedFolder();
    // Only the server's user may drop messages in.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) log(1, "cannot create %s", folder.c_str());
    VPIPESubmission::settleClaims(folder);
    // The deliverers wait for the settings, which say how many.
    startThreads(false);
}

VPIPE::~VPIPE()
{
    stopReader();
    shutdown();
    hostsQueue = nullptr;
}

bool VPIPE::setSettings(const VSettings* settings)
{
    bool ok = VModule::setSettings(settings);
    if (settings != nullptr) {
        ok = settings->getTimeDelta(pollInterval, 1, 86400, &keyPollInterval) && ok;
        ok = settings->getTimeDelta(execTimeOut, 1, 43200, &keyExecTimeOut) && ok;
        ok = settings->getInt(maxDeliverers, 0, 50, &keyMaxChannels) && ok;
        char text[256] = "";
        std::lock_guard<std::mutex> guard(settingsLock);
        if (settings->getString(text, sizeof text, &keyAppDirectory)) {
            if (text[0] != 0) {
                std::string folder = text;
                // A relative folder counts from the base directory.
                if (folder[0] != '/') folder = BaseFolderPath() + "/" + folder;
                while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
                appDirectory = folder;
            } else if (settings->objectForKey(&keyAppDirectory) != nullptr) {
                appDirectory.clear();
            }
        } else {
            ok = false;
        }
        text[0] = 0;
        if (settings->getString(text, sizeof text, &keyProgramUser) && text[0] != 0) programUser = text;
        std::lock_guard<std::mutex> sharedGuard(sharedSettingsLock);
        sharedFolder = appDirectory;
        sharedUser = programUser;
    }
    hostsQueue->setMaxProcessors(maxDeliverers.load());
    startThreads(true);
    return ok;
}

void VPIPE::startThreads(bool withDeliverers)
{
    std::lock_guard<std::mutex> guard(readerLock);
    if (stopping || stopRequested) return;
    // A thread the system refuses (its thread limit reached) is tried again at the next settings
    // change or message; meanwhile submissions and mail for programs wait where they are.
    try {
        if (!readerThread.joinable()) readerThread = std::thread([this] { startReader(); });
        // Counted as live before the thread runs, so that a second change starts no extra one;
        // threads that ended after MaxChannels was lowered count no more.
        for (; withDeliverers && liveDeliverers < maxDeliverers.load(); liveDeliverers++)
            deliverers.emplace_back([this] { deliverer(); });
    } catch (const std::system_error& failure) {
        log(0, "failed to start a thread: %s", failure.what());
    }
}

void VPIPE::programSettings(std::string& folder, std::string& user)
{
    std::lock_guard<std::mutex> guard(sharedSettingsLock);
    folder = sharedFolder;
    user = sharedUser;
}

VSettings* VPIPE::getSettings()
{
    VSettings* settings = VModule::getSettings();
    settings->addInt(maxDeliverers.load(), &keyMaxChannels);
    {
        std::lock_guard<std::mutex> guard(settingsLock);
        settings->addString(appDirectory.c_str(), &keyAppDirectory);
        settings->addString(programUser.c_str(), &keyProgramUser);
    }
    settings->addTimeDelta(pollInterval, &keyPollInterval);
    settings->addTimeDelta(execTimeOut, &keyExecTimeOut);
    return settings;
}

bool VPIPE::isWrittenAddress(const char* address)
{
    AddressBuffer host, user;
    VModule* module = nullptr;
    bool aliased = false;
    ZTError routed = VRouter::routeAddress(address, &host, &user, module, nullptr, aliased);
    return routed == &VModule::RouteFoundCode && dynamic_cast<VPIPE*>(module) != nullptr && !aliased;
}

bool VPIPE::scanSubmitted()
{
    std::string folder = submittedFolder();
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (HasExtension(entry->d_name, "sub")) names.emplace_back(entry->d_name);
        closedir(dir);
    }
    {
        std::lock_guard<std::mutex> guard(stuckLock);
        for (auto entry = stuck.begin(); entry != stuck.end();) {
            FileIdentity now{};
            bool same = IdentityOf(folder + "/" + entry->first, now) && now == entry->second;
            entry = same ? std::next(entry) : stuck.erase(entry);
        }
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [](const std::string& name) { return stuck.count(name) != 0; }),
                    names.end());
    }
    std::sort(names.begin(), names.end());
    bool found = false;
    pending = false;
    // The smallest file this pass found no room for: a file as large would meet the same full
    // disk, so it waits for the next pass untried; a smaller one may still fit.
    off_t noRoomSize = -1;
    for (const std::string& name : names) {
        // The files not yet taken wait for the next start.
        if (stopRequested) break;
        ZBAutoreleasePool pool;
        std::string path = folder + "/" + name;
        struct stat info {};
        if (noRoomSize >= 0 && (stat(path.c_str(), &info) != 0 || info.st_size >= noRoomSize)) continue;
        log(4, "processing %s", path.c_str());
        VPIPESubmission::Outcome outcome = VPIPESubmission::processFile(path.c_str());
        if (outcome == VPIPESubmission::Outcome::later) {
            pending = true;
            continue;
        }
        // Every file stays where it is; unless a smaller one is taken, the next pass comes
        // after a whole poll interval.
        if (outcome == VPIPESubmission::Outcome::noRoom) {
            noRoomSize = stat(path.c_str(), &info) == 0 ? info.st_size : 0;
            continue;
        }
        found = true;
        if (outcome == VPIPESubmission::Outcome::taken) continue;
        // Never over an earlier ".bad" of the same name: a program that drops under one name
        // would lose the first file it got wrong to the second.
        std::string bad = path.substr(0, path.size() - 3) + "bad";
        if (ZTError refused = ZTFileManager::moveFileNoReplace(path.c_str(), bad.c_str()); refused == nullptr) {
            log(1, "{%s} extension changed to 'bad'", path.c_str());
        } else {
            // Left in place but never taken again while the server runs, so that it is not
            // submitted on every pass and the reader goes on with the other files.
            log(1, "{%s} failed to change extension to 'bad'. %X", path.c_str(), refused);
            log(1, "waiting for {%s} to be removed (manually)", path.c_str());
            FileIdentity identity{};
            if (IdentityOf(path, identity)) {
                std::lock_guard<std::mutex> guard(stuckLock);
                stuck[name] = identity;
            }
        }
    }
    if (noRoomSize >= 0) pending = false;
    return found;
}

void VPIPE::startReader()
{
    log(5, "reader started");
    for (;;) {
        bool found = scanSubmitted();
        // A file still being written is looked at again once it may have settled.
        int pause = pending ? std::min(pollInterval.load(), VPIPESubmission::settleSeconds) : pollInterval.load();
        std::unique_lock<std::mutex> guard(readerLock);
        if (!found)
            readerWake.wait_for(guard, std::chrono::seconds(pause), [this] { return stopRequested.load(); });
        if (stopRequested) break;
    }
    log(5, "reader finished");
}

void VPIPE::stopReader()
{
    {
        std::lock_guard<std::mutex> guard(readerLock);
        stopRequested = true;
    }
    readerWake.notify_all();
    if (readerThread.joinable()) readerThread.join();
}

void VPIPE::shutdown()
{
    if (stopping.exchange(true) || hostsQueue == nullptr) return;
    hostsQueue->stop();
    std::vector<std::thread> ending;
    {
        std::lock_guard<std::mutex> guard(readerLock);
        ending.swap(deliverers);
    }
    for (std::thread& thread : ending) thread.join();
}

void VPIPE::close()
{
    stopReader();
    shutdown();
    if (hostsQueue != nullptr) hostsQueue->close();
    VModule::close();
}

void InstallPIPE() { new VPIPE(); }
