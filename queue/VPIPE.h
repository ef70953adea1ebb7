// The PIPE module (delivery to external programs): its entry in the module registry; it runs
// no program.
// Created once by InstallPIPE; the module list owns it.
#pragma once

// kernel
#include "kernel/VModule.h"

class VPIPE : public VModule {
public:
    VPIPE();
};

void InstallPIPE();
