// The ACAP module: its entry in the module registry, with no listener or session of its own.
// Created once by InstallACAP; the module list owns it.
#pragma once

// kernel
#include "kernel/VModule.h"

class VACAP : public VModule {
public:
    VACAP();
};

void InstallACAP();
