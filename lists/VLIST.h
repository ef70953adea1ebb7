// The LIST module. So far it only takes its place in the registry (second in local
// routing).
// Created once by InstallLIST; the module list owns it.
#pragma once

// kernel
#include "kernel/VModule.h"

class VLIST : public VModule {
public:
    VLIST();
};

void InstallLIST();
