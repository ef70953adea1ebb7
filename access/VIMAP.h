// The IMAP module: its listener on 143 and 993 (VIMAPInput sessions), its settings file with
// the "Listener" dictionary, its server strings and the SNMP group "imapInput" that counts what
// its sessions did. Created once by InstallIMAP; the module list owns it. No lock of its own:
// the listener guards its settings, the session totals are atomics.
#pragma once

// kernel
#include "kernel/VModule.h"

class VIMAP : public VModule {
public:
    VIMAP();
    ~VIMAP() override;

    void close() override;
    const ZTString* classID() const override;

    // The running module, null before InstallIMAP and after close.
    static VIMAP* instance();
    VListener* getIMAPListener() const { return listener.get(); }

    static const ZTConstantString ID;  // "IMAP Module"
};

void InstallIMAP();
