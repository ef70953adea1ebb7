// The LOCAL module: delivery into local mailboxes. So far it only takes its place in
// the registry (last in local routing, first in non-local routing).
// Created once by InstallLocal; the module list owns it.
#pragma once

// kernel
#include "kernel/VModule.h"

class VLocal : public VModule {
public:
    VLocal();
};

void InstallLocal();
