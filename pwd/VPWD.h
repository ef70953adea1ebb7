// The PWD module: password changes and the command interface on their own port (106). Its
// listener's sessions are VPWDInput objects. Created once by InstallPWD; the module list owns
// it; its listener is changed only by the settings and shutdown paths (the listener's lock).
// Errors: none of its own (the session's are in VPWDInput.h).
#pragma once

// kernel
#include "kernel/VModule.h"

class VPWD : public VModule {
public:
    VPWD();

    VListener* getListener(char* name) override;
    const ZTString* classID() const override;
    static const ZTConstantString ID;  // "PWD Module"
};

void InstallPWD();
