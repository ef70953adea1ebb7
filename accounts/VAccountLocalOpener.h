// VAccountLocalOpener: installs the account layer's opener of file-stored accounts in the
// local domains (VDomainLocal) and in the directory-stored ones (VDomainDirectory, with the
// settings of the account's record), so that both open their accounts as VAccountLocal
// objects. Start-up state only, no lock, no errors of its own.
#pragma once

class VAccountLocalOpener {
public:
    static void init();
    static void retire();
};
