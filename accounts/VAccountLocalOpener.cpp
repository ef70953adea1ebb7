// system
#include <cstring>
#include <vector>

// foundation
#include "foundation/ZTString.h"

// domains
#include "domains/VDomainLocal.h"

// this folder
#include "accounts/VAccountLocal.h"
#include "accounts/VMailboxClass.h"
#include "accounts/VAccountLocalOpener.h"

namespace {

VDomainAccount* openFromFiles(const char* name, VDomain* domain, const char* accountPath,
                              const char* extension, ZTError& error)
{
    ZBRef<ZTString> path = ZBRef<ZTString>::adopt(new ZTString(accountPath, ZTObject::plainObject));
    ZBRef<ZTString> ext = ZBRef<ZTString>::adopt(new ZTString(extension, ZTObject::plainObject));
    return VAccountLocal::openAccount(name, domain, path.get(), ext.get(), nullptr, error);
}

constinit const VDomainLocal::AccountFiles accountFiles{&openFromFiles, &VAccount::AccountNotFoundError};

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
