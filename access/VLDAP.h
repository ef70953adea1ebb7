// The LDAP module: its entry in the module registry, with no listener or session of its own.
// Created once by InstallLDAP; the module list owns it.
#pragma once

// kernel
#include "kernel/VModule.h"

class VLDAP : public VModule {
public:
    VLDAP();
};

void InstallLDAP();
