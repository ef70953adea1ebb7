// The polling records as the monitor pages show them: the running polls (record lock, then the
// session pool's lock, the module's lock order) and the waiting records, each copied.

// system
#include <unordered_map>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTArray.h"

// kernel
#include "kernel/VStreamDispatch.h"

// domains
#include "domains/VDomain.h"

// this folder
#include "transfer/VRPOP.h"
#include "transfer/VRPOPPoll.h"
#include "transfer/VRPOPPrivate.h"

namespace {

// Record lock held.
void ShowRecord(const hostAccount* record, VRPOP::RecordShown& shown)
{
    shown.serverWide = record->anyRecipient() || record->serverWide();
    shown.account = record->account;
    shown.host = record->host;
    shown.user = record->user;
    // A record without a domain is shown with an empty domain name and counted as belonging to the
    // main domain.
    if (record->domain != nullptr) {
        char name[255];
        record->domain->getNameCopy(&name);
        shown.domain = name;
        shown.mainDomain = record->domain->isMainDomain();
    } else {
        shown.mainDomain = true;
    }
}

}  // namespace

// Pairs two lists: the active records, keyed by their session, and the streams the pool reports as
// busy. Only a session found in both is shown, with the settings taken from the record and the
// progress from the session.
std::vector<VRPOP::PollShown> VRPOP::showPolls()
{
    std::vector<PollShown> polls;
    ZBLockHolder hold(RPOPRecords.lock);
    if (RPOPRecords.pool == nullptr) return polls;
    std::unordered_map<const VStream*, const hostAccount*> running;
    // Records that are active but have no session yet are left out, so null is never a key of the
    // map.
    for (const hostAccount* record : RPOPRecords.active)
        if (record->session != nullptr) running.emplace(record->session, record);
    // The pool stays locked until the unlock below, which keeps the busy list steady during the
    // walk. The loop must not return early. A null list counts as empty, and the unlock still
    // runs.
    ZTArray* busy = RPOPRecords.pool->lockAndGetBusyStreams();
    int count = busy != nullptr ? busy->count() : 0;
    for (int i = 0; i < count; i++) {
        // A stream of another class gives null here, which finds nothing in the map and is
        // skipped.
        auto* session = dynamic_cast<VRPOPPoll*>(busy->objectAtIndex(i));
        auto found = running.find(session);
        if (session == nullptr || found == running.end()) continue;
        PollShown& shown = polls.emplace_back();
        // Needs the record lock, which is held until this method returns.
        ShowRecord(found->second, shown);
        shown.jobID = session->getJobID();
        shown.peer = found->second->host;
        const char* status = session->getStatus();
        // A std::string must not be built from a null pointer, so a missing status becomes empty
        // text.
        shown.status = status != nullptr ? status : "";
        shown.started = session->getStartTime();
        shown.index = session->shownIndex();
        shown.count = session->shownCount();
    }
    RPOPRecords.pool->unlock();
    return polls;
}

// Copies the module's status text and the idle records in one hold of the record lock, so both
// belong to the same moment.
std::vector<VRPOP::WaitShown> VRPOP::showWaiting(std::string& status)
{
    std::vector<WaitShown> waiting;
    ZBLockHolder hold(RPOPRecords.lock);
    const char* text = RPOPRecords.status.load();
    status = text != nullptr ? text : "";
    for (const hostAccount* record : RPOPRecords.idle) {
        // A removed record can still be in the idle list; it is not shown.
        if (record->removed) continue;
        WaitShown& shown = waiting.emplace_back();
        ShowRecord(record, shown);
        shown.nextPoll = record->nextPoll;
        shown.lastPoll = record->lastPoll;
        // Without an error the field keeps its default value.
        if (record->lastError != nullptr) shown.lastError = record->lastError;
    }
    return waiting;
}
