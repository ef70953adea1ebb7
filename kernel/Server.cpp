// The server body: start-up, main loop and shutdown, in the one fixed order of the subsystems.

// system
#include <csignal>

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
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/UTF8Converter.h"
#include "mailformats/VRFCReader.h"

// this folder
#include "kernel/Server.h"
#include "kernel/ServerOptions.h"
#include "kernel/ServerTasks.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VDNR.h"
#include "kernel/VExternalPrograms.h"
#include "kernel/VGeneralSettings.h"
#include "kernel/VIPLists.h"
#include "kernel/VModule.h"
#include "kernel/VSNMP.h"

// other subsystems
#include "admin/VCluster.h"
#include "crypto/VCryptography.h"
#include "crypto/VTLS.h"
#include "directory/VCentralDirectory.h"
#include "directory/VDataSet.h"
#include "domains/VDomain.h"
#include "domains/VDomainLocal.h"
#include "accounts/VAccountLocal.h"
#include "accounts/VAccountLocalOpener.h"
#include "accounts/VMailbox.h"
#include "lists/VMailList.h"
#include "queue/VMessage.h"
#include "queue/VNotifyMail.h"
#include "queue/VRouter.h"
#include "queue/VTempFile.h"
#include "transfer/VTCPScheduler.h"
#include "web/VPrefixCaller.h"
#include "web/VWebSession.h"

namespace {

// The initialisation hooks, made here in one place so that their order is fixed: each new
// record becomes the head, so they are listed in reverse of the order they run in.
InitRetire tlsSessionCacheHook(VTLSSession::init, VTLSSession::retire);
InitRetire newMailNotificationHook(VNotifyMail::init, VNotifyMail::retire);
InitRetire externalAuthenticatorHook(VExternalAuthenticator::init, VExternalAuthenticator::retire);
InitRetire dataSetFileClassesHook(VDataSetFileClass::initAll, VDataSetFileClass::retireAll);

// "ProcessID" while the server holds it.
ZTFileHandle* processIDHandle = nullptr;
ZTString* processIDPath = nullptr;

template <typename T>
void releaseAndClear(T*& object)
{
    ZTObject::release(object);
    object = nullptr;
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

// Steps 6-15 of start-up, inside the start-up pool; false when start-up must end with -1.
bool prepareBaseDirectory(const ServerOptions& options)
{
    ZBAutoreleasePool pool;
    if (ZTThread* thread = ZTThread::currentThread()) thread->setNameAndID("main", 0);
    if (ZTHost* host = ZTHost::currentHost()) {
        host->operatingSystemName()->getCString(OperatingSystemName, sizeof OperatingSystemName);
        if (ZTString* name = host->name()) SetClusterZoneInfo(name->cString());
    }
    if (ZTProcessInfo::applicationPath != nullptr) {
        ApplicationDirectoryName = ZTProcessInfo::applicationPath->stringByDeletingLastPathComponent();
        ApplicationDirectoryName->retain();
    }
    ApplyServerOptions(options);

    const char* base = BaseDirectoryName != nullptr ? BaseDirectoryName->cString()
                                                    : "/var/Pelandorium";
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
    releaseAndClear(BaseDirectoryName);
    BaseDirectoryName = ZTString::stringForCurrentDirectory();
    BaseDirectoryName->retain();
    SettingsDirectoryName = BaseDirectoryName->stringByAppendingPathComponent(&SettingsSubFolderName);
    SettingsDirectoryName->retain();
    (void)CheckAndCreateDirectory(*SettingsDirectoryName);

    if (!options.noLockFile) {
        processIDPath = BaseDirectoryName->stringByAppendingPathComponent("ProcessID");
        ZTError error = nullptr;
        processIDHandle =
            ZTFileHandle::fileHandleForProcessIDFile(processIDPath, error, ZTObject::plainObject);
        if (processIDHandle == nullptr) {
            ZTLog("Failed to set the ProcessID lock. %X", error);
            processIDPath = nullptr;
            return false;
        }
        processIDPath->retain();
    }
    ZTString* logFolder = BaseDirectoryName->stringByAppendingPathComponent("SystemLogs");
    SystemLog.store(new VConcreteLog(logFolder), std::memory_order_release);
    return true;
}

void initialiseSubsystems()
{
    // What the subsystems autorelease while starting goes with this pool.
    ZBAutoreleasePool pool;
    VTCPScheduler::init();
    VMessage::init();
    VDNR::init();
    VIPLists::init();
    VMailList::init();
    VModule::init();
    VSNMP::init();
    VGeneralSettings::init();
    VCryptography::init();
    VCentralDirectory::init();
    VCluster::init();
    VDomain::init();
    VMailbox::init();
    VAccountLocal::init();
    VAccountLocalOpener::init();
    VDomainLocal::init();
    VTempFile::startCreating();
    VRouter::init();
    VWebSession::init();
}

void retireSubsystems()
{
    VWebSession::retire();
    VMessage::retire();
    VModule::retire();
    VTempFile::stopCreating();
    VTempFile::retire();
    VDomain::retire();
    VDomainLocal::retire();
    VAccountLocalOpener::retire();
    VAccountLocal::retire();
    VMailbox::retire();
    VCluster::retire();
    VRouter::retire();
    VMailList::retire();
    VIPLists::retire();
    VDNR::retire();
    VTCPScheduler::retire();
    VCentralDirectory::retire();
    VGeneralSettings::retire();
    VSNMP::retire();
    InitRetire::retireAll();
    EndDelayedRelease();
    VCryptography::retire();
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

}  // namespace

int ZTApplication()
{
    UTF8Converter::init();
    RFCReader::messageIDHost = MessageIDHost;
    UseWebPageCache = true;
    CatchExceptions = true;
    ZTLog("Initiating Pelandorium Vym Server");
    OpenFilesLimit = ZTProcessInfo::maxOpenedFiles();
    DefaultServerStrings = new ZTDictionary(ZTObject::plainObject);
    ZTInitSockets();
    installSignalHandlers();
    quickMonitorLock = new ZTLock("quick monitor");
    WebSettingsProcessors = new VPrefixCaller();
    WebMonitorProcessors = new VPrefixCaller();
    WebMasterProcessors = new VPrefixCaller();

    ServerOptions options = ReadServerOptions(ZTProcessInfo::applicationEnvironment,
                                              ZTProcessInfo::applicationParameters);
    if (!prepareBaseDirectory(options)) return -1;

    ZTInitNonExactTime();
    ServerLog(0, "server %s started under %s, open files limit=%d", ServerVersion,
              OperatingSystemName, OpenFilesLimit);
    SetUpDelayedRelease();
    InitRetire::initAll();
    initialiseSubsystems();

    bool modulesInstalled = false;
    bool loopRan = false;
    if (!endFlag.load()) {
        VModule::installAll();
        modulesInstalled = true;
        StartTimeStamp = ZTGMTNonExactTime();
        if (!endFlag.load()) {
            logZone(4, "server %s initiated");
            VMessage::startEnqueuer();
            runMainLoop();
            loopRan = true;
        }
    }

    if (loopRan) {
        if (interruptSignalNumber != 0)
            ServerLog(0, "Interrupt signal %d has been received", int(interruptSignalNumber));
        logZone(4, "server %s is shutting down");
        VMessage::stopEnqueuer();
    }
    VDNR::stop();
    if (modulesInstalled) VModule::closeAll();
    retireSubsystems();
    ServerLog(0, "server %s stopped under %s", ServerVersion, OperatingSystemName);
    ZTRetireNonExactTime();

    VLog* log = SystemLog.exchange(nullptr);
    static_cast<VConcreteLog*>(log)->close();
    log->release();
    delete WebMasterProcessors;
    delete WebMonitorProcessors;
    delete WebSettingsProcessors;
    WebMasterProcessors = WebMonitorProcessors = WebSettingsProcessors = nullptr;
    releaseAndClear(SettingsDirectoryName);
    releaseAndClear(BaseDirectoryName);
    releaseAndClear(ApplicationDirectoryName);
    releaseAndClear(quickMonitorLock);

    ZTThread::delayInMilliseconds(200);
    if (processIDHandle != nullptr) {
        // Deleted while still locked, so that no new server can take the file between the
        // unlock and the delete and then lose it.
        (void)ZTFileManager::removeFileAtPath(*processIDPath);
        (void)processIDHandle->unlockFile();
        processIDHandle->closeFile();
        releaseAndClear(processIDHandle);
        releaseAndClear(processIDPath);
    }
    ZTLog("Pelandorium Vym Server finished OK");
    releaseAndClear(DefaultServerStrings);
    UTF8Converter::retire();
    return abnormalTermination.load() ? AbnormalExitCode : 0;
}
