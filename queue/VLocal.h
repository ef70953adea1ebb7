// The LOCAL module: takes local-domain addresses (global aliases, then the domain's own
// routing), queues their batches per account and runs the deliverer threads that store them.
// Created once by InstallLocal; the module list owns it. Its host queue has its own lock,
// which also guards the list of running deliverers (then "quick monitor" for their hosts);
// the alias table is replaced whole under aliasesLock, never changed in place; the pool of
// backend delivery connections lives as long as the module and is swapped under its own lock.
// Errors: IncorrectUDWAAddressError, DistributionProhibitedError, MailReceivingDisabledError,
// AccountLookupUnavailableError.
#pragma once

// system
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// foundation
#include "foundation/ZBRef.h"

// kernel
#include "kernel/VModule.h"
#include "kernel/VStreamLogin.h"  // DirectoryUnreadableError

class VHostsQueue;
class VLocalDeliverer;
class VProxyDispatcher;

extern const ZTConstantString IncorrectUDWAAddressError;     // "incorrect UDWA address"
extern const ZTConstantString DistributionProhibitedError;   // "Distribution prohibited"
extern const ZTConstantString DeliveredToAllUsersText;       // "Delivered to all users"
extern const ZTConstantString DeliveredToAllDomainsText;     // "Delivered to all users in all domains"
extern const ZTConstantString DeliveredToMailboxText;        // "Delivered to the user mailbox"
extern const ZTConstantString MailReceivingDisabledError;    // "mail receiving disabled"
extern const ZTConstantString BackendServerError;            // "local delivery backend server error"
extern const ZTConstantString AccountLookupUnavailableError; // "account cannot be looked up now"
extern const ZTConstantString AccountRemovedFromHomeServerError;  // "account removed from its Home Server"
extern const ZTConstantString HomeServerNotMemberError;           // "account Home Server is not a cluster member"
extern const ZTConstantString HomeServerNotSpecifiedError;        // "account Home Server is not specified"

// Its setting keys, which the WebAdmin pages use too.
extern const ZTConstantString keyDetailing;          // "Detailing"
extern const ZTConstantString keyDirectMailboxes;    // "DirectMailboxes"
extern const ZTConstantString keyEnvelopeField;      // "EnvelopeField"
extern const ZTConstantString keyGlobalAliases;      // "GlobalAliases"
extern const ZTConstantString keyPercentFull;        // "PercentFull"
extern const ZTConstantString keyPercentQuotaAlert;  // "PercentQuotaAlert"
extern const ZTConstantString keyQuotaAlertText;     // "QuotaAlertText"
extern const ZTConstantString keyWaitIfDisabled;     // "WaitIfDisabled"
extern const ZTConstantString keyWaitIfFull;         // "WaitIfFull"

class VLocal : public VModule {
public:
    VLocal();
    ~VLocal() override;

    void close() override;
    bool setSettings(const VSettings* settings) override;
    VSettings* getSettings() override;
    [[nodiscard]] ZTError routeLocalAddressFinal(VDomain* domain, char (*host)[255], char (*user)[255],
                                                 bool* canRelay) override;
    [[nodiscard]] ZTError routeNonLocalAddress(char (*host)[255], char (*user)[255], bool* canRelay) override;
    const char* hostReportString() override;
    void enqueue(VMessage* message, const char* host, VAddress* first, VAddress* last) override;
    // Mail the queue holds for an account whose name went (renamed or removed; account null:
    // every account of the domain; domain null: the main domain) fails back to its senders
    // now: at its next try a new account of the old name would take it.
    static void returnHeldMail(const char* domain, const char* account);
    bool check_alive() const { return nRunningDeliverers.load() != 0; }

    static bool supportDirectMailboxes() { return directMailboxes.load(std::memory_order_relaxed); }
    static const char* accountDetailingMode() { return accountDetailing.load(std::memory_order_relaxed); }

    static const char detailingDisabled[];
    static const char detailingCut[];
    static const char detailingMailbox[];
    static const char* const detailingModes[];
    static const char tAllInAllHostName[];

    // Delivery settings the deliverers read.
    static std::atomic<int> percentFull;
    static std::atomic<int> percentQuotaAlert;
    static std::atomic<int> waitIfFull;
    static std::atomic<int> waitIfDisabled;
    static char envelopeHeaderFieldName[50];
    static char quotaAlertText[200];

    // The pool "LOCAL" of delivery connections to cluster backends (null without the module),
    // and the port and the count of idle connections the cluster settings give it.
    static ZBRef<VProxyDispatcher> deliveryDispatcher();
    static void setBackendDeliveryPort(int port);
    static void setBackendDeliveryCache(int count);
    static int getBackendDeliveryPort() { return backendDeliveryPort.load(); }
    static int getBackendDeliveryCache() { return backendDeliveryCache.load(); }
    // Seconds before mail for a backend that had a problem is tried again (60); a test seam
    // of the cluster shortens it at start-up (0 or less: the standard value).
    static void setBackendRetryDelay(int seconds);
    static uint32_t backendRetryDelay() { return backendDelay.load(std::memory_order_relaxed); }

    // The cluster's part of domain routing, installed with the cluster settings: whether an
    // unknown account's Home Server is read from the central directory, and the address of a
    // configured backend by its name (0: not one).
    using BackendAddressHook = unsigned int (*)(const char* name);
    static void setClusterHomeServers(bool (*fromDirectory)(), BackendAddressHook backendAddress);
    static bool homeServersFromDirectory();
    static unsigned int clusterBackendAddress(const char* name);

    VHostsQueue* hostsQueue() const { return localHostsQueue.get(); }
    bool stopping() const { return deliverersStopping.load(std::memory_order_relaxed); }
    // Deliverer bookkeeping (worker threads).
    void delivererRunning(VLocalDeliverer* deliverer);
    // Its last step, once it is no longer counted: its thread is joined by the next start or
    // the close.
    void delivererEnded(VLocalDeliverer* deliverer);
    // Deliverers run while there is work: one more starts when mail comes, or a host waits,
    // and none is idle, up to MaxChannels. One always waits while any host waits (due or
    // delayed); the others end after idleSeconds (60) without work, which a test may shorten.
    static std::atomic<uint32_t> delivererIdleSeconds;
    void startDeliverer(bool mailArrived);
    // An idle deliverer's question whether it may end, after its idle time (timedOut) or a
    // refused wait: true, and it is no longer counted, when the module stops, MaxChannels is 0,
    // its wait was refused (as many as may already wait), or it is not the last one, no host
    // is due, and another waits or no host waits.
    bool idleDelivererMayEnd(bool timedOut);
    // Threads started and not yet joined.
    size_t delivererThreads();

    // One running deliverer as the "LOCALStore" page shows it: its host (empty while idle)
    // with the batches queued for it and their text size.
    struct DelivererShown {
        int number = 0;
        const char* status = nullptr;
        uint32_t statusTime = 0;
        std::string host;
        int batches = 0;
        unsigned int size = 0;
    };
    std::vector<DelivererShown> showDeliverers();

private:
    // The alias for a local part (compared without case), or false.
    bool findGlobalAlias(const char* name, char (*value)[255]) const;
    // threadsLock held.
    void joinRetired();

    ZBRef<VHostsQueue> localHostsQueue;
    std::atomic<bool> deliverersStopping{false};
    std::atomic<int> nRunningDeliverers{0};
    int lastDelivererNumber = 0;
    // Started and not yet waiting for a host: counted as idle (under the host queue's lock).
    int startingDeliverers = 0;
    // Deliveries to different accounts wait on their own syncs: many at once by default.
    std::atomic<int> maxDeliverers{25};
    std::mutex threadsLock;
    std::vector<std::thread> threads;
    // Threads of retired deliverers, joined under threadsLock.
    std::vector<std::thread::id> retired;
    // In the order they started; under the host queue's lock.
    std::vector<VLocalDeliverer*> localDeliverers;
    mutable std::mutex aliasesLock;
    std::shared_ptr<const std::map<std::string, std::string>> globalAliases;

    static std::atomic<bool> directMailboxes;
    static std::atomic<int> backendDeliveryPort;
    static std::atomic<int> backendDeliveryCache;
    static std::atomic<uint32_t> backendDelay;
    static std::atomic<const char*> accountDetailing;
};

void InstallLocal();

// The domain's final routing of a local part (domain null: the main domain): accounts and
// their aliases, "all", detailing, direct mailboxes and unknown accounts. Results are the
// router's.
[[nodiscard]] ZTError routeToDomain(VDomain* domain, char (*host)[255], char (*user)[255], bool* canRelay);
// Detailing and direct-mailbox forms of a local part: user keeps the account's part and
// mailbox receives the mailbox named, if any. True when the detail is only cut, so that the
// address is routed again without it.
bool splitLocalPart(char (*user)[255], std::string& mailbox);
// The account route: host the account (account@domain outside the main domain), user "#"
// and the mailbox when one is given.
[[nodiscard]] ZTError composeLocalRoute(VDomain* domain, char (*host)[255], char (*user)[255],
                                        const char* mailbox);
// The same by the domain's name (null: the main domain), for a domain not loaded; host may
// hold that name. Nothing changes when the route does not fit.
[[nodiscard]] ZTError composeLocalRoute(const char* domainName, char (*host)[255], char (*user)[255],
                                        const char* mailbox);
