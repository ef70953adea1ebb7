// The remote POP record store: the queue and its indexes, restoring, listing, merging, renaming
// and removing records, writing the lists, and the delays after failures. The idle records sit
// in a set ordered by next poll time, the records also indexed by domain and by host, so that
// no operation walks the records of other domains or hosts.

// system
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/MailDates.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VDNR.h"
#include "kernel/VIPLists.h"
#include "kernel/VSettings.h"

// domains
#include "domains/VDomain.h"

// this folder
#include "transfer/VRPOP.h"
#include "transfer/VRPOPPrivate.h"

constinit const ZTConstantString VRPOP::TooManyAccountRecordsError{"Too many account RPOP records"};
constinit const ZTConstantString VRPOP::TooManyDomainRecordsError{"Too many domain RPOP records"};
constinit const ZTConstantString VRPOP::PortNotAllowedError{"only port 110 may be polled"};
constinit const ZTConstantString VRPOP::SelfPollError{"polling accounts on the same server is not allowed"};
constinit const ZTConstantString VRPOP::BadRecordTextError{"illegal symbols in a remote POP record"};
constinit const ZTConstantString VRPOP::HiddenPasswordError{
    "type the password of the new or changed remote POP record"};
const char VRPOP::tLeave[] = "Leave";
const char VRPOP::tHiddenPassword[] = "********";

RPOPStore RPOPRecords;

namespace {

constexpr unsigned int maxRecordText = 254;

bool sameNoCase(const std::string& a, const char* b) { return b != nullptr && ZTEqualStringsNoCase(a.c_str(), b); }

// A text that becomes part of a command line to the remote host, or of a log line.
bool cleanText(const char* text)
{
    if (text == nullptr || std::strlen(text) > maxRecordText) return false;
    for (const char* p = text; *p != 0; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return false;
    return true;
}

const char* element(const ZTArray* record, int index)
{
    const char* text = record->cStringAtIndex(index);
    return text != nullptr ? text : "";
}

std::string serverListPath()
{
    std::string path = SettingsDirectoryName != nullptr ? SettingsDirectoryName->cString() : "Settings";
    return path + "/RPOP.data";
}

// "host:port" with a port other than 110, the port read as the resolver reads it: after the
// first colon.
bool namesOtherPort(const std::string& host)
{
    std::size_t colon = host.find(':');
    if (colon == std::string::npos) return false;
    const char* port = host.c_str() + colon + 1;
    return ZTStringToNum(port) != 110;
}

// The server's own or a local-only address; false for a host that cannot be resolved now.
bool resolvesToThisServer(const std::string& host)
{
    unsigned int addresses[21] = {};
    int port = 110;
    if (VDNR::searchAddressesWithPort(host.c_str(), addresses, 21, &port) != nullptr) return false;
    for (int i = 0; i < 20 && addresses[i] != 0; i++)
        if (RPOPIsThisServer(addresses[i])) return true;
    return false;
}

const char* logName(const hostAccount* record) { return record->anyRecipient() ? "*" : record->account.c_str(); }

}  // namespace

bool RPOPIsThisServer(unsigned int address)
{
    unsigned int net = address >> 24;
    return net == 0 || net == 127 || VIPLists::isLocalIPAddress(address);
}

bool RPOPDueOrder::operator()(const hostAccount* a, const hostAccount* b) const
{
    if (a->nextPoll != b->nextPoll) return a->nextPoll < b->nextPoll;
    return a->order < b->order;
}

std::string RPOPLowerCase(const std::string& text)
{
    std::string lower(text);
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// --- The queue (under the lock).

hostAccount* RPOPStore::make(VDomain* domain, const std::string& account, const std::string& host,
                             const std::string& user, const std::string& password, int period,
                             bool leave, bool& head)
{
    auto* record = new hostAccount();
    record->domain = domain;
    record->account = account;
    record->host = host;
    record->user = user;
    record->password = password;
    record->period = period;
    record->leave = leave;
    byDomain[domain].insert(record);
    byHost.emplace(RPOPLowerCase(host), record);
    head = enqueueHostAccount(record) || head;
    return record;
}

bool RPOPStore::enqueueHostAccount(hostAccount* record)
{
    uint32_t next = record->lastPoll + uint32_t(record->period);
    if (next < record->delayedUntil) next = record->delayedUntil;
    record->nextPoll = next;
    record->order = ++nextOrder;
    record->idlePosition = idle.insert(record).first;
    return record->idlePosition == idle.begin();
}

uint32_t RPOPStore::followClockStep()
{
    unsigned int now = 0;
    long long step = clockWatch.step(now);
    if (step == 0) return now;
    auto shift = [step](hostAccount* record) {
        record->lastPoll = ZTShiftedTime(record->lastPoll, step);
        record->delayedUntil = ZTShiftedTime(record->delayedUntil, step);
    };
    for (hostAccount* record : active) shift(record);
    std::vector<hostAccount*> waiting(idle.begin(), idle.end());
    idle.clear();
    for (hostAccount* record : waiting) {
        shift(record);
        (void)enqueueHostAccount(record);
    }
    if (module != nullptr) module->log(3, "the clock was stepped by %d second(s), the poll times with it", step);
    return now;
}

void RPOPStore::unlink(hostAccount* record)
{
    if (record->active) active.erase(record->activePosition);
    else idle.erase(record->idlePosition);
}

void RPOPStore::activate(hostAccount* record)
{
    idle.erase(record->idlePosition);
    record->active = true;
    record->order = ++nextOrder;
    record->activePosition = active.insert(active.end(), record);
}

void RPOPStore::remove(hostAccount* record)
{
    if (record->active) record->removed = true;
    else free(record);
}

void RPOPStore::free(hostAccount* record)
{
    unlink(record);
    auto owner = byDomain.find(record->domain);
    if (owner != byDomain.end()) {
        owner->second.erase(record);
        if (owner->second.empty()) byDomain.erase(owner);
    }
    auto [first, last] = byHost.equal_range(RPOPLowerCase(record->host));
    for (auto it = first; it != last; ++it) {
        if (it->second == record) {
            byHost.erase(it);
            break;
        }
    }
    delete record;
}

std::vector<hostAccount*> RPOPStore::recordsOf(const VDomain* domain) const
{
    std::vector<hostAccount*> records;
    auto owner = byDomain.find(domain);
    if (owner == byDomain.end()) return records;
    for (hostAccount* record : owner->second)
        if (!record->removed) records.push_back(record);
    std::sort(records.begin(), records.end(), [](const hostAccount* a, const hostAccount* b) {
        if (a->active != b->active) return !a->active;
        if (!a->active && a->nextPoll != b->nextPoll) return a->nextPoll < b->nextPoll;
        return a->order < b->order;
    });
    return records;
}

void RPOPStore::release(ZBLockHolder& holder, bool headChanged)
{
    // After the shutdown close waits for the poller's last condition: leave it alone.
    if (headChanged && !shutdown) holder.unlockWithCondition(1);
    else holder.unlock();
}

// --- Life.

void VRPOP::initRecords()
{
    ZBLockHolder hold(RPOPRecords.lock);
    RPOPRecords.started = true;
    RPOPRecords.shutdown = false;
}

void VRPOP::retireRecords()
{
    ZBLockHolder hold(RPOPRecords.lock);
    while (!RPOPRecords.idle.empty()) RPOPRecords.free(*RPOPRecords.idle.begin());
    while (!RPOPRecords.active.empty()) RPOPRecords.free(RPOPRecords.active.front());
    RPOPRecords.byDomain.clear();
    RPOPRecords.byHost.clear();
    RPOPRecords.journalLines.clear();
    RPOPRecords.started = false;
}

// --- Reading records.

void VRPOP::setLeastAdminPollPeriod(int seconds)
{
    RPOPRecords.leastAdminPollPeriod = seconds > 0 && seconds < MinAdminPollPeriod ? seconds : MinAdminPollPeriod;
}

int VRPOP::readPollPeriod(const ZTArray* record, adminUserType editor)
{
    const char* text = record != nullptr ? record->cStringAtIndex(5) : nullptr;
    // Unsigned comparisons: a negative period is the longest.
    uint32_t period = text != nullptr ? uint32_t(ZTStringToNum(text)) : 0;
    uint32_t least = uint32_t(editor == rpopServerAdministrator ? RPOPRecords.leastAdminPollPeriod.load()
                                                                : RPOPRecords.minUserPollPeriod.load());
    if (period < least) period = least;
    if (period > uint32_t(MaxPollPeriod)) period = uint32_t(MaxPollPeriod);
    return int(period);
}

bool VRPOP::readLeave(const ZTArray* record)
{
    const char* text = record != nullptr ? record->cStringAtIndex(6) : nullptr;
    return text != nullptr && ZTEqualStringsNoCase(text, tLeave);
}

void VRPOP::restoreRecords(VDomain* domain, ZTArray* list)
{
    if (list == nullptr) return;
    const char* label = domain != nullptr ? domain->getName() : "*";
    bool head = false;
    int restored = 0;
    {
        ZBLockHolder hold(RPOPRecords.lock);
        for (int i = 0; i < list->count(); i++) {
            const ZTArray* stored = list->arrayAtIndex(i);
            bool valid = stored != nullptr && stored->count() >= 6;
            for (int j = 0; valid && j < stored->count(); j++) valid = stored->stringAtIndex(j) != nullptr;
            for (int j = 1; valid && j <= 4; j++) valid = cleanText(element(stored, j)) && (j == 4 || element(stored, j)[0] != 0);
            if (!valid) {
                ServerLog(0, "failed to parse %s RPOP record #%d", label, i + 1);
                continue;
            }
            // Held to the shortest period any editor may ask for: a file edited by hand never
            // polls in a tight loop.
            RPOPRecords.make(domain, element(stored, 1), element(stored, 2), element(stored, 3), element(stored, 4),
                             readPollPeriod(stored, rpopServerAdministrator), readLeave(stored), head);
            restored++;
        }
        RPOPRecords.release(hold, head);
    }
    if (restored != 0) RPOPUIDs::load(domain);
}

int VRPOP::recordsInDomain(const VDomain* domain)
{
    ZBLockHolder hold(RPOPRecords.lock);
    auto owner = RPOPRecords.byDomain.find(domain);
    return owner == RPOPRecords.byDomain.end() ? 0 : int(owner->second.size());
}

namespace {

ZTArray* recordList(VDomain* domain, const char* account, bool withStatus, bool hidePasswords)
{
    auto* list = new ZTArray(8, ZTObject::plainObject);
    ZBLockHolder hold(RPOPRecords.lock);
    for (const hostAccount* record : RPOPRecords.recordsOf(domain)) {
        if (account != nullptr && !sameNoCase(record->account, account)) continue;
        ZBRef<ZTArray> entry = ZBRef<ZTArray>::adopt(new ZTArray(8, ZTObject::plainObject));
        entry->addCString("0");
        entry->addCString(account != nullptr ? "" : record->account.c_str());
        entry->addCString(record->host.c_str());
        entry->addCString(record->user.c_str());
        entry->addCString(hidePasswords ? VRPOP::tHiddenPassword : record->password.c_str());
        entry->addNumberString(record->period);
        entry->addCString(record->leave ? VRPOP::tLeave : "");
        if (withStatus) {
            if (record->lastError != nullptr) {
                entry->addCString(record->lastError);
            } else if (record->lastPoll != 0) {
                char stamp[32];
                // The offset of the poll's own time: a summer-time change since then must not
                // move the shown clock time.
                int zone = ZTLocalTimeDeltaAt(record->lastPoll);
                char* end = PutShortDateTimeInBuffer(record->lastPoll, zone, stamp, stamp + sizeof stamp - 1);
                entry->addCString(stamp, unsigned(end - stamp));
            } else {
                entry->addCString("Not Yet");
            }
        }
        list->addObject(entry.get());
    }
    return list;
}

}  // namespace

ZTArray* VRPOP::listRecords(VDomain* domain, const char* account, bool withStatus)
{
    return recordList(domain, account, withStatus, true);
}

ZTError VRPOP::updateList(VDomain* domain)
{
    // One writer at a time, each writing what memory holds when it writes: the last write is
    // the newest state.
    ZBXLocker files(RPOPRecords.filesLock);
    ZBRef<ZTArray> list = ZBRef<ZTArray>::adopt(recordList(domain, nullptr, false, false));
    if (domain == nullptr) return setRPOPAccounts(list.get());
    return domain->updateDomainRPOPRecords(list.get());
}

ZTArray* VRPOP::getRPOPAccounts()
{
    // Kept from the next change of a record, which writes the list anew.
    return VSettings::readOwnerOnlyListFile(serverListPath().c_str(), "Failed to read the RPOP account list file: %X",
                                            [](const char* format, const auto&... values) { ServerLog(0, format, values...); });
}

ZTError VRPOP::setRPOPAccounts(ZTArray* list)
{
    return VSettings::writeOwnerOnlyListFile(serverListPath().c_str(), list);
}

// --- Changes by the domains and the editors.

ZTError VRPOP::renameAddressAccounts(const char* oldName, const char* newName, VDomain* domain)
{
    bool any = false;
    {
        ZBLockHolder hold(RPOPRecords.lock);
        auto owner = RPOPRecords.byDomain.find(domain);
        if (owner != RPOPRecords.byDomain.end()) {
            for (hostAccount* record : owner->second) {
                if (!sameNoCase(record->account, oldName)) continue;
                any = true;
                if (record->account != newName) record->account = newName;
            }
        }
    }
    if (!any) return nullptr;
    ZTError error = updateList(domain);
    (void)RPOPUIDs::compact(domain, RPOPUIDs::pathFor(domain));
    return error;
}

ZTError VRPOP::removeAddressAccounts(const char* name, VDomain* domain)
{
    bool any = false;
    {
        ZBLockHolder hold(RPOPRecords.lock);
        auto owner = RPOPRecords.byDomain.find(domain);
        if (owner != RPOPRecords.byDomain.end()) {
            std::vector<hostAccount*> matched;
            for (hostAccount* record : owner->second)
                if (!record->removed && sameNoCase(record->account, name)) matched.push_back(record);
            for (hostAccount* record : matched) RPOPRecords.remove(record);
            any = !matched.empty();
        }
    }
    if (!any) return nullptr;
    ZTError error = updateList(domain);
    (void)RPOPUIDs::compact(domain, RPOPUIDs::pathFor(domain));
    return error;
}

void VRPOP::dropDomainRecords(const VDomain* domain)
{
    ZBLockHolder hold(RPOPRecords.lock);
    if (domain == nullptr) return;
    auto owner = RPOPRecords.byDomain.find(domain);
    if (owner == RPOPRecords.byDomain.end()) return;
    std::vector<hostAccount*> records(owner->second.begin(), owner->second.end());
    RPOPRecords.byDomain.erase(owner);
    RPOPRecords.journalLines.erase(domain);
    RPOPRecords.unreadUIDs.erase(domain);
    for (hostAccount* record : records) {
        // A record being polled ends with its job; it no longer names the domain.
        record->domain = nullptr;
        if (record->active) record->removed = true;
        else RPOPRecords.free(record);
    }
}

namespace {

// One submitted element, read once.
struct Submitted {
    const ZTArray* element;
    std::string account, host, user, password;
    bool taken = false;
};

// What a merge would do, worked out under the lock.
struct MergePlan {
    std::vector<std::pair<hostAccount*, const Submitted*>> kept;
    std::vector<hostAccount*> dropped;
    std::vector<const Submitted*> added;
    int domainCount = 0;
    int accountCount = 0;
};

MergePlan planMerge(const VDomain* domain, const char* account, std::vector<Submitted>& submitted)
{
    MergePlan plan;
    for (Submitted& s : submitted) s.taken = false;
    for (hostAccount* record : RPOPRecords.recordsOf(domain)) {
        plan.domainCount++;
        if (account != nullptr && !sameNoCase(record->account, account)) continue;
        plan.accountCount++;
        Submitted* match = nullptr;
        for (Submitted& s : submitted) {
            if (!s.taken && sameNoCase(record->host, s.host.c_str()) && sameNoCase(record->user, s.user.c_str())) {
                match = &s;
                break;
            }
        }
        if (match != nullptr) {
            match->taken = true;
            plan.kept.emplace_back(record, match);
        } else {
            plan.dropped.push_back(record);
            plan.domainCount--;
            plan.accountCount--;
        }
    }
    for (const Submitted& s : submitted)
        if (!s.taken && !s.host.empty() && !s.user.empty() && !s.account.empty()) plan.added.push_back(&s);
    return plan;
}

// Refuses what the editor may not make, before anything changes.
[[nodiscard]] ZTError checkPlan(const MergePlan& plan, const VDomain* domain, adminUserType editor)
{
    for (const Submitted* s : plan.added)
        if (!cleanText(s->account.c_str()) || !cleanText(s->host.c_str()) || !cleanText(s->user.c_str()) ||
            !cleanText(s->password.c_str()))
            return &VRPOP::BadRecordTextError;
    // A page shows the mark in every stored row: a row whose user or host was edited comes
    // back as a new record with it, and would poll with the mark as its password.
    for (const Submitted* s : plan.added)
        if (s->password == VRPOP::tHiddenPassword) return &VRPOP::HiddenPasswordError;
    for (const auto& [record, s] : plan.kept)
        if (s->password != VRPOP::tHiddenPassword && !cleanText(s->password.c_str())) return &VRPOP::BadRecordTextError;
    if (plan.added.empty() || domain == nullptr) return nullptr;
    int added = int(plan.added.size());
    if (editor == rpopAccountUser && plan.accountCount + added > RPOPRecords.maxUserPollAccounts.load())
        return &VRPOP::TooManyAccountRecordsError;
    if (editor != rpopServerAdministrator) {
        int limit = domain->settings().getIntSetting(&VDomain::keyRPOPLimit);
        if (limit >= 0 && plan.domainCount + added > limit) return &VRPOP::TooManyDomainRecordsError;
    }
    return nullptr;
}

}  // namespace

ZTError VRPOP::setRecords(VDomain* domain, const char* account, ZTArray* list, adminUserType editor)
{
    std::vector<Submitted> submitted;
    for (int i = 0; list != nullptr && i < list->count(); i++) {
        const ZTArray* e = list->arrayAtIndex(i);
        if (e == nullptr) continue;
        submitted.push_back({e, account != nullptr ? account : element(e, 1), element(e, 2), element(e, 3), element(e, 4)});
    }
    // The hosts of new records an account user or a domain administrator makes: port 110,
    // never this server. Resolving takes time, so it runs without the lock, and the plan is made
    // again under it until every host it adds was checked.
    std::unordered_set<std::string> checked;
    for (int attempt = 0;; attempt++) {
        ZBLockHolder hold(RPOPRecords.lock);
        MergePlan plan = planMerge(domain, account, submitted);
        ZT_TRY(checkPlan(plan, domain, editor));
        std::vector<std::string> unchecked;
        if (editor != rpopServerAdministrator) {
            for (const Submitted* s : plan.added) {
                if (namesOtherPort(s->host)) return &PortNotAllowedError;
                std::string host = RPOPLowerCase(s->host);
                if (checked.count(host) == 0) unchecked.push_back(host);
            }
        }
        // A port number no connection can name is refused from any editor: cut to 16 bits it
        // would poll another port. (Other text after a colon fails when the poll resolves it.)
        for (const Submitted* s : plan.added) {
            const char* port = std::strchr(s->host.c_str(), ':');
            if (port != nullptr && ZTPortTextOutOfRange(port + 1))
                return &DNRBadPortError;
        }
        if (!unchecked.empty()) {
            // Other editors keep adding hosts meanwhile: give up rather than loop.
            if (attempt == 3) return &SelfPollError;
            hold.unlock();
            for (const std::string& host : unchecked) {
                if (resolvesToThisServer(host)) return &SelfPollError;
                checked.insert(host);
            }
            continue;
        }

        bool changed = false, head = false, renamed = false;
        std::vector<hostAccount*> aside;
        for (auto [record, s] : plan.kept) {
            const ZTArray* e = s->element;
            bool hasPassword = s->password != tHiddenPassword;
            bool hasAccount = account == nullptr && e->cStringAtIndex(1) != nullptr && !s->account.empty();
            int period = readPollPeriod(e, editor);
            bool leave = readLeave(e);
            if (account == nullptr && !hasAccount) continue;
            bool update = (hasPassword && s->password != record->password) ||
                          (hasAccount && s->account != record->account) || leave != record->leave ||
                          period != record->period;
            if (!update) continue;
            changed = true;
            if (hasPassword) record->password = s->password;
            if (hasAccount && s->account != record->account) {
                record->account = s->account;
                renamed = true;
            }
            record->leave = leave;
            if (period != record->period) {
                record->period = period;
                if (!record->active) {
                    RPOPRecords.unlink(record);
                    aside.push_back(record);
                }
            }
        }
        for (hostAccount* record : plan.dropped) {
            RPOPRecords.remove(record);
            changed = true;
        }
        for (hostAccount* record : aside) head = RPOPRecords.enqueueHostAccount(record) || head;
        for (const Submitted* s : plan.added) {
            RPOPRecords.make(domain, s->account, s->host, s->user, s->password, readPollPeriod(s->element, editor),
                             readLeave(s->element), head);
            changed = true;
        }
        RPOPRecords.release(hold, head);
        if (!changed) return nullptr;
        ZTError error = updateList(domain);
        if (renamed || !plan.dropped.empty()) (void)RPOPUIDs::compact(domain, RPOPUIDs::pathFor(domain));
        return error;
    }
}

// --- Job ends and delays.

void VRPOP::accountDone(hostAccount* record, const char* errorText)
{
    ZBLockHolder hold(RPOPRecords.lock);
    record->session = nullptr;
    if (record->removed) {
        RPOPRecords.free(record);
        return;
    }
    RPOPRecords.unlink(record);
    record->active = false;
    // A time stored before a clock step was followed would be moved by it once more.
    uint32_t now = RPOPRecords.followClockStep();
    if (errorText == nullptr) {
        if (record->delayedUntil < now) record->lastError = nullptr;
    } else {
        int delay = RPOPRecords.failedSessionDelay.load();
        if (record->delayedUntil < now + uint32_t(delay)) {
            record->delayedUntil = now + uint32_t(delay);
            record->lastError = errorText;
        }
        if (RPOPRecords.module != nullptr)
            RPOPRecords.module->log(3, "%s account %s at %s is delayed for %d seconds", logName(record),
                                    record->user.c_str(), record->host.c_str(), delay);
    }
    bool head = RPOPRecords.enqueueHostAccount(record);
    RPOPRecords.release(hold, head);
}

void VRPOP::delayHost(const char* host, const char* errorText)
{
    int delay = RPOPRecords.failedConnectionDelay.load();
    {
        ZBLockHolder hold(RPOPRecords.lock);
        uint32_t until = RPOPRecords.followClockStep() + uint32_t(delay);
        bool moved = false;
        auto [first, last] = RPOPRecords.byHost.equal_range(RPOPLowerCase(host));
        for (auto it = first; it != last; ++it) {
            hostAccount* record = it->second;
            if (record->removed || record->delayedUntil >= until) continue;
            record->lastError = errorText;
            record->delayedUntil = until;
            // An active record takes the delay with it when its own job ends.
            if (!record->active && record->nextPoll < until) {
                RPOPRecords.unlink(record);
                (void)RPOPRecords.enqueueHostAccount(record);
                moved = true;
            }
        }
        RPOPRecords.release(hold, moved);
    }
    if (RPOPRecords.module != nullptr)
        RPOPRecords.module->log(3, "connections to host %s are delayed for %d seconds", host, delay);
}

void VRPOP::pollSucceeded(hostAccount* record)
{
    ZBLockHolder hold(RPOPRecords.lock);
    record->lastPoll = RPOPRecords.followClockStep();
}

bool RPOPTakeJob(hostAccount* record, VRPOPPoll* session, RPOPJob& job)
{
    {
        ZBLockHolder hold(RPOPRecords.lock);
        if (!record->removed) {
            record->session = session;
            job.account = record->account;
            job.host = record->host;
            job.user = record->user;
            job.password = record->password;
            job.leave = record->leave;
            job.serverWide = record->serverWide();
            job.uids = record->uids;
            job.refused = record->refused;
            job.domainName.clear();
            if (record->domain != nullptr) {
                char name[255];
                record->domain->getNameCopy(&name);
                job.domainName = name;
            }
            job.uidPath = RPOPUIDs::pathFor(record->domain);
            return true;
        }
    }
    VRPOP::accountDone(record, nullptr);
    return false;
}

void RPOPKeepUIDs(hostAccount* record, std::unordered_set<std::string>&& kept,
                  std::unordered_set<std::string>&& refused)
{
    ZBLockHolder hold(RPOPRecords.lock);
    record->uids = std::move(kept);
    record->refused = std::move(refused);
}

void RPOPRefuseUID(hostAccount* record, const std::string& uid)
{
    ZBLockHolder hold(RPOPRecords.lock);
    record->refused.insert(uid);
}
