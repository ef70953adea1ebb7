// Creating, renaming, removing, listing and sizing the mailbox files of an account; the
// external INBOX is made only inside its configured folder, never through a link, and given
// to its owner through the open descriptor (never to root).

// system
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTUnixError.h"

// mailformats
#include "mailformats/WildcardMatch.h"

// kernel
#include "kernel/Server.h"

// this folder
#include "accounts/VAccountMailboxes.h"
#include "accounts/VMailboxBSDIndex.h"
#include "accounts/VMailboxClass.h"
#include "accounts/VMailboxDir.h"

namespace {

// Carries out the changes to an account's mailbox files, and lists and sizes them. Creating,
// renaming, finishing a rename and removing run under this one lock, so that the check for a free
// name and the change that follows are not split by another such operation. createHeld runs with
// the lock already held, because renameMailbox calls it too and a std::mutex cannot be locked
// twice by one thread. Files are handled by the mailbox class when one is registered, otherwise by
// plain file calls. Listing and sizing take no lock and may meet a change half done.
std::mutex fileOps;  // "VLocalAccount file ops"

bool isInbox(const char* name) { return name == nullptr || strcasecmp(name, "INBOX") == 0; }

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool isFolder(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Links and missing paths count as 0, and a directory counts as the sum of its contents without
// its own size. Not following links also keeps the recursion from running in circles.
unsigned long long treeSize(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return 0;
    if (!S_ISDIR(st.st_mode)) return (unsigned long long)st.st_size;
    unsigned long long total = 0;
    ZTArray* entries = ZTFileManager::readContentsOfDirectory(path.c_str(), ZTObject::autoreleasedObject);
    for (int i = 0; entries != nullptr && i < entries->count(); i++)
        total += treeSize(path + "/" + entries->cStringAtIndex(i));
    return total;
}

// Null tells the caller to use plain file calls, either because no classes are registered or
// because none has this extension.
VMailboxLocalClass* classOf(const char* extension)
{
    return VMailboxLocalClass::defaultClass != nullptr ? VMailboxLocalClass::classForExtension(extension) : nullptr;
}

[[nodiscard]] ZTError createMailboxFile(const std::string& path, const char* extension)
{
    if (VMailboxLocalClass* mailboxClass = classOf(extension)) {
        struct stat st;
        // A dangling link counts as existing too, so the class is not asked to create through one.
        if (::lstat(path.c_str(), &st) == 0) return ZTUnixError(EEXIST);
        return mailboxClass->createMailboxFile(path.c_str());
    }
    if (std::strcmp(extension, "mdir") == 0)
        return ::mkdir(path.c_str(), 0700) == 0 ? nullptr : ZTUnixError(errno);
    // O_EXCL makes the test for an existing file and the creation one step, so no separate check
    // is needed on this path.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return ZTUnixError(errno);
    ::close(fd);
    return nullptr;
}

// The bytes of the mailboxes in a mailbox folder and the folders within it, as the account's
// total counts them: service and index files do not count.
unsigned long long mailboxesSize(const std::string& top, VAccount::CountedSizes* each)
{
    unsigned long long total = 0;
    // A std::function captured by reference, because the lambda has to call itself; total gathers
    // the sum over all levels.
    std::function<void(const std::string&, int)> walk = [&](const std::string& folder, int depth) {
        ZTArray* entries = ZTFileManager::readContentsOfDirectory(folder.c_str(), ZTObject::autoreleasedObject);
        for (int i = 0; entries != nullptr && i < entries->count(); i++) {
            const char* entry = entries->cStringAtIndex(i);
            std::string full = folder + "/" + entry;
            const char* dot = std::strrchr(entry, '.');
            // Tested before the folder suffix, so an "mdir" directory is measured as one mailbox
            // and not walked as a folder of mailboxes.
            if (const char* ext = VAccountMailboxes::mailboxExtension(entry)) {
                VMailboxLocalClass* mailboxClass = classOf(ext);
                uint64_t size = mailboxClass != nullptr ? mailboxClass->calculateMailboxFileSize(full.c_str()) : treeSize(full);
                total += size;
                if (each != nullptr) (*each)[full] = size;
            }
            else if (dot != nullptr && std::strcmp(dot + 1, VAccountMailboxes::folderExtension) == 0 && isFolder(full) &&
                     depth < 64)
                walk(full, depth + 1);
        }
    };
    walk(top, 0);
    return total;
}

// Adds to removed instead of setting it, so one counter can run over the mailbox and then its
// folder. A path whose suffix has a class is left to that class, and the size it reports is added
// even when it fails.
[[nodiscard]] ZTError removeTree(const std::string& path, uint64_t& removed)
{
    const char* dot = std::strrchr(path.c_str(), '.');
    if (VMailboxLocalClass* mailboxClass = dot != nullptr ? classOf(dot + 1) : nullptr) {
        uint64_t size = 0;
        ZTError error = mailboxClass->removeMailboxFile(path.c_str(), &size);
        removed += size;
        return error;
    }
    // Only the mailboxes' bytes were in the total, and a removal that stopped part way took
    // only some of them.
    unsigned long long before = mailboxesSize(path, nullptr);
    VMailboxDirClass::forgetUnder(path);
    ZTError error = isFolder(path) ? ZTFileManager::removeDirectoryAtPath(path.c_str(), true)
                                   : ZTFileManager::removeFileAtPath(path.c_str());
    unsigned long long left = error != nullptr ? mailboxesSize(path, nullptr) : 0;
    // With 900 bytes before and 300 left after a failure, 600 are counted. The min keeps the
    // unsigned result from wrapping when mail arrived meanwhile and left exceeds before.
    removed += before - std::min(before, left);
    return error;
}

}  // namespace

ZTError VAccountMailboxes::createExternalInbox() const
{
    const std::string& path = account.external;
    // Confined to the configured folder: the real folder of the file must lie inside it.
    char realPrefix[PATH_MAX], realParent[PATH_MAX];
    std::size_t slash = path.rfind('/');
    if (account.externalPrefix.empty() || slash == std::string::npos) return &ExternalPlaceError;
    std::string parent = path.substr(0, slash);
    // The parent is resolved rather than the file, which does not exist yet. Resolving both sides
    // removes links and "..", so the comparison is between real places.
    if (::realpath(account.externalPrefix.c_str(), realPrefix) == nullptr ||
        ::realpath(parent.c_str(), realParent) == nullptr)
        return &ExternalPlaceError;
    std::size_t n = std::strlen(realPrefix);
    // The byte after the prefix must end the path or be a slash: with "/var/mail" (n is 9),
    // "/var/mail/x" passes but "/var/mail2" has a '2' there and is refused.
    if (std::strncmp(realParent, realPrefix, n) != 0 || (realParent[n] != 0 && realParent[n] != '/'))
        return &ExternalPlaceError;
    if (checkMailboxName(path.substr(slash + 1).c_str()) != nullptr) return &ExternalPlaceError;
    struct passwd* user = ::getpwnam(account.owner.c_str());
    if (user == nullptr) return &ZTFileManager::UserNotFoundError;
    // Tested before the file is opened, so a refusal leaves nothing behind.
    if (user->pw_uid == 0) return &ExternalPlaceError;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return ZTUnixError(errno);
    ZTError error = ::fchown(fd, user->pw_uid, user->pw_gid) == 0 ? nullptr : ZTUnixError(errno);
    ::close(fd);
    // A file left with the wrong owner would be taken by createHeld for a finished INBOX at the
    // next attempt and reported as success.
    if (error != nullptr) (void)::unlink(path.c_str());
    return error;
}

ZTError VAccountMailboxes::createMailbox(const char* given)
{
    // The length is bounded before the name is copied: 255 bytes pass this test, 256 do not.
    if (given == nullptr || strnlen(given, 256) >= 256) return &BadMailboxNameError;
    std::string name(given);
    const char* extension = nullptr;
    // A trailing slash asks for a folder: "Work/" makes Work.folder. The slash stays on the name
    // until createHeld cuts it off.
    if (!name.empty() && name.back() == '/') {
        extension = folderExtension;
    } else if (std::size_t dot = name.rfind('.'); dot != std::string::npos && name.find('/', dot) == std::string::npos) {
        // "Sales.mbox" becomes the name "Sales" with class "mbox", while "Sales.old" has no class
        // suffix and keeps its dot. "a/.mbox" would leave "a/" without a last part, hence the test
        // after the cut.
        if (const char* ext = mailboxExtension(name.c_str()); ext != nullptr) {
            name.resize(dot);
            if (name.empty() || name.back() == '/') return &BadMailboxNameError;
            extension = ext;
        }
    }
    ZT_TRY(checkMailboxName(name.c_str()));
    // The one thing that can be created in a single-mailbox account is its INBOX, and only while
    // the file is missing; folder requests fail here as well.
    if (account.singleMailbox && !(isInbox(name.c_str()) && !exists(account.path)))
        return &NoMailboxOperationsError;
    if (extension == nullptr) extension = account.defaultExtension.c_str();
    std::lock_guard<std::mutex> guard(fileOps);
    return createHeld(std::move(name), extension);
}

ZTError VAccountMailboxes::createHeld(std::string name, const char* extension)
{
    // Its destructor runs when this method returns, before the caller gives up the lock, so the
    // next holder does not find the old entries in the list.
    Changing changing{account.list};
    // Compares pointers, not text: a caller that wants a folder must pass the folderExtension
    // constant itself.
    if (extension == folderExtension) {
        // "a/b/" becomes "a/b", which splits into the directory a.folder and the last part "b",
        // giving a.folder/b.folder.
        std::string last = name.substr(0, name.size() - 1);
        std::string folder = mailboxFolder(last);
        folder += "/" + last + "." + folderExtension;
        if (isFolder(folder)) return &VAccount::MailboxAlreadyExistsError;
        return ZTFileManager::createDirectoryAtPathWithIntermediate(folder.c_str());
    }
    if (isInbox(name.c_str())) name = "INBOX";
    if (isInbox(name.c_str()) && !account.external.empty()) {
        struct stat st;
        // An external INBOX that already stands is a success, unlike an INBOX inside the account
        // folder, which is reported as existing.
        if (::lstat(account.external.c_str(), &st) == 0) return nullptr;
        return createExternalInbox();
    }
    // A single-mailbox account's mailbox has the account's own format.
    if (account.singleMailbox) {
        // The suffix of the account's own path wins over the extension asked for: a path ending in
        // ".mdir" gets a directory even if "mbox" was requested.
        std::size_t dot = account.path.rfind('.');
        std::string own = dot != std::string::npos ? account.path.substr(dot + 1) : std::string(extension);
        return createMailboxFile(account.path, own.c_str());
    }
    // A mailbox of any class blocks the name, so a.mdir is not made beside a.mbox. A folder of
    // that name does not, and the mailbox is then made next to it.
    if (mailboxExists(name.c_str())) return &VAccount::MailboxAlreadyExistsError;
    std::string last = name;
    std::string outer = mailboxFolder(last);
    // The folders of missing parents are made too (they list as folders, not mailboxes).
    if (outer != account.path && !isFolder(outer))
        ZT_TRY(ZTFileManager::createDirectoryAtPathWithIntermediate(outer.c_str()));
    const std::string path = outer + "/" + last + "." + extension;
    ZT_TRY(createMailboxFile(path, extension));
    // A text mailbox's index is made with it, empty (ignored until the first close writes it
    // in place): that close adds no entry to the folder, which every lookup would read again.
    if (std::strcmp(extension, "mbox") == 0) VMailboxBSDIndex::makeEmpty(VMailboxBSDIndex::pathFor(path));
    return nullptr;
}

ZTError VAccountMailboxes::renameMailbox(const char* oldName, const char* newName, bool withSub)
{
    bool inbox = isInbox(oldName);
    // Renaming the INBOX moves only its messages; its sub-mailboxes stay under INBOX.
    if (inbox) withSub = false;
    std::lock_guard<std::mutex> guard(fileOps);
    // Declared after the guard and so destroyed before it: the list is cleared while the lock is
    // still held, on every return below.
    Changing changing{account.list};
    if (!inbox) ZT_TRY(checkMailboxName(oldName));
    ZT_TRY(checkMailboxName(newName));
    std::string target(newName);
    if (target.back() == '/' || (inbox ? isInbox(newName) : target == oldName)) return &BadMailboxNameError;
    bool folderOnly = false;
    // Passing folderOnly makes a mere folder of the new name count as taken, so the folder move
    // further down does not meet one.
    if (mailboxExists(newName, &folderOnly)) return &VAccount::MailboxAlreadyExistsError;
    std::string old = inbox ? "INBOX" : oldName;
    // isOpen may be unset, and calling an empty std::function throws, hence the test before each
    // call.
    if (account.isOpen && account.isOpen(old, false)) return &InUseError;
    // The slash keeps neighbours out: "Work/" covers "Work/a" but not "Workshop". Without withSub
    // nothing below the name moves, so open sub-mailboxes do not matter.
    if (withSub && account.isOpen && account.isOpen(old + "/", true)) return &SubInUseError;
    if (account.singleMailbox) return &NoMailboxOperationsError;
    const char* extension = nullptr;
    bool external = false;
    // With null for folderOnly, a name that is only a folder gives an empty path, which is how the
    // code below tells the two cases apart.
    const std::string path = findMailboxFile(old.c_str(), &extension, &external, nullptr);
    const std::string from = fileName(old.c_str(), folderExtension);
    const bool moveFolder = withSub && isFolder(from);
    // Refused before anything is made or moved.
    if (path.empty() && !moveFolder) return &MailboxNotFoundError;
    // A folder cannot move into itself: the move would fail after the new name's parent
    // folders were made, and leave them behind.
    const std::string inside = old + "/";
    // Moving "a" to "a/b" compares the first two bytes with "a/" and is refused. When no folder
    // moves the same rename is allowed, since a.mbox can go to a.folder/b.mbox.
    if (moveFolder && target.size() > inside.size() &&
        VAccount::compareMailboxSubNames(target.c_str(), inside.c_str(), unsigned(inside.size())))
        return &BadMailboxNameError;
    if (!path.empty() && external) return &ExternalRenameError;
    std::string last = target;
    std::string outer = mailboxFolder(last);
    // The folders of missing parents of the new name are made too.
    if (outer != account.path && !isFolder(outer))
        ZT_TRY(ZTFileManager::createDirectoryAtPathWithIntermediate(outer.c_str()));
    const std::string folderTo = fileName(newName, folderExtension);
    // The folder goes first and the mailbox last, so a failed mailbox move can be undone by moving
    // one folder back. finishRename relies on this order to tell how far a stopped rename got.
    if (moveFolder) ZT_TRY(ZTFileManager::moveFile(from.c_str(), folderTo.c_str()));
    if (path.empty()) return nullptr;
    // The old extension is kept, because a rename moves the file and does not convert its format.
    const std::string to = fileName(newName, extension);
    VMailboxLocalClass* mailboxClass = classOf(extension);
    ZTError moved = mailboxClass != nullptr ? mailboxClass->renameMailboxFile(path.c_str(), to.c_str())
                                            : ZTFileManager::moveFile(path.c_str(), to.c_str());
    if (moved != nullptr) {
        // A refused rename leaves the sub-mailboxes where they were, with their info records.
        if (moveFolder)
            if (ZTError back = ZTFileManager::moveFile(folderTo.c_str(), from.c_str()))
                ZTLog("+++ mailbox folder %s was left at %s. %X", from.c_str(), folderTo.c_str(), back);
        // The error of the mailbox move is what the caller gets, even when moving the folder back
        // failed as well; that second error is only logged.
        return moved;
    }
    if (!inbox) return nullptr;
    // The new INBOX is made before the lock goes, so that an opener meeting the INBOX
    // missing (after a stop between the two) cannot make it in between.
    if (account.list != nullptr) account.list->forget();
    // The new INBOX has the account's default class, whatever the old one had. An error from here
    // comes after the old INBOX has already moved.
    return createHeld("INBOX", account.defaultExtension.c_str());
}

// Works from what is on disk, so it can be repeated: if the folder has moved but the mailbox has
// not, only the mailbox is moved, and if both have moved there is nothing left to do and it
// returns null.
ZTError VAccountMailboxes::finishRename(const char* oldName, const char* newName)
{
    std::lock_guard<std::mutex> guard(fileOps);
    Changing changing{account.list};
    if (isInbox(oldName) || isInbox(newName)) return &BadMailboxNameError;
    ZT_TRY(checkMailboxName(oldName));
    ZT_TRY(checkMailboxName(newName));
    if (account.singleMailbox) return &NoMailboxOperationsError;
    const char* extension = nullptr;
    bool external = false;
    const std::string path = findMailboxFile(oldName, &extension, &external, nullptr);
    if (!path.empty() && external) return &ExternalRenameError;
    const std::string from = fileName(oldName, folderExtension);
    const std::string to = fileName(newName, folderExtension);
    // Both folders there with the mailbox unmoved: the rename stopped before its first move,
    // which would have failed on the folder of the new name.
    if (!path.empty() && isFolder(from) && isFolder(to)) return &VAccount::MailboxAlreadyExistsError;
    std::string last(newName);
    std::string outer = mailboxFolder(last);
    if (outer != account.path && !isFolder(outer))
        ZT_TRY(ZTFileManager::createDirectoryAtPathWithIntermediate(outer.c_str()));
    if (isFolder(from) && !isFolder(to)) ZT_TRY(ZTFileManager::moveFile(from.c_str(), to.c_str()));
    // A mailbox already standing under the new name is kept, and the old one then stays where it
    // is.
    if (path.empty() || !findMailboxFile(newName, nullptr, nullptr, nullptr).empty()) return nullptr;
    const std::string target = fileName(newName, extension);
    VMailboxLocalClass* mailboxClass = classOf(extension);
    return mailboxClass != nullptr ? mailboxClass->renameMailboxFile(path.c_str(), target.c_str())
                                   : ZTFileManager::moveFile(path.c_str(), target.c_str());
}

ZTError VAccountMailboxes::removeMailbox(const char* name, bool withSub, uint64_t& removed)
{
    if (isInbox(name)) return &InboxRemoveError;
    ZT_TRY(checkMailboxName(name));
    if (account.singleMailbox) return &NoMailboxOperationsError;
    std::lock_guard<std::mutex> guard(fileOps);
    Changing changing{account.list};
    // Asked under the lock and before anything is deleted, so a refusal leaves both the mailbox
    // and its folder whole.
    if (account.isOpen && account.isOpen(name, false)) return &InUseError;
    if (withSub && account.isOpen && account.isOpen(std::string(name) + "/", true)) return &SubInUseError;
    const char* extension = nullptr;
    bool external = false;
    std::string path = findMailboxFile(name, &extension, &external, nullptr);
    bool found = !path.empty();
    if (found) {
        if (external) return &ExternalRemoveError;
        // The mailbox goes before its folder; if this fails the sub-mailboxes are not touched.
        ZT_TRY(removeTree(path, removed));
    }
    std::string folder = fileName(name, folderExtension);
    if (!isFolder(folder)) return found ? nullptr : &MailboxNotFoundError;
    // The folder stays when sub-mailboxes were not to be removed, and the name is then listed as a
    // folder only.
    if (found && !withSub) return nullptr;
    // Reached only for a name that is a folder without a mailbox: it may go when empty, otherwise
    // the caller has to ask for the sub-mailboxes too.
    if (!withSub) {
        if (!ZTFileManager::directoryIsEmpty(folder.c_str())) return &SubExistError;
        return ZTFileManager::removeDirectoryAtPath(folder.c_str(), false);
    }
    return removeTree(folder, removed);
}

void VAccountMailboxes::listFolder(const std::string& folder, const char* pattern, std::string shown,
                                   ZTDictionary* result, int depth) const
{
    // Bounds the recursion at the same depth as mailboxesSize, which also stops after level 64.
    if (depth > 64) return;
    bool noCase = !BaseDirectoryIsCaseSensitive;
    std::shared_ptr<const VAccountMailboxList::Folder> entries = entriesOf(folder);
    // Mailboxes are entered in the first pass and folders in the second, so a folder finds the
    // mailbox of its name already there, whatever order the directory gives.
    for (int pass = 0; pass < 2; pass++) {
        for (const VAccountMailboxList::Entry& entry : entries->entries) {
            std::size_t dot = entry.name.rfind('.');
            if (dot == std::string::npos || dot == 0 || entry.name[0] == '.') continue;
            std::string base = entry.name.substr(0, dot);
            if (pass == 0 && entry.extension != nullptr) {
                // Only the top level's INBOX is named in any case: "Work/inbox" is opened by
                // that name alone, so it is listed by it.
                if (shown.empty() && isInbox(base.c_str())) base = "INBOX";
                std::string s = shown + base;
                if (s.size() >= 255 || !CheckAgainstSample(s.c_str(), pattern, true, noCase)) continue;
                ZBRef<ZTDictionary> info = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
                result->setObjectForKey(info.get(), s.c_str());
            } else if (pass == 1 && entry.subFolder) {
                // The slash is kept for the question whether anything below can match and as the
                // prefix for the recursion, then dropped to match the folder's own name. A folder
                // that does not match may still be entered.
                std::string s = shown + base + "/";
                if (s.size() >= 255) continue;
                if (CanMatchInferiors(s.c_str(), pattern))
                    listFolder(folder + "/" + entry.name, pattern, s, result, depth + 1);
                s.pop_back();
                if (!CheckAgainstSample(s.c_str(), pattern, true, noCase)) continue;
                ZBRef<ZTArray> array = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
                // With Work.mbox and Work.folder the key "Work" holds a dictionary by now; it is
                // put into the array before the array takes over the key.
                if (ZTObject* same = result->objectForKey(s.c_str())) array->addObject(same);
                result->setObjectForKey(array.get(), s.c_str());
            }
        }
    }
}

ZTDictionary* VAccountMailboxes::listMailboxes(const char* pattern) const
{
    ZTDictionary* result = new ZTDictionary(ZTObject::plainObject);
    if (pattern == nullptr) pattern = "*";
    // A pattern that begins with a slash matches nothing here; the result is an empty dictionary,
    // not null.
    if (pattern[0] == '/') return result;
    if (!account.singleMailbox) listFolder(account.path, pattern, std::string(), result, 0);
    // This INBOX is listed without looking whether its file exists. It runs after listFolder so
    // that it can join the array of an INBOX folder, or else replace an INBOX entry found inside
    // the account.
    if ((account.singleMailbox || !account.external.empty()) &&
        CheckAgainstSample("INBOX", pattern, true, !BaseDirectoryIsCaseSensitive)) {
        ZBRef<ZTDictionary> info = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
        if (ZTArray* folder = result->arrayForKey("INBOX")) folder->addObject(info.get());
        else result->setObjectForKey(info.get(), "INBOX");
    }
    return result;
}

unsigned long long VAccountMailboxes::calculateSize(VAccount::CountedSizes* each) const
{
    // A single-mailbox account is one sum, and each is left unfilled.
    if (account.singleMailbox) return treeSize(account.path);
    // Only the account folder is walked, so an external INBOX adds nothing to the total.
    return mailboxesSize(account.path, each);
}
