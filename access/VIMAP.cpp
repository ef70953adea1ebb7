// The IMAP module.

// this folder
#include "access/VIMAP.h"

VIMAP::VIMAP() : VModule("IMAP")
{
    joinRoleList(AccessModules);
}

void InstallIMAP() { new VIMAP(); }
