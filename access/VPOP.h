// The POP module. So far it only takes its place in the registry.
// Created once by InstallPOP; the module list owns it.
#pragma once

// kernel
#include "kernel/VModule.h"

class VPOP : public VModule {
public:
    VPOP();
};

void InstallPOP();
