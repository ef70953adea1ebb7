// The domain commands of the interpreter (list, create, rename, delete, settings, aliases,
// counters, server-wide defaults) and the domain object commands (alerts, groups, forwarders).
// Stateless bodies run on the calling session's thread; the domain objects lock themselves.
// Changes of a whole set are checked whole before anything is stored.
// Errors: the interpreter's and those of the domain operations.
#pragma once

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTError.h"

class ZTDictionary;
class ZTObject;
class VAdminCommander;
class optionedDomain;

namespace VCLIDomainCommands {
// The argument readers both command files share.
// An optional domain, then the end of the line, then the domain right (a right name or none).
[[nodiscard]] ZTError domainForRight(VAdminCommander& commander, optionedDomain& domain,
                                     const char* right);
// An optional domain (left out before "{") and a dictionary, then the end of the line.
[[nodiscard]] ZTError domainAndDictionary(VAdminCommander& commander, optionedDomain& domain,
                                          ZBRef<ZTDictionary>& data);

[[nodiscard]] ZTError listDomains(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError createDomain(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError createSharedDomain(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError createDirectoryDomain(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError renameDomain(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError removeDomain(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError getDomainInfo(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError getDomain(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError updateDomain(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError setDomain(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError getDomainAliases(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError setDomainAliases(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError getDomainDefaults(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError updateDomainDefaults(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError getAllAccountsDefaults(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError updateAllAccountsDefaults(VAdminCommander& commander, ZBRef<ZTObject>& result);
}  // namespace VCLIDomainCommands

// The central directory (VCLICommandsDirectory.cpp): its settings (server right
// "UserAccounts"), and a domain's records inserted or deleted all at once (domain right
// "CentralDirectory").
namespace VCLIDirectoryCommands {
[[nodiscard]] ZTError getDirectoryIntegration(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError updateDirectoryIntegration(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError insertDirectoryRecords(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError deleteDirectoryRecords(VAdminCommander& commander, ZBRef<ZTObject>& result);
}  // namespace VCLIDirectoryCommands

namespace VCLIDomainObjectCommands {
[[nodiscard]] ZTError getDomainAlerts(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError setDomainAlerts(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError listGroups(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError getGroup(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError createGroup(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError setGroup(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError renameGroup(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError removeGroup(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError getDomainGroups(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError setDomainGroups(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError listForwarders(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError getForwarder(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError createForwarder(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError removeForwarder(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError getDomainForwarders(VAdminCommander& commander, ZBRef<ZTObject>& result);
[[nodiscard]] ZTError setDomainForwarders(VAdminCommander& commander, ZBRef<ZTObject>& result);
}  // namespace VCLIDomainObjectCommands
