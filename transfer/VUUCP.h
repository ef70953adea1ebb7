// The UUCP module. So far it only takes its place in the registry.
// Created once by InstallUUCP; the module list owns it.
#pragma once

// kernel
#include "kernel/VModule.h"

class VUUCP : public VModule {
public:
    VUUCP();
};

void InstallUUCP();
