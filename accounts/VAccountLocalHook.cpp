// The local domains' opener of file-stored accounts: the account object with the password of
// its settings file. Installed at start-up, before the local domains load.

// system
#include <string>

// foundation
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/VSettings.h"

// domains
#include "domains/VDomainLocal.h"

// this folder
#include "accounts/VAccount.h"
#include "accounts/VAccountLocal.h"

namespace {

VDomainAccount* openFromFiles(const char* name, VDomain* domain, const char* folderPath,
                              const char*, ZTError& error)
{
    std::string file = std::string(folderPath) + "/account.settings";
    ZBRef<ZTString> path = ZBRef<ZTString>::adopt(new ZTString(file.c_str(), ZTObject::plainObject));
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(VSettings::settingsWithFile(path.get(), ZTObject::plainObject));
    VAccount* account = new VAccount(name, domain);
    if (const char* password = settings->cStringForKey("Password")) account->setPassword(password);
    account->accessModes().enableAll();
    error = nullptr;
    return account;
}

constinit const VDomainLocal::AccountFiles accountFiles{&openFromFiles, &VAccount::AccountNotFoundError};

}  // namespace

void VAccountLocal::init() { VDomainLocal::setAccountFiles(&accountFiles); }
void VAccountLocal::retire() { VDomainLocal::setAccountFiles(nullptr); }
