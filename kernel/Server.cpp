// The server body: start-up, main loop and shutdown, running the parts the program registered
// (ServerParts.h) around the kernel's own base directory, lock and log.

// system
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTHost.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTProcessInfo.h"
#include "foundation/ZTSockets.h"
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"
#include "foundation/ZBLock.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/UTF8Converter.h"
#include "mailformats/VRFCReader.h"

// this folder
#include "kernel/Server.h"
#include "kernel/ServerOptions.h"
#include "kernel/ServerParts.h"
#include "kernel/ServerTasks.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VDNR.h"
#include "kernel/VListener.h"
#include "kernel/VModule.h"
#include "kernel/VSettings.h"

namespace {

// "ProcessID" while the server holds it.
ZBRef<ZTFileHandle> processIDHandle;
ZBRef<ZTString> processIDPath;

// Undoes ZTApplication's own allocations; safe twice.
void releaseServerObjects()
{
    SettingsDirectoryName = nullptr;
    BaseDirectoryName = nullptr;
    ApplicationDirectoryName = nullptr;
    ZTObject::release(quickMonitorLock);
    quickMonitorLock = nullptr;
}

// Makes the folders above the base, so that "--Base /srv/mail/base" works on a fresh disk; the
// base itself is left to CheckAndCreateDirectory, which says why it fails. Writable by the
// server's user only, whatever the umask: whoever may write there can move the base away and
// put folders of their own, with links the server would follow, in its place.
void createParentFolders(const char* base)
{
    std::string path = base;
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        std::string prefix = path.substr(0, at);
        bool isDirectory = false;
        if (!ZTFileManager::fileExistsAtPath(prefix.c_str(), &isDirectory))
            (void)::mkdir(prefix.c_str(), 0755);
    }
}

// The process number in the lock file of the server that holds it; empty when unreadable.
std::string lockHolder(const char* path)
{
    std::ifstream in(path);
    std::string number;
    in >> number;
    for (char c : number)
        if (c < '0' || c > '9') return "";
    return number;
}

// A base or settings folder that any user may write, or another user's, lets that user change
// the server's settings and mail, and with them the programs it runs: said at every start, not
// refused, since the administrator may share it on purpose. Group write alone is common (a
// umask of 002, a copy of such a base) and names a group the administrator chose.
void warnIfOthersMayWrite(const char* path, const char* inBase)
{
    struct stat st;
    if (::stat(inBase, &st) != 0) return;
    if ((st.st_mode & S_IWOTH) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", unsigned(st.st_mode & 0777));
        ServerLog(0, "%s is writable by users other than its owner (mode %s)", path, mode);
    }
    if (st.st_uid != ::geteuid())
        ServerLog(0, "%s belongs to another user (uid %d), who can change the server's files", path,
                  int(st.st_uid));
}

void installSignalHandlers()
{
    struct sigaction action = {};
    action.sa_handler = IntSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGHUP, SIG_IGN);
}

// Takes the base directory, its lock and the log, inside the start-up pool; false when the
// start must fail.
bool prepareBaseDirectory(const ServerOptions& options)
{
    ZBAutoreleasePool pool;
    if (ZTThread* thread = ZTThread::currentThread()) thread->setNameAndID("main", 0);
    if (ZTHost* host = ZTHost::currentHost()) {
        host->operatingSystemName()->getCString(OperatingSystemName, sizeof OperatingSystemName);
        if (ZTString* name = host->name()) SetClusterZoneInfo(name->cString());
    }
    if (ZTProcessInfo::applicationPath != nullptr)
        ApplicationDirectoryName.set(
            ZTProcessInfo::applicationPath->stringByDeletingLastPathComponent());
    ApplyServerOptions(options);

    const char* base = BaseDirectoryName != nullptr ? BaseDirectoryName->cString()
                                                    : "/var/Pelandorium";
    createParentFolders(base);
    const std::string given = base;
    // What the server writes under its base (settings, access rights, queue files, logs, the
    // process lock) is owner-only as the account files are, whatever the umask allows.
    FileCreateMask = 0600;
    FolderCreateMask = 0700;
    if (!CheckAndCreateDirectory(base)) return false;
    if (!ZTFileManager::fileSystemIsThreadSafe(base)) {
        ZTLog("Directory %s is not located in a thread-safe file system", base);
        return false;
    }
    BaseDirectoryIsCaseSensitive = ZTFileManager::fileSystemIsCaseSensitive(base);
    if (ZTError error = ZTFileManager::changeCurrentDirectoryPath(base)) {
        ZTLog("failed to create %s. %X", base, error);
        return false;
    }
    BaseDirectoryName.set(ZTString::stringForCurrentDirectory());
    SettingsDirectoryName.set(
        BaseDirectoryName->stringByAppendingPathComponent(&SettingsSubFolderName));
    (void)CheckAndCreateDirectory(*SettingsDirectoryName);

    if (!options.noLockFile) {
        processIDPath.set(BaseDirectoryName->stringByAppendingPathComponent("ProcessID"));
        ZTError error = nullptr;
        processIDHandle = ZBRef<ZTFileHandle>::adopt(ZTFileHandle::fileHandleForProcessIDFile(
            processIDPath.get(), error, ZTObject::plainObject));
        if (!processIDHandle) {
            std::string holder = lockHolder(processIDPath->cString());
            if (holder.empty()) ZTLog("Failed to set the ProcessID lock. %X", error);
            else ZTLog("Failed to set the ProcessID lock. %X (held by process %s)",
                       error, holder.c_str());
            processIDPath = nullptr;
            return false;
        }
        // One left by a killed server keeps the mode it was made with.
        (void)::chmod(processIDPath->cString(), 0600);
    }
    ZTString* logFolder = BaseDirectoryName->stringByAppendingPathComponent("SystemLogs");
    SystemLog.store(new VConcreteLog(logFolder), std::memory_order_release);
    // The early problems were on the console already.
    VSettings::logEarlyProblems();
    EchoStartProblems.store(true);
    // The base is the current directory by now; named as the administrator gave it.
    warnIfOthersMayWrite(given.c_str(), ".");
    warnIfOthersMayWrite((given + "/Settings").c_str(), "Settings");
    return true;
}

void initialiseSubsystems()
{
    // What the subsystems autorelease while starting goes with this pool.
    ZBAutoreleasePool pool;
    RunServerSteps(ServerPhase::init);
}

void retireSubsystems()
{
    RunServerSteps(ServerPhase::retire);
    InitRetire::retireAll();
    EndDelayedRelease();
    RunServerSteps(ServerPhase::retireLast);
}

void runMainLoop()
{
    while (!endFlag.load()) {
        RunCycleTasks();
        DelayedReleaseStep();
        ZTThread::yieldToSystem();
        ZTThread::delayInMilliseconds(250);
    }
}

void logZone(int level, const char* format)
{
    char zone[255];
    GetClusterZoneInfo(&zone);
    ServerLog(level, format, zone);
}

// Message-IDs the reader adds name the main domain; each thread keeps its own copy, since the
// name may change while the server runs.
const char* MessageIDHost()
{
    thread_local char host[255];
    GetClusterZoneInfo(&host);
    return host;
}

// Undoes the start-up before the log exists, so that a failed start leaves no objects behind.
void releaseStartState()
{
    releaseServerObjects();
    DefaultServerStrings = nullptr;
    UTF8Converter::retire();
}

}  // namespace

int ZTApplication()
{
    ServerOptions options = ReadServerOptions(ZTProcessInfo::applicationEnvironment,
                                              ZTProcessInfo::applicationParameters);
    if (options.outcome == ServerOptions::help) {
        std::fputs(ServerUsageText, stdout);
        return 0;
    }
    if (options.outcome == ServerOptions::invalid) {
        std::fprintf(stderr, "mailserver: %s\n%s", options.problem.c_str(), ServerUsageText);
        return UsageExitCode;
    }
    UTF8Converter::init();
    RFCReader::messageIDHost = MessageIDHost;
    UseWebPageCache = true;
    CatchExceptions = true;
    ZTLog("Initiating Pelandorium Vym Server");
    OpenFilesLimit = ZTProcessInfo::maxOpenedFiles();
    DefaultServerStrings = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    ZTInitSockets();
    installSignalHandlers();
    quickMonitorLock = new ZTLock("quick monitor");

    if (!prepareBaseDirectory(options)) {
        releaseStartState();
        ZTLog("Pelandorium Vym Server stopped after an error");
        return AbnormalExitCode;
    }

    ZTInitNonExactTime();
    SetUpDelayedRelease();
    InitRetire::initAll();
    initialiseSubsystems();

    bool modulesInstalled = false;
    bool loopRan = false;
    if (!endFlag.load()) {
        VModule::installAll();
        modulesInstalled = true;
        StartTimeStamp = ZTGMTNonExactTime();
        StartMonotonicNanos = ZTMonotonicNowNanos();
        // A port that a configured listener cannot take fails the start, on the console.
        std::vector<std::string> failed = VListenProcessor::startFailures(30);
        for (const std::string& line : failed) ZTLog("failed to open the listening %s", line.c_str());
        if (!failed.empty()) AbendServer();
        if (!endFlag.load()) {
            EchoStartProblems.store(false);
            // Readers take "started" to mean the ports answer, so it waits for them.
            ServerLog(0, "server %s started under %s, open files limit=%d", ServerVersion,
                      OperatingSystemName, OpenFilesLimit);
            // The lock is held and the ports are open: a "--DAEMON" parent may now end.
            ZTProcessInfo::reportStarted();
            logZone(4, "server %s initiated");
            RunServerSteps(ServerPhase::started);
            runMainLoop();
            loopRan = true;
        }
    }

    EchoStartProblems.store(false);
    if (loopRan) {
        if (interruptSignalNumber != 0)
            ServerLog(0, "Interrupt signal %d has been received", int(interruptSignalNumber));
        logZone(4, "server %s is shutting down");
        RunServerSteps(ServerPhase::stopping);
    }
    VDNR::stop();
    if (modulesInstalled) VModule::closeAll();
    retireSubsystems();
    ServerLog(0, "server %s stopped under %s", ServerVersion, OperatingSystemName);
    ZTRetireNonExactTime();

    {
        // Readers load the log without a lock, so it leaves the global before it goes.
        ZBRef<VLog> log = ZBRef<VLog>::adopt(SystemLog.exchange(nullptr));
        static_cast<VConcreteLog*>(log.get())->close();
    }
    releaseServerObjects();

    ZTThread::delayInMilliseconds(200);
    if (processIDHandle) {
        // Deleted while still locked, so that no new server can take the file between the
        // unlock and the delete and then lose it.
        (void)ZTFileManager::removeFileAtPath(*processIDPath);
        (void)processIDHandle->unlockFile();
        processIDHandle->closeFile();
        processIDHandle = nullptr;
        processIDPath = nullptr;
    }
    // A stop forced by an error must not look like a clean one to the administrator.
    if (abnormalTermination.load()) ZTLog("Pelandorium Vym Server stopped after an error");
    else ZTLog("Pelandorium Vym Server finished OK");
    DefaultServerStrings = nullptr;
    UTF8Converter::retire();
    return abnormalTermination.load() ? AbnormalExitCode : 0;
}
