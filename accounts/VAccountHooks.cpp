// What the kernel reads of accounts, installed at start-up: the kernel sits below accounts and
// reaches them only through these hooks.

// kernel
#include "kernel/VExternalPrograms.h"
#include "kernel/VGeneralSettings.h"

// this folder
#include "accounts/VAccount.h"
#include "accounts/VAccountLocal.h"

namespace {

const char* accountName(const VAccount* account) { return account->getName(); }
const char* accountDomainName(const VAccount* account) { return account->inDomainName(); }

constinit const VExternalAuthenticator::AccountAccess accountAccess{
    accountName, accountDomainName, &VAccount::IncorrectPasswordError};

}  // namespace

void VAccount::init()
{
    VExternalAuthenticator::setAccountAccess(&accountAccess);
    VGeneralSettings::setSaveInfoUpdatesFlag(&VAccountLocal::accountInfoConservativeUpdate);
}

void VAccount::retire()
{
    VGeneralSettings::setSaveInfoUpdatesFlag(nullptr);
    VExternalAuthenticator::setAccountAccess(nullptr);
}
