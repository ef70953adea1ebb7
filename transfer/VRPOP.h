// The RPOP module (remote POP polling). So far it only takes its place in the registry.
// Created once by InstallRPOP; the module list owns it.
#pragma once

// kernel
#include "kernel/VModule.h"

class VRPOP : public VModule {
public:
    VRPOP();
};

void InstallRPOP();
