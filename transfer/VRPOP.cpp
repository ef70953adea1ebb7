// The RPOP module: its settings, its session pool, the server-wide list, the "RPOP poller"
// thread, and the hooks through which the domain layer reaches the record store.

// system
#include <cstdlib>
#include <utility>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"
#include "kernel/ServerTasks.h"
#include "kernel/VSettings.h"
#include "kernel/VStreamDispatch.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainLayer.h"

// this folder
#include "transfer/VRPOP.h"
#include "transfer/VRPOPPoll.h"
#include "transfer/VRPOPPrivate.h"
#include "transfer/VTCPScheduler.h"

constinit const ZTConstantString VRPOP::ID{"RPOP Module"};

const ZTConstantString keyFailedConnectionDelay{"FailedConnectionDelay"};
const ZTConstantString keyFailedSessionDelay{"FailedSessionDelay"};
const ZTConstantString keyMinUserPollPeriod{"MinUserPollPeriod"};
const ZTConstantString keyMaxUserPollAccounts{"MaxUserPollAccounts"};
const ZTConstantString keyUseAPOP{"UseAPOP"};
const ZTConstantString keySelfPollAllowed{"SelfPollAllowed"};

namespace {

constexpr int pollerStartDelay = 5000;
constexpr unsigned int retrySeconds = 10;

ZTArray* listRecords(VDomain* domain, const char* account, bool withStatus)
{
    return VRPOP::listRecords(domain, account, withStatus);
}

[[nodiscard]] ZTError setRecords(VDomain* domain, const char* account, ZTArray* records, int editor)
{
    if (editor < rpopAccountUser || editor > rpopServerAdministrator) editor = rpopAccountUser;
    return VRPOP::setRecords(domain, account, records, adminUserType(editor));
}

constinit const VDomainLayer::RPOPHooks rpopHooks{
    VRPOP::initRecords,           VRPOP::retireRecords,         VRPOP::recordsInDomain,
    VRPOP::restoreRecords,        VRPOP::removeAddressAccounts, VRPOP::renameAddressAccounts,
    VRPOP::dropDomainRecords,     listRecords,                  setRecords,
};

// A job gave its channel back: a poller that found them all busy takes the next due record now.
void channelFreed()
{
    ZBLockHolder hold(RPOPRecords.lock);
    RPOPRecords.release(hold, std::exchange(RPOPRecords.waitingForChannel, false));
}

void installHooks() { VDomainLayer::setRPOPHooks(&rpopHooks); }
void removeHooks() { VDomainLayer::setRPOPHooks(nullptr); }

// Before the domains start, which start the record table.
InitRetire rpopRecordHooks(installHooks, removeHooks);

}  // namespace

VRPOP::VRPOP() : VModule("RPOP")
{
    RPOPRecords.module = this;
    RPOPRecords.pool = new VStreamDispatch(this, VRPOPPoll::generator);
    RPOPRecords.pool->setMaxStreams(RPOPRecords.maxChannels.load());
    RPOPRecords.pool->setChannelFreedHook(channelFreed);
    // Integration tests shorten the waits for a silent host and the poll period; nobody else
    // sets these.
    if (const char* seam = std::getenv("PELUM_TEST_RPOP_TIMEOUT_SECONDS")) VRPOPPoll::setTimeout(std::atoi(seam));
    if (const char* seam = std::getenv("PELUM_TEST_RPOP_PERIOD_SECONDS")) setLeastAdminPollPeriod(std::atoi(seam));
    ZBRef<ZTArray> serverRecords = ZBRef<ZTArray>::adopt(getRPOPAccounts());
    restoreRecords(nullptr, serverRecords.get());
    {
        ZBLockHolder hold(RPOPRecords.lock);
        RPOPRecords.shutdown = false;
        RPOPRecords.pollerRunning = true;
    }
    if (ZTError error = ZTThread::detachThread(poller, nullptr, 0)) {
        ZBLockHolder hold(RPOPRecords.lock);
        RPOPRecords.pollerRunning = false;
        log(0, "failed to start the poller. %X", error);
    }
    ServerLog(4, "RPOP installed");
}

VRPOP::~VRPOP()
{
    if (RPOPRecords.module == this) RPOPRecords.module = nullptr;
}

const ZTString* VRPOP::classID() const { return &ID; }

bool VRPOP::tryToUseAPOP() { return RPOPRecords.useAPOP.load(); }
bool VRPOP::canSelfPoll() { return RPOPRecords.selfPollAllowed.load(); }
const char* VRPOP::pollerStatus() { return RPOPRecords.status.load(); }
int VRPOP::minUserPollPeriod() { return RPOPRecords.minUserPollPeriod.load(); }

void VRPOP::shutdown()
{
    {
        ZBLockHolder hold(RPOPRecords.lock);
        RPOPRecords.shutdown = true;
        hold.unlockWithCondition(1);
    }
    if (RPOPRecords.pool != nullptr) RPOPRecords.pool->shutdown();
}

void VRPOP::close()
{
    if (RPOPRecords.pool != nullptr) {
        RPOPRecords.pool->close();
        {
            ZBLockHolder hold(RPOPRecords.lock);
            if (RPOPRecords.pollerRunning) {
                log(4, "waiting for the poller to complete processing");
                (void)hold.waitForCondition(3);
            }
            hold.unlockWithCondition(0);
        }
        ZTObject::release(RPOPRecords.pool);
        RPOPRecords.pool = nullptr;
    }
    VModule::close();
}

bool VRPOP::setSettings(const VSettings* settings)
{
    bool ok = VModule::setSettings(settings);
    if (settings == nullptr) return ok;
    ok = settings->getInt(RPOPRecords.maxChannels, 0, 2000, &keyMaxChannels) && ok;
    ok = settings->getTimeDelta(RPOPRecords.failedConnectionDelay, 15, MaxPollPeriod, &keyFailedConnectionDelay) && ok;
    ok = settings->getTimeDelta(RPOPRecords.failedSessionDelay, 15, MaxPollPeriod, &keyFailedSessionDelay) && ok;
    ok = settings->getTimeDelta(RPOPRecords.minUserPollPeriod, MinAdminPollPeriod, MaxPollPeriod,
                                &keyMinUserPollPeriod) && ok;
    ok = settings->getInt(RPOPRecords.maxUserPollAccounts, 0, 2147483647, &keyMaxUserPollAccounts) && ok;
    for (auto [flag, key] : {std::pair{&RPOPRecords.useAPOP, &keyUseAPOP},
                             std::pair{&RPOPRecords.selfPollAllowed, &keySelfPollAllowed}}) {
        bool value = flag->load();
        ok = settings->getBoolean(&value, key) && ok;
        flag->store(value);
    }
    if (RPOPRecords.pool != nullptr) RPOPRecords.pool->setMaxStreams(RPOPRecords.maxChannels.load());
    return ok;
}

VSettings* VRPOP::getSettings()
{
    VSettings* settings = VModule::getSettings();
    settings->addInt(RPOPRecords.maxChannels.load(), &keyMaxChannels);
    settings->addTimeDelta(RPOPRecords.failedConnectionDelay.load(), &keyFailedConnectionDelay);
    settings->addTimeDelta(RPOPRecords.failedSessionDelay.load(), &keyFailedSessionDelay);
    settings->addTimeDelta(RPOPRecords.minUserPollPeriod.load(), &keyMinUserPollPeriod);
    settings->addInt(RPOPRecords.maxUserPollAccounts.load(), &keyMaxUserPollAccounts);
    settings->addBoolean(RPOPRecords.useAPOP.load(), &keyUseAPOP);
    settings->addBoolean(RPOPRecords.selfPollAllowed.load(), &keySelfPollAllowed);
    return settings;
}

// The poller hands the due head record to the pool, or sleeps until it is due, a record is
// inserted at the head, or the shutdown; the pool, the schedule and a refused job make it try
// again later.
void VRPOP::poller(ZTObject*)
{
    if (ZTThread* self = ZTThread::currentThread()) self->setNameAndID("RPOP poller", 0);
    VRPOP* module = RPOPRecords.module;
    if (module != nullptr) module->log(4, "poller started");
    for (int waited = 0; waited < pollerStartDelay; waited += 100) {
        {
            ZBLockHolder hold(RPOPRecords.lock);
            if (RPOPRecords.shutdown) break;
        }
        ZTThread::delayInMilliseconds(100);
    }
    ZBLockHolder hold(RPOPRecords.lock);
    for (;;) {
        ZBAutoreleasePool pool;
        RPOPRecords.status = nullptr;
        RPOPRecords.waitingForChannel = false;
        // The exact clock, read after the step it shows was followed: the cached one may not
        // show a step yet, and one read apart could show a step the poll times have not taken.
        uint32_t now = RPOPRecords.followClockStep();
        // Seconds from this reading, 0 for no deadline. The wait counts them itself, on the
        // monotonic clock, so that no absolute deadline is met by a reading ahead of this one.
        unsigned int sleepSeconds = 0;
        bool again = false;
        hostAccount* head = RPOPRecords.idle.empty() ? nullptr : *RPOPRecords.idle.begin();
        const char* status = nullptr;
        if (RPOPRecords.shutdown) {
            break;
        } else if (head == nullptr) {
            module->log(5, "nothing to poll");
        } else if (now < head->nextPoll) {
            sleepSeconds = head->nextPoll - now;
            module->log(5, "next polling request in %d seconds", int(head->nextPoll - now));
        } else if (!RPOPRecords.pool->canAssignStream()) {
            status = "cannot allocate a stream";
            sleepSeconds = retrySeconds;
            RPOPRecords.waitingForChannel = true;
        } else if (int wait = VTCPScheduler::canInitiateActivity()) {
            RPOPRecords.status = "TCP activity cannot be started now";
            module->log(4, "tcp activity delayed for %d seconds", wait);
            sleepSeconds = unsigned(wait);
        } else if (!RPOPRecords.pool->putJob(-1, static_cast<void*>(head), nullptr)) {
            status = "failed to start a job";
            sleepSeconds = retrySeconds;
        } else {
            module->log(5, "job for account %s initiated", head->anyRecipient() ? "*" : head->account.c_str());
            RPOPRecords.activate(head);
            again = true;
        }
        if (status != nullptr) {
            RPOPRecords.status = status;
            module->log(4, "%s", status);
        }
        if (again) continue;
        // Condition 0 while it sleeps; an insertion at the head or the shutdown sets 1.
        hold.unlockWithCondition(0);
        hold.relock();
        if (sleepSeconds == 0) (void)hold.waitForCondition(1);
        else (void)hold.waitForConditionFor(1, sleepSeconds);
    }
    module->log(4, "poller finished");
    RPOPRecords.pollerRunning = false;
    hold.unlockWithCondition(3);
}

void InstallRPOP() { new VRPOP(); }
