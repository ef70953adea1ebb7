// The LDAP module.

// this folder
#include "access/VLDAP.h"

VLDAP::VLDAP() : VModule("LDAP")
{
    joinRoleList(AccessModules);
}

void InstallLDAP() { new VLDAP(); }
