// The IMAP module: its entry in the module registry, with no listener or session of its own.
// Created once by InstallIMAP; the module list owns it.
#pragma once

// kernel
#include "kernel/VModule.h"

class VIMAP : public VModule {
public:
    VIMAP();
};

void InstallIMAP();
