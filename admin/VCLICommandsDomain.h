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
ZTError domainForRight(VAdminCommander& commander, optionedDomain& domain, const char* right);
// An optional domain (left out before "{") and a dictionary, then the end of the line.
ZTError domainAndDictionary(VAdminCommander& commander, optionedDomain& domain,
                            ZBRef<ZTDictionary>& data);

ZTError listDomains(VAdminCommander& commander, ZTObject*& result);
ZTError createDomain(VAdminCommander& commander, ZTObject*& result);
ZTError createSharedDomain(VAdminCommander& commander, ZTObject*& result);
ZTError renameDomain(VAdminCommander& commander, ZTObject*& result);
ZTError removeDomain(VAdminCommander& commander, ZTObject*& result);
ZTError getDomainInfo(VAdminCommander& commander, ZTObject*& result);
ZTError getDomain(VAdminCommander& commander, ZTObject*& result);
ZTError updateDomain(VAdminCommander& commander, ZTObject*& result);
ZTError setDomain(VAdminCommander& commander, ZTObject*& result);
ZTError getDomainAliases(VAdminCommander& commander, ZTObject*& result);
ZTError setDomainAliases(VAdminCommander& commander, ZTObject*& result);
ZTError getDomainDefaults(VAdminCommander& commander, ZTObject*& result);
ZTError updateDomainDefaults(VAdminCommander& commander, ZTObject*& result);
ZTError getAllAccountsDefaults(VAdminCommander& commander, ZTObject*& result);
ZTError updateAllAccountsDefaults(VAdminCommander& commander, ZTObject*& result);
}  // namespace VCLIDomainCommands

namespace VCLIDomainObjectCommands {
ZTError getDomainAlerts(VAdminCommander& commander, ZTObject*& result);
ZTError setDomainAlerts(VAdminCommander& commander, ZTObject*& result);
ZTError listGroups(VAdminCommander& commander, ZTObject*& result);
ZTError getGroup(VAdminCommander& commander, ZTObject*& result);
ZTError createGroup(VAdminCommander& commander, ZTObject*& result);
ZTError setGroup(VAdminCommander& commander, ZTObject*& result);
ZTError renameGroup(VAdminCommander& commander, ZTObject*& result);
ZTError removeGroup(VAdminCommander& commander, ZTObject*& result);
ZTError getDomainGroups(VAdminCommander& commander, ZTObject*& result);
ZTError setDomainGroups(VAdminCommander& commander, ZTObject*& result);
ZTError listForwarders(VAdminCommander& commander, ZTObject*& result);
ZTError getForwarder(VAdminCommander& commander, ZTObject*& result);
ZTError createForwarder(VAdminCommander& commander, ZTObject*& result);
ZTError removeForwarder(VAdminCommander& commander, ZTObject*& result);
ZTError getDomainForwarders(VAdminCommander& commander, ZTObject*& result);
ZTError setDomainForwarders(VAdminCommander& commander, ZTObject*& result);
}  // namespace VCLIDomainObjectCommands
