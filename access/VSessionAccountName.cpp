// The monitor pages' name of a session's account.

// system
#include <cstdio>

// kernel
#include "kernel/VStreamLogin.h"

// accounts
#include "accounts/VAccount.h"

// this folder
#include "access/VSessionAccountName.h"

void PutSessionAccountName(const VLoginAccount* account, char* buffer, unsigned int size)
{
    if (size == 0) return;
    buffer[0] = '\0';
    if (account == nullptr) return;
    if (const auto* full = dynamic_cast<const VAccount*>(account)) {
        char* end = full->putShortName(buffer, buffer + size - 1);
        *end = '\0';
        return;
    }
    std::snprintf(buffer, size, "%s", account->loginName());
}
