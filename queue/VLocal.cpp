// The LOCAL module.

// this folder
#include "queue/VLocal.h"

VLocal::VLocal() : VModule("LOCAL")
{
    joinRoleList(NonLocalRouteModules);
    theLocalModule = this;
}

void InstallLocal() { new VLocal(); }
