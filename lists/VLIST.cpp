// The LIST module.

// this folder
#include "lists/VLIST.h"
#include "lists/VMailList.h"

VLIST::VLIST() : VModule("LIST")
{
    joinRoleList(LocalRouteModules);
}

void VLIST::close()
{
    VMailList::releaseListsInDomain(nullptr);
    VModule::close();
}

void InstallLIST() { new VLIST(); }
