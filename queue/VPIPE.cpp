// The PIPE module.

// this folder
#include "queue/VPIPE.h"

VPIPE::VPIPE() : VModule("PIPE")
{
    joinRoleList(NonLocalRouteModules);
}

void InstallPIPE() { new VPIPE(); }
