// system
#include <cstring>
#include <vector>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// domains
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
ZTError createMailboxes(VAccountLocal* account, const ZTDictionary* initial)
{
    if (account->mailboxExists("INBOX"))
        account->addInitialInfoForMailbox("INBOX", (unsigned)VMailboxLocal::getNewUIDValidity());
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

ZTError accountCreated(VDomain* domain, const char* name, const ZTDictionary* initial)
{
    ZBAutoreleasePool pool;
    ZTError error = nullptr;
    VDomainAccount* opened = domain->openAccount(name, error, nullptr);
    if (opened == nullptr) return error;
    VAccountLocal* account = dynamic_cast<VAccountLocal*>(opened);
    error = account != nullptr ? createMailboxes(account, initial) : nullptr;
    opened->close();
    return error;
}

ZTError renameFiles(const char* oldPath, const char* extension, const char* newPath)
{
    ZBRef<ZTString> from = ZBRef<ZTString>::adopt(new ZTString(oldPath, ZTObject::plainObject));
    ZBRef<ZTString> to = ZBRef<ZTString>::adopt(new ZTString(newPath, ZTObject::plainObject));
    ZBRef<ZTString> ext = ZBRef<ZTString>::adopt(new ZTString(extension, ZTObject::plainObject));
    return VAccountLocal::renameAccountFiles(from.get(), ext.get(), to.get());
}

ZTError removeFiles(const char* path, const char* extension)
{
    ZBRef<ZTString> at = ZBRef<ZTString>::adopt(new ZTString(path, ZTObject::plainObject));
    ZBRef<ZTString> ext = ZBRef<ZTString>::adopt(new ZTString(extension, ZTObject::plainObject));
    return VAccountLocal::deleteAccountFiles(at.get(), ext.get());
}

constinit const VDomainLocal::AccountFiles accountFiles{
    &openFromFiles, &VAccount::AccountNotFoundError, &accountCreated, &renameFiles, &removeFiles};

// The registered classes' extensions, in registry order, for the domains' account index.
std::vector<const char*> extensions;

}  // namespace

void VAccountLocalOpener::init()
{
    VDomainLocal::setAccountFiles(&accountFiles);
    extensions.clear();
    for (int i = 0; VMailboxLocalClass::defaultClass != nullptr; i++) {
        VMailboxLocalClass* mailboxClass = VMailboxLocalClass::classForIndex(i);
        if (mailboxClass == nullptr) break;
        extensions.push_back(mailboxClass->getExtension());
    }
    if (!extensions.empty()) {
        extensions.push_back(nullptr);
        VDomainHash::setMailboxExtensions(extensions.data());
    }
}

void VAccountLocalOpener::retire()
{
    VDomainHash::setMailboxExtensions(nullptr);
    VDomainLocal::setAccountFiles(nullptr);
    extensions.clear();
}
