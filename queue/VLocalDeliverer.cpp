// The LOCAL deliverers: one host (account) at a time, one stored copy per batch.

// system
#include <strings.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTData.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainRegistry.h"

// accounts
#include "accounts/VAccount.h"

// this folder
#include "queue/VLocal.h"
#include "queue/VLocalDeliverer.h"
#include "queue/VLocalStore.h"
#include "queue/VMessage.h"
#include "queue/VQueue.h"

namespace {

constinit const ZTConstantString NoLocalStoreError{"local mailbox storage is not available"};
// An error is told apart by the address of its constant, not by its text, so this one is never
// equal to VAccount::AccountIsFullError, which the backend path reports.
constinit const ZTConstantString AccountIsFullError{"account is full (quota exceeded)"};
constinit const ZTConstantString AllDistributionError{"distribution to all accounts is not available"};

// A transient store failure is retried for a week before the recipients fail.
constexpr uint32_t transientDelay = 600;
constexpr uint32_t transientMaxAge = 604800;
constexpr uint32_t renameRetryDelay = 20;

// At most this many messages are stored in one mailbox pass.
constexpr size_t groupLimit = 32;

// While this is null, mail for one account is delayed for up to a week, but a message to all
// accounts fails at once.
VLocalStore* installedStore = nullptr;

// Appends one address to a folded, comma-separated header field. The caller keeps column between
// calls: 0 means that nothing is written yet, so the field name goes first. An address that would
// pass 70 starts a new line: at column 50, one of 19 characters gives 50 + 19 + 1 = 70 and stays,
// one of 20 gives 71 and folds.
void AddXRealTo(std::string& header, const char* address, unsigned int& column)
{
    size_t length = std::strlen(address);
    if (column == 0) {
        header += VLocal::envelopeHeaderFieldName;
        header += ": ";
        // The size of the string is the column only because the callers start with an empty
        // header. It can't be 0 here, so the next address is not taken for the first.
        column = unsigned(header.size());
    } else if (column + length + 1 > 70) {
        header += ",\n ";
        // The space after the line break makes the line a continuation of the field and takes up
        // the one column counted here.
        column = 1;
    } else {
        header += ",";
        column++;
    }
    const char* percent = std::strrchr(address, '%');
    if (percent != nullptr && std::strchr(percent, '@') == nullptr) {
        header.append(address, size_t(percent - address));
        header += '@';
        header += percent + 1;
    } else {
        header += address;
    }
    column += unsigned(length);
}

}  // namespace

void VLocalStore::install(VLocalStore* store) { installedStore = store; }
// Takes nothing and returns an error, which deliverMessagesToAll turns into a final failure of the
// batch, not into a delay.
ZTError VLocalStore::distribute(const char*, VMessage*, const char*) { return &AllDistributionError; }
VLocalStore* VLocalStore::installed() { return installedStore; }

// Builds the header that names the routed recipients of a batch. Empty addresses and those naming
// a mailbox with '#' are left out. With none left the header stays empty, otherwise it ends with a
// line break, so that the rules header can be appended directly.
void AddXRealToForBatch(std::string& header, const messageBatch* batch)
{
    unsigned int column = 0;
    for (VAddress* address = batch->first; address != nullptr; address = address->nextInBatch) {
        const char* routed = address->getAddress();
        if (routed[0] != 0 && routed[0] != '#') AddXRealTo(header, routed, column);
        if (address == batch->last) break;
    }
    if (column != 0) header += '\n';
}

void VLocalDeliverer::stampStatus(const char* text)
{
    setStatus(text);
    // Relaxed order is enough, because no other data is published through this time.
    statusTime.store(ZTGMTNonExactTime(), std::memory_order_relaxed);
}

// The life of one deliverer thread: wait for a host, deliver its mail, release it, and wait again
// until the module lets the idle thread end. A host that was taken is released on every round,
// also when the module is stopping; its batches then stay undelivered.
void VLocalDeliverer::worker()
{
    using Clock = std::chrono::steady_clock;
    VHostsQueue* queue = module->hostsQueue();
    module->delivererRunning(this);
    // The idle time is measured on the steady clock, the clock each wait ends by.
    Clock::time_point idleSince = Clock::now();
    for (;;) {
        // Scoped to one round, so that what a delivery leaves in the pool goes before the next
        // host is taken, not at the end of the thread.
        ZBAutoreleasePool pool;
        stampStatus("idle");
        const auto idleTime = std::chrono::seconds(VLocal::delivererIdleSeconds.load(std::memory_order_relaxed));
        const auto idled = Clock::now() - idleSince;
        // Rounded up, so that a wait can't end just short of the idle time: with a limit of 60
        // seconds and 12.4 spent, 47.6 becomes 48. Once the limit has passed the wait is 0, since
        // a negative rest would turn into a huge unsigned number below.
        const auto left = idled < idleTime ? std::chrono::ceil<std::chrono::seconds>(idleTime - idled)
                                           : std::chrono::seconds(0);
        VHostsQueue::NoHost why = VHostsQueue::NoHost::Refused;
        VHost* taken = queue->getWaitingHostWithin(uint32_t(left.count()), &why);
        if (taken == nullptr) {
            const bool timedOut = why == VHostsQueue::NoHost::TimedOut;
            if (module->idleDelivererMayEnd(timedOut)) break;
            // Without a new start the rest would stay 0 and the loop would spin. Other refusals
            // leave the start alone, so the time before them still counts as idle.
            if (timedOut) idleSince = Clock::now();
            continue;
        }
        // Hosts waiting behind this one get a deliverer of their own, which also waits out
        // their delays.
        module->startDeliverer(false);
        // Published for other threads; this one goes on with its own pointer, which it still needs
        // for the release after this field is cleared.
        host.store(taken, std::memory_order_release);
        stampStatus("delivering");
        if (!module->stopping()) {
            if (taken->getName()[0] == '*') deliverMessagesToAll(taken);
            else deliverMessages(taken);
        }
        // The page reads the host under "quick monitor"; a released host may be freed.
        if (quickMonitorLock != nullptr) {
            ZBLockHolder holder(*quickMonitorLock);
            host.store(nullptr, std::memory_order_release);
        } else {
            host.store(nullptr, std::memory_order_release);
        }
        queue->releaseActiveHost(taken);
        // Idle time counts from the end of the work, so a long delivery does not use it up.
        idleSince = Clock::now();
    }
    module->delivererEnded(this);
}

// Hands each batch to the store's distribution, one at a time. Any error is final here, and done()
// closes the batch either way, which lets the loop move on to the next one.
void VLocalDeliverer::deliverMessagesToAll(VHost* host)
{
    // "*": the main domain; "*@name": that domain; "*@*": every domain.
    const char* name = host->getName();
    bool allDomains = strcasecmp(name, "*@*") == 0;
    // For a bare "*" name[1] is the closing zero byte, so the domain stays empty. "*@example.com"
    // gives "example.com".
    std::string domain = name[1] == '@' ? name + 2 : "";
    VLocalStore* store = VLocalStore::installed();
    setStatus("storing a message");
    while (!module->stopping()) {
        messageBatch* batch = host->lockedFirstBatch();
        if (batch == nullptr) break;
        std::string header;
        AddXRealToForBatch(header, batch);
        // A null domain means every domain and an empty one the main domain, so the two must stay
        // distinct.
        ZTError error = store != nullptr ? store->distribute(allDomains ? nullptr : domain.c_str(), batch->message, header.c_str())
                                         : &NoLocalStoreError;
        unsigned int number = batch->message->getID().numericValue();
        if (error == nullptr) {
            module->log(2, "%f delivered to all in %s", number, name);
            batch->done(VDeliveryOutcome::Delivered,
                        allDomains ? &DeliveredToAllDomainsText : &DeliveredToAllUsersText);
        } else {
            module->log(1, "%f distribution to %s failed. %X", number, name, error);
            batch->done(VDeliveryOutcome::Failed, error);
        }
    }
}

// Delivers what waits for one account. The checks come first, and a failed one settles or delays
// all batches of the host together, before any message is stored. Then the loop takes batches from
// the front until none is left, the module stops, or the store reports a transient failure.
void VLocalDeliverer::deliverMessages(VHost* host)
{
    std::string account(host->getName());
    std::string domain;
    // A name without an at sign leaves the domain empty.
    size_t at = account.find('@');
    if (at != std::string::npos) {
        domain = account.substr(at + 1);
        account.resize(at);
    }
    VLocalStore* store = VLocalStore::installed();
    if (store == nullptr) {
        host->setDelayAndRejectOld(&NoLocalStoreError, transientDelay, transientMaxAge, 0, 0);
        return;
    }
    setStatus("opening account");
    unsigned int backend = 0;
    if (ZTError error = store->checkMailEnabled(domain.c_str(), account.c_str(), &backend)) {
        // Without a backend number there is nowhere to send the mail, and the error falls through
        // to the general delay below.
        if (error == &VDomain::AccountShouldProxy && backend != 0) {
            sendToBackend(backend, domain.c_str(), account.c_str());
            return;
        }
        if (error == &AccountLookupUnavailableError) {
            // The cluster's controller is away: the mail waits as for a backend problem.
            module->log(3, "cannot open '%s' now: %X", account.c_str(), error);
            host->setDelayAndRejectOld(error, VLocal::backendRetryDelay(), transientMaxAge, 0, 0);
            return;
        }
        // The name went (renamed or removed) while its mail waited here: it goes back to the
        // senders now, as the mail held for the name did; later it would reach a new account
        // of that name, or only fail days on as "mail receiving disabled". A domain in the
        // middle of a rename may yet come back under this name, if the rename fails.
        if (error == &VDomain::UnknownDomainNameError) {
            if (!VDomainRegistry::domainNameHeld(domain.c_str())) {
                module->log(1, "failed to open local domain '%s'. %X", domain.c_str(), error);
                host->doneBatches(VDeliveryOutcome::Failed, error);
                return;
            }
            // A rename takes moments: the mail is tried again soon, under whichever name won.
            module->log(3, "cannot open '%s' now: %X", account.c_str(), error);
            host->setDelayAndRejectOld(error, renameRetryDelay, transientMaxAge, 0, 0);
            return;
        }
        if (error == &VAccount::AccountNotFoundError) {
            module->log(1, "failed to open account '%s': %X", account.c_str(), error);
            host->doneBatches(VDeliveryOutcome::Failed, error);
            return;
        }
        module->log(3, "cannot deliver to '%s': %X", account.c_str(), error);
        // Whatever error was not matched above ends here: the log keeps the real one, while the
        // recipients are given the general reason.
        host->setDelayAndRejectOld(&MailReceivingDisabledError, 900,
                                   uint32_t(VLocal::waitIfDisabled.load()), 0, 0);
        return;
    }
    // A wait below 1 switches the check off, and the store is not even asked. The limit itself
    // counts as full: with a limit of 95, an account at 95 percent is delayed and one at 94 is
    // not.
    int full = VLocal::waitIfFull.load() >= 1 ? store->percentFull(domain.c_str(), account.c_str()) : 0;
    if (VLocal::waitIfFull.load() >= 1 && full >= VLocal::percentFull.load()) {
        module->log(3, "delaying mail to '%s': account is %d%% full", account.c_str(), full);
        host->setDelayAndRejectOld(&AccountIsFullError, 3600, uint32_t(VLocal::waitIfFull.load()), 0, 0);
        return;
    }
    setStatus("delivering");
    while (!module->stopping()) {
        // Several messages waiting for the account share one mailbox sync.
        messageBatch* group[groupLimit];
        size_t grouped = takeGroup(host, group, groupLimit);
        if (grouped > 1) {
            ZTError error = nullptr;
            if (!deliverGroup(store, domain.c_str(), account.c_str(), group, grouped, error)) {
                host->setDelayAndRejectOld(error, transientDelay, transientMaxAge, 0, 0);
                return;
            }
            continue;
        }
        // One taken is the first; none may still leave a first that names a mailbox.
        messageBatch* batch = grouped == 1 ? group[0] : host->lockedFirstBatch();
        if (batch == nullptr) break;
        ZTError error = nullptr;
        if (!deliverBatch(store, domain.c_str(), account.c_str(), batch, error)) {
            // The account cannot take mail now: every batch of it waits.
            host->setDelayAndRejectOld(error, transientDelay, transientMaxAge, 0, 0);
            return;
        }
    }
}

// Stores one message for its recipients: first each one that names a mailbox, then all the others
// with a single delivery. False means a transient failure and leaves the unfinished recipients in
// the batch. Those already reported are closed one by one, so the retry does not store their
// copies again.
bool VLocalDeliverer::deliverBatch(VLocalStore* store, const char* domain, const char* account,
                                   messageBatch* batch, ZTError& error)
{
    VMessage* message = batch->message;
    if (VLocal::supportDirectMailboxes()) {
        VAddress* address = batch->first;
        while (address != nullptr) {
            // Read before the address is reported, since doneAddress may unlink it or change the
            // batch's last one.
            VAddress* following = address == batch->last ? nullptr : address->nextInBatch;
            const char* routed = address->getAddress();
            if (routed[0] == '#') {
                // A mailbox that does not let the sender post sends the message to INBOX.
                std::string storedIn = routed + 1;
                VLocalStore::Outcome outcome =
                    store->store(domain, account, routed + 1, true, message, "", error, &storedIn);
                if (outcome == VLocalStore::Transient) return false;
                if (outcome == VLocalStore::Stored) {
                    module->log(2, "%f delivered to %s", message->getID().numericValue(), storedIn.c_str());
                    batch->doneAddress(address, VDeliveryOutcome::Delivered, &DeliveredToMailboxText);
                } else {
                    module->log(1, "%f failed to deliver to '%s'. %X", message->getID().numericValue(), routed + 1, error);
                    batch->doneAddress(address, VDeliveryOutcome::Failed, error);
                }
            }
            address = following;
        }
    }
    // When all recipients named mailboxes, each has its own report by now. The batch itself must
    // still be closed, and there is nothing left to store for INBOX.
    if (batch->isEmpty()) {
        batch->done(VDeliveryOutcome::Delivered, &DeliveredToMailboxText);
        return true;
    }
    std::string header;
    AddXRealToForBatch(header, batch);
    if (const ZTData* rules = message->getRulesHeader()) header.append(rules->bytes(), rules->length());
    std::string failText;
    switch (store->deliver(domain, account, message, batch->first, batch->last, header.c_str(), error, failText)) {
    case VLocalStore::Stored:
        module->log(2, "%f delivered", message->getID().numericValue());
        batch->done(VDeliveryOutcome::Delivered, &DeliveredToMailboxText);
        return true;
    case VLocalStore::Permanent:
        // True although the message failed: the fault lies with this message, so the account's
        // next batches are still tried.
        failBatch(batch, failText, error);
        return true;
    case VLocalStore::Transient:
        break;
    }
    module->log(3, "%f delivery delayed. %X", message->getID().numericValue(), error);
    return false;
}

// Closes a batch for good. A text from the rules takes precedence over the error as the reason
// reported to the sender.
void VLocalDeliverer::failBatch(messageBatch* batch, const std::string& failText, ZTError error)
{
    unsigned int number = batch->message->getID().numericValue();
    if (!failText.empty()) {
        module->log(1, "%f rejected by rules: %s", number, failText.c_str());
        batch->done(VDeliveryOutcome::Failed, VReportText::made(failText.c_str()));
        return;
    }
    module->log(1, "%f failed to deliver. %X", number, error);
    batch->done(VDeliveryOutcome::Failed, error);
}

// Collects the unbroken run of batches at the front that need only INBOX, and removes none of
// them; they leave when they are reported. With two such batches, then one naming a mailbox, then
// another plain one, it returns 2. The next call returns 0, and the caller takes the third batch
// alone, so the order is kept.
size_t VLocalDeliverer::takeGroup(VHost* host, messageBatch** group, size_t max)
{
    size_t count = 0;
    ZBLockHolder holder(module->hostsQueue()->getLock());
    for (messageBatch* batch = host->firstBatch(); batch != nullptr && count < max; batch = batch->next) {
        // An empty batch ends the run too; deliverBatch closes it without storing anything.
        bool inboxOnly = !batch->isEmpty();
        for (VAddress* address = batch->first; inboxOnly && address != nullptr; address = address->nextInBatch) {
            // A recipient naming a mailbox takes the single-message path.
            if (VLocal::supportDirectMailboxes() && address->getAddress()[0] == '#') inboxOnly = false;
            if (address == batch->last) break;
        }
        if (!inboxOnly) break;
        group[count++] = batch;
    }
    return count;
}

// Stores several messages in one call and reports each by its own outcome. False means that at
// least one was transient. The caller then delays the whole host, which touches only the batches
// still open, as the stored and failed ones are closed here.
bool VLocalDeliverer::deliverGroup(VLocalStore* store, const char* domain, const char* account,
                                   messageBatch** group, size_t count, ZTError& error)
{
    // items[i] and group[i] belong to the same batch throughout; the outcomes are matched by index
    // alone.
    std::vector<VLocalStore::BatchItem> items(count);
    for (size_t i = 0; i < count; i++) {
        VLocalStore::BatchItem& item = items[i];
        item.message = group[i]->message;
        item.first = group[i]->first;
        item.last = group[i]->last;
        AddXRealToForBatch(item.header, group[i]);
        if (const ZTData* rules = item.message->getRulesHeader()) item.header.append(rules->bytes(), rules->length());
    }
    store->storeBatch(domain, account, items.data(), count);
    // Reported only now: every Stored outcome is already durable.
    bool allTaken = true;
    for (size_t i = 0; i < count; i++) {
        unsigned int number = items[i].message->getID().numericValue();
        switch (items[i].outcome) {
        case VLocalStore::Stored:
            module->log(2, "%f delivered", number);
            group[i]->done(VDeliveryOutcome::Delivered, &DeliveredToMailboxText);
            break;
        case VLocalStore::Permanent:
            failBatch(group[i], items[i].failText, items[i].error);
            break;
        case VLocalStore::Transient:
            module->log(3, "%f delivery delayed. %X", number, items[i].error);
            // The first transient error is the one passed on: if the second and fifth messages are
            // delayed, the caller gets the error of the second. The loop still runs to the end, so
            // that messages stored after a delayed one are reported and not stored twice.
            if (allTaken) error = items[i].error;
            allTaken = false;
            break;
        }
    }
    return allTaken;
}
