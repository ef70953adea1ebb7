// The command bodies of the interpreter, by family, and the index that orders their words.
// Each body reads its arguments from the commander's cursor, checks the end of the line, then
// the right, then calls one operation. Stateless; run on the calling session's thread.
// Errors: the interpreter's (VAdminCommander) and those of the operations called.
#pragma once

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTError.h"

// domains
#include "domains/VDomain.h"

// admin
#include "admin/VAdminCommander.h"

// The commands in the order their words are tried; count receives their number.
const VCLICommand* VCLICommandIndex(int& count);
// Commands a higher subsystem adds at start-up (tried after the index; null removes them).
void VCLISetCommandExtension(const VCLICommand* commands, int count);
const VCLICommand* VCLICommandExtension(int& count);
// Table 0 the index, 1 the extension: the interpreter's hook (VAdminCommander::setCommandTables).
const VCLICommand* VCLICommandTables(int table, int& count);

// Server, module, rules and routing commands.
namespace VCLIServerCommands {
[[nodiscard]] ZTError shutdown(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError getModule(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError setModule(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError updateModule(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError getServerRules(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError setServerRules(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError route(VAdminCommander& commander, ZBRef<ZTObject>& result);
// The cluster secret replaced (Master only); never echoed.
[[nodiscard]] ZTError setClusterSecret(VAdminCommander& commander, ZBRef<ZTObject>& result);
}  // namespace VCLIServerCommands

class VAdminCommander;
class VDomain;
class VDomainFile;
class VDomainLocal;
class domainedAccount;
class ZTArray;

// Account commands.
namespace VCLIAccountCommands {
// The domain of an argument whose accounts' files lie on this server (kept in files or in the
// central directory), or null with "account is not available on this system".
VDomainFile* localDomain(VDomain* domain, ZTError& error);
// The same, kept in files only.
VDomainLocal* fileDomain(VDomain* domain, ZTError& error);
// The domain for the account slots every storage kind fills (AccountNotHereError for none).
VDomain* accountsDomain(VDomain* domain, ZTError& error);
// An account argument, or "*" (when star) for the administrator's own; own tells whether the
// account is the administrator's (same domain, names equal without case).
[[nodiscard]] ZTError readTarget(VAdminCommander& commander, domainedAccount& target, bool star,
                                 bool& own);
// An account argument or "*" with no more arguments, the domain right unless the account is
// the administrator's own, and the account's file-stored domain.
[[nodiscard]] ZTError readOwnOrRight(VAdminCommander& commander, domainedAccount& target,
                                     VDomainFile*& domain);
// An account holding server rights is changed only by a caller who holds them too.
[[nodiscard]] ZTError checkRightsCovered(const VAdminCommander& commander, VDomain* domain, const char* name);
// Drops a stored password form from settings read for a domain administrator (rights not
// null) that lacks "BasicSettings", the right to set it.
void hidePassword(ZTObject* settings, ZTArray* rights);
[[nodiscard]] ZTError createAccount(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError renameAccount(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError removeAccount(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError getAccount(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError updateAccount(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError setAccount(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError getWebUser(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError setWebUser(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError listMailboxes(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError getAccountAliases(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError setAccountAliases(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError getAccountRights(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError setAccountRights(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError getAccountRules(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError setAccountRules(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError getAccountLocation(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError getAccountInfo(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError listAccountsAndTotal(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError listAccounts(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError getAccountLists(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError getAccountRPOP(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError setAccountRPOP(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError clearAccountCache(VAdminCommander& commander, ZBRef<ZTObject>& result);
}  // namespace VCLIAccountCommands

// Account template and account defaults commands.
// Web-interface files and caches (VCLICommandsWebFiles.cpp).
namespace VCLIWebFileCommands {
// One interface's files: read, stored, deleted, listed.
template <VDomain::webInterface which>
[[nodiscard]] ZTError getInterfaceFile(VAdminCommander& commander, ZBRef<ZTObject>& result);
template <VDomain::webInterface which>
[[nodiscard]] ZTError putInterfaceFile(VAdminCommander& commander, ZBRef<ZTObject>& result);
template <VDomain::webInterface which>
[[nodiscard]] ZTError deleteInterfaceFile(VAdminCommander& commander, ZBRef<ZTObject>& result);
template <VDomain::webInterface which>
[[nodiscard]] ZTError listInterfaceFiles(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError clearWebUserCache(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError clearCache(VAdminCommander& commander, ZBRef<ZTObject>& result);
}  // namespace VCLIWebFileCommands

namespace VCLITemplateCommands {
[[nodiscard]] ZTError getAccountTemplate(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError updateAccountTemplate(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError setAccountTemplate(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError getAccountDefaults(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError updateAccountDefaults(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError setAccountDefaults(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError getWebUserDefaults(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError setWebUserDefaults(VAdminCommander& commander, ZBRef<ZTObject>& result);
}  // namespace VCLITemplateCommands
