// system
#include <cstring>

// foundation
#include "foundation/ZTString.h"

// domains
#include "domains/VDomainLocal.h"

// this folder
#include "accounts/VAccountLocal.h"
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

}  // namespace

void VAccountLocalOpener::init() { VDomainLocal::setAccountFiles(&accountFiles); }
void VAccountLocalOpener::retire() { VDomainLocal::setAccountFiles(nullptr); }
