// VRPOP: the remote POP module. It keeps the polling records (hostAccount) of every domain and of
// the server in one queue ordered by next poll time, runs the "RPOP poller" thread that hands
// each due record to a poll session (VRPOPPoll) of its own pool, delays records after failed
// sessions and unreachable hosts, and stores the lists: a domain's through the domain, the
// server's as Settings/"RPOP.data", both owner-only, each with the identifiers of the messages
// its records fetched in "RPOP.uids" beside it. Created once by InstallRPOP (the module list
// owns it); the record store is static and starts and stops with the domains.
// Locks, outermost first: "RPOP record files" (shared while a session records an identifier,
// exclusive while a list or identifier file is rewritten), "RPOP polling channels" (the queue,
// every record, the poller's state; taken before the session pool's lock).
// Errors: the constants below and the file layer's.
#pragma once

// system
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// kernel
#include "kernel/VModule.h"

class ZTArray;
class VDomain;
class VStreamDispatch;
struct hostAccount;

// Its setting keys, which the WebAdmin pages use too.
extern const ZTConstantString keyFailedConnectionDelay;  // "FailedConnectionDelay"
extern const ZTConstantString keyFailedSessionDelay;     // "FailedSessionDelay"
extern const ZTConstantString keyMaxUserPollAccounts;    // "MaxUserPollAccounts"
extern const ZTConstantString keyMinUserPollPeriod;      // "MinUserPollPeriod"
extern const ZTConstantString keySelfPollAllowed;        // "SelfPollAllowed"
extern const ZTConstantString keyUseAPOP;                // "UseAPOP"

// Who edits records: the limits and connect targets allowed depend on it.
enum adminUserType : int { rpopAccountUser = 0, rpopDomainAdministrator = 1, rpopServerAdministrator = 2 };

class VRPOP : public VModule {
public:
    static const ZTConstantString ID;
    static const ZTConstantString TooManyAccountRecordsError;  // "Too many account RPOP records"
    static const ZTConstantString TooManyDomainRecordsError;   // "Too many domain RPOP records"
    // Records of account users and domain administrators: port 110, never this server.
    static const ZTConstantString PortNotAllowedError;  // "only port 110 may be polled"
    static const ZTConstantString SelfPollError;  // "polling accounts on the same server is not allowed"
    // A host, user name or password that would break the command line sent to the host.
    static const ZTConstantString BadRecordTextError;  // "illegal symbols in a remote POP record"
    // A new record, or one whose host or user changed, sent with tHiddenPassword: the mark only
    // keeps the password of the record it was shown for.
    // "type the password of the new or changed remote POP record"
    static const ZTConstantString HiddenPasswordError;

    static constexpr int MinAdminPollPeriod = 60;
    static constexpr int MaxPollPeriod = 604800;
    static const char tLeave[];           // "Leave"
    static const char tHiddenPassword[];  // "********"

    VRPOP();
    ~VRPOP() override;
    const ZTString* classID() const override;
    void shutdown() override;
    void close() override;
    bool setSettings(const VSettings* settings) override;
    VSettings* getSettings() override;

    static bool tryToUseAPOP();
    static bool canSelfPoll();
    // Null, or why the poller cannot start the head record now (a constant text).
    static const char* pollerStatus();

    // --- The record store (VRPOPRecords.cpp); each call takes the locks it needs.
    static void initRecords();
    static void retireRecords();
    // A record for every valid element of a stored list (null does nothing); domain null: the
    // server's list. Periods are held within MinAdminPollPeriod..MaxPollPeriod.
    static void restoreRecords(VDomain* domain, ZTArray* list);
    // Records of the domain (identity), those removed while being polled included.
    static int recordsInDomain(const VDomain* domain);
    [[nodiscard]] static ZTError renameAddressAccounts(const char* oldName, const char* newName,
                                                       VDomain* domain);
    [[nodiscard]] static ZTError removeAddressAccounts(const char* name, VDomain* domain);
    // Every record of the domain goes (one being polled when its job ends).
    static void dropDomainRecords(const VDomain* domain);
    // A new array of stored-form records of the domain (or of one account of it, element 1
    // empty) in queue order, each password shown as tHiddenPassword.
    static ZTArray* listRecords(VDomain* domain, const char* account, bool withStatus);
    // Replaces the domain's (or one account's) records by the list. Every new record is checked
    // against the editor's rules and every limit before anything changes: a refused list
    // stores nothing. tHiddenPassword keeps a stored password; a new record cannot have it.
    [[nodiscard]] static ZTError setRecords(VDomain* domain, const char* account, ZTArray* list,
                                            adminUserType editor);
    // Writes the domain's records (the server's when null) to their file.
    [[nodiscard]] static ZTError updateList(VDomain* domain);
    // The server's list file: its contents (null when it is missing or unreadable), and a
    // rewrite.
    static ZTArray* getRPOPAccounts();
    [[nodiscard]] static ZTError setRPOPAccounts(ZTArray* list);
    static int readPollPeriod(const ZTArray* record, adminUserType editor);
    // Test seam: the least period of the server administrator's records (MinAdminPollPeriod),
    // so that integration tests see a second poll soon; 0 restores it.
    static void setLeastAdminPollPeriod(int seconds);
    static bool readLeave(const ZTArray* record);

    // --- For the poll sessions: the end of a job (errorText null: it went well), a failed
    // connection to a host (every record of that host waits), a successful login and listing.
    static void accountDone(hostAccount* record, const char* errorText);
    static void delayHost(const char* host, const char* errorText);
    static void pollSucceeded(hostAccount* record);

    // The least poll period of an account user's or a domain administrator's record.
    static int minUserPollPeriod();

    // --- What the monitor pages show (VRPOPShown.cpp), copied under the record lock.
    struct RecordShown {
        bool serverWide = false;
        bool mainDomain = false;  // a record of the main domain
        std::string domain, account, host, user;
    };
    struct PollShown : RecordShown {
        int jobID = 0;
        std::string peer, status;
        unsigned int started = 0;
        int index = 0, count = 0;  // the message being retrieved (from 0), the host's count
    };
    struct WaitShown : RecordShown {
        uint32_t nextPoll = 0, lastPoll = 0;
        std::string lastError;
    };
    // The polls running now (then the session pool's lock), in no particular order.
    static std::vector<PollShown> showPolls();
    // The idle records in queue order, and the poller's status text (empty: none).
    static std::vector<WaitShown> showWaiting(std::string& status);

private:
    static void poller(ZTObject*);
};

void InstallRPOP();
