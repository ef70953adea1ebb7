// Process-wide values of the server and the small entry points every subsystem calls.

// system
#include <cstring>
#include <mutex>

// foundation
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"

// this folder
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"

// Holds the values that start-up fills and other subsystems read, with small functions for
// logging, stopping, building paths and keeping the main domain name. A signal, AbendServer and
// StopServerOnRequest all meet in endFlag, which is set here and not cleared. Log lines travel
// through the SystemLog pointer and are dropped while it is null. SettingsFilePath dereferences
// SettingsDirectoryName, so that must be set before the first call.
std::atomic<bool> endFlag{false};
volatile sig_atomic_t interruptSignalNumber = 0;
std::atomic<bool> abnormalTermination{false};

ZBRef<ZTString> BaseDirectoryName;
ZBRef<ZTString> SettingsDirectoryName;
ZBRef<ZTString> ApplicationDirectoryName;
bool BaseDirectoryIsCaseSensitive = true;
bool DumpLogToConsole = false;
std::atomic<bool> EchoStartProblems{false};
bool LogEverything = false;
bool UseWebPageCache = true;
std::atomic<bool> CatchExceptions{true};
bool KillStreams = false;
bool TestVerbsEnabled = false;
bool isClusterController = false;
bool isClusterMember = false;
bool isClusterFrontEnd = false;
const char* ClusterControllerParm = nullptr;
const char* SharedDomainsPath = nullptr;
char OperatingSystemName[100] = "";
int OpenFilesLimit = 0;
unsigned int StartTimeStamp = 0;
uint64_t StartMonotonicNanos = 0;
std::atomic<int> theServerLogLevel{3};
std::atomic<VLog*> SystemLog{nullptr};
ZBRef<ZTDictionary> DefaultServerStrings;
VPrefixCaller* WebSettingsProcessors = nullptr;
VPrefixCaller* WebMonitorProcessors = nullptr;
VPrefixCaller* WebMasterProcessors = nullptr;
ZTLock* quickMonitorLock = nullptr;
const char ServerVersion[] = "1.0";
// constinit fills these at compile time, so static constructors in other source files can use them
// whatever order they run in.
constinit const ZTConstantString SettingsSubFolderName{"Settings"};
constinit const ZTConstantString SettingsExtension{"settings"};
constinit const ZTConstantString DataExtension{"data"};

namespace {

// A plain mutex: the name is read by session threads and written by settings pages, and the
// copy is a few hundred bytes, so a named lock's bookkeeping buys nothing here.
std::mutex zoneInfoMutex;
char zoneInfo[255] = "";

}  // namespace

void GetClusterZoneInfo(char (*buffer)[255])
{
    std::lock_guard<std::mutex> guard(zoneInfoMutex);
    std::memcpy(*buffer, zoneInfo, sizeof zoneInfo);
}

void SetClusterZoneInfo(const char* name)
{
    std::lock_guard<std::mutex> guard(zoneInfoMutex);
    // strncpy fills the rest of the buffer with zeros, so the whole-buffer copy in
    // GetClusterZoneInfo carries no tail of a longer former name. A null name clears it.
    std::strncpy(zoneInfo, name != nullptr ? name : "", sizeof zoneInfo - 1);
    zoneInfo[sizeof zoneInfo - 1] = 0;
}

ZTString* SettingsFilePath(const char* name, const ZTString* extension)
{
    return SettingsDirectoryName->stringByAppendingPathComponentAndExtension(name, extension);
}

void ServerLogArgs(int level, const char* format, ZTLogArgs args)
{
    VLog* log = SystemLog.load(std::memory_order_acquire);
    if (log != nullptr) log->log("SYSTEM", nullptr, level, format, args);
}

void AbendServer()
{
    // Set before endFlag: a thread that sees the stop flag raised by this call also sees that the
    // end is abnormal.
    abnormalTermination.store(true);
    StopServerOnRequest();
}

void StopServerOnRequest()
{
    ServerLog(0, "Abnormal termination initiated");
    endFlag.store(true);
}

bool CheckAndCreateDirectory(const char* path)
{
    bool isDirectory = false;
    if (ZTFileManager::fileExistsAtPath(path, &isDirectory)) {
        if (isDirectory) return true;
        ZTLog("%s is not a directory", path);
        return false;
    }
    if (ZTError error = ZTFileManager::createDirectoryAtPath(path)) {
        ZTLog("failed to create %s. %X", path, error);
        return false;
    }
    return true;
}

void IntSignal(int signalNumber)
{
    // A signal handler may do very little, so it only stores two values and leaves logging to
    // normal code. The number goes first, so it is there once endFlag is seen.
    interruptSignalNumber = signalNumber;
    endFlag.store(true);
}
