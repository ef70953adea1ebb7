// The PWD module.

// this folder
#include "admin/VPWD.h"

VPWD::VPWD() : VModule("PWD")
{
    joinRoleList(AccessModules);
}

void InstallPWD() { new VPWD(); }
