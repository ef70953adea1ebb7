// The LIST module: its entry in the module registry, second in local routing; it routes no
// address yet. Its close releases every list object (their files stay), so that no list keeps
// an owner account, and with it a domain, past the modules' shutdown.
// Created once by InstallLIST; the module list owns it.
#pragma once

// kernel
#include "kernel/VModule.h"

class VLIST : public VModule {
public:
    VLIST();
    void close() override;
};

void InstallLIST();
