// The POP module: its entry in the module registry, with no listener or session of its own.
// Created once by InstallPOP; the module list owns it.
#pragma once

// kernel
#include "kernel/VModule.h"

class VPOP : public VModule {
public:
    VPOP();
};

void InstallPOP();
