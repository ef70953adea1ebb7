// The PIPE module: delivery to external programs. So far it only takes its place in the
// registry.
// Created once by InstallPIPE; the module list owns it.
#pragma once

// kernel
#include "kernel/VModule.h"

class VPIPE : public VModule {
public:
    VPIPE();
};

void InstallPIPE();
