// The account hash of a local domain on disk: "Index.data" when it is current, otherwise a
// scan of the domain folder and its ".sub" subfolders; leftovers of interrupted creations and
// removals are deleted by the scan.

// system
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/Server.h"

// this folder
#include "domains/VDomainLocal.h"
#include "domains/VDomainObjects.h"
#include "domains/VDomainRPOP.h"

namespace {

// The names a folder holds (none when it cannot be read).
std::vector<std::string> namesIn(const std::string& folder)
{
    ZTArray* listed = ZTFileManager::readContentsOfDirectory(folder.c_str(), ZTObject::autoreleasedObject);
    std::vector<std::string> names;
    for (int i = 0; listed != nullptr && i < listed->count(); i++)
        if (const char* name = listed->cStringAtIndex(i)) names.emplace_back(name);
    return names;
}

constexpr const char* indexFile = "Index.data";
constexpr const char* creatingPrefix = ".creating-";
constexpr const char* removingPrefix = ".removing-";

bool hasPrefix(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// The extensions of the files beside a single mailbox, the mailbox's own included.
bool isAccountFileExtension(const std::string& extension)
{
    for (const char* known : {"settings", "info", "public", "web", "roaming", "dst"})
        if (extension == known) return true;
    return KindForExtension(extension.c_str()) > 0;
}

// What a single mailbox keeps beside it: its index, and the journal of a removal in it that
// a stop cut short, which must stay beside the mailbox for its next open to finish it.
bool isMailboxCompanion(const std::string& extension)
{
    std::size_t dot = extension.find('.');
    if (dot == std::string::npos || KindForExtension(extension.substr(0, dot).c_str()) <= 0) return false;
    std::string companion = extension.substr(dot + 1);
    return companion == "index" || companion == "expunge";
}

// The files and folders of one account name in a folder (never following links).
std::vector<std::string> accountFilesOf(const std::string& folder, const std::string& name,
                                        const std::vector<std::string>& entries)
{
    std::vector<std::string> found;
    for (const std::string& entry : entries) {
        if (entry.size() <= name.size() + 1 || entry.compare(0, name.size(), name) != 0 ||
            entry[name.size()] != '.')
            continue;
        std::string extension = entry.substr(name.size() + 1);
        if (extension.find('.') == std::string::npos ? isAccountFileExtension(extension)
                                                     : isMailboxCompanion(extension))
            found.push_back(folder + "/" + entry);
    }
    return found;
}

void removeEntry(const std::string& path)
{
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) return;
    if (S_ISDIR(status.st_mode)) (void)ZTFileManager::removeDirectoryAtPath(path.c_str(), true);
    else (void)ZTFileManager::removeFileAtPath(path.c_str());
}

}  // namespace

bool VDomainLocal::initHash()
{
    hash.clear();
    hashReady = true;
    std::string path = absolute(indexFile);
    ZBMutableData buffer;
    bool haveFile = ZTFileManager::fileExistsAtPath(path.c_str()) &&
                    ZTFileManager::readContentsOfFile(buffer, path.c_str()) == nullptr;
    if (haveFile) {
        int badLine = 0;
        if (hash.loadIndexText(buffer.bytes(), buffer.length(), badLine)) {
            indexCurrent = true;
            return true;
        }
        // A damaged index costs a scan, never the server.
        log(0, "failed to process %s. Error in line %d", indexFile, badLine);
        (void)ZTFileManager::removeFileAtPathIfExists(path.c_str());
    }
    log(4, "scanning account files");
    hash.clear();
    if (ZTError error = initHashDirectory(std::string(), 0)) {
        log(0, "Hash INIT failed on '%s'. %X", folderPath->cString(), error);
        return false;
    }
    log(4, "finished scanning account files");
    hash.convertPlaceholders();
    // A rename or removal whose old name is taken again had finished but for its marker: what
    // the new account of that name has is its own.
    std::erase_if(interruptedRenames, [this](const InterruptedRename& renamed) {
        if (!hash.accountOrAliasExistsByHash(renamed.oldName.c_str(), nullptr)) return false;
        if (!renamed.marker.empty()) (void)ZTFileManager::removeFileAtPath(renamed.marker.c_str());
        return true;
    });
    return true;
}

void VDomainLocal::finishInterruptedChanges(const std::string& here)
{
    const std::vector<std::string> entries = namesIn(here);
    for (const std::string& entry : entries) {
        if (hasPrefix(entry.c_str(), renameMarkerPrefix)) {
            std::string oldName = entry.substr(std::strlen(renameMarkerPrefix));
            ZBMutableData target;
            std::string marker = here + "/" + entry;
            std::string to = ZTFileManager::readContentsOfFile(target, marker.c_str()) == nullptr
                                 ? std::string(target.bytes(), target.length())
                                 : std::string();
            std::size_t slash = to.rfind('/');
            std::string sub = slash == std::string::npos ? std::string() : to.substr(0, slash);
            std::string newName = slash == std::string::npos ? to : to.substr(slash + 1);
            // Only a name and a subfolder of the domain's own forms are followed.
            bool usable = checkPathName(newName.c_str()) == nullptr &&
                          checkPathName(oldName.c_str()) == nullptr &&
                          (sub.empty() || VDomainHash::isSubfolderForm(sub.c_str()));
            if (usable) {
                for (const std::string& from : accountFilesOf(here, oldName, entries)) {
                    std::string extension = from.substr(here.size() + 1 + oldName.size());
                    (void)ZTFileManager::moveFile(from.c_str(), (absolute(to) + extension).c_str());
                }
                // A folder account moves in one step; the kill may have come before it.
                std::string folder = here + "/" + oldName + ".macnt";
                struct stat status;
                if (::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
                    (void)ZTFileManager::moveFile(folder.c_str(), (absolute(to) + ".macnt").c_str());
                log(0, "finished the interrupted rename of '%s' into '%s'", oldName.c_str(), newName.c_str());
            }
            // What follows the files waits for every domain; only an account that is there now
            // takes anything over.
            if (usable && (ZTFileManager::fileExistsAtPath((absolute(to) + ".macnt").c_str()) ||
                           ZTFileManager::fileExistsAtPath((absolute(to) + ".settings").c_str())))
                interruptedRenames.push_back({oldName, newName, marker});
            else
                (void)ZTFileManager::removeFileAtPath(marker.c_str());
            continue;
        }
        const char* prefix = hasPrefix(entry.c_str(), creatingPrefix)   ? creatingPrefix
                             : hasPrefix(entry.c_str(), removingPrefix) ? removingPrefix
                                                                        : nullptr;
        if (prefix == nullptr) continue;
        std::string name = entry.substr(std::strlen(prefix));
        std::size_t dot = name.rfind('.');
        if (dot != std::string::npos && isAccountFileExtension(name.substr(dot + 1))) name.resize(dot);
        // A folder account moves in one step, so only single-mailbox files can be left here.
        for (const std::string& part : accountFilesOf(here, name, entries)) removeEntry(part);
        // What follows a removed account goes too, once every domain is loaded.
        bool noted = prefix != removingPrefix || checkPathName(name.c_str()) != nullptr;
        for (const InterruptedRename& change : interruptedRenames)
            noted = noted || (change.newName.empty() && change.oldName == name);
        if (!noted) interruptedRenames.push_back({name, std::string(), std::string()});
    }
}

void VDomainLocal::removeLeftoversOf(const std::string& folder, const char* name)
{
    const std::vector<std::string> entries = namesIn(folder);
    for (const char* prefix : {creatingPrefix, removingPrefix}) {
        std::string leftover = std::string(prefix) + name;
        for (const std::string& part : accountFilesOf(folder, leftover, entries)) removeEntry(part);
        for (const std::string& entry : entries)
            if (entry == leftover || entry == leftover + ".macnt") removeEntry(folder + "/" + entry);
    }
}

ZTError VDomainLocal::initHashDirectory(const std::string& subfolder, int depth)
{
    std::string here = subfolder.empty() ? std::string(folderPath->cString()) : absolute(subfolder);
    finishInterruptedChanges(here);
    (void)hash.subfolderIndex(subfolder);
    ZTArray* entries = ZTFileManager::readContentsOfDirectory(here.c_str(), ZTObject::autoreleasedObject);
    for (int i = 0; entries != nullptr && i < entries->count(); i++) {
        const char* entry = entries->cStringAtIndex(i);
        if (entry == nullptr) continue;
        std::string full = here + "/" + entry;
        if (hasPrefix(entry, creatingPrefix) || hasPrefix(entry, removingPrefix)) {
            (void)ZTFileManager::removeDirectoryAtPathIfExists(full.c_str(), true);
            (void)ZTFileManager::removeFileAtPathIfExists(full.c_str());
            continue;
        }
        if (entry[0] == '.') continue;
        const char* dot = std::strrchr(entry, '.');
        if (dot == nullptr) continue;
        std::string name(entry, std::size_t(dot - entry));
        const char* ext = dot + 1;
        // Links are never followed: an account or subfolder is a real entry of this folder.
        // One in an account's place is logged, or the account would vanish without a word.
        const bool subfolderEntry = std::strcmp(ext, "sub") == 0;
        int kind = std::strcmp(ext, "settings") == 0 ? VDomainHash::kindPlaceholder : KindForExtension(ext);
        struct stat status;
        if (::lstat(full.c_str(), &status) != 0) continue;
        if (S_ISLNK(status.st_mode)) {
            if (kind >= 0 || subfolderEntry) log(0, "'%s' is a symbolic link: not taken", entry);
            continue;
        }
        bool isFolder = S_ISDIR(status.st_mode);
        if (subfolderEntry && isFolder) {
            std::string sub = subfolder.empty() ? std::string(entry) : subfolder + "/" + entry;
            if (depth < 2 && VDomainHash::isSubfolderForm(sub.c_str()))
                ZT_TRY(initHashDirectory(sub, depth + 1));
            continue;
        }
        if (kind < 0) continue;
        if (ZTError bad = checkAccountName(name.c_str())) {
            log(0, "bad account name '%s'. %X", name.c_str(), bad);
            continue;
        }
        ZT_TRY(hash.addAccountToHash(name.c_str(), kind, subfolder, -1));
    }
    log(5, "finished scanning %s", here.c_str());
    return nullptr;
}

void VDomainLocal::storeHashFile()
{
    std::string body = hash.indexText();
    std::string path = absolute(indexFile);
    if (ZTError error = ZTFileManager::rewrite(path.c_str(), body.data(), unsigned(body.size()), writeAtomically)) {
        log(0, "failed to write the %s file. %X", indexFile, error);
        return;
    }
    (void)::chmod(path.c_str(), 0600);
    indexCurrent = true;
}

ZTError VDomainLocal::deleteHashFile()
{
    if (!indexCurrent) return nullptr;
    // A change the index cannot follow must not happen: a stale index would be believed.
    ZT_TRY(ZTFileManager::removeFileAtPathIfExists(absolute(indexFile).c_str()));
    indexCurrent = false;
    return nullptr;
}

ZTError VDomainLocal::createDomainSubfolders(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    std::string sub = slash == std::string::npos ? std::string() : path.substr(0, slash);
    if (hash.hasSubfolder(sub)) return nullptr;
    std::string full = absolute(sub);
    if (!ZTFileManager::fileExistsAtPath(full.c_str()))
        ZT_TRY(ZTFileManager::createDirectoryAtPathWithIntermediate(full.c_str()));
    (void)hash.subfolderIndex(sub);
    return nullptr;
}

int VDomainLocal::accountsInDomain()
{
    ZBSLocker shared(hashLock);
    return int(hash.accountCount());
}

bool VDomainLocal::accountOrAliasExists(const char* name, char (*realName)[255])
{
    ZBSLocker shared(hashLock);
    return hash.accountOrAliasExistsByHash(name, realName);
}

ZTDictionary* VDomainLocal::listAccounts(const char* filter, int limit, int* total)
{
    ZBSLocker shared(hashLock);
    if (total != nullptr) *total = int(hash.accountCount());
    return hash.listAccountsByHash(filter, limit);
}

std::string VDomainLocal::accountDataPath(const char* name)
{
    ZBSLocker shared(hashLock);
    std::string path;
    const char* ext = nullptr;
    if (!hash.findAccountFile(name, path, &ext)) return {};
    return absolute(path) + "." + ext;
}

ZTArray* VDomainLocal::getAccountAliases(const char* name)
{
    ZBSLocker shared(hashLock);
    return hash.getAccountAliasesFromHash(name);
}

ZTError VDomainLocal::setAccountAliases(const char* name, ZTArray* aliases)
{
    return changeAliases({{name, aliases}});
}

ZTError VDomainLocal::setAliasesForMultipleAccounts(ZTDictionary* aliases)
{
    if (aliases == nullptr || aliases->count() == 0) return nullptr;
    std::vector<std::pair<const char*, ZTArray*>> changes;
    for (unsigned int i = 0; i < aliases->count(); i++)
        changes.emplace_back(aliases->keyAtIndex(i), dynamic_cast<ZTArray*>(aliases->objectAtIndex(i)));
    return changeAliases(changes);
}

ZTError VDomainLocal::changeAliases(const std::vector<std::pair<const char*, ZTArray*>>& changes)
{
    ZBLockHolder content(domainContentLock());
    // One name space: mail to a list's, a group's or a forwarder's name goes there, so an alias
    // of that name would never get any. Refused before anything changes.
    for (const auto& [account, list] : changes)
        for (int i = 0; list != nullptr && ZTArray::inClass(list) && i < list->count(); i++) {
            const char* alias = list->cStringAtIndex(i);
            if (alias == nullptr || checkAccountName(alias) != nullptr) continue;
            if (hasList(alias)) return &MailListExistsError;
            if (objects().hasGroup(alias)) return &GroupExistsError;
            if (objects().hasForwarder(alias, nullptr)) return &ForwarderExistsError;
        }
    ZTError error = nullptr;
    std::vector<ZBRef<ZTArray>> old;
    {
        ZBXLocker exclusive(hashLock);
        for (std::size_t i = 0; i < changes.size() && error == nullptr; i++) {
            old.push_back(ZBRef<ZTArray>::adopt(hash.getAccountAliasesFromHash(changes[i].first)));
            error = hash.setAccountAliasesInHash(changes[i].second, changes[i].first, nullptr);
        }
    }
    ZTError stored = storeAliasesFile();
    if (stored != nullptr) {
        // Refused, so not in force: the file still holds the old aliases, and so does the hash.
        ZBXLocker exclusive(hashLock);
        for (std::size_t i = 0; i < old.size(); i++)
            (void)hash.setAccountAliasesInHash(nullptr, changes[i].first, nullptr);
        for (std::size_t i = 0; i < old.size(); i++)
            (void)hash.setAccountAliasesInHash(old[i].get(), changes[i].first, nullptr);
    }
    return error != nullptr ? error : stored;
}

ZTError VDomainLocal::storeAliasesFile()
{
    ZBRef<ZTDictionary> all;
    {
        ZBSLocker shared(hashLock);
        all = ZBRef<ZTDictionary>::adopt(hash.readAllAliasesFromHash());
    }
    std::string path = settingsPath("aliases.data");
    ZT_TRY(all->writeToFileOneLevel(path.c_str(), writeAtomically));
    (void)::chmod(path.c_str(), 0600);
    return nullptr;
}

void VDomainLocal::restoreAliasesFromFile()
{
    std::string path = settingsPath("aliases.data");
    if (!ZTFileManager::fileExistsAtPath(path.c_str())) return;
    ZTError error = nullptr;
    ZBRef<ZTDictionary> all = ZBRef<ZTDictionary>::adopt(
        ZTDictionary::readContentsOfFile(path.c_str(), error, ZTObject::plainObject));
    if (!all) {
        log(0, "failed to read the aliases file. %X", error);
        return;
    }
    bool moved = false;
    for (unsigned int i = 0; i < all->count(); i++) {
        ZTArray* list = all->arrayAtIndex(i);
        if (list == nullptr) continue;
        const char* owner = all->keyAtIndex(i);
        // The aliases of an account whose rename or removal was cut short are still filed under
        // its old name.
        for (const InterruptedRename& renamed : interruptedRenames)
            if (owner != nullptr && renamed.oldName == owner) {
                owner = renamed.newName.empty() ? nullptr : renamed.newName.c_str();
                moved = true;
            }
        if (owner != nullptr) (void)hash.setAccountAliasesInHash(list, owner, nullptr);
    }
    if (moved)
        if (ZTError stored = storeAliasesFile()) log(0, "failed to store the aliases. %X", stored);
}

void VDomainLocal::finishInterruptedRenames()
{
    for (const InterruptedRename& renamed : interruptedRenames) {
        const char* from = renamed.oldName.c_str();
        if (renamed.newName.empty()) {
            if (ZTError error = renameOrRemoveAccessRights(from, nullptr))
                log(0, "failed to remove the access rights of '%s'. %X", from, error);
            if (ZTError error = objects().renameOrRemoveMemberInGroups(from, nullptr))
                log(0, "failed to remove '%s' from the groups. %X", from, error);
            rpop().removeRPOPRecords(from);
            renameAccessName(from, nullptr);
            log(0, "finished the interrupted removal of '%s'", from);
            continue;
        }
        const char* to = renamed.newName.c_str();
        if (ZTError error = renameOrRemoveAccessRights(from, to))
            log(0, "failed to move the access rights of '%s' to '%s'. %X", from, to, error);
        renameAccountDetails(from, to);
        rpop().renameRPOPRecords(from, to);
        if (ZTError error = objects().renameOrRemoveMemberInGroups(from, to))
            log(0, "failed to move the groups of '%s' to '%s'. %X", from, to, error);
        (void)ZTFileManager::removeFileAtPath(renamed.marker.c_str());
    }
    interruptedRenames.clear();
}
