// The HTTP module.

// this folder
#include "web/VHTTP.h"

VHTTP::VHTTP() : VModule("HTTP")
{
    joinRoleList(AccessModules);
}

void InstallHTTP() { new VHTTP(); }
