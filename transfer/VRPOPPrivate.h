// The remote POP record store shared by the module's source files: the record (hostAccount),
// the queue (idle records ordered by next poll time, then active ones), the indexes by domain
// and by host, the settings, and the files of fetched message identifiers. Everything but the
// settings atomics sits under "RPOP polling channels"; "RPOP record files" orders the file
// rewrites (see VRPOP.h).
#pragma once

// system
#include <atomic>
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTError.h"
#include "foundation/ZTTime.h"

class VDomain;
class VRPOP;
class VRPOPPoll;
class VStreamDispatch;
struct hostAccount;

// Idle records by next poll time, equal times in the order of insertion.
struct RPOPDueOrder {
    bool operator()(const hostAccount* a, const hostAccount* b) const;
};

// One polling record. Texts are the record's own; a running job works on copies (RPOPJob).
struct hostAccount {
    VDomain* domain = nullptr;  // null: a server-wide record
    std::string account;        // account name, or "*" / "*" and a header field name
    std::string host;           // host, optionally ":" and a port
    std::string user;
    std::string password;
    int period = 0;
    uint32_t delayedUntil = 0;
    uint32_t lastPoll = 0;
    uint32_t nextPoll = 0;
    const char* lastError = nullptr;  // a constant text
    bool active = false;
    VRPOPPoll* session = nullptr;
    bool leave = false;
    bool removed = false;
    // Insertion order among idle records, activation order among active ones.
    uint64_t order = 0;
    std::set<hostAccount*, RPOPDueOrder>::iterator idlePosition;
    std::list<hostAccount*>::iterator activePosition;
    // Identifiers of the messages fetched from this mailbox that are still on the server (or
    // were, at the last listing).
    std::unordered_set<std::string> uids;
    // Identifiers of messages the reader refused (a line or a header past its bounds): they
    // stay on the server and later jobs pass over them. In memory only: after a restart such
    // a message is read and refused once more.
    std::unordered_set<std::string> refused;

    bool serverWide() const { return domain == nullptr; }
    bool anyRecipient() const { return !account.empty() && account[0] == '*'; }
};

// What a job reads of its record, copied when it starts.
struct RPOPJob {
    std::string account, domainName, host, user, password, uidPath;
    bool leave = false;
    bool serverWide = false;
    std::unordered_set<std::string> uids, refused;
};

struct RPOPStore {
    ZBLock lock{"RPOP polling channels"};
    ZBLock filesLock{"RPOP record files"};
    std::set<hostAccount*, RPOPDueOrder> idle;
    std::list<hostAccount*> active;
    std::unordered_map<const VDomain*, std::unordered_set<hostAccount*>> byDomain;
    std::unordered_multimap<std::string, hostAccount*> byHost;  // lower-case host text
    // Lines appended to each owner's identifier file since it was last rewritten.
    std::unordered_map<const VDomain*, int> journalLines;
    // Owners whose identifier file is there but could not be read: it is never rewritten from
    // memory, and their records that leave mail on the host wait for a read that succeeds.
    std::unordered_set<const VDomain*> unreadUIDs;
    uint64_t nextOrder = 0;
    bool started = false;
    bool shutdown = false;
    bool pollerRunning = false;
    // The poller sleeps because every channel was busy: an ending job wakes it.
    bool waitingForChannel = false;
    VRPOP* module = nullptr;
    VStreamDispatch* pool = nullptr;
    std::atomic<const char*> status{nullptr};

    // Settings.
    std::atomic<int> maxChannels{10};
    std::atomic<int> failedConnectionDelay{180};
    std::atomic<int> failedSessionDelay{900};
    std::atomic<int> minUserPollPeriod{900};
    std::atomic<int> maxUserPollAccounts{3};
    std::atomic<bool> useAPOP{true};
    std::atomic<bool> selfPollAllowed{false};
    // MinAdminPollPeriod but where a test lowered it.
    std::atomic<int> leastAdminPollPeriod{60};

    // Under the lock. make: a new idle record, inserted (true through head when it became the
    // head). enqueueHostAccount: computes the next poll time and files an idle record. unlink:
    // out of the queue (idle or active). remove: an idle record goes, an active one is marked.
    // free: out of the queue and the indexes, and deleted.
    hostAccount* make(VDomain* domain, const std::string& account, const std::string& host,
                      const std::string& user, const std::string& password, int period,
                      bool leave, bool& head);
    bool enqueueHostAccount(hostAccount* record);
    void unlink(hostAccount* record);
    void activate(hostAccount* record);
    void remove(hostAccount* record);
    void free(hostAccount* record);
    // The records of a domain in queue order (removed ones left out).
    std::vector<hostAccount*> recordsOf(const VDomain* domain) const;
    // Gives the lock up, waking the poller when the head changed and no shutdown runs.
    void release(ZBLockHolder& holder, bool headChanged);
    // After a step of the wall clock the records' times move with it, so that a poll period
    // still ends after its length (not hours late after a step back); the idle records are
    // filed again in their order. Returns the exact time, read once the step it shows was
    // followed, for the caller to judge and make the times by.
    uint32_t followClockStep();
    ZTClockStepWatch clockWatch;
};

extern RPOPStore RPOPRecords;

std::string RPOPLowerCase(const std::string& text);
// 0/8, 127/8 and the server's own interface addresses.
bool RPOPIsThisServer(unsigned int address);
// The session's start of a job: copies what it reads of the record; false (the job ended
// already) when the record was removed before the job began.
bool RPOPTakeJob(hostAccount* record, VRPOPPoll* session, RPOPJob& job);
// The identifiers still listed by the host after a complete listing, fetched and refused.
void RPOPKeepUIDs(hostAccount* record, std::unordered_set<std::string>&& kept,
                  std::unordered_set<std::string>&& refused);
// A message of the running job that the reader refused.
void RPOPRefuseUID(hostAccount* record, const std::string& uid);

// The files of fetched message identifiers (VRPOPUIDs.cpp): one per record owner (a domain, or
// the server), a journal of one-line arrays ("+" or "-", account, host, user, identifier; "?"
// lines add the number of the message's queue file).
namespace RPOPUIDs {
// The file of the owner (the server's when null); empty when the owner keeps none.
std::string pathFor(const VDomain* owner);
// Gives the owner's records the identifiers its file holds, then rewrites the file with them.
// Only a missing file starts them empty; one that cannot be read marks the owner unread.
void load(const VDomain* owner);
// Whether the job may poll: always unless its record leaves mail on the host and the owner's
// file is unread, which is read once more now; a read that succeeds gives the job the
// identifiers.
bool ready(hostAccount* record, RPOPJob& job);
// Before a fetched message's queue file takes its final name: a line naming the queue file's
// number, so that a restart after a kill between the two counts the message as fetched when
// that queue file is there. The set in memory is untouched. Null or the file layer's error.
[[nodiscard]] ZTError pend(hostAccount* record, const std::string& path, const std::string& uid,
                           unsigned int number);
// A fetched message: its identifier joins the record's set and is on disk when this returns
// (the record is the caller's active job). Null or the file layer's error.
[[nodiscard]] ZTError add(hostAccount* record, const std::string& path, const std::string& uid);
// Identifiers of messages the host has deleted.
[[nodiscard]] ZTError remove(hostAccount* record, const std::string& path,
                             const std::vector<std::string>& uids);
// Rewrites the owner's file (path) from its records in memory; the owner is only a key here.
[[nodiscard]] ZTError compact(const VDomain* owner, const std::string& path);
// At the end of a job: rewrites the file of the record's owner when its journal has grown well
// past what the records hold.
void compactIfLong(hostAccount* record, const std::string& path);
}  // namespace RPOPUIDs
