// The HTTP module (WebAdmin and WebUser). So far it only takes its place in the registry;
// its administration and user listeners come with the listeners.
// Created once by InstallHTTP; the module list owns it.
#pragma once

// kernel
#include "kernel/VModule.h"

class VHTTP : public VModule {
public:
    VHTTP();
};

void InstallHTTP();
