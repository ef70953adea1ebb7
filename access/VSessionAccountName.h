// The name the session monitor pages show for a logged-in account: the account's short name
// (the bare name in the main domain, name@domain otherwise). Callers hold "quick monitor",
// under which sessions give their account up. No state, no lock of its own, no errors.
#pragma once

class VLoginAccount;

// At most size - 1 bytes and a NUL; empty for no account.
void PutSessionAccountName(const VLoginAccount* account, char* buffer, unsigned int size);
