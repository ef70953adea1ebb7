// The POP module.

// this folder
#include "access/VPOP.h"

VPOP::VPOP() : VModule("POP")
{
    joinRoleList(AccessModules);
}

void InstallPOP() { new VPOP(); }
