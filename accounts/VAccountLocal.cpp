// The info-file update mode of file-stored accounts.

// this folder
#include "accounts/VAccountLocal.h"

std::atomic<bool> VAccountLocal::accountInfoConservativeUpdate{true};
