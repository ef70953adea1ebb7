// The UUCP module.

// this folder
#include "transfer/VUUCP.h"

VUUCP::VUUCP() : VModule("UUCP")
{
    joinRoleList(NonLocalRouteModules);
}

void InstallUUCP() { new VUUCP(); }
