// VAccountLocalOpener: installs the account layer's opener of file-stored accounts in the
// local domains (VDomainLocal), so that a local domain opens its accounts as VAccountLocal
// objects. Start-up state only, no lock, no errors of its own.
#pragma once

class VAccountLocalOpener {
public:
    static void init();
    static void retire();
};
