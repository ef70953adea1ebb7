// Queue wake-ups on the delivery side: releasing the queue of a domain that asked for its mail
// (ETRN, wake-up messages), starting an ATRN job over a client's own connection, and the
// settings of the wake-ups sent to a backup server. The wakener thread and the client side of
// ETRN and ATRN towards the backup server are not built here yet: no wake-up is ever sent.

// system
#include <cstdio>
#include <cstring>
#include <tuple>
#include <mutex>
#include <string>

// foundation
#include "foundation/ZTLock.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/VSettings.h"
#include "kernel/VStreamDispatch.h"

// queue
#include "queue/VMessage.h"
#include "queue/VQueue.h"

// this folder
#include "transfer/VSMTP.h"
#include "transfer/VSMTPOutput.h"
#include "transfer/VSMTPOutputPrivate.h"

outputHost VSMTPOutput::wakeupJob;
std::atomic<bool> VSMTPOutput::sendWakeups{false};
std::atomic<bool> VSMTPOutput::useATRN{false};
std::atomic<int> VSMTPOutput::wakeupInterval{1800};

namespace {

constinit const ZTConstantString NoChannelError{"cannot allocate an SMTP output channel"};
constinit const ZTConstantString EmptyQueueError{"domain queue is empty"};

const ZTConstantString keySendWakeups{"SendWakeups"};
const ZTConstantString keyUseATRN{"UseATRN"};
const ZTConstantString keyBackupServer{"BackupServer"};
const ZTConstantString keyWakeupInterval{"WakeupInterval"};
const ZTConstantString keyATRNLoginName{"ATRNLoginName"};
const ZTConstantString keyATRNPassword{"ATRNPassword"};

std::mutex textMutex;
std::string backup, login, password;

std::string copyOf(const std::string& text)
{
    std::lock_guard<std::mutex> guard(textMutex);
    return text;
}

}  // namespace

std::string VSMTPOutput::backupServer() { return copyOf(backup); }
std::string VSMTPOutput::atrnLoginName() { return copyOf(login); }
std::string VSMTPOutput::atrnPassword() { return copyOf(password); }

void startWakener() {}
void stopWakener() {}
void closeWakener() {}

void VSMTPOutput::getWakeupSettings(VSettings* settings)
{
    settings->addBoolean(sendWakeups.load(), &keySendWakeups);
    settings->addBoolean(useATRN.load(), &keyUseATRN);
    settings->addTimeDelta(wakeupInterval.load(), &keyWakeupInterval);
    std::lock_guard<std::mutex> guard(textMutex);
    if (!backup.empty()) settings->addString(backup.c_str(), &keyBackupServer);
    if (!login.empty()) settings->addString(login.c_str(), &keyATRNLoginName);
    if (!password.empty()) settings->addString(password.c_str(), &keyATRNPassword);
}

bool VSMTPOutput::setWakeupSettings(const VSettings* settings)
{
    bool ok = true;
    for (auto [flag, key] : {std::pair{&sendWakeups, &keySendWakeups}, std::pair{&useATRN, &keyUseATRN}}) {
        bool value = flag->load();
        ok = settings->getBoolean(&value, key) && ok;
        flag->store(value);
    }
    int interval = wakeupInterval.load();
    if (settings->getTimeDelta(&interval, 60, 604800, &keyWakeupInterval)) wakeupInterval = interval;
    else ok = false;
    std::lock_guard<std::mutex> guard(textMutex);
    for (auto [text, key, size] : {std::tuple{&backup, &keyBackupServer, 255u}, std::tuple{&login, &keyATRNLoginName, 100u},
                                   std::tuple{&password, &keyATRNPassword, 100u}}) {
        char value[255];
        std::snprintf(value, sizeof value, "%s", text->c_str());
        if (settings->getString(value, size, key)) *text = value;
        else ok = false;
    }
    return ok;
}

int VSMTPOutput::wakeupDomain(const char* domain)
{
    if (SMTPOutput.module == nullptr || SMTPOutput.queue == nullptr) return 0;
    SMTPOutput.module->log(4, "waking up %s", domain);
    return SMTPOutput.queue->resetHostDelay(domain);
}

void VSMTPOutput::wakeupDomains(VHost* host)
{
    VSMTP* smtp = SMTPOutput.module;
    for (;;) {
        SMTPOutput.queue->lock();
        messageBatch* batch = host->firstBatch();
        SMTPOutput.queue->unlock();
        if (batch == nullptr) break;
        if (!batch->message->fromTrustedSource && smtp->canReleaseForClientsOnly()) {
            batch->done(4, new ZTString("you are not allowed to wake up the ^0 domain", ZTObject::plainObject));
            continue;
        }
        for (VAddress* address = batch->first; address != nullptr; address = address->nextInBatch) {
            (void)wakeupDomain(address->getAddress());
            if (address == batch->last) break;
        }
        batch->done(1, new ZTString("domain ^0 queue released", ZTObject::plainObject));
    }
    SMTPOutput.queue->releaseActiveHost(host);
}

ZTError VSMTPOutput::startATRNDomain(const char* domain, ZTRendezvous* rendezvous)
{
    if (SMTPOutput.closed.load() || SMTPOutput.pool == nullptr || !SMTPOutput.pool->canAssignStream())
        return &NoChannelError;
    VHost* host = SMTPOutput.queue->getWaitingHostIgnoringDelay(domain);
    if (host == nullptr) return &EmptyQueueError;
    if (!startHostJob(host, rendezvous)) {
        SMTPOutput.queue->releaseActiveHost(host);
        return &NoChannelError;
    }
    return nullptr;
}

VSMTPOutput::Report VSMTPOutput::startRemoteQueues()
{
    (void)sendQuit();
    return nullptr;
}
