// The server body's process-wide state and entry points: the stop flag, the paths and flags set
// by start-up, ServerLog, AbendServer and CheckAndCreateDirectory.
// Start-up writes these on the main thread before other threads exist. Values that change at
// run time (endFlag, theServerLogLevel, CatchExceptions, the main domain name) are atomics or
// published under a lock, so readers on other threads never see a torn value.
#pragma once

// system
#include <atomic>
#include <csignal>
#include <cstdint>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTObject.h"

class ZTDictionary;
class ZTLock;
class ZTString;
class VLog;
class VPrefixCaller;

// Stop flag: set by SIGTERM/SIGINT and AbendServer, never cleared.
extern std::atomic<bool> endFlag;
extern volatile sig_atomic_t interruptSignalNumber;
// True once AbendServer ran: the process then ends with AbnormalExitCode.
extern std::atomic<bool> abnormalTermination;
constexpr int AbnormalExitCode = 1;
// An unknown start-up option or one without its value.
constexpr int UsageExitCode = 2;

// The base, its settings folder and the program's folder; held by start-up until the end.
extern ZBRef<ZTString> BaseDirectoryName;
extern ZBRef<ZTString> SettingsDirectoryName;
extern ZBRef<ZTString> ApplicationDirectoryName;
extern bool BaseDirectoryIsCaseSensitive;
extern bool DumpLogToConsole;
// From the system log's opening until the start is reported: level-0 lines also go to the
// console, so a start that stops names its reason there, not only in the log.
extern std::atomic<bool> EchoStartProblems;
extern bool LogEverything;
extern bool UseWebPageCache;
extern std::atomic<bool> CatchExceptions;
extern bool KillStreams;
// "--TestVerbs": the PWD session's commands that raise faults on purpose.
extern bool TestVerbsEnabled;
extern bool isClusterController;
extern bool isClusterMember;
extern bool isClusterFrontEnd;
extern const char* ClusterControllerParm;
extern const char* SharedDomainsPath;
extern char OperatingSystemName[100];
extern int OpenFilesLimit;
extern unsigned int StartTimeStamp;
// The same moment on the monotonic clock (ZTMonotonicNowNanos): the uptime counts from it, so
// that a step of the wall clock neither adds to it nor takes from it.
extern uint64_t StartMonotonicNanos;
extern std::atomic<int> theServerLogLevel;
extern std::atomic<VLog*> SystemLog;
// The built-in server strings the modules register, by key.
extern ZBRef<ZTDictionary> DefaultServerStrings;
extern VPrefixCaller* WebSettingsProcessors;
extern VPrefixCaller* WebMonitorProcessors;
extern VPrefixCaller* WebMasterProcessors;
// Taken by sessions while they count their statistics; a plain pointer, since session
// threads may still use it while the process ends.
extern ZTLock* quickMonitorLock;
extern const char ServerVersion[];
extern const ZTConstantString SettingsSubFolderName;  // "Settings"
extern const ZTConstantString SettingsExtension;      // "settings"
extern const ZTConstantString DataExtension;          // "data"

// The main domain name (at most 254 characters). Settings pages may change it while sessions
// read it, so it is copied out and replaced whole under a lock.
void GetClusterZoneInfo(char (*buffer)[255]);
void SetClusterZoneInfo(const char* name);

// The path of a file in the settings folder: name.extension (autoreleased).
ZTString* SettingsFilePath(const char* name, const ZTString* extension);

void ServerLogArgs(int level, const char* format, ZTLogArgs args);
// Writes a line with the source "SYSTEM" when level does not exceed theServerLogLevel.
void ServerLog(int level, const char* format, const auto&... values)
{
    if (level <= theServerLogLevel.load(std::memory_order_relaxed) &&
        SystemLog.load(std::memory_order_acquire) != nullptr)
        ServerLogArgs(level, format, ZTLogArgPack(values...));
}

// Logs "Abnormal termination initiated" and sets the stop flag; returns at once. Any thread.
void AbendServer();
// The same for a stop an administrator asked for: the process then ends as after a signal,
// with 0, so that a supervisor does not take it for a failure.
void StopServerOnRequest();

// True when path is a folder or was just made one; false (with a console line) otherwise.
bool CheckAndCreateDirectory(const char* path);

// The handler of SIGTERM and SIGINT.
void IntSignal(int signalNumber);

// The server body, called once by the program after it has filled the lists of ServerParts.h.
int ZTApplication();
