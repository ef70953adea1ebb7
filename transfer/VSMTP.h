// The SMTP module: its entry in the module registry (first in local routing, second in
// non-local routing and last there) and the remembered host delays it reads.
// Created once by InstallSMTP; the module list owns it.
#pragma once

// kernel
#include "kernel/VModule.h"

class VSMTP : public VModule {
public:
    VSMTP();

    unsigned int getRememberedDelay(const char* host, const ZTString*& reason) override;
};

void InstallSMTP();
