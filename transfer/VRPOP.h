// The RPOP module (remote POP polling): its entry in the module registry; it polls nothing.
// Created once by InstallRPOP; the module list owns it.
#pragma once

// kernel
#include "kernel/VModule.h"

class VRPOP : public VModule {
public:
    VRPOP();
};

void InstallRPOP();
