// The PWD module.

// this folder
#include "admin/VPWD.h"

// Constructing the one VPWD enters the module's access role list and its prompt and goodbye
// strings.
VPWD::VPWD() : VModule("PWD")
{
    joinRoleList(AccessModules);
    registerServerString("PWDPrompt", "Pelandorium Vym PWD Server ^0 ready");
    registerServerString("PWDByeBye", "Pelandorium Vym PWD Server connection closed");
}

void InstallPWD() { new VPWD(); }
