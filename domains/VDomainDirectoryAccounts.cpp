// VDomainDirectory accounts: records read (untrusted: types checked, the storage path confined
// below the domain's folder and opened without following links), created with their files,
// renamed with their aliases and rights, listed, and their settings and access rights written.

// system
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTUnixError.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// directory
#include "directory/VCentralDirectory.h"
#include "directory/VDirectory.h"
#include "directory/VDirectorySearch.h"

// this folder
#include "domains/VDomainDirectory.h"
#include "domains/VDomainDirectoryRecords.h"
#include "domains/VDomainHash.h"
#include "domains/VDomainLocal.h"
#include "domains/VDomainObjects.h"
#include "domains/VDomainPrivate.h"

namespace {

// Opens, creates, renames and lists the accounts of a directory-kept domain, joining each
// account's record to its files on disk. A storage location passes checkStorageLocation for its
// form and checkComponents for symbolic links before the path reaches the installed callbacks that
// open or make files. Creation and renaming hold the domain content lock from the name test until
// the records are written; checkNewObjectName takes it and hands it over. When a later step fails,
// files just made or records just moved are put back. After a domain rename, two search loops
// rewrite the storage locations and alias targets that still carry the old name.
std::atomic<const VDomainDirectory::AccountFiles*> installedFiles{nullptr};

const char folderExtension[] = "macnt";
const char accessSetting[] = "access";
const char accessClass[] = "PelandoriumAccess";
const char accessAttribute[] = "serverAccessRights";
constinit const ZTConstantString keyExternalINBOX{"ExternalINBOX"};
// Template entries that concern the first filling of an account. createAccount moves them out of
// the settings, so they go to the created callback and not into the record.
const char* const initialKeys[] = {"InitialMailboxes", "InitialSubscription", "InitialMailboxAliases"};

// The units' search limit, for counting and for batches.
constexpr unsigned int searchBatch = 1000;

// With no base directory set, the path stays relative to the working directory. A slash is added
// just when the base lacks one: "/data" and "/data/" both turn "x/y" into "/data/x/y".
std::string fromBase(const std::string& relative)
{
    if (BaseDirectoryName == nullptr || BaseDirectoryName->length() == 0) return relative;
    std::string base = BaseDirectoryName->cString();
    if (base.back() != '/') base += '/';
    return base + relative;
}

// Every component of the relative path that exists must be a real folder or file, never a
// symbolic link; missing ones are made as folders when make is set.
ZTError checkComponents(const std::string& relative, bool make, bool lastIsFolder)
{
    // The path grows by one component each round: "a/b/c" is examined as "a", "a/b" and "a/b/c".
    // Folders are therefore checked, or made, before anything below them.
    size_t start = 0;
    while (start < relative.size()) {
        size_t slash = relative.find('/', start);
        bool last = slash == std::string::npos;
        std::string prefix = fromBase(relative.substr(0, last ? relative.size() : slash));
        struct stat status;
        // lstat looks at the link itself where stat would follow it, and a followed link could
        // lead out of the domain's folder.
        if (::lstat(prefix.c_str(), &status) == 0) {
            if (S_ISLNK(status.st_mode)) return &VDomainDirectory::StorageLocationError;
            if (!last && !S_ISDIR(status.st_mode)) return &VDomainDirectory::StorageLocationError;
        } else if (errno != ENOENT) {
            return ZTUnixError(errno);
        } else if (make && (!last || lastIsFolder)) {
            // EEXIST is accepted because another thread or process may have made the folder
            // between the lstat and this call. The mode gives access to the server's own user
            // alone.
            if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return ZTUnixError(errno);
        } else {
            // Nothing can exist below a missing component, so there is nothing more to check. A
            // missing last component is thus no error, which lets callers test a path before its
            // files are made.
            return nullptr;
        }
        if (last) break;
        start = slash + 1;
    }
    return nullptr;
}

// The path without its last component: "a/b/c" gives "a/b". A path with no slash gives an empty
// text, for which checkComponents has no work.
std::string parentOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The extension of the path's last component, empty when it has none.
std::string extensionOf(const std::string& path)
{
    // A dot in front of the last slash belongs to a folder name: "a.b/box" has no extension, while
    // "a.b/box.macnt" has "macnt".
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return path.substr(dot + 1);
}

std::string withoutExtension(const std::string& path)
{
    // The extra 1 removes the dot: "a.b/box.macnt" has 13 characters, and 13 - 5 - 1 leaves the 7
    // of "a.b/box". A name ending in a bare dot counts as having no extension and comes back
    // whole.
    std::string extension = extensionOf(path);
    return extension.empty() ? path : path.substr(0, path.size() - extension.size() - 1);
}

// A value a record may hand to settings: a text, or an array of texts.
bool isSettingValue(const ZTObject* value)
{
    // Null, dictionaries and arrays holding anything but texts are refused; an empty array passes.
    if (value == nullptr) return false;
    if (ZTString::inClass(value)) return true;
    if (!ZTArray::inClass(value)) return false;
    const ZTArray* array = static_cast<const ZTArray*>(value);
    for (int i = 0; i < array->count(); i++)
        if (!ZTString::inClass(array->objectAtIndex(i))) return false;
    return true;
}

// Callers use the result's get() inside a single call. The temporary holds the text until that
// statement ends, so the raw pointer must not be kept beyond it.
ZBRef<ZTString> newText(const std::string& text)
{
    return ZBRef<ZTString>::adopt(new ZTString(text.c_str(), ZTObject::plainObject));
}

// The directory's texts that the domain layer answers with its own error objects.
ZTError asDomainError(ZTError error)
{
    // Errors are compared by address, so callers that test for the domain layer's constants would
    // not recognise the directory's. Other errors, and null for success, pass through unchanged.
    if (error == &VCentralDirectory::AccountNotFoundError || error == &VDirectory::RecordDNNotFoundError)
        return VDomainLocal::accountNotFoundError();
    if (error == &VCentralDirectory::UnknownAccountTypeError) return &VDomainLocal::UnknownAccountTypeError;
    return error;
}

}  // namespace

// Just the pointer is stored, so the structure must outlive its use. openPhysicalAccount and
// createAccount each load it once and work with that one table to the end.
void VDomainDirectory::setAccountFiles(const AccountFiles* files) { installedFiles.store(files); }

// Storage locations --------------------------------------------------------------------------------

ZTError VDomainDirectory::checkStorageLocation(const char* location, const char* domain, std::string& path)
{
    // Cleared first so that a refused location leaves an empty path; openPhysicalAccount takes the
    // extension of it before looking at the error.
    path.clear();
    if (location == nullptr || *location == 0 || domain == nullptr) return &StorageLocationError;
    // Absolute paths and drive prefixes such as "c:" are refused. Reading the second character is
    // within bounds because the first is known not to be zero.
    if (location[0] == '/' || location[0] == '\\' || location[0] == ':' || location[1] == ':')
        return &StorageLocationError;
    std::vector<std::string> parts;
    std::string part;
    // Both kinds of slash separate components, and the terminating zero closes the last one.
    // "DirectoryDomains/d/box.macnt" gives three parts.
    for (const char* p = location;; p++) {
        if (*p == '/' || *p == '\\' || *p == 0) {
            parts.push_back(part);
            part.clear();
            if (*p == 0) break;
            continue;
        }
        part += *p;
    }
    // One separator at the very end is allowed.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    // Three parts are the least: the common folder, this domain and something inside it, so
    // "DirectoryDomains/d" alone is refused. The comparison is exact, letter case included, and a
    // location in another domain's folder fails here.
    if (parts.size() < 3 || parts[0] != StorageFolderName.cString() || parts[1] != domain) return &StorageLocationError;
    for (const std::string& component : parts)
        if (component.empty() || component.find(':') != std::string::npos || checkPathName(component.c_str()) != nullptr)
            return &StorageLocationError;
    // Rebuilding the path from the checked parts normalises it: "DirectoryDomains\d\box.macnt/"
    // becomes "DirectoryDomains/d/box.macnt". Callers must use this result and not the original
    // text.
    for (const std::string& component : parts) path += (path.empty() ? "" : "/") + component;
    return nullptr;
}

std::string VDomainDirectory::accountPath(const char* lowerName) const
{
    char own[255];
    getNameCopy(&own);
    return std::string(StorageFolderName.cString()) + "/" + own + "/" + newAccountFileName(lowerName);
}

// Records ------------------------------------------------------------------------------------------

ZTError VDomainDirectory::addAccountSettingsToDirectory(const char* name, const ZBDictionary* settings)
{
    // Works on a copy, since the steps below rename and add entries and the caller's settings must
    // stay as they are.
    ZBRef<ZTDictionary> record = ZBRef<ZTDictionary>::adopt(new ZTDictionary(plainObject));
    record->setCaseInsensitive();
    record->setDictionary(settings);
    record->setCStringForKey(directoryRecords().getHostServer().c_str(), &VCentralDirectory::hostServerAttribute);
    // The rules are an array in memory but one text in the record.
    // readAccountSettingsFromDirectory does the reverse.
    if (ZTArray* rules = record->arrayForKey(&keyRules)) {
        ZBMutableData flat(512);
        rules->dumpAsText(flat);
        record->setObjectForKey(newText(std::string(flat.bytes(), flat.length())).get(), &keyRules);
    }
    // The class and the uid are set after this conversion, under their directory names, and so
    // override whatever the settings held there. cn and sn are filled with empty texts just where
    // the settings gave none.
    VCentralDirectory::formRecordAttributes(*record);
    record->setCStringForKey(VCentralDirectory::accountClassName.cString(), VDirectory::tObjectClass.cString());
    record->setCStringForKey(name, VDirectory::tUIDAttribute.cString());
    for (const char* key : {"cn", "sn"})
        if (record->objectForKey(key) == nullptr) record->setCStringForKey("", key);
    char own[255];
    getNameCopy(&own);
    return VCentralDirectory::addDomainObject(own, name, record.get());
}

VSettings* VDomainDirectory::readAccountSettingsFromDirectory(const char* name, ZTError& error)
{
    error = nullptr;
    char own[255];
    getNameCopy(&own);
    ZBRef<ZTDictionary> record = ZBRef<ZTDictionary>::adopt(
        VCentralDirectory::readDomainObject(own, name, nullptr, error));
    if (!record) return nullptr;
    // Alias records share the names of accounts, so a record found by name need not be an account.
    // openPhysicalAccount takes this error as the sign to try the name as an alias.
    if (!VDirectory::checkObjectClass(record->objectForKey(VDirectory::tObjectClass.cString()),
                                      VCentralDirectory::accountClassName.cString())) {
        error = &VCentralDirectory::UnknownAccountTypeError;
        return nullptr;
    }
    const char* host = record->cStringForKey(&VCentralDirectory::hostServerAttribute);
    // Several servers can share one directory, and an account is opened just by the server its
    // record names. A record without a host is refused too.
    if (host == nullptr || !ZTEqualStringsNoCase(host, directoryRecords().getHostServer().c_str())) {
        error = &OtherServerError;
        return nullptr;
    }
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(*record, plainObject));
    settings->setCaseInsensitive();
    // These attributes describe the record and are not settings. The storage location is
    // deliberately still there, for openPhysicalAccount; getAccountSettings takes it out of its
    // own answer.
    for (const ZTString* key : {&VCentralDirectory::hostServerAttribute, &VDirectory::tObjectClass,
                                &VDirectory::tUIDAttribute, &VCentralDirectory::oldHostServerAttribute})
        settings->removeObjectForKey(key);
    VCentralDirectory::standardNamesToNicknames(*settings);
    // Runs downwards so that a removal does not shift the entries still to be checked. One value
    // of a wrong type is dropped and logged, and the account remains usable with the rest.
    for (unsigned int i = settings->count(); i-- > 0;) {
        if (isSettingValue(settings->objectAtIndex(i))) continue;
        log(1, "account '%s': the directory value of '%s' is of the wrong type", name, settings->keyAtIndex(i));
        settings->removeObjectAtIndex(i);
    }
    // A rules text that does not parse is left as text, and no error is reported.
    if (ZTString* rules = settings->stringForKey(&keyRules)) {
        const char* cursor = rules->cString();
        ZTError parsed = nullptr;
        ZBRef<ZTArray> array = ZBRef<ZTArray>::adopt(ZTArray::readFromCString(&cursor, parsed, plainObject));
        if (array) settings->setObjectForKey(array.get(), &keyRules);
    }
    return settings.pass();
}

ZTDictionary* VDomainDirectory::getAccountSettings(const char* account, ZTError& error, bool)
{
    char lower[255];
    CopyLowerCase(&lower, account);
    VSettings* settings = readAccountSettingsFromDirectory(lower, error);
    error = asDomainError(error);
    // Where the files lie is the server's own business, so it is not part of the settings handed
    // out.
    if (settings != nullptr) settings->removeObjectForKey(&VCentralDirectory::storageLocationKey);
    return settings;
}

ZTError VDomainDirectory::updateExternalAccountSettings(const char* account, const ZBDictionary* newSettings,
                                                        const ZBDictionary* oldSettings)
{
    char own[255], lower[255];
    getNameCopy(&own);
    CopyLowerCase(&lower, account);
    return VCentralDirectory::updateDirectoryAccountSettings(own, lower, newSettings, oldSettings);
}

// Opening ------------------------------------------------------------------------------------------

VDomainAccount* VDomainDirectory::openPhysicalAccount(const char* name, ZTError& error, unsigned int*)
{
    // The record decides everything here: its class, its host and its location are checked before
    // a path goes to the open callback. With no callbacks installed, every name is answered as an
    // unknown account.
    error = nullptr;
    const AccountFiles* files = installedFiles.load();
    if (files == nullptr || files->open == nullptr) {
        error = VDomainLocal::accountNotFoundError();
        return nullptr;
    }
    ZBAutoreleasePool pool;
    char own[255], lower[255];
    getNameCopy(&own);
    CopyLowerCase(&lower, name);
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(readAccountSettingsFromDirectory(lower, error));
    if (!settings && error == &VCentralDirectory::UnknownAccountTypeError) {
        // An alias opens the account it names.
        char target[254];
        // The names are compared so that a name resolving to itself is not read a second time.
        // Just one step is followed: if the target is not an account either, its error stands.
        // From here on, lower holds the real account name.
        if (VCentralDirectory::accountOrAliasExists(own, lower, &target) == nullptr &&
            !ZTEqualStringsNoCase(target, lower)) {
            CopyLowerCase(&lower, target);
            settings = ZBRef<VSettings>::adopt(readAccountSettingsFromDirectory(lower, error));
        }
    }
    if (!settings) {
        error = asDomainError(error);
        return nullptr;
    }
    const char* stored = settings->cStringForKey(&VCentralDirectory::storageLocationKey);
    if (stored == nullptr || *stored == 0) {
        error = &StorageLocationError;
        return nullptr;
    }
    std::string path;
    // A leading star asks for the files to be made at this first opening. "*" alone takes the
    // default path with the extension "macnt"; "*DirectoryDomains/d/box.macnt" names its own path,
    // which has to pass the same checks as a stored one.
    if (stored[0] == '*') {
        // Files asked for by whoever wrote the record: made now, the record then names them.
        std::string wanted = stored[1] == 0 ? accountPath(lower) + "." + folderExtension : std::string(stored + 1);
        error = checkStorageLocation(wanted.c_str(), own, path);
        std::string extension = extensionOf(path);
        // Tested before any folder is made, so an unknown kind leaves nothing on the disk.
        if (error == nullptr && (files->knownExtension == nullptr || !files->knownExtension(extension.c_str())))
            error = &VDomainLocal::UnknownAccountTypeError;
        // The parent folders are created as needed. The file's own component is then just tested,
        // because createFiles is the one to make it.
        if (error == nullptr) error = checkComponents(parentOf(path), true, true);
        if (error == nullptr) error = checkComponents(path, false, false);
        if (error == nullptr && files->createFiles != nullptr)
            error = files->createFiles(fromBase(withoutExtension(path)).c_str(), extension.c_str());
        if (error == nullptr) {
            // Replacing the star entry with the plain path makes the next opening take the other
            // branch. If the record cannot be rewritten, the files are deleted again, so the star
            // still in the record finds a clean start next time.
            error = VCentralDirectory::updateDirectoryAccountStorageLocation(own, lower, newText(path).get());
            if (error != nullptr && files->deleteFiles != nullptr)
                (void)files->deleteFiles(fromBase(withoutExtension(path)).c_str(), extension.c_str());
        }
        if (error == nullptr) log(2, "account '%s' files are created at '%s'", lower, path.c_str());
        else log(0, "failed to create account '%s' files. %X", lower, error);
    } else {
        // Checked at every opening, since both the record and the disk may have changed since the
        // last one.
        error = checkStorageLocation(stored, own, path);
        if (error == nullptr) error = checkComponents(path, false, false);
    }
    if (error != nullptr) return nullptr;
    settings->removeObjectForKey(&VCentralDirectory::storageLocationKey);
    std::string extension = extensionOf(path);
    // For a plain stored location this is the first test of the extension; the star branch has
    // already made it.
    if (files->knownExtension == nullptr || !files->knownExtension(extension.c_str())) {
        error = &VDomainLocal::UnknownAccountTypeError;
        return nullptr;
    }
    return files->open(lower, this, fromBase(path).c_str(), extension.c_str(), settings.get(), error);
}

// Names --------------------------------------------------------------------------------------------

ZTError VDomainDirectory::checkNewObjectName(const char* name, lockFlag lock)
{
    ZT_TRY(checkAccountName(name));
    ZT_TRY(checkPathName(name));
    // The lock is taken before the directory is asked, so that a name found free stays free for a
    // caller that goes on to use it.
    std::unique_lock<ZBLock> content(domainContentLock());
    char own[255];
    getNameCopy(&own);
    ZTError error = nullptr;
    ZBRef<ZTArray> classOnly = ZBRef<ZTArray>::adopt(new ZTArray(1, plainObject));
    classOnly->addCString(VDirectory::tObjectClass.cString());
    ZBRef<ZTDictionary> record = ZBRef<ZTDictionary>::adopt(
        VCentralDirectory::readDomainObject(own, name, classOnly.get(), error));
    if (record) {
        // Both kinds of record occupy the name; the class just decides which error the caller
        // gets. A record that is not found is the good case, and any other failure refuses the
        // name because nothing is known about it.
        error = VDirectory::checkObjectClass(record->objectForKey(VDirectory::tObjectClass.cString()),
                                             VCentralDirectory::aliasClassName.cString())
                    ? &AliasExistsError
                    : &AccountExistsError;
    } else if (error == &VDirectory::RecordDNNotFoundError) {
        error = nullptr;
    }
    // release() gives up ownership without unlocking, so on success with keepContentLocked the
    // caller holds the lock and must adopt it. On any error the destructor unlocks, and the caller
    // must not.
    if (error == nullptr && lock == keepContentLocked) content.release();
    return error;
}

// Creating ---------------------------------------------------------------------------------------

ZTError VDomainDirectory::createAccount(const char* name, const char* kind, ZTDictionary* settings, bool externalInbox)
{
    const AccountFiles* files = installedFiles.load();
    // The kind is also the extension of the account's files, so it must be one the account layer
    // knows.
    if (kind == nullptr || files == nullptr || files->knownExtension == nullptr || !files->knownExtension(kind))
        return &VDomainLocal::UnknownAccountTypeError;
    // The local buffers hold 255 bytes including the terminating zero, so 254 characters is the
    // longest name.
    if (name == nullptr || strnlen(name, 255) > 254) return &BadAccountNameError;
    char lower[255], own[255];
    CopyLowerCase(&lower, name);
    getNameCopy(&own);
    ZBAutoreleasePool pool;
    ZTError error = nullptr;
    ZBRef<VSettings> merged = ZBRef<VSettings>::adopt(readAccountTemplate(error));
    if (!merged) return error;
    // Laid over the template, so a setting given for this account wins over the template's value.
    if (settings != nullptr) merged->setDictionary(settings);
    ZBRef<ZTDictionary> initial = ZBRef<ZTDictionary>::adopt(new ZTDictionary(plainObject));
    for (const char* key : initialKeys) {
        initial->setObjectForKey(merged->objectForKey(key), key);
        merged->removeObjectForKey(key);
    }
    merged->setCStringForKey(externalInbox ? "YES" : "NO", &keyExternalINBOX);
    std::string path = accountPath(lower);

    // An error returns here without the lock. After success the lock is already held, which is why
    // the next line adopts it instead of locking again.
    ZT_TRY(checkNewObjectName(lower, keepContentLocked));
    std::unique_lock<ZBLock> content(domainContentLock(), std::adopt_lock);
    int limit = this->settings().getIntSetting(&keyAccountsLimit);
    // A negative limit means no limit. With a limit of 50 the count asks for at most 51 records:
    // 49 existing accounts pass and 50 are refused. A limit of 0 refuses every new account.
    if (limit >= 0) {
        unsigned int count = 0;
        unsigned int wanted = std::min(unsigned(limit) + 1, searchBatch);
        // A count that cannot be made below the limit (past the search limit) refuses too.
        if (!VCentralDirectory::countDomainAccounts(own, wanted, count) || count >= unsigned(limit))
            error = &VDomainHash::LimitError;
    }
    std::string checked;
    // The path made here goes through the same check that openPhysicalAccount applies, so an
    // account whose location would be refused at opening is not created.
    if (error == nullptr) error = checkStorageLocation((path + "." + kind).c_str(), own, checked);
    if (error == nullptr) error = checkComponents(parentOf(checked), true, true);
    if (error == nullptr) error = checkComponents(checked, false, false);
    bool made = false;
    if (error == nullptr && files->createFiles != nullptr) {
        error = files->createFiles(fromBase(path).c_str(), kind);
        // Remembers that this call made the files, so that the clean-up below deletes no others.
        made = error == nullptr;
    }
    if (error == nullptr) {
        // The files exist before the record that names them, so another reader of the directory
        // does not find a record whose files are still to come.
        merged->setCStringForKey(checked.c_str(), &VCentralDirectory::storageLocationKey);
        error = addAccountSettingsToDirectory(lower, merged.get());
        if (error != nullptr) {
            log(0, "failed to add account '%s' to the Directory. %X", lower, error);
            if (made && files->deleteFiles != nullptr) (void)files->deleteFiles(fromBase(path).c_str(), kind);
        }
    }
    // The created callback runs without the content lock, once the record and the files are in
    // place.
    content.unlock();
    if (error == nullptr) {
        log(2, "account '%s' created", lower);
        if (files->created != nullptr) error = files->created(this, lower, initial.get());
    }
    if (error != nullptr) log(1, "failed to create account '%s'. %X", lower, error);
    return error;
}

// Renaming -----------------------------------------------------------------------------------------

ZTError VDomainDirectory::renameAccount(const char* oldName, const char* newName)
{
    if (newName == nullptr || strnlen(newName, 255) > 254) return &BadAccountNameError;
    char newLower[255], oldLower[255], own[255];
    CopyLowerCase(&newLower, newName);
    // A null old name becomes an empty text and is judged by checkAccountName further down, inside
    // the lock.
    CopyLowerCase(&oldLower, oldName != nullptr ? oldName : "");
    getNameCopy(&own);
    ZT_TRY(checkNewObjectName(newLower, keepContentLocked));
    std::unique_lock<ZBLock> content(domainContentLock(), std::adopt_lock);
    ZTError error = checkAccountName(oldLower);
    bool reserved = false;
    if (error == nullptr) {
        // Refuses an account that is open and reserves its name, so that it cannot be opened while
        // its record moves. The flag makes sure that just a reservation made here is undone at the
        // end.
        error = checkAccountNotOpenedAndLockName(oldLower);
        reserved = error == nullptr;
    }
    bool recordMoved = false, aliasesMoved = false;
    if (error == nullptr) {
        // The record moves first, then the aliases that point to it, then the access rights. Each
        // flag records a finished step, so a failure undoes exactly what was done.
        error = asDomainError(VCentralDirectory::renameDomainObject(own, oldLower, newLower));
        recordMoved = error == nullptr;
    }
    if (error == nullptr) {
        error = renameOrRemoveAliases(oldLower, newLower);
        aliasesMoved = error == nullptr;
    }
    if (error == nullptr) error = renameOrRemoveAccessRights(oldLower, newLower);
    if (error == nullptr) renameAccountDetails(oldLower, newLower);
    if (error != nullptr) {
        // Undone in the opposite order of the steps. An alias step that failed has already tried
        // to restore itself and left its flag down.
        if (aliasesMoved) (void)renameOrRemoveAliases(newLower, oldLower);
        if (recordMoved) (void)VCentralDirectory::renameDomainObject(own, newLower, oldLower);
        log(1, "failed to rename account '%s' into '%s'. %X", oldLower, newLower, error);
    } else {
        log(2, "account '%s' renamed into '%s'", oldLower, newLower);
    }
    if (reserved) unlockName(oldLower);
    content.unlock();
    // Group membership is changed after the content lock is given up, and just for a rename that
    // succeeded.
    if (error == nullptr) error = objects().renameOrRemoveMemberInGroups(oldLower, newLower);
    return error;
}

// A null new name means removal. The aliases are detached from the old name before being set for
// the new one, because the same alias names are used again; if that second step fails, they are
// put back on the old name.
ZTError VDomainDirectory::renameOrRemoveAliases(const char* oldName, const char* newName)
{
    char own[255];
    getNameCopy(&own);
    ZTError error = nullptr;
    ZBRef<ZTArray> aliases = ZBRef<ZTArray>::adopt(VCentralDirectory::getAccountAliases(own, oldName, error));
    if (!aliases) return error;
    if (aliases->count() == 0) return nullptr;
    ZT_TRY(VCentralDirectory::setAccountAliases(own, oldName, nullptr));
    if (newName == nullptr) return nullptr;
    error = VCentralDirectory::setAccountAliases(own, newName, aliases.get());
    if (error != nullptr) (void)VCentralDirectory::setAccountAliases(own, oldName, aliases.get());
    return error;
}

ZTError VDomainDirectory::moveAccountsFolder(const char* oldName, const char* newName)
{
    std::string folder = std::string(StorageFolderName.cString()) + "/";
    std::string from = folder + oldName, to = folder + newName;
    struct stat status;
    if (::lstat(fromBase(from).c_str(), &status) != 0) return nullptr;  // no account has files yet
    if (S_ISLNK(status.st_mode) || !S_ISDIR(status.st_mode)) return &StorageLocationError;
    // rename() would silently replace an empty folder of that name, so an existing target is
    // refused beforehand.
    if (::lstat(fromBase(to).c_str(), &status) == 0) return &DomainExistsError;
    if (::rename(fromBase(from).c_str(), fromBase(to).c_str()) != 0) return ZTUnixError(errno);
    // The folder has moved by now. Failures in rewriting the locations are logged there and do not
    // undo the move.
    retargetStorageLocations(oldName, newName);
    return nullptr;
}

// The domain already bears its new name here and just the old one is passed in. A missing old
// folder means that the move was done or that no files existed, so the records are still gone
// through. Both loops select records by the old name, so running this again after a partial run
// picks up just what is left.
void VDomainDirectory::finishInterruptedRename(const char* oldName)
{
    char own[255];
    getNameCopy(&own);
    std::string folder = std::string(StorageFolderName.cString()) + "/";
    std::string from = fromBase(folder + oldName), to = fromBase(folder + own);
    struct stat status;
    if (::lstat(from.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        // Records that name the old folder still find their files there.
        if (::lstat(to.c_str(), &status) == 0) {
            log(0, "the accounts folder of %s was left beside that of the new name", oldName);
            return;
        }
        if (::rename(from.c_str(), to.c_str()) != 0) {
            log(0, "failed to move the accounts folder of %s. %X", oldName, ZTUnixError(errno));
            return;
        }
    }
    retargetStorageLocations(oldName, own);
    if (ZTError error = retargetAliases(oldName, own)) log(0, "failed to retarget the aliases. %X", error);
}

void VDomainDirectory::retargetStorageLocations(const char* oldName, const char* newName)
{
    std::string folder = std::string(StorageFolderName.cString()) + "/";
    std::string from = folder + oldName, to = folder + newName;
    // The records that name the old folder: each rewrite takes the record out of the search.
    std::string prefix = from + "/";
    // The prefix ends in a slash so that renaming "a" leaves the locations of a domain "ab" alone.
    VDirectorySearchPtr filter(new VDirectorySearch(VDirectorySearch::searchInitial));
    filter->setName(VCentralDirectory::storageLocationKey.cString());
    filter->setStringData(prefix.c_str());
    ZBRef<ZTArray> wanted = ZBRef<ZTArray>::adopt(new ZTArray(1, plainObject));
    wanted->addCString(VCentralDirectory::storageLocationKey.cString());
    int rewritten = 0;
    // Each round takes up to 1000 records: 2500 accounts need rounds of 1000, 1000 and 500, and a
    // fourth that finds nothing. The bound on rounds ends the loop even if rewritten records kept
    // turning up.
    for (int round = 0; round < 1000000; round++) {
        ZBAutoreleasePool pool;
        ZTError error = nullptr;
        ZBMutableData base(128);
        // The search runs under the new name, because the records have already moved there.
        VCentralDirectory::formDomainDN(base, newName);
        ZBRef<ZTDictionary> found = ZBRef<ZTDictionary>::adopt(VDirectory::findDirectoryRecords(
            base.bytes(), error, filter.get(), true, wanted.get(), false, searchBatch, nullptr));
        unsigned int done = 0;
        for (unsigned int i = 0; found && i < found->count(); i++) {
            ZTDictionary* record = found->dictionaryAtIndex(i);
            const char* location = record != nullptr ? record->cStringForKey(&VCentralDirectory::storageLocationKey) : nullptr;
            std::string account;
            // The prefix is compared again here since the directory may match more loosely, for
            // instance without regard to letter case. Records skipped this way do not count as
            // done, so they cannot keep the loop going.
            if (location == nullptr || std::strncmp(location, prefix.c_str(), prefix.size()) != 0 ||
                !VCentralDirectory::nameOfObjectKey(found->keyAtIndex(i), account))
                continue;
            // Just the domain part changes: with "a" renamed to "b",
            // "DirectoryDomains/a/box.macnt" loses its prefix and becomes
            // "DirectoryDomains/b/box.macnt".
            std::string moved = to + "/" + (location + prefix.size());
            ZTError failed = VCentralDirectory::updateDirectoryAccountStorageLocation(newName, account.c_str(),
                                                                                      newText(moved).get());
            if (failed != nullptr) {
                log(0, "failed to update the storage locations of the accounts (%d done). %X", rewritten, failed);
                return;
            }
            done++;
            rewritten++;
        }
        // A round that rewrote nothing ends the work; a search that failed and returned null ends
        // it the same way.
        if (done == 0) break;
    }
    log(2, "%d account storage locations follow the domain", rewritten);
}

ZTError VDomainDirectory::retargetAliases(const char* oldName, const char* newName)
{
    // The alias records name their account by its DN, which moved with the domain: each
    // rewrite takes the record out of the search for the old ending.
    ZBMutableData oldBase(128), newBase(128);
    VCentralDirectory::formDomainDN(oldBase, oldName);
    VCentralDirectory::formDomainDN(newBase, newName);
    // The leading comma makes the match begin at a component boundary, so a DN whose last part
    // merely ends in the same letters is not taken.
    std::string oldEnding = std::string(",") + oldBase.bytes(), newEnding = std::string(",") + newBase.bytes();
    VDirectorySearchPtr filter(new VDirectorySearch(VDirectorySearch::searchFinal));
    filter->setName(VCentralDirectory::aliasedObjectAttribute.cString());
    filter->setStringData(oldEnding.c_str());
    ZBRef<ZTArray> wanted = ZBRef<ZTArray>::adopt(new ZTArray(1, plainObject));
    wanted->addCString(VCentralDirectory::aliasedObjectAttribute.cString());
    int rewritten = 0;
    for (;;) {
        ZBAutoreleasePool pool;
        ZTError error = nullptr;
        // Searched under the new base, where the alias records now live, although their targets
        // still show the old one.
        ZBRef<ZTDictionary> found = ZBRef<ZTDictionary>::adopt(VDirectory::findDirectoryRecords(
            newBase.bytes(), error, filter.get(), true, wanted.get(), false, searchBatch, nullptr));
        unsigned int done = 0;
        for (unsigned int i = 0; found && i < found->count(); i++) {
            ZTDictionary* record = found->dictionaryAtIndex(i);
            const char* target = record != nullptr ? record->cStringForKey(&VCentralDirectory::aliasedObjectAttribute) : nullptr;
            std::string alias;
            size_t length = target != nullptr ? std::strlen(target) : 0;
            // The target must be longer than the ending, so that something naming the account
            // remains in front of it. The comparison ignores letter case, as the server may return
            // a DN written differently.
            if (length <= oldEnding.size() || !VCentralDirectory::nameOfObjectKey(found->keyAtIndex(i), alias) ||
                !ZTEqualStringsNoCase(target + length - oldEnding.size(), oldEnding.c_str()))
                continue;
            // For a target of 30 characters and an old ending of 12, the first 18 are kept and the
            // new ending is put after them.
            std::string moved = std::string(target, length - oldEnding.size()) + newEnding;
            ZBRef<ZTDictionary> change = ZBRef<ZTDictionary>::adopt(new ZTDictionary(plainObject));
            change->setObjectForKey(newText(moved).get(), &VCentralDirectory::aliasedObjectAttribute);
            ZBMutableData dn(128);
            VCentralDirectory::formDomainObjectDN(dn, newName, alias.c_str());
            ZTError failed = VDirectory::updateDirectoryRecordForDN(dn.bytes(), nullptr, change.get(), nullptr, nullptr);
            if (failed != nullptr) {
                log(0, "failed to follow the domain with the alias records (%d done). %X", rewritten, failed);
                return failed;
            }
            done++;
            rewritten++;
        }
        if (done == 0) break;
    }
    return nullptr;
}

// Listing and names ------------------------------------------------------------------------------

ZTDictionary* VDomainDirectory::listAccounts(const char* filter, int limit, int* total)
{
    if (total != nullptr) *total = 0;
    char own[255];
    getNameCopy(&own);
    return VCentralDirectory::listDomainAccounts(own, filter, limit);
}

// An unreadable directory gives false just as a missing name does. Callers that must tell the two
// apart use lookUpAccountOrAlias.
bool VDomainDirectory::accountOrAliasExists(const char* name, char (*realName)[255])
{
    return lookUpAccountOrAlias(name, realName) == AccountLookup::found;
}

VDomain::AccountLookup VDomainDirectory::lookUpAccountOrAlias(const char* name, char (*realName)[255])
{
    char own[255], found[254];
    getNameCopy(&own);
    ZTError error = VCentralDirectory::accountOrAliasExists(own, name, &found);
    if (error == nullptr) {
        // realName is written just when something was found, and for an alias it can differ from
        // the name asked for. The found name fits, as its buffer is one byte smaller.
        if (realName != nullptr) CopyLowerCase(realName, found);
        return AccountLookup::found;
    }
    if (error == &VCentralDirectory::AccountNotFoundError) return AccountLookup::missing;
    log(1, "cannot look up '%s'. %X", name, error);
    // A record of the wrong kind is an answer; any other failure is the directory not
    // answering now (its LDAP server down), which says nothing about the name.
    if (error == &VCentralDirectory::UnknownAccountTypeError || error == &VCentralDirectory::AliasDNError)
        return AccountLookup::missing;
    return AccountLookup::unreadable;
}

ZTArray* VDomainDirectory::getAccountAliases(const char* name)
{
    char own[255], lower[255];
    getNameCopy(&own);
    CopyLowerCase(&lower, name);
    ZTError error = nullptr;
    ZTArray* aliases = VCentralDirectory::getAccountAliases(own, lower, error);
    if (aliases != nullptr) return aliases;
    log(1, "failed to read the aliases of '%s'. %X", lower, error);
    // A failed read is logged and answered with an empty list, so the result is not null but does
    // not show whether the account has no aliases or could not be read.
    return new ZTArray(0, plainObject);
}

ZTError VDomainDirectory::setAccountAliases(const char* name, ZTArray* aliases)
{
    char own[255], lower[255];
    getNameCopy(&own);
    CopyLowerCase(&lower, name);
    // Every name is checked before the lock is taken and anything is written, so one bad alias
    // leaves the existing set as it was. A null array skips the checks and is passed on, which
    // renameOrRemoveAliases uses to clear the set.
    for (int i = 0; aliases != nullptr && i < aliases->count(); i++) {
        const char* alias = aliases->cStringAtIndex(i);
        if (alias == nullptr) return &BadAccountNameError;
        ZT_TRY(checkAccountName(alias));
        ZT_TRY(checkPathName(alias));
    }
    ZBLockHolder content(domainContentLock());
    return VCentralDirectory::setAccountAliases(own, lower, aliases);
}

// Access rights ----------------------------------------------------------------------------------

ZTArray* VDomainDirectory::getAccessRights(const char* account)
{
    char lower[255];
    CopyLowerCase(&lower, account);
    ZBLockHolder content(domainContentLock());
    ZTArray* rights = accessRights->arrayForKey(lower);
    // The caller gets its own copy, since the table may be replaced as soon as the lock is gone.
    // An account without an entry gets an empty array.
    return rights != nullptr ? new ZTArray(*rights, plainObject) : new ZTArray(0, plainObject);
}

ZTError VDomainDirectory::setAccessRights(const char* account, ZTArray* rights)
{
    char own[255], lower[255];
    getNameCopy(&own);
    CopyLowerCase(&lower, account);
    ZBLockHolder content(domainContentLock());
    // The table tells whether a record exists. An old record is deleted before the new one is
    // made; otherwise the subtree is prepared, and its result is ignored because it may exist
    // already.
    if (accessRights->objectForKey(lower) != nullptr)
        ZT_TRY(VCentralDirectory::deleteDomainSettingSubElement(own, accessSetting, VDirectory::tUIDAttribute.cString(),
                                                                 lower));
    else
        (void)VCentralDirectory::createDomainSettingSubtree(own, accessSetting);
    // Changes go into a copy of the table that then replaces the old one. Null or empty rights
    // stop after the removal, so an account without rights has no entry.
    ZBRef<ZTDictionary> next = ZBRef<ZTDictionary>::adopt(new ZTDictionary(*accessRights, plainObject));
    next->removeObjectForKey(lower);
    if (rights != nullptr && rights->count() > 0) {
        ZTError error = VCentralDirectory::createDomainSettingSubElement(
            own, accessSetting, VDirectory::tUIDAttribute.cString(), lower, accessClass, accessAttribute, rights);
        if (error != nullptr) {
            // The old record is already gone by now, so the table without the entry is the one
            // that agrees with the directory.
            accessRights = next;
            return error;
        }
        next->setObjectForKey(ZBRef<ZTArray>::adopt(new ZTArray(*rights, plainObject)).get(), lower);
    }
    accessRights = next;
    return nullptr;
}

// The directory is changed first and the table just after it succeeded, so a failure leaves both
// with the old name. An account without an entry costs no directory call.
ZTError VDomainDirectory::renameOrRemoveAccessRights(const char* oldName, const char* newName)
{
    ZTObject* rights = accessRights->objectForKey(oldName);
    if (rights == nullptr) return nullptr;
    char own[255];
    getNameCopy(&own);
    const char* attribute = VDirectory::tUIDAttribute.cString();
    ZT_TRY(newName != nullptr
               ? VCentralDirectory::renameDomainSettingSubElement(own, accessSetting, attribute, oldName, newName)
               : VCentralDirectory::deleteDomainSettingSubElement(own, accessSetting, attribute, oldName));
    ZBRef<ZTDictionary> next = ZBRef<ZTDictionary>::adopt(new ZTDictionary(*accessRights, plainObject));
    // The same rights object is entered under the new name before the old key goes, so the new
    // table holds it throughout.
    if (newName != nullptr) next->setObjectForKey(rights, newName);
    next->removeObjectForKey(oldName);
    accessRights = next;
    return nullptr;
}
