// Central directory commands: its settings read and changed (written to its settings file once
// applied), and a mirrored domain's records inserted or deleted all at once.

// system
#include <climits>

// foundation
#include "foundation/ZTDictionary.h"

// kernel
#include "kernel/VSettings.h"

// directory
#include "directory/VCentralDirectory.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainDirectoryRecords.h"

// admin
#include "admin/VAdminCommander.h"

// this folder
#include "pwd/VCLICommandsDomain.h"

namespace {

using Commander = VAdminCommander;

constinit const char centralDirectoryRight[] = "CentralDirectory";

}  // namespace

namespace VCLIDirectoryCommands {

ZTError getDirectoryIntegration(Commander& commander, ZBRef<ZTObject>& result)
{
    ZT_TRY(commander.checkEnd());
    ZT_TRY(commander.checkServerRight(VAccount::keyAllDomainsRights));
    result = ZBRef<ZTObject>::adopt(VCentralDirectory::copySettings());
    return nullptr;
}

// The keys given replace the current values; the others stay.
ZTError updateDirectoryIntegration(Commander& commander, ZBRef<ZTObject>&)
{
    ZBRef<ZTDictionary> changes;
    ZT_TRY(commander.readLastDictionary(changes));
    ZT_TRY(commander.checkServerRight(VAccount::keyAllDomainsRights));
    ZT_TRY(VCentralDirectory::setSettings(VSettings::Of(changes.get())));
    return VCentralDirectory::updateSettings();
}

ZTError insertDirectoryRecords(Commander& commander, ZBRef<ZTObject>&)
{
    optionedDomain domain(commander.getAdministrator()->getDomain());
    ZT_TRY(VCLIDomainCommands::domainForRight(commander, domain, centralDirectoryRight));
    ZBRef<ZTDictionary> accounts = ZBRef<ZTDictionary>::adopt(domain.getDomain()->listAccounts(nullptr, INT_MAX, nullptr));
    return domain.getDomain()->directoryRecords().insertDomainObjectsIntoDirectory(accounts.get());
}

ZTError deleteDirectoryRecords(Commander& commander, ZBRef<ZTObject>&)
{
    optionedDomain domain(commander.getAdministrator()->getDomain());
    ZT_TRY(VCLIDomainCommands::domainForRight(commander, domain, centralDirectoryRight));
    return domain.getDomain()->directoryRecords().deleteDomainObjectsFromDirectory();
}

}  // namespace VCLIDirectoryCommands
