// The LDAP module. So far it only takes its place in the registry.
// Created once by InstallLDAP; the module list owns it.
#pragma once

// kernel
#include "kernel/VModule.h"

class VLDAP : public VModule {
public:
    VLDAP();
};

void InstallLDAP();
