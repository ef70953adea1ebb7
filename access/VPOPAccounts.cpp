// What the POP sessions of the running server reach accounts through: the account layer's
// mailboxes by full name, its alerts, its full address and its Relay service.

// accounts
#include "accounts/VAccount.h"
#include "accounts/VAccountLocal.h"

// this folder
#include "access/VPOP.h"
#include "access/VPOPInput.h"

namespace {

VAccount* of(VLoginAccount* account) { return static_cast<VAccount*>(account); }

VMailbox* open(VLoginAccount* account, const char* name, char right, ZTError& error)
{
    return of(account)->openMailboxByFullName(name, error, right);
}

VMailboxOwner* owner(VLoginAccount* account)
{
    VAccountLocal* local = of(account)->localAccount();
    return local;
}

bool alert(VLoginAccount* account, char* text, unsigned int size, unsigned int& time)
{
    time = 0;
    return of(account)->getAlert(time, text, size) != nullptr;
}

void confirmAlert(VLoginAccount* account, unsigned int time) { of(account)->confirmAlert(time); }

void fullAddress(VLoginAccount* account, char* buffer, unsigned int size)
{
    if (size == 0) return;
    *of(account)->putFullName(buffer, buffer + size - 1) = '\0';
}

bool mayRelay(VLoginAccount* account)
{
    return of(account)->checkServiceEnabled(VAccessMode::Relay) == nullptr;
}

constinit const VPOPMailboxOpener accountMailboxes{open, owner, alert, confirmAlert, fullAddress,
                                                   mayRelay};

}  // namespace

void VPOP::installAccountAccess() { VPOPInput::setMailboxOpener(&accountMailboxes); }
