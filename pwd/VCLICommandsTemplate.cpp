// The domain's account template and default account settings: read, merged (a domain
// administrator only the keys it holds as rights) or replaced whole (server administrators);
// the domain's default WebUser settings, which its own administrator may replace.

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTStringConv.h"

// kernel
#include "kernel/VSettings.h"

// domains
#include "domains/VDomainFile.h"

// accounts
#include "accounts/VAccount.h"

// admin
#include "admin/VAdminCommander.h"

// this folder
#include "pwd/VCLICommands.h"
#include "pwd/VCLICommandsDomain.h"
#include "pwd/VCLISettingsCheck.h"

namespace {

using Commander = VAdminCommander;
using VCLIAccountCommands::localDomain;
using VCLIDomainCommands::domainAndDictionary;

enum class Record { accountTemplate, accountDefaults };

// [domain], then the end check and the domain right; rights (optional) receives a domain
// administrator's rights.
[[nodiscard]] ZTError readDomainOnly(Commander& commander, optionedDomain& named, VDomainFile*& domain,
                                     ZBRef<ZTArray>* rights = nullptr)
{
    ZT_TRY(named.readDomain(commander.position()));
    ZT_TRY(commander.checkEnd());
    ZTArray* held = nullptr;
    ZT_TRY(commander.checkDomainRight(named.getDomain(), nullptr, &held));
    ZBRef<ZTArray> handed = ZBRef<ZTArray>::adopt(held);
    if (rights != nullptr) *rights = std::move(handed);
    ZTError error = nullptr;
    domain = localDomain(named.getDomain(), error);
    return error;
}

// The record as stored; null, error set, where the template cannot be read.
VSettings* readRecord(VDomainFile* domain, Record record, ZTError& error)
{
    return record == Record::accountTemplate ? domain->readAccountTemplate(error)
                                             : domain->settings().readAccountDefaults();
}

// [domain], then the record, its password hidden from a domain administrator without the right.
[[nodiscard]] ZTError read(Commander& commander, Record record, ZBRef<ZTObject>& result)
{
    optionedDomain named(commander.getAdministrator()->getDomain());
    VDomainFile* domain = nullptr;
    ZBRef<ZTArray> rights;
    ZT_TRY(readDomainOnly(commander, named, domain, &rights));
    ZTError error = nullptr;
    result = ZBRef<ZTObject>::adopt(readRecord(domain, record, error));
    if (!result) return error;
    VCLIAccountCommands::hidePassword(result.get(), rights.get());
    return nullptr;
}

// A template may carry any key, with the values an account takes; a domain's account defaults
// are account settings. A value the stored record holds passes as it is.
[[nodiscard]] ZTError checkRecord(Commander& commander, Record record, const ZTDictionary* settings,
                                  const ZTDictionary* stored)
{
    using VCLISettingsCheck::AccountKeys;
    AccountKeys keys = record == Record::accountTemplate ? AccountKeys::any : AccountKeys::known;
    return VCLISettingsCheck::checkAccountSettings(commander, settings, stored, keys);
}

[[nodiscard]] ZTError update(Commander& commander, Record record)
{
    optionedDomain named(commander.getAdministrator()->getDomain());
    ZBRef<ZTDictionary> held;
    ZT_TRY(domainAndDictionary(commander, named, held));
    ZTDictionary* changes = held.get();
    ZTError error = nullptr;
    ZTArray* rights = nullptr;
    ZT_TRY(commander.checkDomainRight(named.getDomain(), nullptr, &rights));
    ZBRef<ZTArray> heldRights = ZBRef<ZTArray>::adopt(rights);
    VDomainFile* domain = localDomain(named.getDomain(), error);
    if (domain == nullptr) return error;
    Commander::restrictAccountSettings(changes, rights);
    ZTError ignored = nullptr;
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(readRecord(domain, record, ignored));
    ZT_TRY(checkRecord(commander, record, changes, current.get()));
    // A password the record hands on to accounts is stored like theirs, under the record's
    // own encryption when it names one.
    if (VAccount::givesPassword(changes)) VAccount::encodeEditedPassword(changes, current.get(), domain);
    return record == Record::accountTemplate ? domain->modifyAccountTemplate(changes)
                                             : domain->modifyAccountDefaults(changes);
}

[[nodiscard]] ZTError replace(Commander& commander, Record record)
{
    optionedDomain named(commander.getAdministrator()->getDomain());
    ZBRef<ZTDictionary> held;
    ZT_TRY(domainAndDictionary(commander, named, held));
    ZTDictionary* data = held.get();
    ZTError error = nullptr;
    ZT_TRY(commander.checkServerRight(VAccount::keyAllDomainsRights));
    VDomainFile* domain = localDomain(named.getDomain(), error);
    if (domain == nullptr) return error;
    ZTError ignored = nullptr;
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(readRecord(domain, record, ignored));
    ZT_TRY(checkRecord(commander, record, data, current.get()));
    VAccount::encodeEditedPassword(data, nullptr, domain);
    VSettings* settings = VSettings::Of(data);
    return record == Record::accountTemplate ? domain->setAccountTemplate(settings)
                                             : domain->setAccountDefaults(settings);
}

}  // namespace

namespace VCLITemplateCommands {

ZTError getAccountTemplate(Commander& commander, ZBRef<ZTObject>& result)
{
    return read(commander, Record::accountTemplate, result);
}

ZTError updateAccountTemplate(Commander& commander, ZBRef<ZTObject>&)
{
    return update(commander, Record::accountTemplate);
}

ZTError setAccountTemplate(Commander& commander, ZBRef<ZTObject>&)
{
    return replace(commander, Record::accountTemplate);
}

ZTError getAccountDefaults(Commander& commander, ZBRef<ZTObject>& result)
{
    return read(commander, Record::accountDefaults, result);
}

ZTError updateAccountDefaults(Commander& commander, ZBRef<ZTObject>&)
{
    return update(commander, Record::accountDefaults);
}

ZTError setAccountDefaults(Commander& commander, ZBRef<ZTObject>&)
{
    return replace(commander, Record::accountDefaults);
}

ZTError getWebUserDefaults(Commander& commander, ZBRef<ZTObject>& result)
{
    optionedDomain named(commander.getAdministrator()->getDomain());
    VDomainFile* domain = nullptr;
    ZT_TRY(readDomainOnly(commander, named, domain));
    VSettings* current = domain->settings().getDefaultWebUserSettings();
    result = ZBRef<ZTObject>::adopt(current != nullptr ? current : new VSettings(ZTObject::plainObject));
    return nullptr;
}

ZTError setWebUserDefaults(Commander& commander, ZBRef<ZTObject>&)
{
    optionedDomain named(commander.getAdministrator()->getDomain());
    ZBRef<ZTDictionary> held;
    ZT_TRY(domainAndDictionary(commander, named, held));
    ZTDictionary* data = held.get();
    ZTError error = nullptr;
    ZT_TRY(commander.checkDomainRight(named.getDomain(), nullptr, nullptr));
    VDomainFile* domain = localDomain(named.getDomain(), error);
    if (domain == nullptr) return error;
    return domain->setDefaultWebUserSettings(VSettings::Of(data));
}

}  // namespace VCLITemplateCommands
