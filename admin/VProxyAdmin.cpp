// The home-server hooks of file-stored domains, until the administration connections exist.

// domains
#include "domains/VDomainFile.h"

// this folder
#include "admin/VProxyAdmin.h"

ZTError VProxyAdmin::setAccountData(unsigned int, const char*, const char*, const char*, ZTObject*)
{
    return &VDomain::AccountNotHereError;
}

namespace {

ZTObject* getAccountData(unsigned int, const char*, const char*, const char*, const ZTString*,
                         ZTError& error, const char*)
{
    error = &VDomain::AccountNotHereError;
    return nullptr;
}

constinit const VDomainFile::HomeServer hooks{&VProxyAdmin::setAccountData, &getAccountData};

}  // namespace

void VProxyAdmin::init() { VDomainFile::setHomeServer(&hooks); }
void VProxyAdmin::retire() { VDomainFile::setHomeServer(nullptr); }
