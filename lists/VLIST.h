// The LIST module: its entry in the module registry, second in local routing; it serves no
// list.
// Created once by InstallLIST; the module list owns it.
#pragma once

// kernel
#include "kernel/VModule.h"

class VLIST : public VModule {
public:
    VLIST();
};

void InstallLIST();
