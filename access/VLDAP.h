// The LDAP module: the LDAP listener (plain port 389, secure port 636, 10 channels by default),
// whose sessions are VLDAPInput objects serving the server's directory. Made once by
// InstallLDAP; the module list owns it. The sessions read its log level without a lock.
// Errors: none of its own (the listener's settings errors are logged by the listener).
#pragma once

// kernel
#include "kernel/VModule.h"

class VLDAP : public VModule {
public:
    static const ZTConstantString ID;  // "LDAP Module"

    // The module while it runs, else null.
    static VLDAP* theModule();

    VLDAP();
    ~VLDAP() override;
    void close() override;
    VListener* getListener(char* name) override;
    const ZTString* classID() const override;
};

void InstallLDAP();
