// The SMTP module.

// this folder
#include "transfer/VSMTP.h"

VSMTP::VSMTP() : VModule("SMTP")
{
    joinRoleList(LocalRouteModules);
    joinRoleList(NonLocalRouteModules);
    theSMTPModule = this;
}

unsigned int VSMTP::getRememberedDelay(const char* host, const ZTString*& reason)
{
    return VModule::getRememberedDelay(host, reason);
}

void InstallSMTP() { new VSMTP(); }
