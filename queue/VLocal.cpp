// The LOCAL module: registry entry, settings, routing and the hand-over of batches.

// system
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/UTF8Converter.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"
#include "kernel/VStreamProxy.h"

// accounts
#include "accounts/VAccount.h"

// domains
#include "domains/VDomain.h"

// this folder
#include "queue/VLocal.h"
#include "queue/VLocalDeliverer.h"
#include "queue/VLocalStore.h"
#include "queue/VMessage.h"
#include "queue/VProxyDelivery.h"
#include "queue/VQueue.h"

// Takes addresses of local domains, keeps their message batches in a host queue with one host per
// account, and runs the worker threads that empty it. An address is first tried as a global alias
// and then goes to the domain's own routing; the resulting host name is what enqueue() files the
// batch under. Each arrival may start one more deliverer, and idle ones ask leave to end. The
// running and starting counts change under the host queue's lock, the thread objects under
// threadsLock. close() sets the stop flag first, then joins the threads, and closes the queue
// last.
constinit const ZTConstantString IncorrectUDWAAddressError{"incorrect UDWA address"};
constinit const ZTConstantString DistributionProhibitedError{"Distribution prohibited"};
constinit const ZTConstantString DeliveredToAllUsersText{"Delivered to all users"};
constinit const ZTConstantString DeliveredToAllDomainsText{"Delivered to all users in all domains"};
constinit const ZTConstantString DeliveredToMailboxText{"Delivered to the user mailbox"};
constinit const ZTConstantString MailReceivingDisabledError{"mail receiving disabled"};
constinit const ZTConstantString BackendServerError{"local delivery backend server error"};
constinit const ZTConstantString AccountLookupUnavailableError{"account cannot be looked up now"};
constinit const ZTConstantString AccountRemovedFromHomeServerError{"account removed from its Home Server"};
constinit const ZTConstantString HomeServerNotMemberError{"account Home Server is not a cluster member"};
constinit const ZTConstantString HomeServerNotSpecifiedError{"account Home Server is not specified"};

const char VLocal::detailingDisabled[] = "Disabled";
const char VLocal::detailingCut[] = "Enabled";
const char VLocal::detailingMailbox[] = "Direct Mailbox";
// The null entry ends the list. setSettings() passes this list to getEnum() and stores the pointer
// it gets back, so accountDetailing holds a pointer to static text and not a copy.
const char* const VLocal::detailingModes[] = {detailingDisabled, detailingCut, detailingMailbox,
                                              nullptr};
const char VLocal::tAllInAllHostName[] = "*@*";

// Atomics, because setSettings() may write them while deliverer threads read them.
std::atomic<int> VLocal::percentFull{100};
std::atomic<int> VLocal::percentQuotaAlert{95};
std::atomic<int> VLocal::waitIfFull{0};
std::atomic<int> VLocal::waitIfDisabled{172800};
char VLocal::envelopeHeaderFieldName[50] = "X-Real-To";
char VLocal::quotaAlertText[200] = "account is over quota";
std::atomic<bool> VLocal::directMailboxes{true};
std::atomic<const char*> VLocal::accountDetailing{VLocal::detailingDisabled};
std::atomic<int> VLocal::backendDeliveryPort{25};
std::atomic<int> VLocal::backendDeliveryCache{10};
std::atomic<uint32_t> VLocal::backendDelay{60};
std::atomic<uint32_t> VLocal::delivererIdleSeconds{60};

constinit const ZTConstantString keyPercentFull{"PercentFull"};
constinit const ZTConstantString keyPercentQuotaAlert{"PercentQuotaAlert"};
constinit const ZTConstantString keyWaitIfFull{"WaitIfFull"};
constinit const ZTConstantString keyWaitIfDisabled{"WaitIfDisabled"};
constinit const ZTConstantString keyEnvelopeField{"EnvelopeField"};
constinit const ZTConstantString keyQuotaAlertText{"QuotaAlertText"};
constinit const ZTConstantString keyDirectMailboxes{"DirectMailboxes"};
constinit const ZTConstantString keyDetailing{"Detailing"};
constinit const ZTConstantString keyGlobalAliases{"GlobalAliases"};

namespace {

std::string Lower(const char* text)
{
    std::string out(text);
    // The cast matters: tolower() is undefined for a negative char, which is what a byte above 127
    // is where char is signed.
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

void LowerInPlace(char* text)
{
    for (; *text != 0; text++) *text = char(std::tolower(static_cast<unsigned char>(*text)));
}

ZBLock& deliveryPoolLock()
{
    // A function-local static is built at its first use, so the lock exists whichever static
    // initializer or thread asks first.
    static ZBLock lock("LOCAL delivery pool");
    return lock;
}
ZBRef<VProxyDispatcher> deliveryPool;

// Both stay null until setClusterHomeServers() is called; until then the directory question is
// answered false and each backend address is 0.
std::atomic<bool (*)()> homeServersHook{nullptr};
std::atomic<VLocal::BackendAddressHook> backendAddressHook{nullptr};

bool EndsWithNoCase(const char* text, size_t length, const char* suffix)
{
    // The length must be that of the whole text, since strcasecmp() compares up to the terminator.
    // It is tested first because a text shorter than the suffix would put the pointer before its
    // start.
    size_t n = std::strlen(suffix);
    return length >= n && strcasecmp(text + length - n, suffix) == 0;
}

}  // namespace

VLocal::VLocal() : VModule("LOCAL")
{
    localHostsQueue = ZBRef<VHostsQueue>::adopt(new VHostsQueue(this));
    // Starts as an empty table and not as null, so findGlobalAlias() and getSettings() can use it
    // without a test before settings arrive.
    globalAliases = std::make_shared<const std::map<std::string, std::string>>();
    joinRoleList(NonLocalRouteModules);
    theLocalModule = this;
    ZBRef<VProxyDispatcher> pool =
        ZBRef<VProxyDispatcher>::adopt(new VProxyDispatcher("LOCAL", VProxyDelivery::generator));
    pool->setPort(backendDeliveryPort.load());
    pool->setMaxToKeep(backendDeliveryCache.load());
    pool->setConnectTimeout(VProxyDelivery::greetingTimeout);
    {
        // After the swap the local variable holds the former pool, if there was one. It is let go
        // at the end of the constructor, outside the lock.
        ZBXLocker exclusive(deliveryPoolLock());
        std::swap(deliveryPool, pool);
    }
    ServerLog(4, "LOCAL installed");
}

VLocal::~VLocal()
{
    {
        // Declared outside the locked block on purpose: the pool reference is dropped after the
        // lock is released, so closing connections does not hold up deliveryDispatcher().
        ZBRef<VProxyDispatcher> pool;
        {
            ZBXLocker exclusive(deliveryPoolLock());
            std::swap(deliveryPool, pool);
        }
    }
    localHostsQueue = nullptr;
    // Cleared only while it still points here, so that destroying one module does not unset
    // another that has taken its place.
    if (theLocalModule == this) theLocalModule = nullptr;
}

void VLocal::setClusterHomeServers(bool (*fromDirectory)(), BackendAddressHook backendAddress)
{
    homeServersHook.store(fromDirectory);
    backendAddressHook.store(backendAddress);
}

bool VLocal::homeServersFromDirectory()
{
    // Loaded once into a local, so the pointer tested is the pointer called even if the hook is
    // replaced in between.
    bool (*hook)() = homeServersHook.load();
    return hook != nullptr && hook();
}

unsigned int VLocal::clusterBackendAddress(const char* name)
{
    BackendAddressHook hook = backendAddressHook.load();
    return hook != nullptr ? hook(name) : 0;
}

ZBRef<VProxyDispatcher> VLocal::deliveryDispatcher()
{
    // The reference is copied under the shared lock. The caller then holds the pool itself, and it
    // stays alive even if the module is destroyed meanwhile.
    ZBSLocker shared(deliveryPoolLock());
    return deliveryPool;
}

void VLocal::setBackendDeliveryPort(int port)
{
    // The value is stored before the pool is looked up. Without a module there is no pool yet, and
    // the constructor takes the port from here when it makes one.
    backendDeliveryPort.store(port);
    if (ZBRef<VProxyDispatcher> pool = deliveryDispatcher()) pool->setPort(port);
}

void VLocal::setBackendDeliveryCache(int count)
{
    backendDeliveryCache.store(count);
    if (ZBRef<VProxyDispatcher> pool = deliveryDispatcher()) pool->setMaxToKeep(count);
}

void VLocal::setBackendRetryDelay(int seconds) { backendDelay.store(seconds > 0 ? uint32_t(seconds) : 60u); }

bool VLocal::setSettings(const VSettings* settings)
{
    // In the reads below the call stands before "&& ok": one bad value makes the result false but
    // does not keep the later settings from being read.
    bool ok = VModule::setSettings(settings);
    if (settings != nullptr) {
        ok = settings->getInt(maxDeliverers, 0, 50, &keyMaxChannels) && ok;
        ok = settings->getInt(percentFull, 0, 100, &keyPercentFull) && ok;
        ok = settings->getInt(percentQuotaAlert, -1, 100, &keyPercentQuotaAlert) && ok;
        ok = settings->getTimeDelta(waitIfFull, 0, 2592000, &keyWaitIfFull) && ok;
        ok = settings->getTimeDelta(waitIfDisabled, 0, 2592000, &keyWaitIfDisabled) && ok;
        ok = settings->getFieldName(envelopeHeaderFieldName, sizeof envelopeHeaderFieldName,
                                    &keyEnvelopeField) && ok;
        ok = settings->getString(quotaAlertText, sizeof quotaAlertText, &keyQuotaAlertText) && ok;
        // A longer text is cut to the buffer: not inside a character, which would end the alert
        // IMAP clients are sent, and the stored setting, in a broken byte.
        DropCutUTF8CharacterIfFull(quotaAlertText, sizeof quotaAlertText);
        // getBoolean() wants a plain bool, so the atomic goes through a local that starts with the
        // current value. The detailing mode below is handled the same way.
        bool direct = directMailboxes;
        ok = settings->getBoolean(&direct, &keyDirectMailboxes) && ok;
        directMailboxes = direct;
        const char* detailing = accountDetailing;
        ok = settings->getEnum(&detailing, detailingModes, &keyDetailing) && ok;
        accountDetailing = detailing;
        // Without this key the present table stays. Otherwise a new one is filled aside and put in
        // place in one step, so a reader sees the old or the new table whole. Names are lowered:
        // if "Sales" and "sales" are both given, the one with the higher index wins.
        if (ZTDictionary* aliases = settings->dictionaryForKey(&keyGlobalAliases)) {
            auto table = std::make_shared<std::map<std::string, std::string>>();
            for (unsigned int i = 0; i < aliases->count(); i++) {
                const char* value = aliases->cStringAtIndex(i);
                if (value != nullptr) (*table)[Lower(aliases->keyAtIndex(i))] = value;
            }
            std::lock_guard<std::mutex> guard(aliasesLock);
            globalAliases = std::move(table);
        }
        // The accounts read these for their quota alert and envelope header.
        VAccount::percentFull = percentFull.load();
        VAccount::percentQuotaAlert = percentQuotaAlert.load();
        std::snprintf(VAccount::quotaAlertText, sizeof VAccount::quotaAlertText, "%s", quotaAlertText);
        std::snprintf(VAccount::envelopeHeaderFieldName, sizeof VAccount::envelopeHeaderFieldName, "%s",
                      envelopeHeaderFieldName);
    }
    // Done for null settings too. The deliverer start that follows matters when the limit was 0
    // and is now higher: mail may be waiting with no thread to take it, and with none running one
    // is started even without new mail.
    localHostsQueue->setMaxProcessors(maxDeliverers.load());
    startDeliverer(false);
    return ok;
}

VSettings* VLocal::getSettings()
{
    VSettings* settings = VModule::getSettings();
    settings->addInt(maxDeliverers.load(), &keyMaxChannels);
    settings->addInt(percentFull, &keyPercentFull);
    settings->addInt(percentQuotaAlert, &keyPercentQuotaAlert);
    settings->addTimeDelta(waitIfFull, &keyWaitIfFull);
    settings->addTimeDelta(waitIfDisabled, &keyWaitIfDisabled);
    settings->addString(envelopeHeaderFieldName, &keyEnvelopeField);
    settings->addString(quotaAlertText, &keyQuotaAlertText);
    settings->addBoolean(directMailboxes, &keyDirectMailboxes);
    settings->addString(accountDetailing, &keyDetailing);
    // Only the pointer is copied under the lock; the dictionary is then built from a table that
    // does not change. Its names come back in lower case, as setSettings() stored them.
    std::shared_ptr<const std::map<std::string, std::string>> table;
    {
        std::lock_guard<std::mutex> guard(aliasesLock);
        table = globalAliases;
    }
    ZBRef<ZTDictionary> aliases = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    for (const auto& [name, value] : *table)
        aliases->setObjectForKey(new ZTString(value.c_str(), ZTObject::autoreleasedObject), name.c_str());
    settings->setObjectForKey(aliases.get(), &keyGlobalAliases);
    return settings;
}

bool VLocal::findGlobalAlias(const char* name, char (*value)[255]) const
{
    std::shared_ptr<const std::map<std::string, std::string>> table;
    {
        std::lock_guard<std::mutex> guard(aliasesLock);
        table = globalAliases;
    }
    // The table's keys are lower case, so the name must be lowered as well or "Sales" would not
    // find "sales".
    auto found = table->find(Lower(name));
    if (found == table->end()) return false;
    // strncpy() writes no terminator when the alias has 253 characters or more, so one is set by
    // hand. An alias of 300 characters is cut to its first 253.
    std::strncpy(*value, found->second.c_str(), 253);
    (*value)[253] = 0;
    return true;
}

ZTError VLocal::routeLocalAddressFinal(VDomain* domain, char (*host)[255], char (*user)[255],
                                       bool* canRelay)
{
    // Tested before the aliases, so a global alias of this name has no effect.
    if (strcasecmp(*user, "LoginPage") == 0) return &RouteFoundCode;
    char alias[255];
    // The alias replaces the whole address: the host is emptied, the user becomes the alias text,
    // and the retry code sends the result through routing from the start. The domain is not looked
    // at here, so an alias holds for each domain whose addresses reach this method.
    if (findGlobalAlias(*user, &alias)) {
        (*host)[0] = 0;
        std::memcpy(*user, alias, sizeof alias);
        if (canRelay != nullptr) *canRelay = true;
        return &RetryRoutingCode;
    }
    return routeToDomain(domain, host, user, canRelay);
}

ZTError VLocal::routeNonLocalAddress(char (*host)[255], char (*user)[255], bool*)
{
    // Two special host endings name an account directly. With ".local" the rest is the host:
    // "John.local" has 10 characters, is ended at index 4 and becomes "john", with the user
    // unchanged. At least 7 characters are required so that something stands before the ending.
    // Other hosts get null, meaning this module does not route them.
    size_t length = std::strlen(*host);
    if (length >= 7 && EndsWithNoCase(*host, length, ".local")) {
        (*host)[length - 6] = 0;
        LowerInPlace(*host);
        return &RouteFoundCode;
    }
    if (length < 8 || !EndsWithNoCase(*host, length, ".domain")) return nullptr;
    // Copied out first, because the host buffer is overwritten with the finished route further
    // down.
    std::string domainName(*host, length - 7);
    std::string account;
    size_t userLength = std::strlen(*user);
    size_t cut = 0;
    for (size_t i = userLength; i-- > 1;) {
        if ((*user)[i] == '@' || (*user)[i] == '%') {
            cut = i;
            break;
        }
    }
    if (cut != 0) {
        account.assign(*user + cut + 1);
        (*user)[cut] = 0;
    } else {
        account.assign(*user);
    }
    // At most 253 characters and the terminator go into the 255-byte host buffer, so the copy
    // below fits.
    if (account.size() + 1 + domainName.size() > 253) return &IncorrectUDWAAddressError;
    std::string route = account + "@" + domainName;
    std::memcpy(*host, route.c_str(), route.size() + 1);
    LowerInPlace(*host);
    return &RouteFoundCode;
}

const char* VLocal::hostReportString() { return "(account ^1)"; }

namespace {

// Which hosts to match: a null domain stands for the main domain, a null account for a whole named
// domain. Both null is turned away by returnHeldMail() before the matching starts.
struct HeldMailOwner {
    const char* domain;
    const char* account;
};

// A host is "account" in the main domain, "account@domain" in another; "*" and "*@domain"
// are the domain's distributions to all, which go with the whole domain only.
bool HostOfOwner(const char* host, const void* context)
{
    const HeldMailOwner& owner = *static_cast<const HeldMailOwner*>(context);
    const char* at = std::strchr(host, '@');
    if (owner.domain == nullptr) return at == nullptr && strcasecmp(host, owner.account) == 0;
    if (at == nullptr || strcasecmp(at + 1, owner.domain) != 0) return false;
    size_t length = size_t(at - host);
    return owner.account == nullptr ||
           (std::strlen(owner.account) == length && strncasecmp(host, owner.account, length) == 0);
}

}  // namespace

void VLocal::returnHeldMail(const char* domain, const char* account)
{
    // The main domain cannot be named as a whole: with both null, HostOfOwner() would have no
    // account to compare with.
    if (account == nullptr && domain == nullptr) return;
    ZBRef<VLocal> module(dynamic_cast<VLocal*>(VModule::findModuleByName("LOCAL")));
    if (!module || !module->localHostsQueue) return;
    HeldMailOwner owner{domain, account};
    VReportText report = account != nullptr ? VReportText(&VAccount::AccountNotFoundError)
                                            : VReportText(&VDomain::UnknownDomainNameError);
    int failed = module->localHostsQueue->rejectWaitingHosts(HostOfOwner, &owner, report);
    if (failed != 0)
        module->log(2, "%d held message(s) for %s%s%s returned", failed, account != nullptr ? account : "*",
                    domain != nullptr ? "@" : "", domain != nullptr ? domain : "");
}

void VLocal::enqueue(VMessage* message, const char* host, VAddress* first, VAddress* last)
{
    // After close() has begun no deliverer would take the batch, so none is made.
    if (deliverersStopping) {
        log(0, "%f enqueueing into closed queue", message->getID().numericValue());
        return;
    }
    if (first == nullptr) return;
    messageBatch* batch = messageBatch::create(*this, message, first, last);
    if (batch == nullptr) return;
    // The batch is in the queue before a deliverer is asked for, so that a new thread finds the
    // work that caused it.
    localHostsQueue->enqueueMessageToHost(host, batch);
    startDeliverer(true);
}

void VLocal::delivererRunning(VLocalDeliverer* deliverer)
{
    // Joining the list and leaving the starting count happen under one lock. Until then
    // startDeliverer() treats this thread as idle and does not start another for the same mail.
    localHostsQueue->lock();
    localDeliverers.push_back(deliverer);
    startingDeliverers--;
    localHostsQueue->unlock();
}

void VLocal::delivererEnded(VLocalDeliverer* deliverer)
{
    {
        // A thread cannot join itself, so it leaves its id for joinRetired(). The running count is
        // not touched here, since idleDelivererMayEnd() has already lowered it.
        std::lock_guard<std::mutex> guard(threadsLock);
        // A close joins every thread itself.
        if (!deliverersStopping) retired.push_back(std::this_thread::get_id());
    }
    localHostsQueue->lock();
    localDeliverers.erase(std::remove(localDeliverers.begin(), localDeliverers.end(), deliverer), localDeliverers.end());
    localHostsQueue->unlock();
}

std::vector<VLocal::DelivererShown> VLocal::showDeliverers()
{
    std::vector<DelivererShown> shown;
    // Held for the whole walk, so that no deliverer joins or leaves the list while rows are made.
    localHostsQueue->lock();
    for (const VLocalDeliverer* deliverer : localDeliverers) {
        DelivererShown& row = shown.emplace_back();
        row.number = deliverer->getNumber();
        row.status = deliverer->getStatus();
        row.statusTime = deliverer->getStatusTime();
        // Queue lock, then "quick monitor": the host stays active (and alive) meanwhile.
        if (quickMonitorLock == nullptr) continue;
        ZBLockHolder holder(*quickMonitorLock);
        if (const VHost* host = deliverer->currentHost()) {
            row.host = host->getName();
            for (const messageBatch* batch = host->firstBatch(); batch != nullptr; batch = batch->next) {
                // An empty batch is counted here but adds nothing to the size. For the others the
                // size leaves out what is stored before the message header.
                row.batches++;
                if (!batch->isEmpty())
                    row.size += batch->message->getSize() - batch->message->getHeaderStart();
            }
        }
    }
    localHostsQueue->unlock();
    return shown;
}

void VLocal::startDeliverer(bool mailArrived)
{
    // Works in three steps: reserve a place in the counts under the queue lock, create the thread
    // under threadsLock, and give the place back if that fails. The caller must not hold the host
    // queue's lock: joinRetired() may wait for a thread that still needs it to finish
    // delivererEnded().
    if (deliverersStopping) return;
    int number;
    {
        ZBLockHolder holder(localHostsQueue->getLock());
        int count = nRunningDeliverers.load();
        if (count >= maxDeliverers.load()) return;
        bool allBusy = startingDeliverers == 0 && localHostsQueue->idleProcessors() == 0;
        // With none running, one is started in any case. Otherwise there must be no starting or
        // idle deliverer, and a reason to add one: with 3 running and 1 idle nothing happens; with
        // 3 busy and new mail a fourth starts.
        if (count != 0 && !(allBusy && (mailArrived || localHostsQueue->hostWaiting()))) return;
        // Counted before the thread runs, so that the next arrival sees it as idle.
        nRunningDeliverers++;
        startingDeliverers++;
        number = ++lastDelivererNumber;
    }
    std::lock_guard<std::mutex> guard(threadsLock);
    joinRetired();
    // Asked again under threadsLock. close() sets the flag before it takes the thread list under
    // this lock, so a thread added here is in the list it takes; one added later would not be
    // joined.
    if (!deliverersStopping) {
        try {
            threads.emplace_back([this, number] { VLocalDeliverer(this, number).worker(); });
            return;
        } catch (const std::exception& failure) {
            // The mail stays queued for the deliverers that run.
            log(0, "failed to start deliverer #%d: %s", number, failure.what());
        }
    }
    // Reached when the module is stopping or the thread could not be created. The place reserved
    // above is given back, or the lost deliverer would count as idle for good and hold back later
    // starts.
    ZBLockHolder holder(localHostsQueue->getLock());
    nRunningDeliverers--;
    startingDeliverers--;
}

bool VLocal::idleDelivererMayEnd(bool timedOut)
{
    // Deciding and counting down are one step under the lock. If two idle deliverers time out
    // together, the first lowers the count from 2 to 1 and ends; the second then sees 1 and stays.
    // Without this both could leave.
    ZBLockHolder holder(localHostsQueue->getLock());
    const int count = nRunningDeliverers.load();
    const int limit = maxDeliverers.load();
    bool end;
    // A refused wait means as many already wait as may, so this one is not needed; waiting
    // again at once would only spin. (Settings start one again if none is left.)
    if (deliverersStopping || limit == 0 || !timedOut) end = true;
    // Mail that came meanwhile is taken first.
    else if (count <= 1 || localHostsQueue->hostDue()) end = false;
    // Someone has to wait for the next delayed host.
    else end = localHostsQueue->idleProcessors() != 0 || !localHostsQueue->hostWaiting();
    if (end) nRunningDeliverers--;
    return end;
}

size_t VLocal::delivererThreads()
{
    // Counts ended threads too, until a later start or the close joins them.
    std::lock_guard<std::mutex> guard(threadsLock);
    return threads.size();
}

void VLocal::joinRetired()
{
    for (std::thread::id id : retired) {
        // A thread's id is not given to another before it is joined, so this finds the right one.
        auto found = std::find_if(threads.begin(), threads.end(),
                                  [id](const std::thread& thread) { return thread.get_id() == id; });
        if (found == threads.end()) continue;
        // Joining with threadsLock held works because a retired thread has already finished its
        // own use of that lock. The join must come before the erase: destroying a std::thread that
        // is still joinable ends the program.
        found->join();
        threads.erase(found);
    }
    retired.clear();
}

void VLocal::close()
{
    // The exchange lets one caller do the shutdown; a repeated close goes straight on to the base
    // class.
    if (localHostsQueue != nullptr && !deliverersStopping.exchange(true)) {
        localHostsQueue->stop();
        if (nRunningDeliverers.load() != 0) log(4, "waiting for the deliverers to complete host processing");
        // The threads are moved out and joined without threadsLock. Each ending deliverer takes
        // that lock in delivererEnded(), so joining with it held would block both sides for ever.
        std::vector<std::thread> ending;
        {
            std::lock_guard<std::mutex> guard(threadsLock);
            ending.swap(threads);
        }
        for (std::thread& thread : ending) thread.join();
        // Comes after the joins, when the module's deliverers no longer use the queue.
        localHostsQueue->close();
    }
    VModule::close();
}

void InstallLocal()
{
    // The store is put in place before the module exists, so it is there before settings or mail
    // can start a deliverer.
    InstallAccountStore();
    new VLocal();
}
