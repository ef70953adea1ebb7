// The LOCAL module: delivery into local mailboxes. So far it takes its place in the registry
// (last in local routing, first in non-local routing) and ends local routing with the
// account route of a domain's local part; delivery comes with the local deliverers.
// Created once by InstallLocal; the module list owns it.
#pragma once

// kernel
#include "kernel/VModule.h"

class VLocal : public VModule {
public:
    VLocal();
    // host: the local part in the main domain, local part "@" domain elsewhere; user empty.
    ZTError routeLocalAddressFinal(VDomain* domain, char (*host)[255], char (*user)[255],
                                   bool* canRelay) override;
};

void InstallLocal();
