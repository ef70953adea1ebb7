// Domain commands: list, create, rename, delete, settings, aliases, counters and the two
// server-wide defaults dictionaries.

// system
#include <climits>
#include <cstring>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainAliases.h"
#include "domains/VDomainDirectory.h"
#include "domains/VDomainLocal.h"

// accounts
#include "accounts/VAccount.h"

// admin
#include "admin/VAdminCommander.h"

// this folder
#include "pwd/VCLICommandsDomain.h"
#include "pwd/VCLISettingsCheck.h"

namespace {

using Commander = VAdminCommander;

VDomain* ownDomain(Commander& commander) { return commander.getAdministrator()->getDomain(); }

// The next character after blanks, the cursor left on it.
char peek(Commander& commander) { return ZTScanWhiteSpaces(&commander.position()); }

// A domain name argument, refused past the longest name a path may hold.
[[nodiscard]] ZTError readDomainName(Commander& commander, ZBRef<ZTString>& name)
{
    ZTString* text = nullptr;
    ZT_TRY(commander.readString(text));
    name = ZBRef<ZTString>::adopt(text);
    return std::strlen(text->cString()) > 254 ? &VDomain::BadDomainNameError : nullptr;
}

// A command without arguments that needs the server right "UserAccounts".
[[nodiscard]] ZTError noArgumentsAllDomains(Commander& commander)
{
    ZT_TRY(commander.checkEnd());
    return commander.checkServerRight(VAccount::keyAllDomainsRights);
}

// A dictionary only, then the server right "UserAccounts".
[[nodiscard]] ZTError dictionaryAllDomains(Commander& commander, ZBRef<ZTDictionary>& changes)
{
    ZT_TRY(commander.readLastDictionary(changes));
    return commander.checkServerRight(VAccount::keyAllDomainsRights);
}

// create: the local or the shared domain maker.
[[nodiscard]] ZTError createWithSettings(const char* name, ZTDictionary* given,
                                         ZTError (*create)(const char*, VSettings*))
{
    if (given == nullptr) return create(name, nullptr);
    // The private key never reaches the settings file: the new domain moves it to its key
    // file through a settings change.
    VSettings* settings = VSettings::Of(given);
    // The new domain's account defaults are kept from these: a password among them is stored
    // as the defaults commands store it.
    VAccount::encodeEditedPassword(settings->dictionaryForKey(&VDomain::keyAccountDefaults), nullptr, nullptr);
    ZBRef<ZTObject> key(settings->objectForKey(&VDomain::keyPrivateKey));
    settings->removeObjectForKey(&VDomain::keyPrivateKey);
    ZT_TRY(create(name, settings));
    if (!key) return nullptr;
    ZTError error = nullptr;
    {
        ZBOpened<VDomain> domain(VDomain::openDomain(name, error));
        if (!domain) return error;
        ZBRef<ZTDictionary> change = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
        change->setObjectForKey(key.get(), &VDomain::keyPrivateKey);
        error = domain->modifySettings(change.get());
    }
    // A key that is refused fails the creation whole.
    if (error != nullptr) (void)VDomain::removeDomain(name, true);
    return error;
}

// A name and an optional settings dictionary, then the server right.
[[nodiscard]] ZTError readNewDomain(Commander& commander, ZBRef<ZTString>& name,
                                    ZBRef<ZTDictionary>& settings)
{
    ZT_TRY(readDomainName(commander, name));
    if (peek(commander) != 0) {
        ZTDictionary* read = nullptr;
        ZT_TRY(commander.readDictionary(read));
        settings = ZBRef<ZTDictionary>::adopt(read);
    }
    ZT_TRY(noArgumentsAllDomains(commander));
    ZT_TRY(VCLISettingsCheck::checkDomainName(commander, name->cString()));
    ZT_TRY(VCLISettingsCheck::checkNewDomainSettings(commander, settings.get()));
    return commander.checkMasterKey(settings.get(), nullptr, &VDomain::keyOSUserName, false);
}

}  // namespace

namespace VCLIDomainCommands {

ZTError domainForRight(Commander& commander, optionedDomain& domain, const char* right)
{
    ZT_TRY(domain.readDomain(commander.position()));
    ZT_TRY(commander.checkEnd());
    return commander.checkDomainRight(domain.getDomain(), right, nullptr);
}

ZTError domainAndDictionary(Commander& commander, optionedDomain& domain,
                            ZBRef<ZTDictionary>& data)
{
    if (peek(commander) != '{') ZT_TRY(domain.readDomain(commander.position()));
    return commander.readLastDictionary(data);
}

ZTError listDomains(Commander& commander, ZBRef<ZTObject>& result)
{
    ZT_TRY(noArgumentsAllDomains(commander));
    result = ZBRef<ZTObject>::adopt(VDomain::listDomains(nullptr, INT_MAX, nullptr));
    return nullptr;
}

ZTError createDomain(Commander& commander, ZBRef<ZTObject>&)
{
    ZBRef<ZTString> name;
    ZBRef<ZTDictionary> settings;
    ZT_TRY(readNewDomain(commander, name, settings));
    return createWithSettings(name->cString(), settings.get(), VDomainLocal::createDomain);
}

ZTError createSharedDomain(Commander& commander, ZBRef<ZTObject>&)
{
    ZBRef<ZTString> name;
    ZBRef<ZTDictionary> settings;
    ZT_TRY(readNewDomain(commander, name, settings));
    return createWithSettings(name->cString(), settings.get(), VDomain::createSharedDomain);
}

ZTError createDirectoryDomain(Commander& commander, ZBRef<ZTObject>&)
{
    ZBRef<ZTString> name;
    ZBRef<ZTDictionary> settings;
    ZT_TRY(readNewDomain(commander, name, settings));
    return createWithSettings(name->cString(), settings.get(), VDomainDirectory::createDirectoryDomain);
}

ZTError renameDomain(Commander& commander, ZBRef<ZTObject>&)
{
    ZBRef<ZTString> oldName, newName;
    ZT_TRY(readDomainName(commander, oldName));
    if (!commander.checkWord("INTO")) return &Commander::SyntaxError;
    ZT_TRY(readDomainName(commander, newName));
    ZT_TRY(noArgumentsAllDomains(commander));
    ZT_TRY(VCLISettingsCheck::checkDomainName(commander, newName->cString()));
    return VDomain::renameDomain(oldName->cString(), newName->cString());
}

ZTError removeDomain(Commander& commander, ZBRef<ZTObject>&)
{
    ZBRef<ZTString> name;
    ZT_TRY(readDomainName(commander, name));
    bool force = commander.checkWord("force");
    ZT_TRY(noArgumentsAllDomains(commander));
    return VDomain::removeDomain(name->cString(), !force);
}

ZTError getDomainInfo(Commander& commander, ZBRef<ZTObject>& result)
{
    optionedDomain domain(ownDomain(commander));
    ZT_TRY(domainForRight(commander, domain, nullptr));
    ZTError error = nullptr;
    result = ZBRef<ZTObject>::adopt(domain.getDomain()->getDomainInfo(error));
    return error;
}

ZTError getDomain(Commander& commander, ZBRef<ZTObject>& result)
{
    optionedDomain domain(ownDomain(commander));
    ZT_TRY(domainForRight(commander, domain, nullptr));
    result = ZBRef<ZTObject>::adopt(domain.getDomain()->settings().readSettings());
    return nullptr;
}

ZTError updateDomain(Commander& commander, ZBRef<ZTObject>&)
{
    optionedDomain domain(ownDomain(commander));
    ZBRef<ZTDictionary> changes;
    ZT_TRY(domainAndDictionary(commander, domain, changes));
    ZTArray* granted = nullptr;
    ZT_TRY(commander.checkDomainRight(domain.getDomain(), nullptr, &granted));
    ZBRef<ZTArray> rights = ZBRef<ZTArray>::adopt(granted);
    // A domain administrator changes only the keys it holds as rights.
    if (rights) Commander::filterSettingsKeys(changes.get(), rights.get());
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(domain.getDomain()->settings().copySettingsObject());
    ZT_TRY(commander.checkMasterKey(changes.get(), current.get(), &VDomain::keyOSUserName, false));
    ZT_TRY(VCLISettingsCheck::checkStoredDomainSettings(commander, changes.get(), current.get()));
    return domain.getDomain()->modifySettings(changes.get());
}

ZTError setDomain(Commander& commander, ZBRef<ZTObject>&)
{
    optionedDomain domain(ownDomain(commander));
    ZBRef<ZTDictionary> changes;
    ZT_TRY(domainAndDictionary(commander, domain, changes));
    ZT_TRY(commander.checkServerRight(VAccount::keyAllDomainsRights));
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(domain.getDomain()->settings().copySettingsObject());
    ZT_TRY(commander.checkMasterKey(changes.get(), current.get(), &VDomain::keyOSUserName, true));
    // A cluster member's domain page saves the whole record so: a value stored before it was
    // checked must not refuse every save.
    ZT_TRY(VCLISettingsCheck::checkStoredDomainSettings(commander, changes.get(), current.get()));
    return domain.getDomain()->setSettingsWithKey(VSettings::Of(changes.get()));
}

ZTError getDomainAliases(Commander& commander, ZBRef<ZTObject>& result)
{
    optionedDomain domain(ownDomain(commander));
    ZT_TRY(domainForRight(commander, domain, nullptr));
    result = ZBRef<ZTObject>::adopt(VDomainAliases::getDomainAliases(*domain.getDomain()));
    return nullptr;
}

ZTError setDomainAliases(Commander& commander, ZBRef<ZTObject>&)
{
    optionedDomain domain(ownDomain(commander));
    if (peek(commander) != '(') ZT_TRY(domain.readDomain(commander.position()));
    ZBRef<ZTArray> aliases;
    ZT_TRY(commander.readLastArray(aliases));
    ZT_TRY(commander.checkServerRight(VAccount::keyAllDomainsRights));
    return VDomainAliases::setDomainAliases(*domain.getDomain(), aliases.get());
}

ZTError getDomainDefaults(Commander& commander, ZBRef<ZTObject>& result)
{
    ZT_TRY(noArgumentsAllDomains(commander));
    result = ZBRef<ZTObject>::adopt(VDomainLocal::readDomainDefaults());
    return nullptr;
}

ZTError updateDomainDefaults(Commander& commander, ZBRef<ZTObject>&)
{
    ZBRef<ZTDictionary> changes;
    ZT_TRY(dictionaryAllDomains(commander, changes));
    ZBRef<ZTDictionary> current = ZBRef<ZTDictionary>::adopt(VDomainLocal::readDomainDefaults());
    ZT_TRY(commander.checkMasterKey(changes.get(), current.get(), &VDomain::keyOSUserName, false));
    ZT_TRY(VCLISettingsCheck::checkStoredDomainSettings(commander, changes.get(), current.get()));
    return VDomainLocal::modifyDomainDefaults(changes.get());
}

ZTError getAllAccountsDefaults(Commander& commander, ZBRef<ZTObject>& result)
{
    ZT_TRY(noArgumentsAllDomains(commander));
    result = ZBRef<ZTObject>::adopt(VDomainLocal::readAllAccountsDefaults());
    return nullptr;
}

ZTError updateAllAccountsDefaults(Commander& commander, ZBRef<ZTObject>&)
{
    ZBRef<ZTDictionary> changes;
    ZT_TRY(dictionaryAllDomains(commander, changes));
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(VDomainLocal::readAllAccountsDefaults());
    ZT_TRY(VCLISettingsCheck::checkAccountSettings(commander, changes.get(), current.get()));
    // Every account without a password of its own logs in with this one: stored as theirs.
    VAccount::encodeEditedPassword(changes.get(), nullptr, nullptr);
    return VDomainLocal::modifyAllAccountsDefaults(changes.get());
}

}  // namespace VCLIDomainCommands
