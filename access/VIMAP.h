// The IMAP module. So far it only takes its place in the registry.
// Created once by InstallIMAP; the module list owns it.
#pragma once

// kernel
#include "kernel/VModule.h"

class VIMAP : public VModule {
public:
    VIMAP();
};

void InstallIMAP();
