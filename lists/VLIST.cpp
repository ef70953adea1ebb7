// The LIST module.

// this folder
#include "lists/VLIST.h"

VLIST::VLIST() : VModule("LIST")
{
    joinRoleList(LocalRouteModules);
}

void InstallLIST() { new VLIST(); }
