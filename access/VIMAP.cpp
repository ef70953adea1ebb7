// The IMAP module.

// this folder
#include "access/VIMAP.h"

VIMAP::VIMAP() : VModule("IMAP")
{
    joinRoleList(AccessModules);
    registerServerString("IMAPPrompt", "Pelandorium Vym IMAP Server ^0 at ^1 ready");
    registerServerString("IMAPByeBye", "Pelandorium Vym IMAP closing connection");
}

void InstallIMAP() { new VIMAP(); }
