// The IMAP mail store over accounts: the alerts pending for an account.

// accounts
#include "accounts/VAccount.h"

// this folder
#include "access/VIMAPAccountStore.h"

bool VIMAPAccountStore::nextAlert(VLoginAccount& login, unsigned int& lastSeen, std::string& text)
{
    VAccount* account = dynamic_cast<VAccount*>(&login);
    if (account == nullptr) return false;
    char buffer[4096];
    if (account->getAlert(lastSeen, buffer, sizeof buffer) == nullptr) return false;
    text = buffer;
    return true;
}

void VIMAPAccountStore::confirmAlert(VLoginAccount& login, unsigned int time)
{
    if (VAccount* account = dynamic_cast<VAccount*>(&login)) account->confirmAlert(time);
}
