// Process set-up and teardown, the foundation's command-line options, daemonising, the
// open-files limit and the crash-recovery handler.

// system
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTHost.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTProcessInfo.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTUnixError.h"

ZTArray* ZTProcessInfo::applicationParameters = nullptr;
char* const* ZTProcessInfo::originalEnvironment = nullptr;
ZTString* ZTProcessInfo::applicationPath = nullptr;
ZTDictionary* ZTProcessInfo::applicationEnvironment = nullptr;

namespace {

bool crashHandlerInstalled = false;
constexpr std::size_t maxEnvironmentName = 99;

// The innermost runRecoverable of the thread. Throwing straight out of a signal handler does
// not unwind reliably through code built without non-call exceptions, so the handler jumps
// back to runRecoverable, which throws from ordinary code. The pool current when the work
// started is kept, so the pools the jump abandons can be taken off the thread's chain.
struct RecoveryPoint {
    sigjmp_buf jump;
    ZBAutoreleasePool* pool;
};
thread_local RecoveryPoint* recoveryPoint = nullptr;

void ExceptionSignal(int signalNumber)
{
    ZTLog("Exception signal: %d, trying to recover", signalNumber);
    {
        ZBAutoreleasePool pool;
        ZTThread* thread = ZTThread::currentThread();
        ZTLog("Exception in %s", thread ? thread->description()->cString() : nullptr);
    }
    RecoveryPoint* point = recoveryPoint;
    // Abandoning the work would leave a held lock held for good and every other thread that
    // wants it stuck: a stopped server is the better outcome.
    int held = ZBLock::heldByThread();
    if (point != nullptr && held > 0) {
        ZTLog("Exception while holding %d lock(s): cannot recover, aborting", held);
        std::abort();
    }
    ZTThread::delayInMilliseconds(1000);
    if (point != nullptr) {
        ZBAutoreleasePool::abandonUpTo(point->pool);
        siglongjmp(point->jump, 1);
    }
    // Nowhere to recover to: let the fault take its default course.
    signal(signalNumber, SIG_DFL);
}

}  // namespace

ZTString* ZTProcessInfo::programPath(const char* argv0)
{
    int here = open(".", O_RDONLY | O_CLOEXEC);
    if (here < 0) return nullptr;
    ZTString* path = nullptr;
    {
        ZBAutoreleasePool pool;
        ZTString* program = ZTString::stringWithCString(argv0);
        ZTString* folder = program->stringByDeletingLastPathComponent();
        const char* folderText = folder->length() == 0 ? "." : folder->cString();
        // A longer buffer than a fixed 300 bytes: a deep install path must not lose the name.
        char cwd[PATH_MAX];
        if (chdir(folderText) == 0 && getcwd(cwd, sizeof cwd) != nullptr) {
            ZTString* absolute = ZTString::stringWithCString(cwd)->stringByAppendingPathComponent(
                program->stringWithLastPathComponent());
            path = new ZTString(*absolute, ZTObject::plainObject);
        } else {
            path = new ZTString(argv0, ZTObject::plainObject);
        }
    }
    if (fchdir(here) != 0) ZTLog("cannot return to the start directory: %X", ZTUnixError(errno));
    close(here);
    return path;
}

ZTDictionary* ZTProcessInfo::environmentDictionary(char* const* envp)
{
    ZTDictionary* environment = new ZTDictionary(ZTObject::plainObject);
    for (char* const* entry = envp; entry != nullptr && *entry != nullptr; entry++) {
        const char* equals = std::strchr(*entry, '=');
        if (equals == nullptr) continue;
        std::size_t nameLength = std::size_t(equals - *entry);
        if (nameLength > maxEnvironmentName) continue;
        char name[maxEnvironmentName + 1];
        std::memcpy(name, *entry, nameLength);
        name[nameLength] = '\0';
        ZBRef<ZTString> value =
            ZBRef<ZTString>::adopt(new ZTString(equals + 1, ZTObject::plainObject));
        environment->setObjectForKey(value.get(), name);
    }
    return environment;
}

bool ZTProcessInfo::takeOption(ZTArray* parameters, const char* option)
{
    for (int i = 0; i < parameters->count(); i++) {
        const char* word = parameters->cStringAtIndex(i);
        if (word != nullptr && ZTEqualStringsNoCase(word, option)) {
            parameters->removeObjectAtIndex(i);
            return true;
        }
    }
    return false;
}

void ZTProcessInfo::init(int argc, char* const* argv, char* const* envp)
{
    originalEnvironment = envp;
    applicationPath = argc < 1 ? new ZTString("", ZTObject::plainObject) : programPath(argv[0]);
    applicationEnvironment = environmentDictionary(envp);
    applicationParameters = new ZTArray(argc > 1 ? argc - 1 : 0, ZTObject::plainObject);
    for (int i = 1; i < argc; i++) applicationParameters->addCString(argv[i]);
    // A failed daemonise leaves the process in the foreground; nothing to report.
    if (takeOption(applicationParameters, "--DAEMON")) (void)daemonize();
    if (takeOption(applicationParameters, "--NoObjReleaseCheck")) setReleaseCheck(false);
    if (takeOption(applicationParameters, "--NoObjAutoReleaseCheck"))
        ZTObject::checkAutorelease = false;
    ZTThread::init();
    ZTHost::init();
}

void ZTProcessInfo::retire()
{
    ZTHost::retire();
    ZTThread::retire();
    ZTObject::release(applicationEnvironment);
    applicationEnvironment = nullptr;
    ZTObject::release(applicationParameters);
    applicationParameters = nullptr;
    ZTObject::release(applicationPath);
    applicationPath = nullptr;
    ZTObject::dumpAllObjects();
    ZTObject::releaseConstObjects();
    ZTObject::releaseInternals();
}

int ZTProcessInfo::maxOpenedFiles()
{
    struct rlimit before;
    if (getrlimit(RLIMIT_NOFILE, &before) == 0) {
        struct rlimit wanted = before;
        wanted.rlim_cur = before.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &wanted);
        struct rlimit granted;
        if (getrlimit(RLIMIT_NOFILE, &granted) == 0 && granted.rlim_cur != RLIM_INFINITY &&
            granted.rlim_cur > 50 && granted.rlim_cur - 50 > before.rlim_cur) {
            granted.rlim_cur -= 50;
            (void)setrlimit(RLIMIT_NOFILE, &granted);
        }
    }
    struct rlimit now;
    if (getrlimit(RLIMIT_NOFILE, &now) != 0) return int(sysconf(_SC_OPEN_MAX));
    if (now.rlim_cur == RLIM_INFINITY || now.rlim_cur > rlim_t(INT_MAX)) return INT_MAX;
    return int(now.rlim_cur);
}

bool ZTProcessInfo::canUseSystemPort(short port)
{
    unsigned short number = static_cast<unsigned short>(port);
    return number > 1023 || geteuid() == 0;
}

int ZTProcessInfo::getProcessID()
{
    return int(getpid());
}

bool ZTProcessInfo::catchExceptions(bool on)
{
    bool previous = crashHandlerInstalled;
    if (on == previous) return previous;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    if (on) {
        action.sa_handler = ExceptionSignal;
        // The handler leaves by an exception, not by returning: the signal must not stay
        // blocked in that thread.
        action.sa_flags = SA_NODEFER;
    } else {
        action.sa_handler = SIG_DFL;
    }
    sigaction(SIGBUS, &action, nullptr);
    sigaction(SIGFPE, &action, nullptr);
    sigaction(SIGSEGV, &action, nullptr);
    crashHandlerInstalled = on;
    return previous;
}

void ZTProcessInfo::runRecoverableCall(void (*function)(void*), void* argument)
{
    RecoveryPoint point;
    point.pool = ZBAutoreleasePool::currentPool();
    RecoveryPoint* outer = recoveryPoint;
    // No signal mask is saved (a system call on every unit of work): the handler runs with
    // SA_NODEFER, and nothing this code runs changes the mask where it could fault.
    if (sigsetjmp(point.jump, 0) != 0) {
        recoveryPoint = outer;
        // The abandoned pools' objects, taken off by the handler, end here as their pools would.
        ZBAutoreleasePool::releaseAbandoned();
        // The session worker catches this text and abandons its current unit of work.
        throw "hardware exception";
    }
    recoveryPoint = &point;
    try {
        function(argument);
    } catch (...) {
        recoveryPoint = outer;
        throw;
    }
    recoveryPoint = outer;
}

ZTError ZTProcessInfo::getUnlistedCode(int code)
{
    return ZTUnixError(code);
}

void ZTProcessInfo::setReleaseCheck(bool on)
{
    if (!on) ZTObject::switchOffReleaseCheck();
}
