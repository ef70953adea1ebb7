// The RPOP module (remote POP polling): its place in the registry, and the remote-POP record
// table the domain layer starts, stops and counts through the hooks installed before the
// subsystems start. No records exist yet. Created once by InstallRPOP; the module list owns it.
// No lock and no error objects yet.
#pragma once

// kernel
#include "kernel/VModule.h"

class VDomain;

class VRPOP : public VModule {
public:
    VRPOP();

    static void initRecords();
    static void retireRecords();
    static int recordsInDomain(const VDomain* domain);
};

void InstallRPOP();
