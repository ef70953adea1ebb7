// The ACAP module: its listener (plain port 674, no secure port by default), whose sessions are
// VACAPInput objects, and its greeting and farewell server strings. Made once by InstallACAP;
// the module list owns it. No lock of its own: the listener guards its settings.
// Errors: none of its own (the listener's settings errors are logged by the listener).
#pragma once

// kernel
#include "kernel/VModule.h"

class VACAP : public VModule {
public:
    VACAP();
    ~VACAP() override;

    void close() override;
    VListener* getListener(char* name) override;
    const ZTString* classID() const override;

    // The running module, null before InstallACAP and after close.
    static VACAP* instance();

    static const ZTConstantString ID;  // "ACAP Module"
};

void InstallACAP();
