// The session's life: construction, the steps of a job on the pool's workers (start, resume
// after a wait, finish), the session log call.

// system
#include <exception>

// foundation
#include "foundation/ZTLock.h"
#include "foundation/ZTObject.h"
#include "foundation/ZTProcessInfo.h"
#include "foundation/ZTSockets.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// this folder
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VIPLists.h"
#include "kernel/VStream.h"
#include "kernel/VStreamDispatch.h"
#include "kernel/VStreamProxy.h"

constinit const ZTConstantString VStream::ID{"VStream"};
constinit const char VStream::initialSecureNone[] = "off";
constinit const char VStream::initialSecureRequired[] = "on";
constinit const char* const VStream::initialSecureModes[] = {VStream::initialSecureNone,
                                                             VStream::initialSecureRequired,
                                                             nullptr};
constinit const ZTConstantString StreamAbortedError{"stream aborted"};
constinit const ZTConstantString StreamBufferOverflowError{"stream buffer overflow"};
constinit const ZTConstantString StreamBlockTooLargeError{"data block is too large"};

VStream::VStream() : ZTObject(plainObject) {}

VStream::~VStream()
{
    if (module != nullptr) module->log(5, "stream thread finished");
}

const ZTString* VStream::classID() const
{
    return &ID;
}

const char* VStream::getModuleName() const
{
    return module != nullptr ? module->getName() : "";
}

void VStream::setBufferSizes()
{
    inputSize = 4096;
    inputLine.setInitialSize(1024);
}

void VStream::cleanup() {}

void VStream::collectStatistics() {}

void VStream::processInput()
{
    (void)writeString("Hello, World!\r\n", 10);
}

void VStream::processOutput(void*)
{
    ZTLog("stream output is not supported");
}

bool VStream::sendChallengeAndGetResponse(const char*, unsigned int)
{
    return false;
}

void VStream::formLabel(char* buffer) const
{
    char* p = buffer;
    const char* name = getModuleName();
    for (int i = 0; i < 22 && name[i] != '\0'; i++) *p++ = name[i];
    if (kindLetter != 0) *p++ = kindLetter;
    *p++ = '-';
    p = ZTPutFixedNumberIntoBuffer(unsigned(jobID) % 100000u, p, 5);
    *p = '\0';
}

void VStream::logArgs(int level, const char* format, ZTLogArgs args) const
{
    VLog* systemLog = SystemLog.load(std::memory_order_acquire);
    if (systemLog == nullptr) return;
    char label[32];
    formLabel(label);
    systemLog->log(label, peerName[0] != '\0' ? peerName : nullptr, level, format, args);
}

void VStream::resumeInput(Resume) {}

void VStream::takeJob(int id, int newSocket, streamJob job, const char* name, Accepted from)
{
    accepted = from;
    receiveTimeoutSet = 0;
    jobID = id;
    jobChallenge[0] = '\0';
    aborted.store(false);
    stopFarewellDue.store(false);
    stopHeld = stopDeferred = false;
    writeFailed = false;
    acceptedJob = newSocket != -1;
    parkState.reset();
    socket = newSocket;
    jobName = name;
    if (newSocket == -1) {
        peerName[0] = '\0';
    } else {
        peerAddress = clientAddress = static_cast<unsigned int>(job);
        ZTInetAddressToString(peerAddress, peerName, sizeof peerName);
    }
}

void VStream::allocateBuffers()
{
    inputLine.allocate();
    inputBuffer = static_cast<char*>(ZTAlloc(inputSize));
    inputFill = inputPosition = 0;
}

void VStream::freeBuffers()
{
    ZTFreeMem(&inputBuffer);
    inputLine.discard();
    inputFill = inputPosition = 0;
}

void VStream::closeOwnSocket()
{
    ZBLockHolder holder(socketLock);
    if (writeFailed) ZTResetConnectionAndCloseSocket(&socket);
    else ZTCloseSocket(&socket);
    writeFailed = false;
}

void VStream::runJob(streamJob job)
{
    if (socket == -1) {
        processOutput(reinterpret_cast<void*>(job));
        return;
    }
    if (jobName == initialSecureRequired) {
        // A stranger could otherwise hold a worker twice as long as the plain port allows.
        loginPending = clientsMustLogIn();
        if (acceptSecureConnection(initialHandshakeSeconds()) != nullptr) return;
    }
    processInput();
}

void VStream::stepStart(streamJob job, Resume)
{
    runJob(job);
}

void VStream::stepResume(streamJob, Resume reason)
{
    resumeInput(reason);
}

// One step of a job: its own autorelease pool (a step may run on another thread than the last),
// and the containment boundary of a session: a programming-error throw (or a hardware fault
// caught by the crash-recovery handler) ends this job only.
void VStream::runStep(void (VStream::*step)(streamJob, Resume), streamJob job, Resume reason)
{
    ZBAutoreleasePool pool;
    if (!CatchExceptions.load(std::memory_order_relaxed)) {
        (this->*step)(job, reason);
        return;
    }
    const char* kind = classID()->cString();
    try {
        ZTProcessInfo::runRecoverable([&] { (this->*step)(job, reason); });
        return;
    } catch (const char* text) {
        ZTLog("%s stream %d: exception %s raised", kind, jobID, text);
        log(0, "exception raised: %s", text);
    } catch (const std::exception& exception) {
        ZTLog("%s stream %d: generic exception '%s'", kind, jobID, exception.what());
        log(0, "exception raised: %s", exception.what());
    } catch (...) {
        ZTLog("%s stream %d: exception raised", kind, jobID);
        log(0, "exception raised");
    }
    // A job that threw does not wait for another command.
    parkState.awaiting = false;
}

bool VStream::startJob(streamJob job)
{
    protocolStatus = 0;
    loginPending = false;
    inputLine.setLimit(VStreamLine::defaultLimit);
    traceWords = -1;
    setBufferSizes();
    tempClientAdded = false;
    allocateBuffers();
    bytesRead = bytesWritten = readCount = writeCount = 0;

    startTime = ZTGMTNonExactTime();
    commandTime = 0;
    if (socket == -1) {
        status = "processing output";
    } else {
        if (accepted.localPort != 0) {
            localAddress = accepted.localAddress;
            localPort = accepted.localPort;
        } else {
            ZTSocketInetAddressAndPort(socket, &localAddress, &localPort);
        }
        if (!accepted.keepAliveSet) ZTSetSocketKeepAlive(socket, keepAliveSeconds);
        log(4, "got connection on %i", localAddress);
        status = "processing input";
    }
    runStep(&VStream::stepStart, job, Resume::inputReady);
    return continueJob();
}

bool VStream::resumeJob(Resume reason)
{
    // Readiness alone is no command: the session runs once its line is whole or the wait is over.
    if (reason == Resume::inputReady || reason == Resume::timedOut) {
        // Input fired the one-shot registration: the next park arms it again.
        if (reason == Resume::inputReady) {
            parkState.loopArmed = false;
            parkState.drained = false;
        }
        parkState.awaiting = true;
        return continueJob(false);
    }
    if (reason == Resume::woken) parkState.wakePending.store(false);
    parkState.awaiting = false;
    // An ended job takes no more steps: a wake leaves it waiting, an abort ends it.
    if (parkState.endAfterHold) {
        parkState.awaiting = reason == Resume::woken;
        return continueJob();
    }
    runStep(&VStream::stepResume, 0, reason);
    return continueJob();
}

bool VStream::continueJob(bool afterStep)
{
    // A job that ends with a reply held waits it out parked, holding no worker.
    if (!parkState.awaiting && !parkState.endAfterHold) (void)endAfterHeldOutput();
    while (parkState.awaiting) {
        Resume reason = Resume::inputReady;
        // A serving loop's session that expects no answer parks at once after its step: arming
        // its registration reports what came meanwhile, so a read now would mostly find nothing.
        bool parkUnread = afterStep && !parkState.awaitGrace && dispatcher != nullptr &&
                          dispatcher->servesInLoop();
        // A reply the peer answers at once (a greeting, a short exchange) is served on this
        // thread: a moment's wait costs less than the trip through the event loop.
        if (!readyToResume(reason, waitsBriefly() || parkUnread) && !(waitBriefly() && readyToResume(reason)) &&
            dispatcher != nullptr && dispatcher->park(this, reason))
            return true;
        // Running at once (an abort, a pool that stops): a held reply must not wait for a
        // command its client is not about to send.
        if (parkState.holdUntil != 0) (void)releaseHeldOutput();
        parkState.awaiting = false;
        if (parkState.endAfterHold) break;
        runStep(&VStream::stepResume, 0, reason);
        afterStep = true;
        if (!parkState.awaiting) (void)endAfterHeldOutput();
    }
    finishJob();
    return false;
}

void VStream::finishJob()
{
    // What is still held (an abort, a pool that stops) goes now.
    if (parkState.holdUntil != 0) (void)releaseHeldOutput();
    sayStopFarewell();
    releaseGuessPlace();
    if (tempClientAdded) VIPLists::removeTempIP(clientAddress);
    status = "pre-cleaning";
    {
        ZBLockHolder monitor(quickMonitorLock);
        collectStatistics();
        cleaning = true;
    }
    status = "cleaning up";
    {
        ZBAutoreleasePool pool;
        cleanup();
    }
    cleaning = false;
    if (secureStream != nullptr) {
        status = "closing secure connection";
        (void)closeSecureConnection(20);
    }
    secureActive = false;
    proxiedLogin = false;
    status = "closing socket";
    freeBuffers();
    backendConnection = nullptr;
    if (socket != -1) {
        log(4, "closing connection");
        closeOwnSocket();
    }
    log(4, "releasing stream");
    status = "waiting for a job";
}
