// The SMTP module.

// this folder
#include "transfer/VSMTP.h"

namespace {

// The built-in server strings of SMTP sessions.
const char* const smtpStrings[][2] = {
    {"SMTPNormalPrompt", "^1 ESMTP Pelandorium Vym ^0"},
    {"SMTPClientPrompt", "^1 ESMTP Pelandorium Vym ^0 is glad to see you!"},
    {"SMTPBannedPrompt", "^1 ESMTP Pelandorium Vym ^0. It is you again :-("},
    {"SMTPBannedAddress", "address is blacklisted"},
    {"SMTPBannedHost", "your host is blacklisted"},
    {"SMTPRBLedHost", "your host is blacklisted by ^0"},
    {"SMTPNoMail", "No mail will be accepted"},
    {"SMTPWhiteHole", "Send your questions to ^0"},
    {"SMTPNonInternet", "will leave the Internet"},
    {"SMTPWillForward", "will forward"},
    {"SMTPAuthRelay", "will relay mail for an authenticated user"},
    {"SMTPClientRelay", "will relay mail from a client address"},
    {"SMTPByeBye", "Pelandorium Vym SMTP closing connection"},
    {"SMTPSpamTrap", "we have a reason to believe this message is unwanted here"},
    {"SMTPBlackHole", "Welcome to the Black Hole"},
    {"SMTPSubmitted", "message accepted for delivery"},
    {"SMTPBackup", "will relay to a backed-up host"},
    {"SMTPNoRelay", "we do not relay"},
    {"SMTPToClient", "will relay to a client address"},
    {"SMTPNeedsAUTH", "you should authenticate first"},
    {"SMTPRelayingDisabled", "you are not allowed to relay mail"},
};

}  // namespace

VSMTP::VSMTP() : VModule("SMTP")
{
    joinRoleList(LocalRouteModules);
    joinRoleList(NonLocalRouteModules);
    theSMTPModule = this;
    for (const auto& entry : smtpStrings) registerServerString(entry[0], entry[1]);
}

unsigned int VSMTP::getRememberedDelay(const char* host, const ZTString*& reason)
{
    return VModule::getRememberedDelay(host, reason);
}

void InstallSMTP() { new VSMTP(); }
