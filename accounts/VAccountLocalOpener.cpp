// system
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// domains
#include "domains/VDomainDirectory.h"
#include "domains/VDomainLocal.h"

// this folder
#include "accounts/VAccountLocal.h"
#include "accounts/VMailboxClass.h"
#include "accounts/VMailboxLocal.h"
#include "accounts/VAccountLocalOpener.h"

namespace {

VDomainAccount* openFromFiles(const char* name, VDomain* domain, const char* accountPath,
                              const char* extension, ZTError& error)
{
    ZBRef<ZTString> path = ZBRef<ZTString>::adopt(new ZTString(accountPath, ZTObject::plainObject));
    ZBRef<ZTString> ext = ZBRef<ZTString>::adopt(new ZTString(extension, ZTObject::plainObject));
    return VAccountLocal::openAccount(name, domain, path.get(), ext.get(), nullptr, error);
}

// A new account's INBOX (the domain makes its file; the record is made here) and the
// template's initial mailboxes, subscription and mailbox aliases.
[[nodiscard]] ZTError createMailboxes(VAccountLocal* account, const ZTDictionary* initial)
{
    if (account->mailboxExists("INBOX"))
        account->addInitialInfoForMailbox("INBOX", account->newMailboxValidity(0));
    else
        ZT_TRY(account->createAccountMailbox("INBOX"));
    ZTArray* names = initial->arrayForKey("InitialMailboxes");
    for (int i = 0; account->isFolder() && names != nullptr && i < names->count(); i++) {
        const char* given = names->cStringAtIndex(i);
        if (given == nullptr || strnlen(given, 255) >= 255) return &VAccount::BadMailboxNameError;
        char name[255];
        std::strcpy(name, given);
        VAccountMailboxes::cannonizeInboxName(name);
        if (std::strcmp(name, "INBOX") == 0) continue;
        ZT_TRY(account->createMailboxByFullName(name));
    }
    ZTArray* subscription = initial->arrayForKey("InitialSubscription");
    if (subscription != nullptr && subscription->count() != 0) {
        ZBRef<ZTArray> list = ZBRef<ZTArray>::adopt(account->getSubscription());
        for (int i = 0; i < subscription->count(); i++)
            if (const char* name = subscription->cStringAtIndex(i); name != nullptr)
                list->addCString(name);
        ZT_TRY(account->updateSubscription(list.get()));
    }
    ZTDictionary* aliases = initial->dictionaryForKey("InitialMailboxAliases");
    if (aliases != nullptr && aliases->count() != 0) ZT_TRY(account->updateMailboxAliases(aliases));
    return nullptr;
}

[[nodiscard]] ZTError accountCreated(VDomain* domain, const char* name, const ZTDictionary* initial)
{
    ZBAutoreleasePool pool;
    ZTError error = nullptr;
    ZBOpened<VDomainAccount> opened(domain->openAccount(name, error, nullptr));
    if (!opened) return error;
    VAccountLocal* account = dynamic_cast<VAccountLocal*>(opened.get());
    return account != nullptr ? createMailboxes(account, initial) : nullptr;
}

[[nodiscard]] ZTError renameFiles(const char* oldPath, const char* extension, const char* newPath)
{
    ZBRef<ZTString> from = ZBRef<ZTString>::adopt(new ZTString(oldPath, ZTObject::plainObject));
    ZBRef<ZTString> to = ZBRef<ZTString>::adopt(new ZTString(newPath, ZTObject::plainObject));
    ZBRef<ZTString> ext = ZBRef<ZTString>::adopt(new ZTString(extension, ZTObject::plainObject));
    return VAccountLocal::renameAccountFiles(from.get(), ext.get(), to.get());
}

[[nodiscard]] ZTError removeFiles(const char* path, const char* extension)
{
    ZBRef<ZTString> at = ZBRef<ZTString>::adopt(new ZTString(path, ZTObject::plainObject));
    ZBRef<ZTString> ext = ZBRef<ZTString>::adopt(new ZTString(extension, ZTObject::plainObject));
    return VAccountLocal::deleteAccountFiles(at.get(), ext.get());
}

[[nodiscard]] ZTError createMailbox(const char* path)
{
    const char* dot = std::strrchr(path, '.');
    VMailboxLocalClass* mailboxClass = dot != nullptr ? VMailboxLocalClass::classForExtension(dot + 1) : nullptr;
    if (mailboxClass == nullptr) return &VAccount::BadMailboxNameError;
    ZT_TRY(mailboxClass->createMailboxFile(path));
    struct stat status;
    if (::lstat(path, &status) == 0) (void)::chmod(path, S_ISDIR(status.st_mode) ? 0700 : 0600);
    return nullptr;
}

const char* inboxExtension(VDomain* domain, const ZTDictionary* settings)
{
    return VAccountLocal::defaultMailboxExtension(settings, domain);
}

constinit const VDomainLocal::AccountFiles accountFiles{
    &openFromFiles, &VAccount::AccountNotFoundError, &accountCreated, &renameFiles, &removeFiles,
    &createMailbox, &inboxExtension};

// Accounts of directory-stored domains: settings from their record, files at their path.
VDomainAccount* openWithSettings(const char* name, VDomain* domain, const char* accountPath,
                                 const char* extension, ZTDictionary* settings, ZTError& error)
{
    ZBRef<ZTString> path = ZBRef<ZTString>::adopt(new ZTString(accountPath, ZTObject::plainObject));
    ZBRef<ZTString> ext = ZBRef<ZTString>::adopt(new ZTString(extension, ZTObject::plainObject));
    return VAccountLocal::openAccount(name, domain, path.get(), ext.get(), settings, error);
}

[[nodiscard]] ZTError createFiles(const char* path, const char* extension)
{
    ZBRef<ZTString> at = ZBRef<ZTString>::adopt(new ZTString(path, ZTObject::plainObject));
    ZBRef<ZTString> ext = ZBRef<ZTString>::adopt(new ZTString(extension, ZTObject::plainObject));
    return VAccountLocal::createAccountFiles(at.get(), ext.get(), nullptr);
}

bool knownExtension(const char* extension)
{
    if (extension == nullptr) return false;
    if (std::strcmp(extension, VAccount::FolderAccountExtension.cString()) == 0) return true;
    return VMailboxLocalClass::classForExtension(extension) != nullptr;
}

constinit const VDomainDirectory::AccountFiles directoryAccountFiles{
    &openWithSettings, &createFiles, &removeFiles, &accountCreated, &knownExtension};

// The registered classes' extensions, in registry order, for the domains' account index.
std::vector<const char*> extensions;
// The same extensions and the class names as strings, for the account files.
std::vector<ZBRef<ZTString>> extensionTexts, classNames;

const ZTString* extensionForClassName(const char* name)
{
    for (std::size_t i = 0; i < classNames.size(); i++)
        if (strcasecmp(classNames[i]->cString(), name) == 0) return extensionTexts[i].get();
    return nullptr;
}

const ZTString* classNameForExtension(const char* extension)
{
    for (std::size_t i = 0; i < extensionTexts.size(); i++)
        if (std::strcmp(extensionTexts[i]->cString(), extension) == 0) return classNames[i].get();
    return nullptr;
}

VMailboxLocalClass* classOfPath(const ZTString* path)
{
    const char* dot = std::strrchr(path->cString(), '.');
    return dot != nullptr ? VMailboxLocalClass::classForExtension(dot + 1) : nullptr;
}

[[nodiscard]] ZTError renameMailboxFile(const ZTString* from, const ZTString* to)
{
    VMailboxLocalClass* mailboxClass = classOfPath(from);
    if (mailboxClass == nullptr) return &VAccount::BadMailboxNameError;
    return mailboxClass->renameMailboxFile(from->cString(), to->cString());
}

[[nodiscard]] ZTError removeMailboxFile(const ZTString* path)
{
    VMailboxLocalClass* mailboxClass = classOfPath(path);
    if (mailboxClass == nullptr) return &VAccount::BadMailboxNameError;
    return mailboxClass->removeMailboxFile(path->cString(), nullptr);
}

// Folder accounts are removed whole by their domain, so their contents need no walk here.
constinit const VAccountLocal::MailboxFiles mailboxFiles{
    &extensionForClassName, &classNameForExtension, &renameMailboxFile, &removeMailboxFile, nullptr};

}  // namespace

void VAccountLocalOpener::init()
{
    VDomainLocal::setAccountFiles(&accountFiles);
    VDomainDirectory::setAccountFiles(&directoryAccountFiles);
    extensions.clear();
    extensionTexts.clear();
    classNames.clear();
    for (int i = 0; VMailboxLocalClass::defaultClass != nullptr; i++) {
        VMailboxLocalClass* mailboxClass = VMailboxLocalClass::classForIndex(i);
        if (mailboxClass == nullptr) break;
        extensions.push_back(mailboxClass->getExtension());
        extensionTexts.push_back(ZBRef<ZTString>::adopt(
            new ZTString(mailboxClass->getExtension(), ZTObject::plainObject)));
        classNames.push_back(ZBRef<ZTString>::adopt(
            new ZTString(mailboxClass->getTypeName(), ZTObject::plainObject)));
    }
    VAccountLocal::setMailboxFiles(&mailboxFiles);
    if (!extensions.empty()) {
        extensions.push_back(nullptr);
        VDomainHash::setMailboxExtensions(extensions.data());
    }
}

void VAccountLocalOpener::retire()
{
    VDomainHash::setMailboxExtensions(nullptr);
    VDomainLocal::setAccountFiles(nullptr);
    VDomainDirectory::setAccountFiles(nullptr);
    VAccountLocal::setMailboxFiles(nullptr);
    extensions.clear();
    extensionTexts.clear();
    classNames.clear();
}
