// The ACAP module.

// this folder
#include "access/VACAP.h"

VACAP::VACAP() : VModule("ACAP")
{
    joinRoleList(AccessModules);
}

void InstallACAP() { new VACAP(); }
