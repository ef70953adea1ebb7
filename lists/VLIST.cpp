// The LIST module: routing of list, listserver and group addresses, the hand-over of their
// batches to its host queue, its settings and its pool of processor threads.

// system
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"

// mailformats
#include "mailformats/RFC822Parser.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainObjects.h"

// queue
#include "queue/VMessage.h"
#include "queue/VQueue.h"

// this folder
#include "lists/VLIST.h"
#include "lists/VListProcessor.h"
#include "lists/VMailList.h"
#include "lists/VSharedDomainLists.h"

// Turns the listserver, group and list addresses of a domain into host names of this module's own
// queue, which a pool of detached threads serves. Routing only picks the host and user; enqueue
// later files each batch under that host, or delays it once the module is closed. The pool's
// registry and numbering are guarded by listChannelsLock, while the wanted count and the closed
// flag are atomics read without it. Closing depends on its order: flag, queue stop, wait for the
// threads, queue close, then release of the lists.
VLIST* VLIST::theListModule = nullptr;

constinit const ZTConstantString keyListProcessors{"ListProcessors"};

namespace {

constinit const ZTConstantString ClosedQueueText{"the mailing list module is closed"};

bool copyInto(char (*buffer)[255], const std::string& text)
{
    // A text that is too long leaves the buffer untouched, and the callers answer
    // IncorrectEMailAddressError instead of routing to a cut name. The copy below takes size() + 1
    // bytes to bring the terminating null along.
    if (text.size() > AddressBufferChars) return false;
    std::memcpy(*buffer, text.c_str(), text.size() + 1);
    return true;
}

// A list address of a shared domain on a cluster member goes whole to the controller, which
// holds the domain's lists, over SMTP; relaying it is this server's business, not the sender's.
ZTError routeToController(VDomain* domain, char (*host)[255], char (*user)[255], bool* canRelay)
{
    std::string route = VSharedDomainLists::controllerRoute();
    if (route.empty()) return nullptr;
    std::string address = std::string(*user) + "@" + domain->getName();
    if (!copyInto(user, address) || !copyInto(host, route)) return &IncorrectEMailAddressError;
    if (canRelay != nullptr) *canRelay = true;
    return &VModule::RetryRoutingCode;
}

}  // namespace

VLIST::VLIST() : VModule("LIST")
{
    listHostsQueue = new VHostsQueue(this);
    listProcessors.reserve(2);
    joinRoleList(LocalRouteModules);
    theListModule = this;
    ServerLog(4, "LIST installed");
}

VLIST::~VLIST()
{
    if (listHostsQueue != nullptr) listHostsQueue->release();
    listHostsQueue = nullptr;
    // Drops the registry's own references; a thread's separate reference is released in
    // startProcessor.
    for (VListProcessor* processor : listProcessors) processor->release();
    if (theListModule == this) theListModule = nullptr;
}

bool VLIST::setSettings(const VSettings* settings)
{
    bool ok = VModule::setSettings(settings);
    if (settings == nullptr) {
        nListProcessors = 1;
    } else {
        // Starts from the present number, so that number is stored again if getInt leaves the
        // variable alone. Null settings take the other branch and ask for one processor, not the
        // initial two.
        int wanted = nListProcessors;
        ok = settings->getInt(&wanted, 0, 50, &keyListProcessors) && ok;
        nListProcessors = wanted;
    }
    setThreads();
    return ok;
}

VSettings* VLIST::getSettings()
{
    VSettings* settings = VModule::getSettings();
    settings->addInt(nListProcessors, &keyListProcessors);
    return settings;
}

const char* VLIST::hostReportString() { return "(list ^1)"; }

void VLIST::setThreads()
{
    if (closed()) return;
    // Counted and registered under the lock, so that two quick settings changes start no
    // more threads than wanted.
    ZBLockHolder hold(listChannelsLock);
    // With 2 processors registered and 5 wanted, three are started; with 5 registered and 2
    // wanted, the loop does nothing.
    while (int(listProcessors.size()) < nListProcessors.load()) {
        VListProcessor* processor = new VListProcessor(this, nextProcessorNumber++);
        listProcessors.push_back(processor);
        // Taken before the thread starts, since the thread may finish and release it at once. If
        // the start fails, no thread will drop this reference, so both it and the registry's are
        // released below. The lock is held since push_back, so pop_back removes this very record.
        processor->retain();  // the thread's own reference
        if (ZTThread::detachThread(startProcessor, processor, 0) != nullptr) {
            listProcessors.pop_back();
            processor->release();
            processor->release();
            log(0, "failed to start a list processor");
            break;
        }
    }
}

void VLIST::startProcessor(ZTObject* object)
{
    VListProcessor* processor = static_cast<VListProcessor*>(object);
    processor->process();
    processor->release();
}

void VLIST::processorFinished(VListProcessor* processor)
{
    ZBLockHolder hold(listChannelsLock);
    for (auto it = listProcessors.begin(); it != listProcessors.end(); ++it) {
        if (*it != processor) continue;
        // Erasing invalidates the iterator, so the loop is left right after. The registry's
        // reference is released last, because the log line still reads the processor's number. A
        // processor that is not registered changes nothing.
        listProcessors.erase(it);
        log(5, "processor #%d finished. n=%d", processor->getNumber(), int(listProcessors.size()));
        processor->release();
        return;
    }
}

bool VLIST::check_alive()
{
    ZBLockHolder hold(listChannelsLock);
    return !listProcessors.empty();
}

int VLIST::processorCount()
{
    ZBLockHolder hold(listChannelsLock);
    return int(listProcessors.size());
}

// Tries the names in a fixed order: "listserver", then a group, then a list, so a group hides a
// list of the same name. Null means the address is not claimed here; RetryRoutingCode is returned
// where host and user were rewritten into an address to be routed anew.
ZTError VLIST::routeLocalAddress(VDomain* domain, char (*host)[255], char (*user)[255], bool* canRelay)
{
    if (domain == nullptr) domain = VDomain::mainDomain();
    if (domain == nullptr) return nullptr;
    const char* local = *user;
    const char* domainName = domain->getName();
    bool shared = VSharedDomainLists::isShared(domain);
    if (strcasecmp(local, "listserver") == 0) {
        if (shared) return routeToController(domain, host, user, canRelay);
        (*host)[0] = listServerHostPrefix;
        (*host)[1] = 0;
        // All domains share the one listserver host, so the domain travels as the user.
        if (!copyInto(user, domainName)) return &IncorrectEMailAddressError;
        return &RouteFoundCode;
    }
    if (domain->objects().hasGroup(local)) {
        std::string name(1, groupHostPrefix);
        for (const char* p = local; *p != 0; p++) name += char(std::tolower(static_cast<unsigned char>(*p)));
        if (!domain->isMainDomain()) name += std::string("@") + domainName;
        if (!copyInto(host, name) || !copyInto(user, "group")) return &IncorrectEMailAddressError;
        return &RouteFoundCode;
    }
    if (shared) {
        if (VSharedDomainLists::listAddressed(domain, local).empty()) return nullptr;
        return routeToController(domain, host, user, canRelay);
    }

    // The list named exactly by the local part, else the longest list name followed by "-":
    // with lists abc and abc-x, abc-x posts to abc-x and abc-x-y is operation y of abc-x.
    std::string listName, owner, operation;
    std::size_t localLength = std::strlen(local);
    std::size_t best = 0;
    bool exact = false;
    for (VMailList* list = VMailList::getListsAndLock(); list != nullptr && !exact; list = list->getNext()) {
        if (list->getDomain() != domain) continue;
        std::size_t n = std::strlen(list->getName());
        if (n == 0 || n > localLength || strncasecmp(local, list->getName(), n) != 0) continue;
        if (n == localLength) exact = true;
        else if (local[n] != '-' || n <= best) continue;
        best = n;
        // The names are copied because the list pointer is only used while the lists are locked.
        listName = list->getName();
        owner = list->getOwnerName();
    }
    VMailList::unlockLists();
    if (listName.empty()) return nullptr;
    // For "abc-x-y" and list abc-x, best is 5 of 7 characters and the operation starts at index 6:
    // "y". An exact match has best equal to the length and means "submit"; "abc-" gives list abc
    // an empty operation.
    operation = best < localLength ? std::string(local + best + 1) : std::string("submit");

    if (strcasecmp(operation.c_str(), "request") == 0 || strcasecmp(operation.c_str(), "admin") == 0) {
        // Mail for the people behind the list goes to the owner's address in the same domain
        // instead of into the list queue.
        if (!copyInto(host, domainName) || !copyInto(user, owner)) return &IncorrectEMailAddressError;
        return &RetryRoutingCode;
    }
    AddressBuffer full;
    if (!ComposeParsedAddress(&full, false, domain->isMainDomain() ? "" : domainName, listName.c_str()))
        return &IncorrectEMailAddressError;
    if (!copyInto(host, full) || !copyInto(user, operation)) return &IncorrectEMailAddressError;
    return &RouteFoundCode;
}

void VLIST::enqueue(VMessage* message, const char* host, VAddress* first, VAddress* last)
{
    if (first == nullptr) return;
    messageBatch* batch = messageBatch::create(*this, message, first, last);
    if (batch == nullptr) return;
    if (closed()) {
        // Delayed, not dropped: the recipients stay waiting in the queue file for the next start.
        log(0, "%f enqueueing into closed queue", message->getID().numericValue());
        batch->done(VDeliveryOutcome::Delayed, &ClosedQueueText);
        return;
    }
    listHostsQueue->enqueueMessageToHost(host, batch);
}

void VLIST::close()
{
    // The exchange lets only one call shut the queue down. Once the flag is up, enqueue delays new
    // batches and setThreads returns early.
    if (listHostsQueue != nullptr && !listModuleClosed.exchange(true)) {
        listHostsQueue->stop();
        if (check_alive()) {
            log(4, "waiting for the processors and senders to complete");
            while (check_alive()) ZTThread::delayInMilliseconds(10);
        }
        listHostsQueue->close();
    }
    // Stands outside the condition, so the lists are released even when there is no queue or the
    // module was closed before. On a first close it runs after the last processor has left the
    // registry.
    VMailList::releaseListsInDomain(nullptr);
    VModule::close();
}

void InstallLIST() { new VLIST(); }
