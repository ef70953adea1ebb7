// The PWD module (password changes, CLI and cluster control): its entry in the module
// registry, with no listener or session of its own.
// Created once by InstallPWD; the module list owns it.
#pragma once

// kernel
#include "kernel/VModule.h"

class VPWD : public VModule {
public:
    VPWD();
};

void InstallPWD();
