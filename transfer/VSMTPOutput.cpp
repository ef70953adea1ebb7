// SMTP delivery, module-wide: start and stop, the settings, the sender thread and the start of
// a host job.

// system
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <strings.h>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBLinkFields.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"
#include "kernel/VStreamDispatch.h"

// queue
#include "queue/VMessage.h"
#include "queue/VQueue.h"

// this folder
#include "transfer/VSMTP.h"
#include "transfer/VSMTPOutput.h"
#include "transfer/VSMTPOutputPrivate.h"
#include "transfer/VTCPScheduler.h"

// Runs the module-wide side of SMTP delivery around the shared SMTPOutput state. enqueue wraps a
// message's recipients in a batch and puts it in the host queue; the sender thread takes waiting
// hosts from there and startHostJob hands each to the output pool as a job. start must build the
// queue, pool and locks before it detaches the sender, and shutdown asks everything to stop before
// close waits for the sender and frees them. Settings may change meanwhile: numbers are atomics,
// host lists are replaced whole under listMutex.
constinit const ZTConstantString VSMTPOutput::ID{"VSMTPOutput"};

// These defaults lie within the ranges setSettings accepts; a new or changed one should stay
// within them too.
std::atomic<int> VSMTPOutput::maxOutputChannels{50};
std::atomic<int> VSMTPOutput::channelsPerHost{2};
std::atomic<int> VSMTPOutput::startParallel{60};
std::atomic<int> VSMTPOutput::delayFailedTime{1800};
std::atomic<int> VSMTPOutput::altDelayFailedTime{3600};
std::atomic<int> VSMTPOutput::changeDelayAfter{10800};
std::atomic<int> VSMTPOutput::maxAttemptsTime{259200};
std::atomic<int> VSMTPOutput::totals[VSMTPOutput::counterCount];
std::atomic<int> VSMTPOutput::totalBytes{0};
// Only the pointer is stored, so the text must outlive its readers; the sender stores string
// literals.
std::atomic<const char*> VSMTPOutput::senderStatus{nullptr};
std::atomic<const char*> VSMTPOutput::wakenerStatus{nullptr};

SMTPOutputState SMTPOutput;

const ZTConstantString keyMaxOutputChannels{"MaxOutputChannels"};
const ZTConstantString keyChannelsPerHost{"ChannelsPerHost"};
const ZTConstantString keyStartParallel{"StartParallel"};
const ZTConstantString keyDelayFailedTime{"DelayFailedTime"};
const ZTConstantString keyAltDelayFailedTime{"AltDelayFailedTime"};
const ZTConstantString keyChangeDelayAfter{"ChangeDelayAfter"};
const ZTConstantString keyMaxAttemptsTime{"MaxAttemptsTime"};
const ZTConstantString keyHoldHosts{"HoldHosts"};
const ZTConstantString keySecureHosts{"SecureHosts"};

namespace {

// getRememberedDelay hands out the address of this text, so it has to be static.
constinit const ZTConstantString PutOnHoldText{"Put on hold"};

// Whole names are compared, without case, so an entry does not cover its subdomains. A null list
// means an empty one.
bool listed(const std::shared_ptr<const HostList>& list, const char* host)
{
    if (list == nullptr || host == nullptr) return false;
    for (const std::string& name : *list)
        if (strcasecmp(name.c_str(), host) == 0) return true;
    return false;
}

// A host-name array setting: every element a string; false (and no change) otherwise.
bool readHostList(const VSettings* settings, const ZTConstantString* key, std::shared_ptr<const HostList>& out)
{
    const ZTObject* value = settings->objectForKey(key);
    // A missing key is no error: out keeps the list the caller put there.
    if (value == nullptr) return true;
    const ZTArray* array = ZTArray::inClass(value) ? static_cast<const ZTArray*>(value) : nullptr;
    if (array == nullptr) return false;
    // Filled aside, so a bad element halfway through leaves out as it was.
    auto list = std::make_shared<HostList>();
    for (int i = 0; i < array->count(); i++) {
        const char* name = array->cStringAtIndex(i);
        if (name == nullptr) return false;
        list->push_back(name);
    }
    // An empty array is stored as null, the form listed and writeHostList take for no hosts.
    out = list->empty() ? nullptr : std::shared_ptr<const HostList>(list);
    return true;
}

void writeHostList(VSettings* settings, const ZTConstantString* key, const std::shared_ptr<const HostList>& list)
{
    // Without a list the key is left out rather than written as an empty array.
    if (list == nullptr) return;
    ZBRef<ZTArray> array = ZBRef<ZTArray>::adopt(new ZTArray(int(list->size()), ZTObject::plainObject));
    for (const std::string& name : *list) array->addCString(name.c_str());
    settings->setObjectForKey(array.get(), key);
}

// A host taken off the hold list and still held only by it waits no more: its mail goes as any
// other host's would, not only after a release or a restart.
void releaseUnheld(const std::shared_ptr<const HostList>& before, const std::shared_ptr<const HostList>& after)
{
    // Settings can arrive before start has made the queue; there is nothing to release then.
    VHostsQueue* queue = SMTPOutput.queue;
    if (before == nullptr || queue == nullptr) return;
    for (const std::string& name : *before) {
        if (listed(after, name.c_str())) continue;
        // Routing writes host names in lower case.
        std::string host = name;
        // The cast matters: std::tolower is undefined for negative values, which a plain char
        // above 127 can be.
        for (char& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
        VHostShown shown;
        // An endless delay marks a host as held. One that is being sent to, or that waits out an
        // ordinary retry delay, is left alone.
        if (queue->showHost(host.c_str(), shown) && !shown.active && shown.delay == QueueForever)
            (void)queue->resetHostDelay(host.c_str());
    }
}

uint32_t fixedBatchDelay = 1800;
uint32_t fixedRecipientDelay = 3600;

}  // namespace

// The caller gets its own reference and can walk the list without the mutex, even while
// setSettings puts another in its place.
std::shared_ptr<const HostList> SMTPOutputState::holdHosts() const
{
    std::lock_guard<std::mutex> guard(listMutex);
    return hold;
}

std::shared_ptr<const HostList> SMTPOutputState::secureHosts() const
{
    std::lock_guard<std::mutex> guard(listMutex);
    return secure;
}

uint32_t SMTPOutputState::batchDelay() const { return fixedBatchDelay; }
uint32_t SMTPOutputState::recipientDelay() const { return fixedRecipientDelay; }

void VSMTPOutput::setFixedDelays(uint32_t batchDelay, uint32_t recipientDelay)
{
    fixedBatchDelay = batchDelay != 0 ? batchDelay : 1800;
    fixedRecipientDelay = recipientDelay != 0 ? recipientDelay : 3600;
}

// The temporary reference lives until listed returns, so the list cannot go away during the
// search.
bool VSMTPOutput::isHeldHost(const char* host) { return listed(SMTPOutput.holdHosts(), host); }
bool VSMTPOutput::isSecureHost(const char* host) { return listed(SMTPOutput.secureHosts(), host); }
VHostsQueue* VSMTPOutput::hostsQueue() { return SMTPOutput.queue; }
VStreamDispatch* VSMTPOutput::outputPool() { return SMTPOutput.pool; }

VStream* VSMTPOutput::generator() { return new VSMTPOutput(); }

// The sender uses module, queue, pool and channelsLock without null tests, so all of them are set
// before its thread is detached.
void VSMTPOutput::start(VSMTP* module)
{
    SMTPOutput.module = module;
    SMTPOutput.closed = false;
    SMTPOutput.queue = new VHostsQueue(module);
    SMTPOutput.pool = new VStreamDispatch(module, generator);
    // setSettings skips the pool while there is none, so a limit read earlier is applied here.
    SMTPOutput.pool->setMaxStreams(maxOutputChannels.load());
    SMTPOutput.channelsLock = new ZTLock("SMTP output channels");
    SMTPOutput.wakenerLock = new ZTLock("SMTP wakener");
    // Integration tests shorten the fixed retry delays, the waits for a reply and for a block
    // of text to leave; nobody else sets these.
    if (const char* seam = std::getenv("PELUM_TEST_SMTP_RETRY_SECONDS")) {
        uint32_t seconds = uint32_t(std::strtoul(seam, nullptr, 10));
        setFixedDelays(seconds, seconds);
    }
    if (const char* seam = std::getenv("PELUM_TEST_SMTP_REPLY_SECONDS")) setReplyTimeout(std::atoi(seam));
    // Set before the thread exists. Set afterwards, it could overwrite the false of a sender that
    // had already finished, and close would wait for it without end.
    SMTPOutput.senderRunning = true;
    // A non-null result is an error. The flag then goes back to false, so that close does not wait
    // for a thread that never ran.
    if (ZTThread::detachThread(sender, nullptr, 0) != nullptr) {
        SMTPOutput.senderRunning = false;
        module->log(0, "failed to start the sender");
    }
    startWakener();
}

// First half of the stop: it frees nothing, because the sender and the channels may still be using
// the queue, the pool and the locks. close does the rest.
void VSMTPOutput::shutdown()
{
    SMTPOutput.closed = true;
    stopWakener();
    if (SMTPOutput.pool != nullptr) SMTPOutput.pool->shutdown();
    if (SMTPOutput.queue != nullptr) SMTPOutput.queue->stop();
}

void VSMTPOutput::close()
{
    // No queue means never started or already closed, so a second call does nothing.
    if (SMTPOutput.queue == nullptr) return;
    SMTPOutput.closed = true;
    SMTPOutput.module->log(5, "sender closing");
    closeWakener();
    {
        ZBLockHolder holder(*SMTPOutput.channelsLock);
        // Condition 1 wakes a sender sleeping in its pause; with no sender running, 0 lets the
        // wait below end at once. The lock stays free while the pool closes, since the sender
        // needs it to start a job or to finish.
        holder.unlockWithCondition(SMTPOutput.senderRunning ? 1 : 0);
        SMTPOutput.pool->close();
        // Condition 0 once the sender has finished.
        holder.relock();
        (void)holder.waitForCondition(0);
    }
    // Only now, with the sender finished and the pool closed, is the queue closed and then
    // released.
    SMTPOutput.queue->close();
    if (SMTPOutput.firstJob != nullptr) ZTLog("+++ SMTPOUT outputHosts not empty");
    SMTPOutput.pool->release();
    // Pointers are cleared after release because enqueue, shutdown and setSettings test them for
    // null. The module pointer stays, so a late enqueue can still log.
    SMTPOutput.pool = nullptr;
    SMTPOutput.queue->release();
    SMTPOutput.queue = nullptr;
    SMTPOutput.channelsLock->release();
    SMTPOutput.channelsLock = nullptr;
    SMTPOutput.wakenerLock->release();
    SMTPOutput.wakenerLock = nullptr;
    std::lock_guard<std::mutex> guard(SMTPOutput.listMutex);
    SMTPOutput.hold = nullptr;
    SMTPOutput.secure = nullptr;
}

void VSMTPOutput::enqueue(VMessage* message, const char* hostName, VAddress* first, VAddress* last)
{
    if (SMTPOutput.closed.load() || SMTPOutput.queue == nullptr) {
        if (SMTPOutput.module != nullptr)
            SMTPOutput.module->log(0, "%f enqueueing into closed queue", message->getID().numericValue());
        return;
    }
    // No first address means no recipients, and no batch is made.
    if (first == nullptr) return;
    auto* batch = new (std::nothrow) messageBatch(message, first, last, nullptr);
    if (batch == nullptr) {
        // No memory now: the recipients stay in the queue file for the next start.
        SMTPOutput.module->log(0, "%f failed to create a message batch", message->getID().numericValue());
        deferAddresses(message, first, last);
        return;
    }
    // The batch is handed over to the queue here and not touched again.
    SMTPOutput.queue->enqueueMessageToHost(hostName, batch);
}

void VSMTPOutput::getSettings(VSettings* settings)
{
    settings->addInt(maxOutputChannels.load(), &keyMaxOutputChannels);
    settings->addInt(channelsPerHost.load(), &keyChannelsPerHost);
    settings->addTimeDelta(startParallel.load(), &keyStartParallel);
    settings->addTimeDelta(delayFailedTime.load(), &keyDelayFailedTime);
    settings->addTimeDelta(altDelayFailedTime.load(), &keyAltDelayFailedTime);
    settings->addTimeDelta(changeDelayAfter.load(), &keyChangeDelayAfter);
    settings->addTimeDelta(maxAttemptsTime.load(), &keyMaxAttemptsTime);
    writeHostList(settings, &keyHoldHosts, SMTPOutput.holdHosts());
    writeHostList(settings, &keySecureHosts, SMTPOutput.secureHosts());
    getWakeupSettings(settings);
}

// Each call stands before "&& ok", so one bad value does not keep the later ones from being read;
// the other way round, the first failure would skip the rest. A false result can therefore come
// with some settings already changed.
bool VSMTPOutput::setSettings(const VSettings* settings)
{
    if (settings == nullptr) return true;
    bool ok = true;
    ok = settings->getInt(maxOutputChannels, 0, 2500, &keyMaxOutputChannels) && ok;
    ok = settings->getInt(channelsPerHost, 1, 50, &keyChannelsPerHost) && ok;
    ok = settings->getTimeDelta(startParallel, 15, 3600, &keyStartParallel) && ok;
    ok = settings->getTimeDelta(delayFailedTime, 0, 259200, &keyDelayFailedTime) && ok;
    ok = settings->getTimeDelta(altDelayFailedTime, 0, 259200, &keyAltDelayFailedTime) && ok;
    ok = settings->getTimeDelta(changeDelayAfter, 0, 1209600, &keyChangeDelayAfter) && ok;
    ok = settings->getTimeDelta(maxAttemptsTime, 0, 1209600, &keyMaxAttemptsTime) && ok;
    if (SMTPOutput.pool != nullptr) SMTPOutput.pool->setMaxStreams(maxOutputChannels.load());
    // Starting from the present lists means that a missing or malformed key puts the same list
    // back.
    std::shared_ptr<const HostList> hold = SMTPOutput.holdHosts(), secure = SMTPOutput.secureHosts();
    ok = readHostList(settings, &keyHoldHosts, hold) && ok;
    ok = readHostList(settings, &keySecureHosts, secure) && ok;
    // Taken before the swap, as releaseUnheld needs the old list to see which names were dropped.
    std::shared_ptr<const HostList> wasHeld = SMTPOutput.holdHosts();
    {
        // Replaced whole: a channel still holding the old list keeps it alive.
        std::lock_guard<std::mutex> guard(SMTPOutput.listMutex);
        SMTPOutput.hold = hold;
        SMTPOutput.secure = secure;
    }
    // Runs after the new list is in place, so getRememberedDelay no longer answers QueueForever
    // for a host released here, and outside the mutex, which that lookup takes as well.
    releaseUnheld(wasHeld, hold);
    ok = setWakeupSettings(settings) && ok;
    return ok;
}

unsigned int VSMTP::getRememberedDelay(const char* host, const ZTString*& reason)
{
    // The hold list is asked first, so it overrides whatever delay the module remembers for the
    // host.
    if (VSMTPOutput::isHeldHost(host)) {
        reason = &PutOnHoldText;
        return QueueForever;
    }
    return VModule::getRememberedDelay(host, reason);
}

// Each round waits for a free stream, takes one host and either passes it on or gives it back. A
// host from getWaitingHost must not be dropped on any path, or it would stay active with nobody
// sending to it.
void VSMTPOutput::sender(ZTObject*)
{
    ZTThread* self = ZTThread::currentThread();
    if (self != nullptr) self->setNameAndID("SMTP sender", 0);
    VSMTP* module = SMTPOutput.module;
    module->log(5, "sender started");
    ZTLock* channels = SMTPOutput.channelsLock;
    // Until the deadline, or the close's condition 1.
    auto pause = [channels](uint32_t seconds) { ZBLockHolder woken(*channels, 1, ZTGMTNonExactTime() + seconds); };
    while (!SMTPOutput.closed.load()) {
        // One pool per round, so autoreleased objects do not pile up for the life of the thread.
        ZBAutoreleasePool pool;
        // Checked before a host is taken, so that none is held active while no stream could serve
        // it.
        while (!SMTPOutput.closed.load() && !SMTPOutput.pool->canAssignStream()) {
            senderStatus = "cannot allocate a stream";
            pause(2);
        }
        senderStatus = nullptr;
        VHost* host = SMTPOutput.queue->getWaitingHost(QueueForever);
        if (host == nullptr) break;
        if (SMTPOutput.closed.load() || endFlag.load()) {
            SMTPOutput.queue->releaseActiveHost(host);
            // The stop has begun and its resolver may be gone already: a new job would only
            // fail, and take the next host along. The close wakes the pause.
            if (!SMTPOutput.closed.load()) pause(1);
            continue;
        }
        // This entry is a marker, not a destination: wakeupDomains takes it over and no host job
        // is started.
        if (std::strcmp(host->getName(), VSMTP::WakeupDomainMarker) == 0) {
            wakeupDomains(host);
            continue;
        }
        int wait = VTCPScheduler::canInitiateActivity();
        if (wait == 0) {
            // On failure startHostJob has deleted its job but not released the host, so that is
            // done here.
            if (!startHostJob(host, nullptr)) SMTPOutput.queue->releaseActiveHost(host);
        } else {
            // The host goes back before the pause, not after it. With a wait of 5, the sender
            // sleeps up to 5 seconds and then picks a host afresh.
            SMTPOutput.queue->releaseActiveHost(host);
            senderStatus = "TCP activity cannot be started now";
            pause(uint32_t(wait));
        }
    }
    ZBLockHolder holder(*channels);
    module->log(5, "sender finished");
    // Flag and condition change under one lock, so close either sees a running sender and waits
    // for its 0, or sees false and does not wait. After the 0 it may free the lock and the queue,
    // so nothing may follow that uses them.
    SMTPOutput.senderRunning = false;
    holder.unlockWithCondition(0);
}

// On true the job, and the host with it, belongs to the output pool's side; on false the host is
// still the caller's to release.
bool VSMTPOutput::startHostJob(VHost* host, ZTRendezvous* rendezvous)
{
    auto* job = new (std::nothrow) outputHost();
    if (job == nullptr) {
        senderStatus = "failed to start a job";
        return false;
    }
    job->host = host;
    job->rendezvous.set(rendezvous);
    SMTPOutput.module->log(4, "sending to %s", host->getName());
    // Held until the job is listed, counted and queued: a channel that starts at once and takes
    // this lock finds the job complete.
    ZBLockHolder holder(*SMTPOutput.channelsLock);
    SMTPOutput.appendJob(job);
    job->useCount++;
    if (!SMTPOutput.pool->putJob(-1, static_cast<void*>(job), "SMTP output")) {
        senderStatus = "failed to start a job";
        // Unlinked before the delete, or the job list would keep a pointer to freed memory.
        SMTPOutput.unlinkJob(job);
        delete job;
        return false;
    }
    return true;
}

// The links sit in the job itself, so it can be in one such list only, and once. The caller holds
// channelsLock, as startHostJob does.
void SMTPOutputState::appendJob(outputHost* job)
{
    if (job->next != nullptr) {
        ZTLog("+++ enqueueInTail: next!=NIL");
        job->next = nullptr;
    }
    ZBLinkAppend<&outputHost::previous, &outputHost::next>(firstJob, lastJob, job);
}

// Takes the job out of the list without freeing it; that is left to the caller, who holds
// channelsLock here too.
void SMTPOutputState::unlinkJob(outputHost* job)
{
    ZBLinkUnlink<&outputHost::previous, &outputHost::next>(firstJob, lastJob, job);
}
