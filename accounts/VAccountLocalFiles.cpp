// VAccountLocal account files: creating, renaming (with a partial undo) and deleting every file
// of an account, for folder accounts and single-mailbox accounts.

// system
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// directory
#include "directory/VDataSet.h"

// this folder
#include "accounts/VAccountLocal.h"

namespace {

// Creates, moves and removes the files of an account by path alone, with no account object. Each
// operation branches on the account's extension: a folder account is one directory, renamed in a
// single move, while a single-mailbox account is a mailbox file with its service files, data set
// and web folders beside it, handled one after another. Mailbox files are touched only through the
// installed MailboxFiles functions; without them a rename of a single-mailbox account is refused,
// while a deletion passes over that step.
bool isFolderAccount(const ZTString* extension)
{
    return strcmp(extension->cString(), VAccount::FolderAccountExtension.cString()) == 0;
}

// Index 0 is settings, 1 info and 2 public. There is no range check, so the loops in
// renameAccountFiles and deleteAccountFiles that count to 3 must change together with this table.
const ZTString* serviceExtension(int i)
{
    static const ZTString* const table[] = {&SettingsExtension, &VAccountLocal::InfoExtension,
                                            &VAccountLocal::PublicExtension};
    return table[i];
}

}  // namespace

// Makes no mailbox, just the directory of a folder account and the first service files. Null
// settings write no settings file, but the info file is written in every case. Only a failure to
// make the directory is reported.
ZTError VAccountLocal::createAccountFiles(const ZTString* path, const ZTString* extension,
                                          const ZTDictionary* settings)
{
    ZBAutoreleasePool pool;
    ZTString* account = path->stringByAppendingPathExtension(extension);
    if (isFolderAccount(extension)) ZT_TRY(ZTFileManager::createDirectoryAtPath(account->cString()));
    // Write failures here leave the account with what was written, as a later store repairs it.
    if (settings != nullptr) {
        ZBMutableData buffer(4096);
        settings->dumpOneLevel(buffer);
        buffer.appendEOL();
        (void)storeOwnerOnly(serviceFileNameByAccountPath(account, &SettingsExtension)->cString(),
                             buffer, false);
    }
    ZBRef<VSettings> info = ZBRef<VSettings>::adopt(new VSettings(plainObject));
    // A new account starts with a stored total of zero, so its info file is there with a value
    // from the beginning.
    info->addString("0", &keyStorageUsed);
    ZBMutableData buffer(256);
    info->dumpOneLevel(buffer);
    buffer.appendEOL();
    (void)storeOwnerOnly(serviceFileNameByAccountPath(account, &InfoExtension)->cString(), buffer,
                         false);
    return nullptr;
}

ZTError VAccountLocal::renameAccountFiles(const ZTString* oldPath, const ZTString* extension,
                                          const ZTString* newPath)
{
    ZBAutoreleasePool pool;
    if (isFolderAccount(extension))
        return ZTFileManager::moveFileWithExtension(oldPath->cString(), newPath->cString(),
                                                    extension->cString());
    // The extension must belong to a mailbox class. This is checked before anything has moved, so
    // a refusal here needs no undo.
    const MailboxFiles* files = mailboxFilesInstalled();
    if (files == nullptr || files->classNameForExtension == nullptr ||
        files->classNameForExtension(extension->cString()) == nullptr)
        return &BadMailboxNameError;
    int moved = 0;
    bool mailboxMoved = false;
    ZTError error = nullptr;
    // moved counts the service files already handled, and the undo relies on it. The break skips
    // the increment: if the info file (index 1) fails, moved stays 1 and the undo takes back index
    // 0 alone.
    for (; moved < 3 && error == nullptr; moved++) {
        error = ZTFileManager::moveFileWithExtensionIfExists(
            oldPath->cString(), newPath->cString(), serviceExtension(moved)->cString());
        if (error != nullptr) break;
    }
    ZTString* oldMailbox = oldPath->stringByAppendingPathExtension(extension);
    ZTString* newMailbox = newPath->stringByAppendingPathExtension(extension);
    // An account whose mailbox file does not exist is still renamed. mailboxMoved then stays
    // false, so the undo does not try to move back a file that was never there.
    if (error == nullptr && ZTFileManager::fileExistsAtPath(oldMailbox->cString())) {
        error = files->renameMailboxFile != nullptr ? files->renameMailboxFile(oldMailbox, newMailbox)
                                                    : &BadMailboxNameError;
        mailboxMoved = error == nullptr;
    }
    if (error == nullptr) error = VDataSetFileClass::renameSet(oldPath, newPath, true);
    for (const ZTString* folder : {&WebSiteExtension, &WebRoamingExtension}) {
        if (error != nullptr) break;
        error = ZTFileManager::moveFileWithExtensionIfExists(oldPath->cString(), newPath->cString(),
                                                             folder->cString());
    }
    if (error == nullptr) return nullptr;
    // The undo runs backwards, the mailbox first and then the service files from the last one
    // moved down to the settings. Its own failures are dropped, so the caller gets the error that
    // stopped the rename.
    if (mailboxMoved) (void)files->renameMailboxFile(newMailbox, oldMailbox);
    while (moved-- > 0)
        (void)ZTFileManager::moveFileWithExtensionIfExists(newPath->cString(), oldPath->cString(),
                                                           serviceExtension(moved)->cString());
    return error;
}

// Stops at the first failure and returns it. The mailboxes go first and the service files after
// the data set and web folders, so an account whose mailboxes could not be removed keeps its
// settings and info.
ZTError VAccountLocal::deleteAccountFiles(const ZTString* path, const ZTString* extension)
{
    ZBAutoreleasePool pool;
    ZTString* account = path->stringByAppendingPathExtension(extension);
    const MailboxFiles* files = mailboxFilesInstalled();
    if (isFolderAccount(extension)) {
        if (files != nullptr && files->removeMailboxFolderContents != nullptr)
            ZT_TRY(files->removeMailboxFolderContents(account));
    } else if (files != nullptr && files->classNameForExtension != nullptr &&
               files->classNameForExtension(extension->cString()) != nullptr &&
               ZTFileManager::fileExistsAtPath(account->cString()) &&
               files->removeMailboxFile != nullptr) {
        ZT_TRY(files->removeMailboxFile(account));
    }
    // The null service extension gives the base name of the data set.
    ZT_TRY(VDataSetFileClass::removeSet(serviceFileNameByAccountPath(account, nullptr), true));
    for (const ZTString* folder : {&WebSiteExtension, &WebRoamingExtension})
        ZT_TRY(ZTFileManager::removeDirectoryAtPathIfExists(
            serviceFileNameByAccountPath(account, folder)->cString(), true));
    for (int i = 0; i < 3; i++)
        ZT_TRY(ZTFileManager::removeFileAtPathIfExists(
            serviceFileNameByAccountPath(account, serviceExtension(i))->cString()));
    if (isFolderAccount(extension)) {
        std::string spares[2];
        // The spare names derive from the info file's path. Only folder accounts write their info
        // through spares, so only they have these to remove, and it must happen before the
        // directory goes.
        spareFileNames(serviceFileNameByAccountPath(account, &InfoExtension)->cString(), spares);
        for (const std::string& spare : spares) ZT_TRY(ZTFileManager::removeFileAtPathIfExists(spare.c_str()));
        ZT_TRY(ZTFileManager::removeDirectoryAtPath(account->cString(), false));
    }
    return nullptr;
}
