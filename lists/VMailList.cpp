// VMailList: the list object's constants, its life (construction, destruction with the removal
// of its files and mailboxes), its log and names, and the registry's names callers use here.

// system
#include <cstring>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VSettings.h"

// domains
#include "domains/VDomain.h"

// accounts
#include "accounts/VAccountLocal.h"

// this folder
#include "lists/VListChanges.h"
#include "lists/VMailList.h"
#include "lists/VMailListRegistry.h"

// Brings a mailing list into memory and takes it out again, deleting its stored data when
// removalMark is set. The constructor takes its own use of the owner account and its own reference
// to the settings, reads settings and info, and then enters the list in the shared registry, to
// which the static finders hand their calls. The destructor closes what the list holds open and,
// for a marked list, reopens the owner account by name to remove mailboxes and files. Log lines
// carry the list's full name, so name and domain are set before the first step that may log.
constinit const ZTConstantString VMailList::ID{"VMailList"};
// Errors travel as addresses of such constants, and constinit has them ready before any dynamic
// initialisation runs.
constinit const ZTConstantString VMailList::UnknownMailingListError{"Unknown Mailing List"};
constinit const ZTConstantString VMailList::SubscriptionReadError{"Failed to read the subscription list"};
constinit const ZTConstantString VMailList::SubscriptionListDamagedError{"Subscription List is damaged"};
constinit const ZTConstantString VMailList::UnroutableSubscriberError{
    "address cannot be subscribed because it cannot be routed"};
constinit const ZTConstantString VMailList::NotSubscribedResult{"you have not been subscribed"};
constinit const ZTConstantString VMailList::OwnerOnlySubscriptionError{
    "only the list owner can send subscription requests to this list"};
constinit const ZTConstantString VMailList::LocalsOnlySubscriptionError{
    "only accounts on this server can subscribe to this list"};
constinit const ZTConstantString VMailList::DomainOnlySubscriptionError{
    "only accounts in the mailing list domain subscribe to this list"};
constinit const ZTConstantString VMailList::SubscriptionApprovalCode{
    "your request has been queued for approval"};
constinit const ZTConstantString VMailList::BannedResult{"you have been banned on this mailing list"};
constinit const ZTConstantString VMailList::FeedModeOnlyError{
    "This mailing list distributes messages in the feed mode only"};
constinit const ZTConstantString VMailList::ConfirmationSentResult{
    "confirmation request has been sent to your address"};
constinit const ZTConstantString VMailList::ConfirmationHeldResult{
    "a confirmation request was sent to your address less than an hour ago: it is not sent again yet"};
constinit const ZTConstantString VMailList::UnsubscribedResult{"you have been unsubscribed"};
constinit const ZTConstantString VMailList::SubscribersEmptyError{"Subscribers file has no lines"};
constinit const ZTConstantString VMailList::SubscribersFormatError{"Format error in subscribers file"};

// The words are arrays with one address each, because callers compare pointers: a separate literal
// "feed" would not match feedOperation.
const char VMailList::feedOperation[] = "feed";
const char VMailList::digestOperation[] = "digest";
const char VMailList::indexOperation[] = "index";
const char VMailList::nullOperation[] = "null";
const char VMailList::bannedOperation[] = "banned";
const char VMailList::unsubscribeOperation[] = "unsubscribe";
const char VMailList::subscribeOperation[] = "subscribe";
const char VMailList::confirmOperation[] = "confirm";
const char VMailList::requestOperation[] = "request";
// Holds the same pointers as the words above, so an entry can be compared by identity. Position
// counts: "feed" is 0, "banned" is 4, "subscribe" is 6. "confirm" and "request" are operations but
// not modes, so they stay out.
const char* const VMailList::allOperations[] = {feedOperation,  digestOperation,      indexOperation,
                                                nullOperation,  bannedOperation,      unsubscribeOperation,
                                                subscribeOperation, nullptr};
const char VMailList::PreConfirmedString[] = "--- preconfirmed --- ";
const char VMailList::ListExtension[] = "list";
const char VMailList::InfoExtension[] = "info";
// Appended to the list name to form a mailbox name: the list "news" keeps its held postings in
// "news/approval".
const char VMailList::ReportsMailboxSuffix[] = "/reports";
const char VMailList::RequestsMailboxSuffix[] = "/requests";
const char VMailList::ApprovalMailboxSuffix[] = "/approval";

// --- The registry's names, kept for their callers --------------------------------------------

VMailList* VMailList::findListByName(const char* listName, const char* ownerName, VDomain* listDomain,
                                     lockFlag lock, int skip, bool unlink)
{
    return VMailListRegistry::findListByName(listName, ownerName, listDomain, lock, skip, unlink);
}

VMailList* VMailList::findListByFullName(const char* fullName, lockFlag lock)
{
    return VMailListRegistry::findListByFullName(fullName, lock);
}

VMailList* VMailList::getListsAndLock() { return VMailListRegistry::getListsAndLock(); }
void VMailList::unlockLists() { VMailListRegistry::unlockLists(); }
void VMailList::releaseListsInDomain(VDomain* listDomain) { VMailListRegistry::releaseListsInDomain(listDomain); }

ZTError VMailList::removeLists(const char* listName, const char* ownerName, VDomain* listDomain)
{
    return VMailListRegistry::removeLists(listName, ownerName, listDomain);
}

void VMailList::digestAndCleanupLists() { VMailListRegistry::digestAndCleanupLists(); }

// A null name becomes an empty one, since std::string must not be built from a null pointer.
VMailList::VMailList(const char* listName, VAccount* ownerAccount, VSettings* listSettings)
    : ZTObject(plainObject), name(listName != nullptr ? listName : "")
{
    // This use belongs to the list and is counted before the holder takes the pointer; the caller
    // still has its own use to give back.
    ownerAccount->incUsageCount();
    owner.reset(ownerAccount);
    domain = ownerAccount->getDomain();
    // Kept as text because the destructor needs the name after the account itself has been closed.
    std::snprintf(ownerName, sizeof ownerName, "%s", ownerAccount->getName());
    lastAccountUse = ZTMonotonicSeconds();
    // The options have values before the settings are read, as a failure there is only logged and
    // construction goes on.
    options = VMailListOptions::builtIn();
    settings = listSettings;
    // Both branches leave the list with one reference of its own, which the destructor releases.
    if (settings != nullptr) settings->retain();
    else settings = new VSettings(plainObject);
    logLevel = LogEverything ? 5 : 3;
    if (!setSettings(settings)) log(0, "failed to restore settings");
    restoreInfo();
    // Registration comes last: from here other threads can find the list, so its fields must be
    // complete.
    VMailListRegistry::shared().append(this);
}

// An unmarked list only leaves memory and its files stay. The forced close comes first, so the
// list no longer holds its mailboxes open when they are removed.
VMailList::~VMailList()
{
    closeAccountAndMailboxes(true);
    if (removalMark != 0 && domain != nullptr) {
        // The mailboxes and files go one by one: a marker lets the next start finish a removal
        // a stop cut short, so that no file of the list stays in the way of a new one.
        std::string marker;
        // A marker that cannot be written is logged and does not stop the removal.
        ZTError error = VListChanges::mark(domain, name.c_str(), nullptr, marker);
        if (error != nullptr) log(0, "failed to mark the removal. %X", error);
        error = nullptr;
        ZBOpened<VDomainAccount> account(domain->openAccount(ownerName, error, nullptr));
        VAccountLocal* local = account ? static_cast<VAccount*>(account.get())->localAccount() : nullptr;
        // An account that opens but is not local has no mailboxes to remove here, so it is
        // reported as an error and only the files go.
        if (account && local == nullptr) error = &VAccount::BadMailboxNameError;
        if (local != nullptr) {
            // Must run before the removal, which takes away the mailbox it counts.
            logHeldPostings(*local);
            error = local->removeAccountMailbox(name.c_str(), true);
        }
        if (error != nullptr) log(0, "Failed to remove mailboxes. %X", error);
        // The files go even when the mailboxes could not be removed. The marker is dropped last,
        // so a stop before that point still leaves it behind.
        removeListFiles();
        VListChanges::unmark(marker);
    }
    ZTObject::release(settings);
}

// Their senders were told these wait for approval: the log keeps what the removal threw away.
void VMailList::logHeldPostings(VAccountLocal& local) const
{
    ZTError error = nullptr;
    ZBOpened<VMailbox> held(local.openAccountMailbox((name + ApprovalMailboxSuffix).c_str(), error));
    // Failure to open the approval mailbox is ignored, and the removal continues without a count.
    if (!held) return;
    mailboxView* view = held->createView(true);
    if (view == nullptr) return;
    if (view->messageCount() > 0) log(2, "removing %d postings waiting for approval", int(view->messageCount()));
    // The view is given back while the mailbox is still open; the holder closes it on return.
    held->releaseView(view);
}

const ZTString* VMailList::classID() const { return &ID; }

// Does no level check itself: the log template has already dropped messages above logLevel.
void VMailList::logArgs(int level, const char* format, ZTLogArgs args) const
{
    char fullName[254];
    getFullName(&fullName);
    // Loaded once, so the null test and the call use the same pointer. Without a system log the
    // message is dropped.
    VLog* systemLog = SystemLog.load(std::memory_order_acquire);
    if (systemLog != nullptr) systemLog->log("List", fullName, level, format, args);
}

void VMailList::getFullName(char (*buffer)[254]) const
{
    // Longer names are cut to 253 characters plus the terminating zero: a 200-character name with
    // a 60-character domain needs 261 and loses its last 8.
    if (domain == nullptr || domain->isMainDomain()) std::snprintf(*buffer, sizeof *buffer, "%s", name.c_str());
    else std::snprintf(*buffer, sizeof *buffer, "%s@%s", name.c_str(), domain->getName());
}

// Takes the name as an argument so that a path can be formed for a name other than the list's own.
// "news" and "list" give "/news.list" after the domain's list folder.
std::string VMailList::filePath(const char* listName, const char* extension) const
{
    std::string folder = domain != nullptr ? domain->getListDirectory() : std::string();
    return folder + "/" + listName + "." + extension;
}

std::string VMailList::filePath(const char* extension) const { return filePath(name.c_str(), extension); }
