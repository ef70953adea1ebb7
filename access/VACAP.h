// The ACAP module. So far it only takes its place in the registry.
// Created once by InstallACAP; the module list owns it.
#pragma once

// kernel
#include "kernel/VModule.h"

class VACAP : public VModule {
public:
    VACAP();
};

void InstallACAP();
