// The UUCP module: its entry in the module registry, with no transfer of its own.
// Created once by InstallUUCP; the module list owns it.
#pragma once

// kernel
#include "kernel/VModule.h"

class VUUCP : public VModule {
public:
    VUUCP();
};

void InstallUUCP();
