// Facts of the running process (program path, parameters, environment) and the few process-wide
// services that depend on the operating system: the open-files limit, low ports, the process
// number and the crash-recovery signal handler. init takes the foundation's own options
// ("--DAEMON", "--NoObjReleaseCheck", "--NoObjAutoReleaseCheck") out of the parameters.
// Written once by init on the main thread before other threads exist; read without locks after.
#pragma once

// system
#include <type_traits>

// foundation
#include "foundation/ZTObject.h"

class ZTArray;
class ZTDictionary;
class ZTString;

class ZTProcessInfo {
public:
    ZTProcessInfo() = delete;

    static void init(int argc, char* const* argv, char* const* envp);
    // Ends the thread and host layers, drops the members, then reports leaked objects and
    // returns the constants' storage.
    static void retire();

    // Raises the open-files soft limit (50 below the hard one when that leaves more than
    // before) and returns the number of usable descriptors.
    static int maxOpenedFiles();
    // Ports above 1023 always; lower ones only for the superuser.
    static bool canUseSystemPort(short port);
    static int getProcessID();
    // Installs or removes the crash-recovery handler for SIGBUS, SIGFPE and SIGSEGV; returns
    // the previous state. The handler logs two console lines and waits a second; inside
    // runRecoverable the work is then abandoned with the thrown text "hardware exception",
    // elsewhere the default action (a crash) follows.
    static bool catchExceptions(bool on);
    // Runs work(). A hardware fault inside it, while the handler is installed, abandons the
    // work (frames in between are left without their destructors) and throws the plain text
    // "hardware exception" from here, so the caller's handler catches it. Nests. The pools the
    // work opened are emptied and the pool current at the call is current again. A fault while
    // the thread holds a ZBLock is not recovered: it is logged and the process aborts.
    template <typename F>
    static void runRecoverable(F&& work)
    {
        runRecoverableCall([](void* f) { (*static_cast<std::remove_reference_t<F>*>(f))(); },
                           &work);
    }
    static void runRecoverableCall(void (*function)(void*), void* argument);
    // The error object of an operating-system error number outside the known table.
    [[nodiscard]] static ZTError getUnlistedCode(int code);
    // false switches the all-objects registry off for good.
    static void setReleaseCheck(bool on);

    // The pieces of init, separately usable.
    // Absolute path of the program from argv[0] (plain object); null when "." cannot be opened.
    static ZTString* programPath(const char* argv0);
    // Name -> value of every entry with a "=" within its first 100 bytes (plain object).
    static ZTDictionary* environmentDictionary(char* const* envp);
    // Removes the first parameter equal to the option in any letter case; true when found.
    static bool takeOption(ZTArray* parameters, const char* option);
    // Forks and starts a new session; the child's console output goes to the parent, which
    // copies it to its own standard error and waits: it exits 0 once the child calls
    // reportStarted, else with 0 or 1 as the child ended well or not. -1 when a step fails.
    static int daemonize();
    // In a daemonised child: tells the waiting parent the start succeeded and puts /dev/null
    // on the standard descriptors. Does nothing otherwise.
    static void reportStarted();

    static ZTArray* applicationParameters;
    static char* const* originalEnvironment;
    static ZTString* applicationPath;
    static ZTDictionary* applicationEnvironment;
};
