// The SMTP module. So far it only takes its place in the registry (first in local routing,
// second in non-local routing and last there) and reads the remembered host delays.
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
