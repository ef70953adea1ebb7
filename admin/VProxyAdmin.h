// VProxyAdmin: administration commands sent to another server of a cluster for an account
// that lives there. Not yet able to connect: every command answers that the account is not
// available here, so callers end their retries at once. Installed by VCluster::init.
// No state, no lock. Errors: VDomain::AccountNotHereError.
#pragma once

// foundation
#include "foundation/ZTError.h"

class VProxyAdmin {
public:
    static void init();
    static void retire();
    // One set command to the server at address: the command word, the account (null: none)
    // at the domain, the data's text; null when it answered success.
    [[nodiscard]] static ZTError setAccountData(unsigned int address, const char* command,
                                                const char* domain, const char* account,
                                                ZTObject* data);
};
