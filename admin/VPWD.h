// The PWD module (password changes, CLI and cluster control). So far it only takes its
// place in the registry.
// Created once by InstallPWD; the module list owns it.
#pragma once

// kernel
#include "kernel/VModule.h"

class VPWD : public VModule {
public:
    VPWD();
};

void InstallPWD();
