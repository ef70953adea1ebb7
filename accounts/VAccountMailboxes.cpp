// system
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// foundation
#include "foundation/ZTDictionary.h"
#include "foundation/ZTUnixError.h"

// mailformats
#include "mailformats/WildcardMatch.h"

// kernel
#include "kernel/Server.h"

// this folder
#include "accounts/VAccountMailboxes.h"
#include "accounts/VMailboxClass.h"

// Turns mailbox names into paths and opens what stands there, without creating or changing files.
// A lookup has mailboxFolder turn each part before a slash into a ".folder" directory, then
// searches that directory's entries for the last part with a mailbox class's extension. The
// external INBOX and the single-mailbox account are settled before any folder is read. pathToOpen
// adds the name check and the choice of error, and openMailbox passes the path to the class.
// findByStatus is a shortcut past the directory listing that answers only when the case is plain.
constinit const ZTConstantString VAccountMailboxes::MailboxNotFoundError{"mailbox not found"};
constinit const ZTConstantString VAccount::MailboxDoesNotExistButCanBeCreatedError{"mailbox does not exist"};
constinit const ZTConstantString VAccount::OnlyFolderExistButMailboxCanBeCreatedError{"mailbox is not selectable"};
constinit const ZTConstantString VAccountMailboxes::NoMailboxOperationsError{
    "this account does not support mailbox operations"};
constinit const ZTConstantString VAccountMailboxes::ExternalRenameError{"External mailbox cannot be renamed"};
constinit const ZTConstantString VAccountMailboxes::InboxRemoveError{"INBOX cannot be removed"};
constinit const ZTConstantString VAccountMailboxes::InUseError{"mailbox is in use"};
constinit const ZTConstantString VAccountMailboxes::SubInUseError{"some sub-mailboxes are in use"};
constinit const ZTConstantString VAccountMailboxes::SubExistError{"some sub-mailboxes exist"};
constinit const ZTConstantString VAccountMailboxes::ExternalRemoveError{"External mailbox cannot be removed"};
constinit const ZTConstantString VAccountMailboxes::ExternalPlaceError{
    "external mailbox location is not allowed"};

namespace {

// Text mailboxes are files, directory mailboxes folders; the first is the default.
const char* const classExtensions[] = {"mbox", "mdir", nullptr};

// A null name means the INBOX too, so callers test this before handing the name to code that needs
// a string.
bool isInbox(const char* name) { return name == nullptr || strcasecmp(name, "INBOX") == 0; }

bool isFolder(const std::string& path)
{
    // With lstat a symbolic link to a directory is not a folder, so lookups do not descend through
    // links.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

ZTError VAccountMailboxes::checkMailboxName(const char* name)
{
    ZT_TRY(VAccount::checkMailboxName(name));
    // Names become file names: no hidden or parent names, no escapes, no DEL.
    for (const char* p = name; *p != 0; p++) {
        unsigned char c = (unsigned char)*p;
        if (c == 0x7F || c == '\\') return &BadMailboxNameError;
        // "a.b" passes, "a/.b" fails at its dot. Testing p == name first keeps p[-1] from reading
        // before the string.
        if (c == '.' && (p == name || p[-1] == '/')) return &BadMailboxNameError;
    }
    return nullptr;
}

namespace {

// The first class extension that found() holds for, or null: of the registered classes when
// the mailbox layer runs, else of the two built-in formats.
template <class Found>
const char* FirstExtension(Found found)
{
    // A set default class is the sign that classes are registered; the built-in list is then not
    // consulted at all, even when no class matches.
    if (VMailboxLocalClass::defaultClass != nullptr) {
        for (int i = 0; VMailboxLocalClass* c = VMailboxLocalClass::classForIndex(i); i++)
            if (found(c->getExtension())) return c->getExtension();
        return nullptr;
    }
    for (int i = 0; classExtensions[i] != nullptr; i++)
        if (found(classExtensions[i])) return classExtensions[i];
    return nullptr;
}

}  // namespace

const char* VAccountMailboxes::mailboxExtension(const char* entry)
{
    // Only the last dot counts: "Sales.old.mbox" gives "mbox", while "mbox" and ".mbox" give null.
    // The pointer returned comes from the class or the built-in table, not from entry.
    const char* dot = std::strrchr(entry, '.');
    if (dot == nullptr || dot == entry) return nullptr;
    return FirstExtension([&](const char* extension) { return std::strcmp(dot + 1, extension) == 0; });
}

// Changes its argument: "a/b/c" returns the account folder plus "/a.folder/b.folder" and leaves
// "c" in name. Without a slash the account folder comes back unchanged, which callers compare
// against. Nothing is checked on disk.
std::string VAccountMailboxes::mailboxFolder(std::string& name) const
{
    std::string folder = account.path;
    std::size_t start = 0;
    for (std::size_t slash; (slash = name.find('/', start)) != std::string::npos; start = slash + 1)
        folder += "/" + name.substr(start, slash - start) + "." + folderExtension;
    name = name.substr(start);
    return folder;
}

bool VAccountMailboxes::folderOfName(const char* name, std::string& folder, std::string& last) const
{
    // Every spelling of the INBOX becomes one name here, before mailboxFolder cuts last down to
    // its final part.
    last = isInbox(name) ? "INBOX" : name;
    folder = mailboxFolder(last);
    return folder == account.path || isFolder(folder);
}

std::string VAccountMailboxes::fileName(const char* name, const char* extension) const
{
    std::string last(name);
    std::string folder = mailboxFolder(last);
    return folder + "/" + last + "." + extension;
}

std::string VAccountMailboxes::findMailboxFile(const char* name, const char** extension,
                                               bool* isExternal, bool* folderOnly, ZTError* unreadable) const
{
    if (extension != nullptr) *extension = nullptr;
    if (isExternal != nullptr) *isExternal = false;
    if (folderOnly != nullptr) *folderOnly = false;
    // An external INBOX hides any INBOX inside the account folder: when its file is missing the
    // result is empty, with isExternal still true, and the search does not go on inside.
    if (isInbox(name) && !account.external.empty()) {
        if (isExternal != nullptr) *isExternal = true;
        if (!exists(account.external)) return {};
        if (extension != nullptr) *extension = classExtensions[0];
        return account.external;
    }
    if (account.singleMailbox) {
        if (!isInbox(name) || !exists(account.path)) return {};
        // The extension stays null when the file's suffix belongs to no class, and openMailbox
        // then reports the mailbox as not found.
        if (extension != nullptr) *extension = mailboxExtension(account.path.c_str());
        return account.path;
    }
    std::string folder, last;
    if (!folderOfName(name, folder, last)) return {};
    std::shared_ptr<const VAccountMailboxList::Folder> entries = entriesOf(folder, unreadable);
    if (const VAccountMailboxList::Entry* entry = entries->mailboxNamed(last)) {
        if (extension != nullptr) *extension = entry->extension;
        return folder + "/" + entry->name;
    }
    // A mailbox wins over a folder of the same name. The folder is looked for only when the caller
    // passes folderOnly; otherwise a name with just a folder gives an empty path.
    if (folderOnly != nullptr) {
        std::string sub = folder + "/" + last + "." + folderExtension;
        if (isFolder(sub)) {
            *folderOnly = true;
            return sub;
        }
    }
    return {};
}

bool VAccountMailboxes::findByStatus(const char* name, std::string& path, struct stat& st) const
{
    if (account.singleMailbox || (isInbox(name) && !account.external.empty())) return false;
    if (!isInbox(name) && checkMailboxName(name) != nullptr) return false;
    std::string folder, last;
    if (!folderOfName(name, folder, last)) return false;
    // The listing skips links; of two files of the name it gives the first in folder order.
    const std::string stem = folder + "/" + last + ".";
    int found = 0;
    // Returning true here stops the search and means "undecided". With only a.mbox there, found is
    // 1, the other extension gives ENOENT, and the answer is true; with a.mdir beside it found
    // reaches 2 and the answer is false. Since path and st may be filled by then, they count only
    // when the result is true.
    const char* stopped = FirstExtension([&](const char* extension) {
        struct stat other;
        if (::lstat((stem + extension).c_str(), &other) != 0) return errno != ENOENT;
        if (S_ISLNK(other.st_mode) || ++found > 1) return true;
        path = stem + extension;
        st = other;
        return false;
    });
    return stopped == nullptr && found == 1;
}

std::shared_ptr<const VAccountMailboxList::Folder> VAccountMailboxes::entriesOf(const std::string& folder,
                                                                                ZTError* unreadable) const
{
    // Without a list each lookup reads the folder again. With one, entries may be remembered, so
    // code that changes files must call forget() on it.
    return account.list != nullptr ? account.list->folder(folder, unreadable)
                                   : VAccountMailboxList::readFolder(folder, unreadable);
}

// Passing folderOnly widens the answer: a name with only a folder then counts as existing. Without
// it only a mailbox does.
bool VAccountMailboxes::mailboxExists(const char* name, bool* folderOnly) const
{
    if (!isInbox(name) && checkMailboxName(name) != nullptr) return false;
    return !findMailboxFile(name, nullptr, nullptr, folderOnly).empty();
}

VMailboxLocal* VAccountMailboxes::openMailbox(VMailboxOwner* owner, const char* name, ZTError& error) const
{
    const char* ext = nullptr;
    bool external = false;
    std::string path = pathToOpen(name, error, &ext, &external);
    if (path.empty()) return nullptr;
    // The external INBOX goes to the default class whatever its file is called; that class is null
    // when none is registered, which ends in the error below.
    VMailboxLocalClass* mailboxClass = external ? VMailboxLocalClass::defaultClass
                                                : (ext != nullptr ? VMailboxLocalClass::classForExtension(ext) : nullptr);
    if (mailboxClass == nullptr) {
        error = &MailboxNotFoundError;
        return nullptr;
    }
    return mailboxClass->openMailbox(owner, isInbox(name) ? "INBOX" : name, path.c_str(), error,
                                     external ? account.externalLockType.c_str() : nullptr);
}

std::string VAccountMailboxes::pathToOpen(const char* name, ZTError& error, const char** extension,
                                          bool* isExternal) const
{
    error = nullptr;
    if (!isInbox(name) && (error = checkMailboxName(name)) != nullptr) return {};
    bool folderOnly = false;
    ZTError unreadable = nullptr;
    std::string path = findMailboxFile(name, extension, isExternal, &folderOnly, &unreadable);
    // A folder that cannot be read now (out of descriptors) says so: its mailbox is not missing.
    if (unreadable != nullptr && (path.empty() || folderOnly)) error = unreadable;
    else if (path.empty()) error = account.singleMailbox ? &MailboxNotFoundError : &VAccount::MailboxDoesNotExistButCanBeCreatedError;
    else if (folderOnly) error = &VAccount::OnlyFolderExistButMailboxCanBeCreatedError;
    // A folder-only name has a path by now, but it is dropped, so the caller gets either a path or
    // an error and not both.
    return error != nullptr ? std::string() : path;
}
