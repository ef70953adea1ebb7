// A domain's Web Site operations on a named account: each opens the account and calls it.

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// domains
#include "domains/VDomain.h"

// this folder
#include "accounts/VAccountLocal.h"
#include "accounts/VAccountWebSite.h"

namespace {

// The account's local storage, opened into holder; null with the error.
VAccountLocal* openedLocal(ZBOpened<VDomainAccount>& holder, VDomain* domain, const char* account,
                           ZTError& error)
{
    error = nullptr;
    if (domain == nullptr) {
        error = &VAccount::AccountNotFoundError;
        return nullptr;
    }
    holder.reset(domain->openAccount(account, error, nullptr));
    if (!holder) return nullptr;
    auto* opened = dynamic_cast<VAccount*>(holder.get());
    VAccountLocal* local = opened != nullptr ? opened->localAccount() : nullptr;
    if (local == nullptr) error = &VDomain::AccountNotHereError;
    return local;
}

}  // namespace

std::string VAccountWebSite::personalWebSitePath(VDomain* domain, const char* account, ZTError& error)
{
    ZBAutoreleasePool pool;
    ZBOpened<VDomainAccount> holder;
    VAccountLocal* local = openedLocal(holder, domain, account, error);
    if (local == nullptr) return {};
    return local->serviceFileName(&VAccountLocal::WebSiteExtension)->cString();
}

ZTMutableData* VAccountWebSite::getAccountWebFile(VDomain* domain, const char* account, const char* file,
                                                  unsigned int& modified, ZTError& error)
{
    modified = 0;
    ZBOpened<VDomainAccount> holder;
    VAccountLocal* local = openedLocal(holder, domain, account, error);
    if (local == nullptr) return nullptr;
    if (file != nullptr && file[0] != 0) {
        error = VAccountLocal::checkWebFileName(file);
        if (error != nullptr) return nullptr;
    }
    return local->getWebFile(file, &modified);
}

unsigned int VAccountWebSite::infoAccountWebFiles(VDomain* domain, const char* account, unsigned int& count)
{
    count = 0;
    ZTError error = nullptr;
    ZBOpened<VDomainAccount> holder;
    VAccountLocal* local = openedLocal(holder, domain, account, error);
    return local != nullptr ? local->infoWebFiles(&count) : 0;
}

ZTDictionary* VAccountWebSite::listAccountWebFiles(VDomain* domain, const char* account, ZTError& error)
{
    ZBOpened<VDomainAccount> holder;
    VAccountLocal* local = openedLocal(holder, domain, account, error);
    return local != nullptr ? local->listWebFiles() : nullptr;
}

ZTError VAccountWebSite::putAccountWebFile(VDomain* domain, const char* account, const char* file,
                                           const ZTReadableSource& data)
{
    ZTError error = nullptr;
    ZBOpened<VDomainAccount> holder;
    VAccountLocal* local = openedLocal(holder, domain, account, error);
    return local != nullptr ? local->putWebFile(file, data) : error;
}

ZTError VAccountWebSite::deleteAccountWebFile(VDomain* domain, const char* account, const char* file)
{
    ZTError error = nullptr;
    ZBOpened<VDomainAccount> holder;
    VAccountLocal* local = openedLocal(holder, domain, account, error);
    return local != nullptr ? local->deleteWebFile(file) : error;
}

ZTError VAccountWebSite::renameAccountWebFile(VDomain* domain, const char* account, const char* oldFile,
                                              const char* newFile)
{
    ZTError error = nullptr;
    ZBOpened<VDomainAccount> holder;
    VAccountLocal* local = openedLocal(holder, domain, account, error);
    return local != nullptr ? local->renameWebFile(oldFile, newFile) : error;
}
