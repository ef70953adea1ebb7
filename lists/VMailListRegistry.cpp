// The registry of lists: one chain of every list of every domain under "LIST lock", indexed
// by domain, look-ups that hand a list out with its own lock, the creation, renaming and
// removal of lists with their files and owner mailboxes, and the subsystem's start. A list
// lock is never awaited while the LIST lock is held.

// system
#include <algorithm>
#include <cstring>
#include <strings.h>
#include <vector>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainLayer.h"

// accounts
#include "accounts/VAccountLocal.h"

// queue
#include "queue/VQueue.h"

// this folder
#include "lists/VCLIListCommands.h"
#include "lists/VLIST.h"
#include "lists/VListChanges.h"
#include "lists/VMailList.h"
#include "lists/VMailListRegistry.h"

namespace {

// The order matters to removal: the settings file goes first, and initListsInDomain restores a
// list only from an entry ending in ".settings". A removal that stops half way therefore leaves
// either the settings with the rest, or remnants that the next start passes over.
const char* const listFileExtensions[] = {"settings", VMailList::ListExtension,
                                          VMailList::InfoExtension};

VAccountLocal* localOf(VAccount* account)
{
    return account != nullptr ? account->localAccount() : nullptr;
}

VMailListRegistry& registry() { return VMailListRegistry::shared(); }

// renameList changes the list's archive, view and name, so the look-up takes the list with its own
// lock. A null owner leaves the owner out of the match.
ZTError renameListInDomain(const char* oldName, const char* newName, VDomain* domain)
{
    VLockedList list(VMailListRegistry::findListByName(oldName, nullptr, domain, VMailList::withLock, 0, false));
    if (!list) return &VMailList::UnknownMailingListError;
    return list->renameList(newName);
}

// With noLock the look-up takes neither a reference nor the list's lock, so the pointer may be
// compared with null but not followed once the look-up has returned.
bool listExists(const char* name, VDomain* domain)
{
    return VMailListRegistry::findListByName(name, nullptr, domain, VMailList::noLock, 0, false) != nullptr;
}

// The entries are positional and must stay in the order ListHooks expects. The table has static
// storage, so the pointer given to setListHooks stays valid until retire() withdraws it.
constinit const VDomainLayer::ListHooks listHooks{
    VMailListRegistry::countListsInDomain, VMailListRegistry::createList,
    VMailListRegistry::removeLists,        renameListInDomain,
    VMailListRegistry::getListsForOwner,   VMailListRegistry::initListsInDomain,
    VMailListRegistry::releaseListsInDomain, listExists,
    VMailListRegistry::renameOwner,        VMailListRegistry::releaseOwner};

}  // namespace

VMailListRegistry& VMailListRegistry::shared()
{
    static VMailListRegistry lists;
    return lists;
}

void VMailListRegistry::init()
{
    VMailList::initSettings();
    VDomainLayer::setListHooks(&listHooks);
    VCLIListCommands::install();
}

// Undoes init() in reverse order. getListsAndLock leaves the LIST lock held even when it returns
// null, which is why unlockLists follows whether or not a list was left.
void VMailListRegistry::retire()
{
    VCLIListCommands::remove();
    VDomainLayer::setListHooks(nullptr);
    VMailList::retireSettings();
    if (getListsAndLock() != nullptr) ZTLog("+++ mailLists queue is not empty");
    unlockLists();
}

// The list's domain must be set beforehand, as it is the index key. Both the chain and the
// domain's vector grow at the end, so the two give a domain's lists in the same order.
void VMailListRegistry::append(VMailList* list)
{
    ZBLockHolder hold(lock);
    list->previous = lastList;
    list->next = nullptr;
    if (lastList != nullptr) lastList->next = list;
    else firstList = list;
    lastList = list;
    byDomain[list->domain].push_back(list);
}

// The caller holds the LIST lock, as findListByName does. The ends of the chain move only if they
// point at this list, and its links are cleared afterwards, so unlinking a list a second time
// changes nothing. The domain must still be the one append() filed the list under.
void VMailListRegistry::unlink(VMailList* list)
{
    if (list->previous != nullptr) list->previous->next = list->next;
    else if (firstList == list) firstList = list->next;
    if (list->next != nullptr) list->next->previous = list->previous;
    else if (lastList == list) lastList = list->previous;
    list->previous = list->next = nullptr;
    auto found = byDomain.find(list->domain);
    if (found == byDomain.end()) return;
    std::vector<VMailList*>& lists = found->second;
    lists.erase(std::remove(lists.begin(), lists.end(), list), lists.end());
    // A domain without lists has no entry at all, so listsOf answers null for it and not an empty
    // vector.
    if (lists.empty()) byDomain.erase(found);
}

// The result points into the index itself. It may be used only while the LIST lock is held, since
// append() and unlink() change the vector and may drop it.
const std::vector<VMailList*>* VMailListRegistry::listsOf(const VDomain* domain) const
{
    auto found = byDomain.find(domain);
    return found != byDomain.end() ? &found->second : nullptr;
}

// A null name, owner or domain matches everything, so with all three null each list in the chain
// qualifies. With withLock the caller gets a reference and the list's lock, and gives both back
// through releaseAndUnlock. The unlink flag has no effect with noLock, because no reference of the
// caller's would then keep the list alive.
VMailList* VMailListRegistry::findListByName(const char* listName, const char* ownerName, VDomain* domain,
                                             VMailList::lockFlag lock, int skip, bool unlink)
{
    uint64_t me = ZTCurrentThreadIdentity();
    VMailList* found = nullptr;
    {
        ZBLockHolder hold(registry().lock);
        auto matches = [&](VMailList* list) {
            // A list marked for removal is hidden from other threads, while the thread that set
            // the mark can still find it.
            if (list->removalMark != 0 && list->removalMark != me) return false;
            if (domain != nullptr && list->domain != domain) return false;
            if (listName != nullptr && strcasecmp(listName, list->name.c_str()) != 0) return false;
            if (ownerName != nullptr && strcasecmp(ownerName, list->ownerName) != 0) return false;
            // This test comes last so that only lists passing the other filters use up the skip.
            // With skip 0 the first match gives -1 and is taken; with skip 2 the values run 1, 0,
            // -1 and the third match is taken.
            return --skip < 0;
        };
        if (domain != nullptr) {
            if (const std::vector<VMailList*>* lists = registry().listsOf(domain))
                for (VMailList* list : *lists)
                    if (matches(list)) {
                        found = list;
                        break;
                    }
        } else {
            for (VMailList* list = registry().firstList; list != nullptr && found == nullptr; list = list->next)
                if (matches(list)) found = list;
        }
        // The reference is taken before the LIST lock is let go. Otherwise another thread could
        // release the list for good between this block and the wait for its own lock.
        if (found != nullptr && lock == VMailList::withLock) found->retain();
        if (found != nullptr && unlink && lock == VMailList::withLock) {
            registry().unlink(found);
            found->release();  // the registry's reference; the caller's keeps it alive
        }
    }
    // The wait comes after the LIST lock is released because other paths, such as renameList and
    // renameOwner, take the LIST lock while holding a list's lock. Waiting here with the LIST lock
    // held could deadlock with them.
    if (found != nullptr && lock == VMailList::withLock) found->listLock.lock();
    return found;
}

// The name is split at its first '@': "news@domain" looks for "news" in "domain". Without an '@'
// the whole string is the list name and openDomain gets null for the domain. A local part above
// 254 characters, or a domain that does not open, gives null.
VMailList* VMailListRegistry::findListByFullName(const char* fullName, VMailList::lockFlag lock)
{
    if (fullName == nullptr) return nullptr;
    const char* at = std::strchr(fullName, '@');
    std::string local = at != nullptr ? std::string(fullName, std::size_t(at - fullName)) : fullName;
    if (local.size() > 254) return nullptr;
    ZTError error = nullptr;
    ZBOpened<VDomain> domain(VDomain::openDomain(at != nullptr ? at + 1 : nullptr, error));
    if (!domain) return nullptr;
    return findListByName(local.c_str(), nullptr, domain.get(), lock, 0, false);
}

// Ends a hold begun by a withLock look-up: the caller must own both the list's lock and one
// reference. The unlock comes before the release because the last release may destroy the list,
// and its lock with it.
void VMailList::releaseAndUnlock()
{
    // The subscribers stay loaded; the next hold checks the file first.
    subscribersVerified = false;
    closeAccountAndMailboxes(false);
    listLock.unlock();
    release();
}

// Starts a walk that getNext continues and unlockLists ends. The LIST lock stays held throughout,
// also when null is returned, so each call needs its unlockLists. Lists marked for removal are
// passed over, here even for the thread that marked them.
VMailList* VMailListRegistry::getListsAndLock()
{
    registry().lock.lock();
    VMailList* list = registry().firstList;
    while (list != nullptr && list->removalMark != 0) list = list->next;
    return list;
}

// Follows the chain links, so the LIST lock taken by getListsAndLock must still be held.
VMailList* VMailList::getNext() const
{
    VMailList* list = next;
    while (list != nullptr && list->removalMark != 0) list = list->next;
    return list;
}

void VMailListRegistry::unlockLists() { registry().lock.unlock(); }

int VMailListRegistry::countListsInDomain(const VDomain* domain)
{
    ZBLockHolder hold(registry().lock);
    int count = 0;
    if (const std::vector<VMailList*>* lists = registry().listsOf(domain))
        for (VMailList* list : *lists)
            if (list->removalMark == 0) count++;
    return count;
}

// Maps each list name to its subscriber count written as decimal text. A null owner selects all
// lists of the domain, and a domain without lists gives an empty dictionary, not null. The count
// is loaded atomically because only the LIST lock is held here, not the list's own.
ZTDictionary* VMailListRegistry::getListsForOwner(const char* ownerName, const VDomain* domain)
{
    ZTDictionary* result = new ZTDictionary(ZTObject::plainObject);
    ZBLockHolder hold(registry().lock);
    static const std::vector<VMailList*> none;
    const std::vector<VMailList*>* lists = registry().listsOf(domain);
    for (VMailList* list : lists != nullptr ? *lists : none) {
        if (list->removalMark != 0) continue;
        if (ownerName != nullptr && strcasecmp(ownerName, list->ownerName) != 0) continue;
        char count[16];
        std::snprintf(count, sizeof count, "%d", list->subscriberCount.load());
        result->setCStringForKey(count, list->name.c_str());
    }
    return result;
}

// Works in stages: check the name, make the mailboxes, write the three files, then build the list
// object. The stages share one error variable, so after a failure the later ones are skipped and a
// single block undoes what was made.
ZTError VMailListRegistry::createList(const char* listName, VDomainAccount* ownerAccount)
{
    if (listName == nullptr || ownerAccount == nullptr) return &VDomain::BadAccountNameError;
    VAccount* account = static_cast<VAccount*>(ownerAccount);
    VDomain* domain = account->getDomain();
    std::string folder = domain != nullptr ? domain->getListDirectory() : std::string();
    VAccountLocal* local = localOf(account);
    if (folder.empty() || local == nullptr) return &VDomain::AccountNotHereError;
    (void)CheckAndCreateDirectory(folder.c_str());
    // On success the domain's content stays locked. Each exit below this line must therefore call
    // unlockDomainContent, as the failure branch and the normal path both do.
    ZT_TRY(domain->checkNewObjectName(listName, VDomain::keepContentLocked));

    ZBAutoreleasePool pool;
    ZBRef<VSettings> listSettings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    listSettings->addString(account->getName(), &VMailList::keyOwnerName);
    VMailList::setInitialOptions(listSettings.get());

    ZTError error = nullptr;
    if (strcasecmp(listName, "INBOX") == 0 || local->mailboxExists(listName)) error = &VAccount::MailboxAlreadyExistsError;
    bool mailboxesMade = false;
    if (error == nullptr) {
        // Raised before the first attempt, so a failure at the third suffix still removes the
        // mailboxes made before it. It stays false when the name was refused above, which keeps
        // the clean-up from deleting a mailbox the account already had.
        mailboxesMade = true;
        std::string base(listName);
        for (const char* suffix : {"", VMailList::ReportsMailboxSuffix, VMailList::RequestsMailboxSuffix, VMailList::ApprovalMailboxSuffix}) {
            error = local->createAccountMailbox((base + suffix).c_str());
            if (error != nullptr) break;
        }
    }
    // The files are made under the content lock too, so that no other object takes the name
    // between the check and the registration.
    std::vector<std::string> made;
    auto path = [&](const char* extension) { return folder + "/" + listName + "." + extension; };
    if (error == nullptr) {
        ZBRef<ZTString> file = ZBRef<ZTString>::adopt(new ZTString(path("settings").c_str(), ZTObject::plainObject));
        error = listSettings->storeInFile(file.get());
        if (error == nullptr) made.push_back(path("settings"));
    }
    if (error == nullptr) {
        error = ZTFileManager::createFileAtPath(path(VMailList::ListExtension).c_str());
        if (error == nullptr) made.push_back(path(VMailList::ListExtension));
    }
    if (error == nullptr) {
        ZBRef<VSettings> emptyInfo = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
        ZBRef<ZTString> file = ZBRef<ZTString>::adopt(new ZTString(path(VMailList::InfoExtension).c_str(), ZTObject::plainObject));
        error = emptyInfo->storeInFile(file.get());
        if (error == nullptr) made.push_back(path(VMailList::InfoExtension));
    }
    // One sync covers all three files, since they lie in the same folder. It makes their directory
    // entries durable before the creation is reported as done.
    if (error == nullptr) error = ZTFileManager::syncParentFolder(path("settings").c_str());
    if (error != nullptr) {
        // Nothing of a failed creation stays: a later creation of the name starts clean.
        for (const std::string& file : made) (void)ZTFileManager::removeFileAtPathIfExists(file.c_str());
        if (mailboxesMade) (void)local->removeAccountMailbox(listName, true);
        domain->unlockDomainContent();
        domain->log(1, "Failed to create List '%s' for '%s'. %X", listName, account->getName(), error);
        return error;
    }
    // The list object is built only once its files are on disk, so a failure above never has to
    // take a list out of the registry.
    VMailList* list = new VMailList(listName, account, listSettings.get());
    domain->unlockDomainContent();
    domain->log(2, "List '%s' created. Owner is '%s'", listName, account->getName());
    {
        ZBLockHolder hold(list->listLock);
        list->closeAccountAndMailboxes(false);
    }
    return nullptr;
}

// The first failure stops the loop and the remaining files stay. Without a domain the files are
// still tried, but the outcome is not logged.
void VMailList::removeListFiles()
{
    ZTError error = nullptr;
    for (const char* extension : listFileExtensions) {
        if (error == nullptr) error = ZTFileManager::removeFileAtPathIfExists(filePath(extension).c_str());
    }
    if (domain == nullptr) return;
    if (error == nullptr) domain->log(2, "List '%s' removed", name.c_str());
    else domain->log(0, "Failed to remove List '%s'. %X", name.c_str(), error);
}

// Needs the list's name to be still the old one: filePath(extension) gives the source path, the
// target of the undo and the name in the log. renameList assigns the new name only after this
// returns without error.
ZTError VMailList::renameListFiles(const char* newName)
{
    // All or nothing: a failed move puts back the files already moved.
    ZTError error = nullptr;
    std::vector<const char*> moved;
    for (const char* extension : listFileExtensions) {
        std::string from = filePath(extension);
        // A file that is absent is no error, and as it is not recorded in moved, the undo does not
        // look for it.
        if (!ZTFileManager::fileExistsAtPath(from.c_str())) continue;
        error = ZTFileManager::moveFile(from.c_str(), filePath(newName, extension).c_str());
        if (error != nullptr) break;
        moved.push_back(extension);
    }
    if (error != nullptr)
        for (const char* extension : moved)
            (void)ZTFileManager::moveFile(filePath(newName, extension).c_str(), filePath(extension).c_str());
    if (error == nullptr) (void)ZTFileManager::syncParentFolder(filePath(newName, "settings").c_str());
    if (domain != nullptr) {
        if (error == nullptr) domain->log(2, "List '%s' renamed into '%s'", name.c_str(), newName);
        else domain->log(0, "Failed to rename List '%s' into '%s'. %X", name.c_str(), newName, error);
    }
    return error;
}

// The caller holds the list's lock. The mailboxes are renamed first, then the files, then the name
// in memory, so a failure before the last step leaves the list known under its old name.
ZTError VMailList::renameList(const char* newName)
{
    if (newName == nullptr) return &VDomain::BadAccountNameError;
    ZT_TRY(openAccount());
    // As in createList, the domain's content stays locked from here to the unlock at the end, so
    // there is no early return in between.
    ZT_TRY(domain->checkNewObjectName(newName, VDomain::keepContentLocked));
    VAccountLocal* local = localOf(owner.get());
    ZTError error = local == nullptr ? &VDomain::AccountNotHereError : nullptr;
    // The archive is renamed with its sub-mailboxes; an open one would keep the old name.
    if (error == nullptr) {
        // The view is given back through the archive, so this must happen before the archive is
        // reset.
        if (view != nullptr) archive->releaseView(view);
        view = nullptr;
        archive.reset();
        if (local->mailboxExists(newName)) error = &VAccount::MailboxAlreadyExistsError;
    }
    // The mailboxes and files move one by one: a marker lets the next start finish a rename a
    // stop cut short.
    std::string marker;
    if (error == nullptr) error = VListChanges::mark(domain, name.c_str(), newName, marker);
    if (error == nullptr) error = local->renameAccountMailbox(name.c_str(), newName, true);
    bool split = false;
    if (error == nullptr) {
        error = renameListFiles(newName);
        // Set when the files failed to move and the mailboxes could not be renamed back either.
        // Files and mailboxes then carry different names, and the marker is kept so that the next
        // start can finish the work.
        if (error != nullptr) split = local->renameAccountMailbox(newName, name.c_str(), true) != nullptr;
    }
    if (error == nullptr) {
        // Runs before the name is assigned, so the mail returned is that waiting for the old full
        // name.
        returnQueuedMail();
        // Look-ups compare the name under the LIST lock without the list's own, so a change needs
        // both locks. The index goes by domain, so it needs no update.
        ZBLockHolder hold(registry().lock);
        name = newName;
    }
    // A rename put back whole needs no finishing.
    if (!split) VListChanges::unmark(marker);
    domain->unlockDomainContent();
    return error;
}

namespace {

// At least one field must be set: HostOfGoneName looks at domainName only when fullName is null,
// and then uses it unchecked.
struct GoneName {
    const char* fullName;    // one list, or null
    const char* domainName;  // every host "name@domainName", or null
};

// Compares without regard to case. For a gone domain "d", the host "news@D" matches, while a host
// without an '@' does not.
bool HostOfGoneName(const char* host, const void* context)
{
    const GoneName& gone = *static_cast<const GoneName*>(context);
    if (gone.fullName != nullptr) return strcasecmp(host, gone.fullName) == 0;
    const char* at = std::strchr(host, '@');
    return at != nullptr && strcasecmp(at + 1, gone.domainName) == 0;
}

// The queue gets a pointer to the caller's temporary as its context, which is valid only until
// this call returns. Without a list module or its queue there is nothing to return.
void ReturnQueuedMail(const GoneName& gone, const char* what)
{
    VLIST* module = VLIST::theListModule;
    if (module == nullptr || module->hostsQueue() == nullptr) return;
    int failed = module->hostsQueue()->rejectWaitingHosts(HostOfGoneName, &gone, &VMailList::UnknownMailingListError);
    if (failed != 0) module->log(2, "%d queued message(s) for %s returned", failed, what);
}

}  // namespace

void VMailList::returnQueuedMail() const
{
    char fullName[254];
    getFullName(&fullName);
    ReturnQueuedMail({fullName, nullptr}, fullName);
}

void VMailList::returnQueuedMailOfDomain(const char* domainName)
{
    if (domainName != nullptr) ReturnQueuedMail({nullptr, domainName}, domainName);
}

// Rebuilds the domain's lists from their settings files at start. A list whose settings or owner
// account cannot be read is logged and passed over, so that one bad list does not keep the others
// from being restored.
void VMailListRegistry::initListsInDomain(VDomain* domain)
{
    if (domain == nullptr) return;
    std::string folder = domain->getListDirectory();
    bool isFolder = false;
    if (folder.empty() || !ZTFileManager::fileExistsAtPath(folder.c_str(), &isFolder) || !isFolder) return;
    ZBAutoreleasePool pool;
    ZTArray* entries = ZTFileManager::readContentsOfDirectory(folder.c_str(), ZTObject::autoreleasedObject);
    // The folder is read again only after a change a stop cut short was finished.
    if (VListChanges::finishInterruptedChanges(domain, folder, entries))
        entries = ZTFileManager::readContentsOfDirectory(folder.c_str(), ZTObject::autoreleasedObject);
    for (int i = 0; entries != nullptr && i < entries->count(); i++) {
        const char* entry = entries->cStringAtIndex(i);
        if (entry == nullptr || entry[0] == '.') continue;
        // The last dot is used because a list name may contain dots itself: "a.b.settings" gives
        // the list "a.b". Files with other extensions are ignored, so a list is built once and not
        // once per file.
        const char* dot = std::strrchr(entry, '.');
        if (dot == nullptr || std::strcmp(dot + 1, "settings") != 0) continue;
        std::string listName(entry, std::size_t(dot - entry));
        ZBRef<ZTString> file = ZBRef<ZTString>::adopt(new ZTString((folder + "/" + entry).c_str(), ZTObject::plainObject));
        ZBRef<VSettings> listSettings = ZBRef<VSettings>::adopt(VSettings::settingsWithFile(file.get(), ZTObject::plainObject));
        const char* ownerName = listSettings ? listSettings->cStringForKey(&VMailList::keyOwnerName) : nullptr;
        if (ownerName == nullptr) {
            domain->log(0, "Failed to read List '%s' settings", listName.c_str());
            continue;
        }
        ZTError error = nullptr;
        ZBOpened<VDomainAccount> account(domain->openAccount(ownerName, error, nullptr));
        if (!account) {
            domain->log(0, "List '%s' not restored, failed to open '%s' account. %X", listName.c_str(),
                        ownerName, error);
            continue;
        }
        VMailList* list = new VMailList(listName.c_str(), static_cast<VAccount*>(account.get()),
                                        listSettings.get());
        domain->log(4, "List '%s' restored", listName.c_str());
        account.reset();
        ZBLockHolder hold(list->listLock);
        list->closeAccountAndMailboxes(false);
    }
}

// Each round unlinks the list it finds, so the same look-up yields the next one until none is
// left. No removal mark is set. The domain must not be null, as that would match the lists of all
// domains.
void VMailListRegistry::releaseListsInDomain(VDomain* domain)
{
    while (VMailList* list = findListByName(nullptr, nullptr, domain, VMailList::withLock, 0, true)) list->releaseAndUnlock();
}

// A null list name takes all lists of the owner, and a null owner takes the named list whoever
// owns it. Finding no match is not an error.
ZTError VMailListRegistry::removeLists(const char* listName, const char* ownerName, VDomain* domain)
{
    while (VMailList* list = findListByName(listName, ownerName, domain, VMailList::withLock, 0, true)) {
        {
            // digestAndCleanupLists may have chosen this list already and be waiting for its lock.
            // It reads the mark under the LIST lock once it gets there, and then leaves the list's
            // work undone.
            ZBLockHolder hold(registry().lock);
            list->removalMark = ZTCurrentThreadIdentity();
        }
        list->returnQueuedMail();
        list->releaseAndUnlock();
    }
    return nullptr;
}

void VMailListRegistry::releaseOwner(const char* owner, VDomain* domain)
{
    if (owner == nullptr) return;
    // The lists keep their owner and go on matching, so skip has to grow: the third round passes
    // over two lists already closed and takes the third. The limit bounds the loop.
    for (int skip = 0; skip < 100000; skip++) {
        VLockedList list(findListByName(nullptr, owner, domain, VMailList::withLock, skip, false));
        if (!list) return;
        list->closeAccountAndMailboxes(true);
    }
}

void VMailListRegistry::renameOwner(const char* oldOwner, const char* newOwner, VDomain* domain)
{
    if (oldOwner == nullptr || newOwner == nullptr) return;
    // Each list is changed under its own lock: its settings object and file are the list's.
    for (int skip = 0;; skip++) {
        // Skip 0 is passed each time, unlike in releaseOwner, because a list whose owner name has
        // changed drops out of the match. The counter only bounds the rounds.
        VLockedList list(findListByName(nullptr, oldOwner, domain, VMailList::withLock, 0, false));
        if (!list) return;
        list->closeAccountAndMailboxes(true);
        list->settings->addString(newOwner, &VMailList::keyOwnerName);
        {
            // findListByName and getListsForOwner compare ownerName under the LIST lock alone, so
            // the list's own lock is not enough for writing it. A name longer than the array is
            // cut to fit.
            ZBLockHolder hold(registry().lock);
            std::snprintf(list->ownerName, sizeof list->ownerName, "%s", newOwner);
        }
        // A failed store is logged and the loop goes on; the list in memory keeps the new owner.
        if (ZTError error = list->storeSettings()) list->log(0, "failed to store the settings. %X", error);
        list->log(2, "owner renamed into '%s'", newOwner);
        if (skip > 100000) return;
    }
}

// digestAndCleanupLists passes over the list until this time. The clock is monotonic, so setting
// the system time neither shortens nor lengthens the delay.
void VMailList::noteRetry() { retryTime = ZTMonotonicSeconds() + retryDelay; }

// Does at most one action for one list per call, so it has to be called repeatedly. The choice is
// made under the LIST lock, the work under the list's own lock, and the busy flag joins the two by
// keeping other callers off the chosen list.
void VMailListRegistry::digestAndCleanupLists()
{
    unsigned int now = ZTGMTNonExactTime(), monotonicNow = ZTMonotonicSeconds();
    enum { none, cleaning, digesting, closing, forgetting } action = none;
    VMailList* chosen = nullptr;
    {
        ZBLockHolder hold(registry().lock);
        // When the clock has been stepped, the step is added up per list and not written to info
        // at once, since info is changed under the list's own lock, which is not held here.
        if (long long step = registry().clockWatch.step())
            for (VMailList* list = registry().firstList; list != nullptr; list = list->next) list->cleanupStep += step;
        for (VMailList* list = registry().firstList; list != nullptr && chosen == nullptr; list = list->next) {
            if (list->removalMark != 0 || list->retryTime > monotonicNow || list->busy) continue;
            const VMailListOptions& o = list->options;
            // The tests run in order of priority, and the first that holds decides. With no step
            // pending, a last cleanup at 1000 and a period of 600 make the list due from 1600 on.
            if (now >= ZTShiftedTime(list->info.lastCleanup, list->cleanupStep) + unsigned(o.cleanupPeriod)) action = cleaning;
            else if (list->digestDue(now)) action = digesting;
            else if (list->owner && (list->archive || !list->keepsOwnerAccount()) &&
                     monotonicNow >= list->lastAccountUse + VMailList::accountIdleClose &&
                     (list->view == nullptr || monotonicNow >= list->lastViewUse + VMailList::viewIdleClose))
                action = closing;
            else if (unsigned int used = list->subscribersUse.load();
                     used != 0 && monotonicNow >= used + VMailList::accountIdleClose)
                action = forgetting;
            if (action != none) chosen = list;
        }
        if (chosen == nullptr) return;
        // The flag and the reference are set under the same hold of the LIST lock as the choice,
        // so no other caller can pick the list and it cannot vanish during the wait below.
        chosen->busy = true;
        chosen->retain();
    }
    chosen->listLock.lock();
    bool live;
    long long step;
    {
        ZBLockHolder hold(registry().lock);
        // The list may have been removed while this thread waited for its lock, so the mark is
        // read again before any work is done.
        live = chosen->removalMark == 0 && chosen->busy;
        step = chosen->cleanupStep;
        // The pending step is taken and cleared in one hold of the LIST lock, so it is applied
        // once and a later step starts from zero.
        chosen->cleanupStep = 0;
    }
    // The scan passes over a busy list, so the list's lock alone guards its info here.
    if (step != 0) chosen->info.lastCleanup = ZTShiftedTime(chosen->info.lastCleanup, step);
    if (live) {
        if (action == cleaning) chosen->cleanupList();
        else if (action == digesting) chosen->digestList();
        else if (action == closing) chosen->closeIdle();
        else if (action == forgetting) chosen->dropSubscription();
    }
    {
        // Cleared whether or not work was done, or the scan would pass over the list for good. It
        // must come before releaseAndUnlock, which gives up the reference that keeps the list
        // alive.
        ZBLockHolder hold(registry().lock);
        chosen->busy = false;
    }
    chosen->releaseAndUnlock();
}
