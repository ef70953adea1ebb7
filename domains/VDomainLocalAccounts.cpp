// Accounts of a local domain on disk. A new account is built in a hidden folder beside its
// place and renamed into it; a removed one is renamed aside before it is deleted; so a crash
// leaves the account whole or absent, and the next scan deletes the leftovers (the index is
// deleted before every change, so that scan happens).

// system
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <vector>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"
#include "foundation/ZTUnixError.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// directory
#include "directory/VCentralDirectory.h"

// this folder
#include "domains/VDomainDirectoryRecords.h"
#include "domains/VDomainLocal.h"
#include "domains/VDomainObjects.h"
#include "domains/VDomainPrivate.h"
#include "domains/VDomainRPOP.h"

namespace {

// Set while a whole domain's accounts go, to the names removed: one scan of every access list
// per account would make removing a large domain quadratic.
thread_local std::vector<std::string>* removedInBulk = nullptr;

std::atomic<const VDomainLocal::AccountFiles*>& files()
{
    static std::atomic<const VDomainLocal::AccountFiles*> installed{nullptr};
    return installed;
}

constinit const ZTConstantString noAccountLayer{"unknown user account"};

[[nodiscard]] ZTError notFound()
{
    const VDomainLocal::AccountFiles* f = files().load();
    return f != nullptr && f->notFound != nullptr ? f->notFound : &noAccountLayer;
}

std::string parentOf(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string lastOf(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[nodiscard]] ZTError writeOwnerOnly(const ZTDictionary* d, const std::string& path)
{
    ZT_TRY(d->writeToFileOneLevel(path.c_str(), writeAtomically));
    return ::chmod(path.c_str(), 0600) == 0 ? nullptr : &VDomainLocal::UnknownAccountTypeError;
}

// data: the account's path with its extension. Splits it into the path and the extension.
void splitData(const std::string& data, std::string& stem, std::string& extension)
{
    std::size_t dot = data.rfind('.');
    stem = data.substr(0, dot);
    extension = data.substr(dot + 1);
}

bool isFolderKind(const std::string& extension) { return extension == "macnt"; }

// The longest name an account's files take, while it is removed: ".removing-NAME.macnt", or
// ".removing-NAME.mbox.index" beside a single mailbox. A name whose files cannot all be moved
// aside makes an account that can never be removed.
[[nodiscard]] ZTError checkNameRoom(const char* name, const std::string& extension)
{
    std::size_t longest = std::strlen(".removing-") + std::strlen(name) + 1 + extension.size() +
                          (isFolderKind(extension) ? 0 : std::strlen(".index"));
    return longest > NAME_MAX ? ZTUnixError(ENAMETOOLONG) : nullptr;
}

// A rename or removal marker. Only the files of a single-mailbox account move one by one, so
// only their marker must never be found half written; the others are written in place, as the
// temporary name of an atomic write would not fit beside the longest folder account names.
[[nodiscard]] ZTError writeMarker(const std::string& path, const std::string& text, bool atomic)
{
    ZT_TRY(ZTFileManager::rewrite(path.c_str(), text.data(), unsigned(text.size()),
                                  atomic ? writeAtomically : writeInPlace));
    return atomic ? nullptr : ZTFileManager::syncParentFolder(path.c_str());
}

// Moves an account's data (path with extension) to another path (without extension): one
// folder, or the set of files beside a single mailbox, put back whole on failure.
[[nodiscard]] ZTError moveAccountData(const std::string& data, const std::string& to)
{
    std::string stem, extension;
    splitData(data, stem, extension);
    if (isFolderKind(extension)) return ZTFileManager::moveFile(data.c_str(), (to + ".macnt").c_str());
    const VDomainLocal::AccountFiles* f = files().load();
    if (f == nullptr || f->renameFiles == nullptr) return &VDomainLocal::UnknownAccountTypeError;
    return f->renameFiles(stem.c_str(), extension.c_str(), to.c_str());
}

[[nodiscard]] ZTError deleteAccountData(const std::string& data)
{
    std::string stem, extension;
    splitData(data, stem, extension);
    if (isFolderKind(extension)) return ZTFileManager::removeDirectoryAtPath(data.c_str(), true);
    const VDomainLocal::AccountFiles* f = files().load();
    if (f == nullptr || f->removeFiles == nullptr) return &VDomainLocal::UnknownAccountTypeError;
    return f->removeFiles(stem.c_str(), extension.c_str());
}

}  // namespace

void VDomainLocal::setAccountFiles(const AccountFiles* installed) { files() = installed; }
ZTError VDomainLocal::accountNotFoundError() { return notFound(); }


VDomainAccount* VDomainLocal::openAccountFiles(const char* name, VDomain* domain, const char* folderPath,
                                               const char* extension, ZTError& error)
{
    const AccountFiles* f = files().load();
    if (f == nullptr || f->open == nullptr) {
        error = notFound();
        return nullptr;
    }
    return f->open(name, domain, folderPath, extension, error);
}

VDomainAccount* VDomainLocal::openPhysicalAccount(const char* name, ZTError& error, unsigned int*)
{
    error = nullptr;
    std::string path = accountDataPath(name);
    const AccountFiles* f = files().load();
    if (path.empty() || f == nullptr || f->open == nullptr) {
        error = notFound();
        return nullptr;
    }
    const char* dot = std::strrchr(path.c_str(), '.');
    return f->open(name, this, path.c_str(), dot + 1, error);
}

ZTDictionary* VDomainLocal::getAccountSettings(const char* account, ZTError& error, bool)
{
    std::string path = accountDataPath(account);
    if (path.empty()) {
        error = notFound();
        return nullptr;
    }
    error = nullptr;
    std::string stem, extension;
    splitData(path, stem, extension);
    std::string settingsFile = isFolderKind(extension) ? path + "/account.settings" : stem + ".settings";
    ZBRef<ZTString> file = ZBRef<ZTString>::adopt(new ZTString(settingsFile.c_str(), plainObject));
    VSettings* s = VSettings::settingsWithFile(file.get(), plainObject);
    return s;
}

ZTError VDomainLocal::getAccountLocation(const char* name, std::string& location,
                                         std::string& extension)
{
    ZBSLocker shared(hashLock);
    const char* ext = nullptr;
    if (!hash.findAccountFile(name, location, &ext)) return notFound();
    extension = ext;
    return nullptr;
}

ZTError VDomainLocal::checkNewObjectName(const char* name, lockFlag lock)
{
    std::unique_lock<ZBLock> content(domainContentLock());
    ZTError error = checkAccountName(name);
    if (error == nullptr) error = checkPathName(name);
    char real[255];
    if (error == nullptr && accountOrAliasExists(name, &real))
        error = strcasecmp(real, name) == 0 ? &AccountExistsError : &AliasExistsError;
    if (error == nullptr && hasList(name)) error = &MailListExistsError;
    if (error == nullptr && objects().hasGroup(name)) error = &GroupExistsError;
    if (error == nullptr && objects().hasForwarder(name, nullptr)) error = &ForwarderExistsError;
    if (error == nullptr && lock == keepContentLocked) content.release();  // the caller's now
    return error;
}

ZTError VDomainLocal::createAccount(const char* name, const char* kind, ZTDictionary* settings,
                                    bool externalInbox)
{
    int kindCode = KindForExtension(kind);
    if (kindCode < 0) return &UnknownAccountTypeError;
    bool folderKind = isFolderKind(kind);
    const AccountFiles* f = files().load();
    if (!folderKind && (f == nullptr || f->renameFiles == nullptr || f->removeFiles == nullptr))
        return &UnknownAccountTypeError;
    if (name == nullptr || strnlen(name, 255) > 254) return &BadAccountNameError;
    char lower[255];
    CopyLowerCase(&lower, name);
    ZBAutoreleasePool pool;
    ZBRef<VSettings> merged = ZBRef<VSettings>::adopt(readAccountTemplate());
    if (settings != nullptr) merged->setDictionary(settings);
    ZBRef<ZTDictionary> initial = ZBRef<ZTDictionary>::adopt(new ZTDictionary(plainObject));
    for (const char* key : {"InitialMailboxes", "InitialSubscription", "InitialMailboxAliases"}) {
        initial->setObjectForKey(merged->objectForKey(key), key);
        merged->removeObjectForKey(key);
    }
    merged->setCStringForKey(externalInbox ? "YES" : "NO", "ExternalINBOX");

    ZT_TRY(checkNameRoom(lower, kind));
    std::string path = newAccountFileName(lower);
    ZT_TRY(checkNewObjectName(lower, keepContentLocked));
    std::unique_lock<ZBLock> content(domainContentLock(), std::adopt_lock);
    ZTError error = deleteHashFile();
    int limit = this->settings().getIntSetting(&keyAccountsLimit);
    if (error == nullptr && limit >= 0 && accountsInDomain() >= limit) error = &VDomainHash::LimitError;
    // A mirrored domain's record comes first: without it the account is not made.
    bool mirrored = false;
    if (error == nullptr && directoryRecords().keepsDirectoryInSync()) {
        error = directoryRecords().addRegularAccountToDirectory(lower, merged.get());
        if (error != nullptr) log(0, "Failed to add '%s' info to the Central Directory. %X", lower, error);
        mirrored = error == nullptr;
    }
    if (error == nullptr) {
        ZBXLocker exclusive(hashLock);
        error = createDomainSubfolders(path);
    }
    std::string sub = parentOf(path);
    // A folder account is built inside the hidden folder; a single-mailbox account's files
    // carry the hidden name until they are renamed together.
    std::string stage = absolute(sub.empty() ? std::string(".creating-") + lower
                                             : sub + "/.creating-" + lower);
    std::string inside = folderKind ? stage + "/account" : stage;
    if (error == nullptr) removeLeftoversOf(parentOf(stage), lower);
    bool staged = false;
    if (error == nullptr && folderKind) {
        error = ZTFileManager::createDirectoryAtPath(stage.c_str());
        if (error == nullptr) (void)::chmod(stage.c_str(), 0700);
    }
    staged = error == nullptr;
    if (error == nullptr) error = writeOwnerOnly(merged.get(), inside + ".settings");
    if (error == nullptr) {
        ZBRef<ZTDictionary> info = ZBRef<ZTDictionary>::adopt(new ZTDictionary(plainObject));
        char created[16];
        std::snprintf(created, sizeof created, "%u", ZTGMTNonExactTime());
        info->setCStringForKey(created, "Created");
        // The empty mailboxes hold nothing yet: the first message then adds to a known total.
        info->setCStringForKey("0", "#StorageUsed");
        error = writeOwnerOnly(info.get(), inside + ".info");
    }
    // The mailbox moves last, so a scan after a crash finds a hidden part and undoes it all.
    if (error == nullptr && !folderKind && f->createMailbox != nullptr)
        error = f->createMailbox((stage + "." + kind).c_str());
    if (error == nullptr && folderKind) {
        const char* type = f != nullptr && f->inboxExtension != nullptr
                               ? f->inboxExtension(this, merged.get())
                               : "mbox";
        std::string inbox = stage + "/INBOX." + type;
        // An empty text mailbox is an empty file; other formats are made by their class.
        if (std::strcmp(type, "mbox") != 0 && f != nullptr && f->createMailbox != nullptr) {
            error = f->createMailbox(inbox.c_str());
        } else {
            error = ZTFileManager::createFileAtPath(inbox.c_str());
            if (error == nullptr) (void)::chmod(inbox.c_str(), 0600);
        }
    }
    std::string data = stage + "." + kind;
    if (error == nullptr)
        error = folderKind ? ZTFileManager::moveFile(stage.c_str(), (absolute(path) + ".macnt").c_str())
                           : moveAccountData(data, absolute(path));
    if (error == nullptr) {
        staged = false;
        ZBXLocker exclusive(hashLock);
        error = hash.addAccountToHash(lower, kindCode, sub, -1);
        if (error != nullptr) (void)deleteAccountData(absolute(path) + "." + kind);
    }
    if (staged) {
        if (folderKind) (void)ZTFileManager::removeDirectoryAtPathIfExists(stage.c_str(), true);
        else (void)deleteAccountData(data);
    }
    if (error != nullptr && mirrored) {
        char own[255];
        getNameCopy(&own);
        (void)VCentralDirectory::deleteDomainObject(own, lower);
    }
    content.unlock();
    if (error == nullptr) log(2, "account '%s' created", lower);
    else log(1, "failed to create account '%s'. %X", lower, error);
    if (error == nullptr && f != nullptr && f->created != nullptr) {
        error = f->created(this, lower, initial.get());
        if (error != nullptr) {
            log(1, "failed to create the mailboxes of account '%s'. %X", lower, error);
            (void)removeAccount(lower);
        }
    }
    return error;
}

ZTError VDomainLocal::removeAccount(const char* name)
{
    if (name == nullptr || strnlen(name, 255) > 254) return &BadAccountNameError;
    char lower[255];
    CopyLowerCase(&lower, name);
    // The account's lists go first, with their mailboxes in it; an account that will not go
    // (unknown, or held by a session) keeps them. Its lists' own holds do not count, and the
    // name is not kept reserved: removing the lists opens the account.
    ZTError refused = checkAccountName(lower);
    if (refused == nullptr && accountDataPath(lower).empty()) refused = notFound();
    if (refused == nullptr) releaseAccountDetails(lower);
    if (refused == nullptr && (refused = checkAccountNotOpenedAndLockName(lower)) == nullptr)
        unlockName(lower);
    if (refused != nullptr) {
        log(1, "failed to remove account '%s'. %X", lower, refused);
        return refused;
    }
    ZT_TRY(removeAccountDetails(lower));
    std::unique_lock<ZBLock> content(domainContentLock());
    ZTError error = deleteHashFile();
    if (error == nullptr) error = checkAccountName(lower);
    bool reserved = false;
    if (error == nullptr) {
        error = checkAccountNotOpenedAndLockName(lower);
        reserved = error == nullptr;
    }
    std::string data, aside;
    bool removed = false;
    ZTError directoryError = nullptr;
    if (error == nullptr) {
        data = accountDataPath(lower);
        if (data.empty()) error = notFound();
    }
    // Every step that can refuse runs before anything is deleted.
    // The rights go first: a removal cut short leaves an account without rights, never rights
    // waiting for the next account of that name.
    ZBRef<ZTArray> rights;
    if (error == nullptr) {
        rights = ZBRef<ZTArray>::adopt(getAccessRights(lower));
        error = renameOrRemoveAccessRights(lower, nullptr);
    }
    std::string stem, extension, marker;
    if (error == nullptr) {
        splitData(data, stem, extension);
        aside = parentOf(stem) + "/.removing-" + lastOf(stem);
        // The marker lets a scan after a kill finish what follows the files (aliases, groups,
        // grants in other mailboxes); it stays until they have gone.
        marker = aside;
        error = writeMarker(marker, std::string(), false);
        if (error == nullptr) error = moveAccountData(data, aside);
        aside += "." + extension;
        if (error != nullptr) {
            (void)ZTFileManager::removeFileAtPathIfExists(marker.c_str());
            marker.clear();
        }
        if (error != nullptr && rights->count() != 0) (void)setAccessRights(lower, rights.get());
    }
    if (error == nullptr) {
        bool aliasesRemoved = false;
        {
            ZBXLocker exclusive(hashLock);
            error = hash.removeAccountFromHash(lower, &aliasesRemoved);
        }
        removed = error == nullptr;
        if (aliasesRemoved)
            if (ZTError stored = storeAliasesFile()) log(0, "failed to store the aliases. %X", stored);
        if (ZTError gone = deleteAccountData(aside))
            log(0, "failed to delete %s. %X", aside.c_str(), gone);
        log(2, "account '%s' removed", lower);
        if (directoryRecords().keepsDirectoryInSync()) {
            char own[255];
            getNameCopy(&own);
            directoryError = VCentralDirectory::deleteDomainObject(own, lower);
            if (directoryError != nullptr)
                log(0, "Failed to remove '%s' info from the directory. %X", lower, directoryError);
        }
    }
    if (reserved) unlockName(lower);
    content.unlock();
    if (error == nullptr) error = objects().renameOrRemoveMemberInGroups(lower, nullptr);
    if (error != nullptr) log(1, "failed to remove account '%s'. %X", lower, error);
    // Nothing polls for an account that is gone.
    if (removed) rpop().removeRPOPRecords(lower);
    if (removed && removedInBulk != nullptr) removedInBulk->emplace_back(lower);
    else if (removed) renameAccessName(lower, nullptr);
    if (!marker.empty()) (void)ZTFileManager::removeFileAtPathIfExists(marker.c_str());
    return error != nullptr ? error : directoryError;
}

ZTError VDomainLocal::renameAccount(const char* oldName, const char* newName)
{
    if (newName == nullptr || strnlen(newName, 255) > 254) return &BadAccountNameError;
    char newLower[255];
    CopyLowerCase(&newLower, newName);
    ZT_TRY(checkNewObjectName(newLower, keepContentLocked));
    std::unique_lock<ZBLock> content(domainContentLock(), std::adopt_lock);
    std::string newPath = newAccountFileName(newLower);
    ZTError error = deleteHashFile();
    if (error == nullptr) error = checkAccountName(oldName);
    bool reserved = false;
    if (error == nullptr) {
        error = checkAccountNotOpenedAndLockName(oldName);
        reserved = error == nullptr;
    }
    std::string data;
    if (error == nullptr) {
        data = accountDataPath(oldName);
        if (data.empty()) error = notFound();
    }
    if (error == nullptr) {
        ZBXLocker exclusive(hashLock);
        error = createDomainSubfolders(newPath);
    }
    // Files an interrupted creation or removal of the new name left would pass, at the next
    // scan, for an unfinished change of the renamed account and take its files with them.
    if (error == nullptr) removeLeftoversOf(parentOf(absolute(newPath)), newLower);
    std::string stem, extension;
    if (error == nullptr) splitData(data, stem, extension);
    if (error == nullptr) error = checkNameRoom(newLower, extension);
    std::string target = absolute(newPath) + "." + extension;
    // A marker lets a scan finish a rename a kill cut short: a single-mailbox account moves
    // file by file, and the aliases, rights, lists and grants follow the files. It stays
    // until the last of them has followed.
    std::string marker;
    if (error == nullptr) {
        marker = parentOf(stem) + "/" + renameMarkerPrefix + lastOf(stem);
        error = writeMarker(marker, newPath, !isFolderKind(extension));
        if (error != nullptr) marker.clear();
    }
    if (error == nullptr) error = moveAccountData(data, absolute(newPath));
    if (error == nullptr) {
        bool aliasesMoved = false;
        {
            ZBXLocker exclusive(hashLock);
            error = hash.renameAccountInHash(oldName, newLower, parentOf(newPath), &aliasesMoved);
        }
        if (error == nullptr) error = renameOrRemoveAccessRights(oldName, newLower);
        if (error == nullptr && directoryRecords().keepsDirectoryInSync()) {
            char own[255], oldLower[255];
            getNameCopy(&own);
            CopyLowerCase(&oldLower, oldName);
            error = VCentralDirectory::renameDomainObject(own, oldLower, newLower);
            if (error != nullptr) {
                log(0, "failed to rename account info in the central directory. %X", error);
                (void)renameOrRemoveAccessRights(newLower, oldName);
            }
        }
        if (error != nullptr) {
            ZBXLocker exclusive(hashLock);
            char oldLower[255];
            CopyLowerCase(&oldLower, oldName);
            if (hash.accountOrAliasExistsByHash(newLower, nullptr))
                (void)hash.renameAccountInHash(newLower, oldLower, parentOf(data.substr(std::strlen(folderPath->cString()) + 1)), nullptr);
        }
        if (error != nullptr) (void)moveAccountData(target, stem);
        else if (aliasesMoved)
            if (ZTError stored = storeAliasesFile()) log(0, "failed to store the aliases. %X", stored);
    }
    if (!marker.empty() && error != nullptr) {
        (void)ZTFileManager::removeFileAtPath(marker.c_str());
        marker.clear();
    }
    if (error == nullptr) log(2, "account '%s' renamed into '%s'", oldName, newLower);
    else log(1, "failed to rename account '%s' into '%s'. %X", oldName, newLower, error);
    if (reserved) unlockName(oldName);
    content.unlock();
    // The lists follow their owner once the content lock is given up: a list's own lock is
    // taken before the content lock elsewhere.
    if (error == nullptr) renameAccountDetails(oldName, newLower);
    if (error == nullptr) rpop().renameRPOPRecords(oldName, newLower);
    if (error == nullptr) error = objects().renameOrRemoveMemberInGroups(oldName, newLower);
    if (!marker.empty()) (void)ZTFileManager::removeFileAtPath(marker.c_str());
    return error;
}

ZTError VDomainLocal::deleteAllAccounts()
{
    // Once all are gone the registry clears the domain's identifiers from the access lists in
    // one scan; when one fails, those of the accounts already removed go one by one.
    std::vector<std::string> removed;
    for (;;) {
        std::string name;
        {
            ZBSLocker shared(hashLock);
            const char* any = hash.anyAccountName();
            if (any == nullptr) return nullptr;
            name = any;
        }
        removedInBulk = &removed;
        ZTError error = removeAccount(name.c_str());
        removedInBulk = nullptr;
        if (error != nullptr) {
            for (const std::string& gone : removed) renameAccessName(gone.c_str(), nullptr);
            return error;
        }
    }
}

void VDomainLocal::checkPostmaster()
{
    VDomain* found = mainDomain();
    VDomainLocal* main = dynamic_cast<VDomainLocal*>(found);
    if (main == nullptr || main->accountOrAliasExists("postmaster", nullptr)) return;
    char real[255];
    if (main->accountOrAliasExists("postmaster", &real)) return;  // an alias: leave it
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    char password[21];
    unsigned int n = 0;
    while (n < 20) {
        unsigned char bytes[32];
        if (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) return;
        for (unsigned char b : bytes)
            if (n < 20 && b < 248) password[n++] = letters[b % 62];  // 248 = 4 * 62: no bias
    }
    password[20] = 0;
    ZBRef<ZTDictionary> s = ZBRef<ZTDictionary>::adopt(new ZTDictionary(plainObject));
    s->setCStringForKey("YES", "UseAppPassword");
    s->setCStringForKey(password, "Password");
    if (VDomainLayer::NewPasswordHook encode = Layer().newPassword.load()) encode(s.get(), main);
    if (main->createAccount("postmaster", "macnt", s.get(), false) != nullptr) return;
    // Told once, on the console only: the log files never see it.
    std::printf("postmaster account was created with the password: %s\n", password);
    std::fflush(stdout);
    std::memset(password, 0, sizeof password);
}
