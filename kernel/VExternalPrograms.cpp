// The external authentication program: launching and stopping it, the request line and the
// reply check.

// system
#include <cstdio>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTData.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTPollDeadline.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTask.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/TextProtocol.h"

// this folder
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VExternalPrograms.h"
#include "kernel/VSettings.h"

constinit const ZTConstantString VExternalAuthenticator::NotRunningCode{
    "authenticator is not running"};
constinit const ZTConstantString VExternalAuthenticator::FailedCode{"authenticator failed"};
std::atomic<int> VExternalAuthenticator::logLevel{2};
std::atomic<bool> VExternalAuthenticator::useIt{false};

constinit const ZTConstantString keyExternalAuthenticator{"ExternalAuthenticator"};
constinit const ZTConstantString keyUseExternalAuthenticator{"UseExternalAuthenticator"};
constinit const ZTConstantString keyExternalAuthenticatorLog{"ExternalAuthenticatorLog"};

namespace {

constexpr int maxRestartPause = 60;

// The program and its command line, under the lock.
ZBRef<const ZTString> programName;
ZBRef<ZTTask> task;
ZTError status = &VExternalAuthenticator::NotRunningCode;
// Taken by session threads: a plain pointer, made by init and freed by retire only, never by
// the static destructors while a thread may still run.
ZTLock* lock = nullptr;
unsigned int sequence = 0;
int replyTimeout = 60;
int firstPause = 1;
int restartPause = 0;
// On the monotonic clock: a clock step must not hold a restart back for the length of the step.
unsigned int restartAfter = 0;
// Reply bytes read past the end of the last line.
std::string pending;
// Installed at start-up by the accounts layer; read by session threads.
std::atomic<const VExternalAuthenticator::AccountAccess*> accountAccess{nullptr};

void stopProgram()
{
    if (task == nullptr) return;
    VExternalAuthenticator::log(4, "closing program input");
    task->closeInput();
    int exitCode = 0;
    (void)task->waitTask(ZTGMTNonExactTime() + 5, exitCode);
    // Releasing a task whose program still runs kills it.
    task = nullptr;
    pending.clear();
    VExternalAuthenticator::log(2, "program stopped");
}

void launchProgram()
{
    task = ZBRef<ZTTask>::adopt(ZTTask::newTask(ZTObject::plainObject));
    status = task->launch(programName.get());
    pending.clear();
    if (status == nullptr) VExternalAuthenticator::log(2, "'%s' launched", programName.get());
    else VExternalAuthenticator::log(0, "Failed to launch '%s'. %X", programName.get(), status);
}

// A program that failed gets another start once its pause is over; each failure in a row
// doubles the pause up to a minute.
void restartIfDue()
{
    if (status != &VExternalAuthenticator::FailedCode || programName == nullptr || !VExternalAuthenticator::useIt)
        return;
    unsigned int now = ZTMonotonicSeconds();
    if (now < restartAfter) return;
    stopProgram();
    launchProgram();
    restartPause = restartPause == 0 ? firstPause : restartPause * 2;
    if (restartPause > maxRestartPause) restartPause = maxRestartPause;
    restartAfter = now + (unsigned int)restartPause;
}

void fail(const char* format, ZTError error)
{
    VExternalAuthenticator::log(1, format, error);
    status = &VExternalAuthenticator::FailedCode;
    if (restartAfter < ZTMonotonicSeconds()) restartAfter = ZTMonotonicSeconds() + (unsigned)restartPause;
}

// The program's error output is read away so that a chatty program never blocks on it.
void drainErrors()
{
    for (int i = 0; i < 4096; i++) {
        ZTError error = nullptr;
        auto chunk = ZBRef<ZTData>::adopt(task->readErrors(error, 0));
        if (!chunk) return;
        VExternalAuthenticator::log(5, "err: %p", chunk->length(), chunk->bytes());
    }
}

// What the program wrote before a request (a second answer to an earlier one, a greeting) is no
// reply to it: kept, it would be read as the next reply, and every later one a step behind.
void dropEarlierOutput()
{
    size_t dropped = pending.size();
    pending.clear();
    for (int i = 0; i < 4096; i++) {
        ZTError error = nullptr;
        auto chunk = ZBRef<ZTData>::adopt(task->readOutput(error, 0));
        if (!chunk) break;
        dropped += chunk->length();
    }
    if (dropped != 0) VExternalAuthenticator::log(2, "%d bytes of output came with no request, dropped", (int)dropped);
}

enum class ReplyRead { line, endOfOutput, failed };

// One reply line, LF included, read piece by piece within the reply time; end of output means
// the program is gone, failed comes with the reading error.
ReplyRead readReplyLine(std::string& line, ZTError& error)
{
    const ZTPollDeadline deadline(replyTimeout);
    for (;;) {
        if (VExternalAuthenticator::takeReplyLine(pending, line)) return ReplyRead::line;
        drainErrors();
        if (deadline.hasPassed()) {
            error = &TaskReadingTimeoutError;
            return ReplyRead::failed;
        }
        // Short polls, so that error output is drained while the reply is awaited.
        error = nullptr;
        auto chunk = ZBRef<ZTData>::adopt(task->readOutput(error, 0));
        if (!chunk && error == &TaskReadingTimeoutError) {
            ZTThread::delayInMilliseconds(10);
            continue;
        }
        if (chunk) {
            pending.append(chunk->bytes(), chunk->length());
        } else if (error == nullptr) {
            return ReplyRead::endOfOutput;
        } else if (error != &TaskReadingTimeoutError) {
            return ReplyRead::failed;
        }
    }
}

// A value goes in as it is unless it holds a blank, a quote, a backslash or a control byte:
// then it is quoted with backslash escapes, so no value can shift the fields after it.
bool appendField(std::string& line, const char* value)
{
    bool plain = *value != 0;
    for (const char* p = value; *p != 0; p++) {
        unsigned char c = (unsigned char)*p;
        if (c == '\r' || c == '\n') return false;
        if (c <= ' ' || c == '"' || c == '\\' || c == 127) plain = false;
    }
    if (plain) {
        line += value;
        return true;
    }
    line += '"';
    for (const char* p = value; *p != 0; p++) {
        unsigned char c = (unsigned char)*p;
        if (c == '"' || c == '\\') {
            line += '\\';
            line += (char)c;
        } else if (c < ' ' || c == 127) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\%03o", c);
            line += escape;
        } else {
            line += (char)c;
        }
    }
    line += '"';
    return true;
}

// Builds and sends one request; secretAt is where the password field starts, for the log.
[[nodiscard]] ZTError sendPasswordCommand(const VExternalAuthenticator::AccountAccess& access,
                                          const VAccount* account, const char* method,
                                          const char* password, const char* extra)
{
    ZBLockHolder hold(*lock);
    restartIfDue();
    // A program that ended while no check was under way is started again for this one, which
    // it would otherwise fail.
    int exitCode = 0;
    if (status == nullptr && task != nullptr && task->waitTask(0, exitCode)) {
        VExternalAuthenticator::log(1, "program ended with code %d", exitCode);
        status = &VExternalAuthenticator::FailedCode;
        restartIfDue();
    }
    if (status != nullptr) return status;
    if (task == nullptr) return &VExternalAuthenticator::NotRunningCode;

    unsigned int number = ++sequence;
    std::string line = std::to_string(number);
    bool ok = true;
    if (method == nullptr) {
        line += " VRFY ";
    } else {
        line += " SASL(";
        ok &= appendField(line, method);
        line += ") ";
    }
    ok &= appendField(line, access.name(account));
    line += '@';
    ok &= appendField(line, access.domainName(account));
    line += ' ';
    size_t secretAt = line.size();
    ok &= appendField(line, password);
    if (method != nullptr) {
        line += ' ';
        ok &= appendField(line, extra != nullptr ? extra : "");
    }
    line += '\n';
    // A request is never cut: a cut password would be checked by its prefix only.
    if (!ok || line.size() > VExternalAuthenticator::maxRequestLength) {
        VExternalAuthenticator::log(1, "request %d refused: it does not fit the request line", number);
        return access.incorrectPassword;
    }
    std::string shown = line.substr(0, secretAt);
    VExternalAuthenticator::log(4, "out: %s", shown.c_str());

    dropEarlierOutput();
    ZTError error = task->writeInput(line.data(), (unsigned int)line.size(), replyTimeout);
    std::fill(line.begin(), line.end(), '\0');
    if (error != nullptr) {
        fail("failed to send: %X", error);
        return status;
    }
    std::string reply;
    switch (readReplyLine(reply, error)) {
    case ReplyRead::line:
        break;
    case ReplyRead::endOfOutput:
        // The line names the task's state, as it always has.
        fail("failed to read data. %X", &ZTTask::hasNotBeenStartedCode);
        return status;
    case ReplyRead::failed:
        fail("failed to read data. %X", error);
        return status;
    }
    restartPause = 0;
    VExternalAuthenticator::log(4, "inp: %p", (unsigned)reply.size(), reply.data());

    switch (VExternalAuthenticator::judgeReply(reply, number)) {
    case VExternalAuthenticator::ReplyVerdict::accepted:
        return nullptr;
    case VExternalAuthenticator::ReplyVerdict::refused:
        return access.incorrectPassword;
    case VExternalAuthenticator::ReplyVerdict::malformed:
        break;
    }
    VExternalAuthenticator::log(1, "bad response: %p", (unsigned)reply.size(), reply.data());
    return &VExternalAuthenticator::FailedCode;
}

}  // namespace

bool VExternalAuthenticator::takeReplyLine(std::string& pending, std::string& line)
{
    size_t lf = pending.find('\n');
    if (lf != std::string::npos) {
        line = pending.substr(0, lf + 1);
        pending.erase(0, lf + 1);
        return true;
    }
    if (pending.size() >= maxReplyLength) {
        line.swap(pending);
        pending.clear();
        return true;
    }
    return false;
}

VExternalAuthenticator::ReplyVerdict VExternalAuthenticator::judgeReply(const std::string& reply,
                                                                        unsigned int number)
{
    const char* cursor = reply.c_str();
    bool wellFormed = reply.size() >= 2 && (reply.back() == '\n' || reply.back() == '\r');
    while (*cursor == ' ') cursor++;
    unsigned long got = 0;
    bool digits = false;
    while (*cursor >= '0' && *cursor <= '9') {
        got = got * 10 + (unsigned long)(*cursor++ - '0');
        digits = true;
        if (got > 0xFFFFFFFFul) break;
    }
    wellFormed = wellFormed && digits && got == number && cursor[0] == ' ' && cursor[1] != ' ';
    if (!wellFormed) return ReplyVerdict::malformed;
    cursor++;
    return CheckKey(&cursor, "OK") ? ReplyVerdict::accepted : ReplyVerdict::refused;
}

void VExternalAuthenticator::logArgs(int level, const char* format, ZTLogArgs args)
{
    VLog* log = SystemLog.load(std::memory_order_acquire);
    if (log != nullptr) log->log("EXTAUTH", nullptr, level, format, args);
}

void VExternalAuthenticator::init()
{
    logLevel = LogEverything ? 5 : 2;
    if (lock == nullptr) lock = new ZTLock("VExternalAuthenticator");
}

void VExternalAuthenticator::retire()
{
    stopProgram();
    status = &NotRunningCode;
    sequence = 0;
    ZTObject::release(lock);
    lock = nullptr;
    programName = nullptr;
}

void VExternalAuthenticator::setTimingsForTesting(int replySeconds, int firstRestartPause)
{
    replyTimeout = replySeconds;
    firstPause = firstRestartPause;
}

ZTError VExternalAuthenticator::getStatus()
{
    return status;
}

void VExternalAuthenticator::setExternalProgram(const ZTString* commandLine)
{
    if (lock == nullptr) init();
    ZBLockHolder hold(*lock);
    if (programName != nullptr && commandLine != nullptr && programName->isEqualTo(commandLine) &&
        task != nullptr)
        return;
    if (task != nullptr) {
        stopProgram();
        status = &NotRunningCode;
    }
    programName.set(commandLine);
    restartPause = 0;
    restartAfter = 0;
    if (programName != nullptr && useIt) launchProgram();
}

void VExternalAuthenticator::setAccountAccess(const AccountAccess* access)
{
    accountAccess.store(access, std::memory_order_release);
}

ZTError VExternalAuthenticator::verifyPassword(VAccount* account, const char* password)
{
    const AccountAccess* access = accountAccess.load(std::memory_order_acquire);
    if (lock == nullptr || access == nullptr) return &NotRunningCode;
    return sendPasswordCommand(*access, account, nullptr, password, nullptr);
}

ZTError VExternalAuthenticator::checkSASLPassword(VAccount* account, const char* method,
                                                  const char* password, const char* extra)
{
    const AccountAccess* access = accountAccess.load(std::memory_order_acquire);
    if (lock == nullptr || access == nullptr) return &NotRunningCode;
    return sendPasswordCommand(*access, account, method != nullptr ? method : "", password, extra);
}

void VExternalAuthenticator::getSettings(VSettings* settings)
{
    settings->addBoolean(useIt, &keyUseExternalAuthenticator);
    settings->addInt(logLevel, &keyExternalAuthenticatorLog);
    if (programName != nullptr) settings->addString(programName->cString(), &keyExternalAuthenticator);
}

bool VExternalAuthenticator::setSettings(const VSettings* settings)
{
    bool ok = true;
    ok &= settings->getLogLevel(logLevel, &keyExternalAuthenticatorLog);
    bool use = useIt;
    if (settings->getBoolean(&use, &keyUseExternalAuthenticator)) useIt = use;
    ZTString* commandLine = nullptr;
    if (!settings->getLongString(&commandLine, &keyExternalAuthenticator)) commandLine = nullptr;
    if (commandLine != nullptr && commandLine->length() == 0) commandLine = nullptr;
    setExternalProgram(commandLine);
    return ok;
}
