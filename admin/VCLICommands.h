// The command bodies of the interpreter, by family, and the index that orders their words.
// Each body reads its arguments from the commander's cursor, checks the end of the line, then
// the right, then calls one operation. Stateless; run on the calling session's thread.
// Errors: the interpreter's (VAdminCommander) and those of the operations called.
#pragma once

// foundation
#include "foundation/ZTError.h"

class ZTObject;
class VAdminCommander;

using VCLIBody = ZTError (*)(VAdminCommander& commander, ZTObject*& result);

struct VCLICommand {
    const char* word;
    // Null when the command has no short form.
    const char* alias;
    VCLIBody body;
};

// The commands in the order their words are tried; count receives their number.
const VCLICommand* VCLICommandIndex(int& count);
// Commands a higher subsystem adds at start-up (tried after the index; null removes them).
void VCLISetCommandExtension(const VCLICommand* commands, int count);
const VCLICommand* VCLICommandExtension(int& count);

// Server, module, rules and routing commands.
namespace VCLIServerCommands {
ZTError shutdown(VAdminCommander& commander, ZTObject*& result);
ZTError getModule(VAdminCommander& commander, ZTObject*& result);
ZTError setModule(VAdminCommander& commander, ZTObject*& result);
ZTError updateModule(VAdminCommander& commander, ZTObject*& result);
ZTError getServerRules(VAdminCommander& commander, ZTObject*& result);
ZTError setServerRules(VAdminCommander& commander, ZTObject*& result);
ZTError route(VAdminCommander& commander, ZTObject*& result);
}  // namespace VCLIServerCommands

class VAdminCommander;
class VDomain;
class VDomainLocal;
class domainedAccount;
class ZTArray;

// Account commands.
namespace VCLIAccountCommands {
// The file-stored domain of an argument, or null with "account is not available on this system".
VDomainLocal* localDomain(VDomain* domain, ZTError& error);
// An account argument, or "*" (when star) for the administrator's own; own tells whether the
// account is the administrator's (same domain, names equal without case).
ZTError readTarget(VAdminCommander& commander, domainedAccount& target, bool star, bool& own);
// An account argument or "*" with no more arguments, the domain right unless the account is
// the administrator's own, and the account's file-stored domain.
ZTError readOwnOrRight(VAdminCommander& commander, domainedAccount& target, VDomainLocal*& domain);
// Drops a stored password form from settings read for a domain administrator (rights not
// null) that lacks "BasicSettings", the right to set it.
void hidePassword(ZTObject* settings, ZTArray* rights);
ZTError createAccount(VAdminCommander& commander, ZTObject*& result);
ZTError renameAccount(VAdminCommander& commander, ZTObject*& result);
ZTError removeAccount(VAdminCommander& commander, ZTObject*& result);
ZTError getAccount(VAdminCommander& commander, ZTObject*& result);
ZTError updateAccount(VAdminCommander& commander, ZTObject*& result);
ZTError setAccount(VAdminCommander& commander, ZTObject*& result);
ZTError getWebUser(VAdminCommander& commander, ZTObject*& result);
ZTError setWebUser(VAdminCommander& commander, ZTObject*& result);
ZTError listMailboxes(VAdminCommander& commander, ZTObject*& result);
ZTError getAccountAliases(VAdminCommander& commander, ZTObject*& result);
ZTError setAccountAliases(VAdminCommander& commander, ZTObject*& result);
ZTError getAccountRights(VAdminCommander& commander, ZTObject*& result);
ZTError setAccountRights(VAdminCommander& commander, ZTObject*& result);
ZTError getAccountRules(VAdminCommander& commander, ZTObject*& result);
ZTError setAccountRules(VAdminCommander& commander, ZTObject*& result);
ZTError getAccountLocation(VAdminCommander& commander, ZTObject*& result);
ZTError getAccountInfo(VAdminCommander& commander, ZTObject*& result);
ZTError listAccountsAndTotal(VAdminCommander& commander, ZTObject*& result);
ZTError listAccounts(VAdminCommander& commander, ZTObject*& result);
ZTError getAccountLists(VAdminCommander& commander, ZTObject*& result);
ZTError getAccountRPOP(VAdminCommander& commander, ZTObject*& result);
ZTError setAccountRPOP(VAdminCommander& commander, ZTObject*& result);
ZTError clearAccountCache(VAdminCommander& commander, ZTObject*& result);
}  // namespace VCLIAccountCommands

// Account template and account defaults commands.
namespace VCLITemplateCommands {
ZTError getAccountTemplate(VAdminCommander& commander, ZTObject*& result);
ZTError updateAccountTemplate(VAdminCommander& commander, ZTObject*& result);
ZTError setAccountTemplate(VAdminCommander& commander, ZTObject*& result);
ZTError getAccountDefaults(VAdminCommander& commander, ZTObject*& result);
ZTError updateAccountDefaults(VAdminCommander& commander, ZTObject*& result);
ZTError setAccountDefaults(VAdminCommander& commander, ZTObject*& result);
ZTError getWebUserDefaults(VAdminCommander& commander, ZTObject*& result);
ZTError setWebUserDefaults(VAdminCommander& commander, ZTObject*& result);
}  // namespace VCLITemplateCommands
