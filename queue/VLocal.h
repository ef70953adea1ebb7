// The LOCAL module (delivery into local mailboxes): its entry in the module registry, last in
// local routing and first in non-local routing; it delivers nothing.
// Created once by InstallLocal; the module list owns it.
#pragma once

// kernel
#include "kernel/VModule.h"

class VLocal : public VModule {
public:
    VLocal();
};

void InstallLocal();
