// VProxyAdmin: administration commands sent to another server of a cluster for an account
// that lives there. Not yet able to connect: every command answers that the account is not
// available here, so callers end their retries at once. Installed by VCluster::init.
// No state, no lock. Errors: VDomain::AccountNotHereError.
#pragma once

class VProxyAdmin {
public:
    static void init();
    static void retire();
};
