// The markers of list renames and removals and the finishing of those a stop cut short. A
// marker is written in place, as a temporary name beside it would not fit the longest list
// names, and ends with a newline: one without it was cut before the change's first step.

// system
#include <cstring>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBOpened.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/VSettings.h"

// domains
#include "domains/VDomain.h"

// accounts
#include "accounts/VAccountLocal.h"
#include "accounts/VAccountMailboxes.h"

// this folder
#include "lists/VListChanges.h"
#include "lists/VMailList.h"

namespace {

constexpr const char* renamingPrefix = ".renaming-";
constexpr const char* removingPrefix = ".removing-";
const char* const listFileExtensions[] = {"settings", VMailList::ListExtension, VMailList::InfoExtension};

std::string listFile(const std::string& folder, const std::string& name, const char* extension)
{
    return folder + "/" + name + "." + extension;
}

bool hasPrefix(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The owner account named by the list's settings file, if it can be opened and keeps mailboxes.
VDomainAccount* openOwner(VDomain* domain, const std::string& settingsPath, ZTError& error)
{
    ZBRef<ZTString> file = ZBRef<ZTString>::adopt(new ZTString(settingsPath.c_str(), ZTObject::plainObject));
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(VSettings::settingsWithFile(file.get(), ZTObject::plainObject));
    const char* ownerName = settings ? settings->cStringForKey(&VMailList::keyOwnerName) : nullptr;
    error = ownerName == nullptr ? &VDomain::AccountNotHereError : nullptr;
    return ownerName != nullptr ? domain->openAccount(ownerName, error, nullptr) : nullptr;
}

VAccountLocal* localOf(VDomainAccount* account)
{
    return account != nullptr ? static_cast<VAccount*>(account)->localAccount() : nullptr;
}

// The mailboxes first, as the rename moved them first; the files follow even when the
// mailboxes cannot, since the subscribers and settings must end under one name.
void finishRename(VDomain* domain, const std::string& folder, const std::string& from, const std::string& to)
{
    bool started = !ZTFileManager::fileExistsAtPath(listFile(folder, from, "settings").c_str());
    for (const char* extension : listFileExtensions)
        started = started || ZTFileManager::fileExistsAtPath(listFile(folder, to, extension).c_str());
    ZTError error = nullptr;
    {
        std::string settings = listFile(folder, from, "settings");
        if (!ZTFileManager::fileExistsAtPath(settings.c_str())) settings = listFile(folder, to, "settings");
        ZBOpened<VDomainAccount> owner(openOwner(domain, settings, error));
        VAccountLocal* local = localOf(owner.get());
        if (owner && local == nullptr) error = &VDomain::AccountNotHereError;
        if (local != nullptr) error = local->finishAccountMailboxRename(from.c_str(), to.c_str());
    }
    if (error != nullptr && !started) {
        domain->log(0, "List '%s' stays, its interrupted rename into '%s' cannot go on. %X", from.c_str(),
                    to.c_str(), error);
        return;
    }
    for (const char* extension : listFileExtensions) {
        std::string source = listFile(folder, from, extension);
        std::string target = listFile(folder, to, extension);
        // A file under both names is left alone: nothing of either is lost.
        if (!ZTFileManager::fileExistsAtPath(source.c_str()) || ZTFileManager::fileExistsAtPath(target.c_str()))
            continue;
        if (ZTError moved = ZTFileManager::moveFile(source.c_str(), target.c_str())) error = moved;
    }
    if (ZTError synced = ZTFileManager::syncParentFolder(listFile(folder, to, "settings").c_str()))
        error = error != nullptr ? error : synced;
    if (error == nullptr)
        domain->log(0, "finished the interrupted rename of List '%s' into '%s'", from.c_str(), to.c_str());
    else
        domain->log(0, "failed to finish the interrupted rename of List '%s' into '%s'. %X", from.c_str(),
                    to.c_str(), error);
}

// The mailboxes went before the files, so only a list whose settings file stays may still
// have mailboxes to delete.
void finishRemoval(VDomain* domain, const std::string& folder, const std::string& name)
{
    ZTError error = nullptr;
    std::string settings = listFile(folder, name, "settings");
    if (ZTFileManager::fileExistsAtPath(settings.c_str())) {
        ZBOpened<VDomainAccount> owner(openOwner(domain, settings, error));
        if (VAccountLocal* local = localOf(owner.get())) {
            error = local->removeAccountMailbox(name.c_str(), true);
            if (error == &VAccountMailboxes::MailboxNotFoundError) error = nullptr;
        }
        // An owner gone took the mailboxes along.
        if (!owner) error = nullptr;
    }
    for (const char* extension : listFileExtensions)
        if (ZTError removed = ZTFileManager::removeFileAtPathIfExists(listFile(folder, name, extension).c_str()))
            error = error != nullptr ? error : removed;
    if (error == nullptr) domain->log(0, "finished the interrupted removal of List '%s'", name.c_str());
    else domain->log(0, "failed to finish the interrupted removal of List '%s'. %X", name.c_str(), error);
}

}  // namespace

ZTError VListChanges::mark(VDomain* domain, const char* listName, const char* newName, std::string& path)
{
    path.clear();
    std::string folder = domain != nullptr ? domain->getListDirectory() : std::string();
    if (folder.empty()) return &VDomain::AccountNotHereError;
    std::string marker = folder + "/" + (newName != nullptr ? renamingPrefix : removingPrefix) + listName;
    std::string line = std::string(newName != nullptr ? newName : "") + "\n";
    ZTError error = ZTFileManager::rewrite(marker.c_str(), line.data(), unsigned(line.size()), writeInPlace);
    if (error == nullptr) error = ZTFileManager::syncParentFolder(marker.c_str());
    if (error != nullptr) {
        (void)ZTFileManager::removeFileAtPathIfExists(marker.c_str());
        return error;
    }
    path = marker;
    return nullptr;
}

void VListChanges::unmark(std::string& path)
{
    if (path.empty()) return;
    (void)ZTFileManager::removeFileAtPath(path.c_str());
    (void)ZTFileManager::syncParentFolder(path.c_str());
    path.clear();
}

bool VListChanges::finishInterruptedChanges(VDomain* domain, const std::string& folder, ZTArray* entries)
{
    ZBAutoreleasePool pool;
    bool found = false;
    for (int i = 0; entries != nullptr && i < entries->count(); i++) {
        const char* entry = entries->cStringAtIndex(i);
        bool renaming = entry != nullptr && hasPrefix(entry, renamingPrefix);
        bool removing = entry != nullptr && hasPrefix(entry, removingPrefix);
        if (!renaming && !removing) continue;
        found = true;
        std::string name = entry + std::strlen(renaming ? renamingPrefix : removingPrefix);
        std::string marker = folder + "/" + entry;
        ZBMutableData text;
        std::string line;
        if (ZTFileManager::readContentsOfFile(text, marker.c_str()) == nullptr)
            line.assign(text.bytes(), text.length());
        bool whole = !name.empty() && !line.empty() && line.back() == '\n';
        if (whole) line.pop_back();
        if (whole && renaming && !line.empty() && line.find('/') == std::string::npos && line != name)
            finishRename(domain, folder, name, line);
        else if (whole && removing)
            finishRemoval(domain, folder, name);
        (void)ZTFileManager::removeFileAtPath(marker.c_str());
    }
    if (found) (void)ZTFileManager::syncParentFolder((folder + "/.").c_str());
    return found;
}
