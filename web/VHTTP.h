// The HTTP module (WebAdmin and WebUser): its entry in the module registry, without the
// administration and user listeners.
// Created once by InstallHTTP; the module list owns it.
#pragma once

// kernel
#include "kernel/VModule.h"

class VHTTP : public VModule {
public:
    VHTTP();
};

void InstallHTTP();
