// The POP module.

// this folder
#include "access/VPOP.h"

VPOP::VPOP() : VModule("POP")
{
    joinRoleList(AccessModules);
    registerServerString("POPPrompt", "Pelandorium Vym POP3 Server ^0 ready");
    registerServerString("POPByeBye", "Pelandorium Vym POP3 Server connection closed");
}

void InstallPOP() { new VPOP(); }
