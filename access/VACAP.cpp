// The ACAP module.

// this folder
#include "access/VACAP.h"

VACAP::VACAP() : VModule("ACAP")
{
    joinRoleList(AccessModules);
    registerServerString("ACAPPrompt", "Pelandorium Vym ACAP ^0");
    registerServerString("ACAPByeBye", "Pelandorium Vym ACAP closing connection");
}

void InstallACAP() { new VACAP(); }
