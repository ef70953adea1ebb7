// Account commands on the records the domain keeps beside an account (aliases, access rights,
// remote-POP records), on its rules, location and info values, the account listings, its
// lists and the cache.

// system
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// domains
#include "domains/VDomainDirectory.h"
#include "domains/VDomainLocal.h"

// accounts
#include "accounts/VAccountLocal.h"

// queue
#include "queue/VRule.h"

// web
#include "web/VRuleWeb.h"

// transfer
#include "transfer/VRPOP.h"

// admin
#include "admin/VAdminCommander.h"

// cluster
#include "cluster/VDomainClusterSlave.h"

// this folder
#include "pwd/VCLICommands.h"

namespace {

using Commander = VAdminCommander;
using VCLIAccountCommands::accountsDomain;
using VCLIAccountCommands::localDomain;
using VCLIAccountCommands::readTarget;

// Reads an account, an optional array, checks the end and the domain right.
[[nodiscard]] ZTError readAccount(Commander& commander, domainedAccount& target, ZTArray** array,
                                  const char* right, VDomain*& domain)
{
    // The order is fixed: name, array, end of command, right, domain. An argument error thus shows
    // before a refused right, and on success domain is not null.
    ZT_TRY(target.readName(commander.position()));
    if (array != nullptr) ZT_TRY(commander.readArray(*array));
    ZT_TRY(commander.checkEnd());
    // An array read without a right leaves the right check to the caller; the array commands below
    // pass a right. Without an array the check runs even when right is null, asking for the domain
    // without naming a right.
    if (right != nullptr || array == nullptr)
        ZT_TRY(commander.checkDomainRight(target.getDomain(), right, nullptr));
    ZTError error = nullptr;
    domain = accountsDomain(target.getDomain(), error);
    return error;
}

// An account and an array, checked with the right; the array is held even when refused.
[[nodiscard]] ZTError readAccountArray(Commander& commander, domainedAccount& target, const char* right,
                                       ZBRef<ZTArray>& array, VDomain*& domain)
{
    ZTArray* read = nullptr;
    // The error is kept in a variable and not returned at once, so that an array read before a
    // refusal is adopted and released.
    ZTError error = readAccount(commander, target, &read, right, domain);
    array = ZBRef<ZTArray>::adopt(read);
    return error;
}

// A list kept for an existing account, read with the domain right.
[[nodiscard]] ZTError readAccountList(Commander& commander, ZTArray* (VDomain::*read)(const char*),
                                      ZBRef<ZTObject>& result)
{
    domainedAccount target(commander.getAdministrator()->getDomain());
    VDomain* domain = nullptr;
    ZT_TRY(readAccount(commander, target, nullptr, nullptr, domain));
    char real[255];
    // The list is fetched under the name existingAccount writes into real, not under the one
    // typed, and an account it does not find ends the command here. The member pointer chooses
    // between aliases and access rights.
    ZT_TRY(domain->existingAccount(target.getName(), &real));
    result = ZBRef<ZTObject>::adopt((domain->*read)(real));
    return nullptr;
}

// Every element a record naming its host and user: the merge passes over any other, so part of
// the list would be stored and the rest dropped under an answer of OK.
[[nodiscard]] ZTError checkRPOPRecords(Commander& commander, const ZTArray* records)
{
    for (int i = 0; i < records->count(); i++) {
        const ZTObject* item = records->objectAtIndex(i);
        // The class is tested before the cast, since a dictionary or a text could stand in the
        // list. Such an element leaves record null and is refused like an incomplete one.
        const auto* record = item != nullptr && ZTArray::inClass(item) ? static_cast<const ZTArray*>(item) : nullptr;
        // Host and user sit at indexes 2 and 3, so four elements are needed. A record of three has
        // no index 3 and is refused.
        const char* host = record != nullptr && record->count() > 3 ? record->cStringAtIndex(2) : nullptr;
        const char* user = record != nullptr && record->count() > 3 ? record->cStringAtIndex(3) : nullptr;
        if (host != nullptr && host[0] != 0 && user != nullptr && user[0] != 0) continue;
        commander.setErrorDetail("record " + std::to_string(i + 1) + " names no host and user");
        return &Commander::IllegalSettingsValueError;
    }
    return nullptr;
}

}  // namespace

namespace VCLIAccountCommands {

ZTError getAccountAliases(Commander& commander, ZBRef<ZTObject>& result)
{
    return readAccountList(commander, &VDomain::getAccountAliases, result);
}

ZTError setAccountAliases(Commander& commander, ZBRef<ZTObject>&)
{
    domainedAccount target(commander.getAdministrator()->getDomain());
    ZBRef<ZTArray> aliases;
    VDomain* domain = nullptr;
    ZT_TRY(readAccountArray(commander, target, VDomain::keyCanCreateAliases.cString(), aliases, domain));
    ZT_TRY(VCLIAccountCommands::checkRightsCovered(commander, target.getDomain(), target.getName()));
    char real[255];
    ZT_TRY(domain->existingAccount(target.getName(), &real));
    // Alias names follow the account names' rules.
    for (int i = 0; i < aliases->count(); i++) {
        // The whole list is checked before anything is stored, so one bad alias leaves the
        // account's present aliases as they were. An empty array skips the loop and is handed on
        // as an empty list.
        const char* alias = aliases->cStringAtIndex(i);
        if (alias == nullptr) return &VDomain::BadAccountNameError;
        ZT_TRY(VDomain::checkAccountName(alias));
        ZT_TRY(VDomainFile::checkPathName(alias));
        // Name the account that holds it; the account's own aliases are given anew.
        char holder[255];
        // Only another account's name is a clash. If info is held by sales, giving it to support
        // fails and the message names sales; giving it to sales again passes, whatever the case of
        // the letters.
        if (domain->accountOrAliasExists(alias, &holder) && strcasecmp(holder, real) != 0) {
            commander.setErrorDetail(std::string("'") + alias + "' is held by the account '" + holder + "'");
            return &VDomainHash::NameExistsError;
        }
    }
    return domain->setAccountAliases(real, aliases.get());
}

ZTError getAccountRights(Commander& commander, ZBRef<ZTObject>& result)
{
    return readAccountList(commander, &VDomain::getAccessRights, result);
}

ZTError setAccountRights(Commander& commander, ZBRef<ZTObject>&)
{
    domainedAccount target(commander.getAdministrator()->getDomain());
    ZT_TRY(target.readName(commander.position()));
    ZBRef<ZTArray> held;
    ZT_TRY(commander.readLastArray(held));
    ZTArray* rights = held.get();
    VDomain* domain = target.getDomain();
    // Access rights are governed by server rights alone. An account in the main domain needs the
    // master right, one elsewhere the all-domains right; a null domain takes the second branch and
    // is refused by accountsDomain further down.
    ZT_TRY(commander.checkServerRight(domain != nullptr && domain->isMainDomain()
                                          ? VAccount::keyMasterRights
                                          : VAccount::keyAllDomainsRights));
    // A right is tested by its name: a list, a dictionary or an empty text in the array would
    // be stored and shown, yet grant nothing.
    for (int i = 0; i < rights->count(); i++) {
        const char* right = rights->cStringAtIndex(i);
        if (right != nullptr && right[0] != 0) continue;
        commander.setErrorDetail("right " + std::to_string(i + 1) + " is no name");
        return &Commander::IllegalSettingsValueError;
    }
    ZTError error = nullptr;
    VDomain* local = accountsDomain(domain, error);
    if (local == nullptr) return error;
    return local->setExistingAccountRights(target.getName(), rights);
}

ZTError getAccountRules(Commander& commander, ZBRef<ZTObject>& result)
{
    domainedAccount target(commander.getAdministrator()->getDomain());
    VDomainFile* domain = nullptr;
    ZT_TRY(VCLIAccountCommands::readOwnOrRight(commander, target, domain));
    ZTError error = nullptr;
    result = ZBRef<ZTObject>::adopt(domain->accountGetCommand(
        target.getName(),
        [](VDomainAccount& opened, ZTError& failure) -> ZTObject* {
            VAccountLocal* account = static_cast<VAccount&>(opened).localAccount();
            if (account != nullptr) return account->getRules();
            failure = &VDomain::AccountNotHereError;
            return nullptr;
        },
        VCLICode::getAccountRules, &ZTArray::ID, error, commander.proxyingIsAllowed()));
    return error;
}

ZTError setAccountRules(Commander& commander, ZBRef<ZTObject>&)
{
    domainedAccount target(commander.getAdministrator()->getDomain());
    ZBRef<ZTArray> rules;
    VDomain* domain = nullptr;
    ZT_TRY(readAccountArray(commander, target, VAccount::keyCanModifyRules.cString(), rules, domain));
    ZT_TRY(VCLIAccountCommands::checkRightsCovered(commander, target.getDomain(), target.getName()));
    // A domain administrator gets the actions the rule pages offer them, and no more.
    ZTArray* handed = nullptr;
    // This right was tested inside readAccountArray, which keeps no rights array. It is asked
    // again to obtain that array, from which the permitted rule actions are worked out.
    ZT_TRY(commander.checkDomainRight(target.getDomain(), VAccount::keyCanModifyRules.cString(), &handed));
    ZBRef<ZTArray> rights = ZBRef<ZTArray>::adopt(handed);
    ZTError error = nullptr;
    ZBOpened<VDomainAccount> opened(domain->openAccount(target.getName(), error, nullptr));
    if (!opened) return error;
    VAccountLocal* account = static_cast<VAccount*>(opened.get())->localAccount();
    // Null rights mean an administrator without this limit, and the comparison is skipped.
    // Otherwise the new rules are judged together with the stored ones, so those must be read
    // before setRules replaces them.
    if (account != nullptr && rights) {
        ZBRef<ZTArray> stored = ZBRef<ZTArray>::adopt(account->getRules());
        ZT_TRY(VRuleWeb::checkRulesAllowed(rules.get(), stored.get(), VRuleWeb::administratorMode(rights.get())));
    }
    // The engine stops at the first rule below priority 1: sets are kept in priority order.
    if (rules) VRule::sort(rules.get());
    // With priorities 5, 0 and 3 in the order given, the engine would stop at 0 and never reach 3;
    // sorted, 3 comes before 0. An account that is not local gets this far and is refused here.
    return account != nullptr ? account->setRules(rules.get()) : &VDomain::AccountNotHereError;
}

// The records an account polls: its own user may read them; a password is never shown.
ZTError getAccountRPOP(Commander& commander, ZBRef<ZTObject>& result)
{
    domainedAccount target(commander.getAdministrator()->getDomain());
    bool own = false;
    // star is false, so the own account must be given by name. own then decides whether a domain
    // right is needed.
    ZT_TRY(readTarget(commander, target, false, own));
    ZT_TRY(commander.checkEnd());
    if (!own) ZT_TRY(commander.checkDomainRight(target.getDomain(), nullptr, nullptr));
    ZTError error = nullptr;
    VDomainFile* domain = localDomain(target.getDomain(), error);
    if (domain == nullptr) return error;
    char real[255];
    ZT_TRY(domain->existingAccount(target.getName(), &real));
    result = ZBRef<ZTObject>::adopt(domain->getAccountRPOP(real, error));
    return error;
}

// The editor decides the shortest period, the limits and the hosts a record may name: a
// server administrator, a domain administrator holding "RPOPAllowed", or the account's own
// user when its "RPOPAllowed" setting is on.
ZTError setAccountRPOP(Commander& commander, ZBRef<ZTObject>&)
{
    domainedAccount target(commander.getAdministrator()->getDomain());
    bool own = false;
    ZT_TRY(readTarget(commander, target, false, own));
    ZTArray* read = nullptr;
    ZT_TRY(commander.readArray(read));
    ZBRef<ZTArray> records = ZBRef<ZTArray>::adopt(read);
    // A cluster member names the editor it acts for; only a narrower right is taken from it.
    int named = rpopServerAdministrator;
    // named starts at the widest editor, so without this word the comparison further down narrows
    // nothing.
    if (commander.checkWord("EDITOR")) named = ZTReadNumberFromString(&commander.position());
    ZT_TRY(commander.checkEnd());
    adminUserType editor = rpopServerAdministrator;
    // The three cases are tried from the widest down. The error of the domain right is kept,
    // because it is the answer when the last case, the account's own user, does not apply either.
    if (!commander.hasServerAccessRight(VAccount::keyAllDomainsRights)) {
        editor = rpopDomainAdministrator;
        ZTError denied = commander.checkDomainRight(target.getDomain(), VAccount::keyCanModifyRPOP.cString(), nullptr);
        if (denied != nullptr) {
            // The setting is read from the administrator's account, which is the target itself
            // once own is true.
            if (!own || !commander.getAdministrator()->getBooleanSetting(&VAccount::keyCanModifyRPOP)) return denied;
            editor = rpopAccountUser;
        }
    }
    if (!own) ZT_TRY(VCLIAccountCommands::checkRightsCovered(commander, target.getDomain(), target.getName()));
    ZT_TRY(checkRPOPRecords(commander, records.get()));
    // Relies on the editor values rising with their power, account user lowest. A named value can
    // only lower the editor: a domain administrator naming the server administrator stays a domain
    // administrator, one naming the account user becomes that, and a value below the lowest counts
    // as the account user.
    if (named < int(editor)) editor = named <= int(rpopAccountUser) ? rpopAccountUser : rpopDomainAdministrator;
    ZTError error = nullptr;
    VDomainFile* domain = localDomain(target.getDomain(), error);
    if (domain == nullptr) return error;
    char real[255];
    ZT_TRY(domain->existingAccount(target.getName(), &real));
    return domain->setAccountRPOP(real, records.get(), editor);
}

ZTError getAccountLocation(Commander& commander, ZBRef<ZTObject>& result)
{
    ZBAutoreleasePool pool;
    domainedAccount target(commander.getAdministrator()->getDomain());
    ZT_TRY(target.readName(commander.position()));
    ZT_TRY(commander.checkEnd());
    ZT_TRY(commander.checkServerRight(VAccount::keyAllDomainsRights));
    // A domain kept in the directory has no location to give: the record names the files.
    if (dynamic_cast<VDomainDirectory*>(target.getDomain()) != nullptr) return &VDomainDirectory::NotImplementedError;
    // A shared domain on a member asks the controller.
    if (auto* shared = dynamic_cast<VDomainClusterSlave*>(target.getDomain())) {
        std::string location;
        const ZTString* type = nullptr;
        ZT_TRY(shared->getAccountLocation(target.getName(), location, type));
        // Location and type are joined by a dot, as in the local case below: a/b and ext give
        // a/b.ext.
        result = ZBRef<ZTObject>::adopt(
            new ZTString((location + "." + type->cString()).c_str(), ZTObject::plainObject));
        return nullptr;
    }
    ZTError error = nullptr;
    VDomainLocal* domain = VCLIAccountCommands::fileDomain(target.getDomain(), error);
    if (domain == nullptr) return error;
    std::string location, extension;
    ZT_TRY(domain->getAccountLocation(target.getName(), location, extension));
    result = ZBRef<ZTObject>::adopt(
        new ZTString((location + "." + extension).c_str(), ZTObject::plainObject));
    return nullptr;
}

ZTError getAccountInfo(Commander& commander, ZBRef<ZTObject>& result)
{
    domainedAccount target(commander.getAdministrator()->getDomain());
    bool own = false;
    ZT_TRY(readTarget(commander, target, true, own));
    if (!commander.checkWord("KEY")) return &Commander::SyntaxError;
    ZTString* key = nullptr;
    ZT_TRY(commander.readString(key));
    ZBRef<ZTString> held = ZBRef<ZTString>::adopt(key);
    ZT_TRY(commander.checkEnd());
    if (!own) ZT_TRY(commander.checkDomainRight(target.getDomain(), nullptr, nullptr));
    ZTError error = nullptr;
    VDomain* domain = target.getDomain();
    // The domain is tested here and not by accountsDomain. A null one leaves opened empty and
    // error null, and the line below turns that into AccountNotFoundError.
    ZBOpened<VDomainAccount> opened(
        domain != nullptr ? domain->openAccount(target.getName(), error, nullptr) : nullptr);
    if (!opened) return error != nullptr ? error : &VAccount::AccountNotFoundError;
    // The keys this command reads begin with a # sign: KEY Foo looks up #Foo. The prefix is always
    // added, so an entry whose name does not begin with # cannot be reached from here.
    std::string lookup = std::string("#") + key->cString();
    ZTObject* value = static_cast<VAccount*>(opened.get())->getInfoForKey(lookup.c_str());
    // A key without a value is answered with an empty text and success, so the caller cannot tell
    // it from one that holds an empty text.
    result = ZBRef<ZTObject>::adopt(value != nullptr ? value : new ZTString("", ZTObject::plainObject));
    return nullptr;
}

ZTError listAccountsAndTotal(Commander& commander, ZBRef<ZTObject>& result)
{
    optionedDomain named(commander.getAdministrator()->getDomain());
    ZT_TRY(named.readDomain(commander.position()));
    ZTString* filter = nullptr;
    if (commander.checkWord("FILTER")) ZT_TRY(commander.readString(filter));
    ZBRef<ZTString> held = ZBRef<ZTString>::adopt(filter);
    // A minus sign is refused before the number is read; the test after checkEnd catches a
    // negative value that readNumber itself returns.
    if (ZTScanWhiteSpaces(&commander.position()) == '-') return &Commander::SyntaxError;
    int limit = commander.readNumber();
    ZT_TRY(commander.checkEnd());
    if (limit < 0) return &Commander::SyntaxError;
    ZT_TRY(commander.checkDomainRight(named.getDomain(), nullptr, nullptr));
    ZTError error = nullptr;
    VDomain* domain = accountsDomain(named.getDomain(), error);
    if (domain == nullptr) return error;
    int total = 0;
    // listAccounts returns the accounts and writes the total separately through the pointer. The
    // answer pairs them, the total first and as text: a total of 250 becomes the text 250,
    // followed by the dictionary.
    ZBRef<ZTDictionary> accounts = ZBRef<ZTDictionary>::adopt(
        domain->listAccounts(filter != nullptr ? filter->cString() : nullptr, limit, &total));
    // Sixteen bytes suffice: the longest 32-bit int takes eleven characters and the closing zero.
    char count[16];
    std::snprintf(count, sizeof count, "%d", total);
    auto* answer = new ZTArray(2, ZTObject::plainObject);
    answer->addCString(count);
    answer->addObject(accounts.get());
    result = ZBRef<ZTObject>::adopt(answer);
    return nullptr;
}

ZTError listAccounts(Commander& commander, ZBRef<ZTObject>& result)
{
    optionedDomain named(commander.getAdministrator()->getDomain());
    ZT_TRY(named.readDomain(commander.position()));
    ZT_TRY(commander.checkEnd());
    ZT_TRY(commander.checkDomainRight(named.getDomain(), nullptr, nullptr));
    ZTError error = nullptr;
    VDomain* domain = accountsDomain(named.getDomain(), error);
    if (domain == nullptr) return error;
    int total = 0;
    // 2147483647 is the largest 32-bit int and serves as no limit in practice. The total is
    // written but not returned by this command.
    result = ZBRef<ZTObject>::adopt(domain->listAccounts(nullptr, 2147483647, &total));
    return nullptr;
}

ZTError getAccountLists(Commander& commander, ZBRef<ZTObject>& result)
{
    domainedAccount target(commander.getAdministrator()->getDomain());
    VDomain* domain = nullptr;
    ZT_TRY(readAccount(commander, target, nullptr, nullptr, domain));
    ZTError error = nullptr;
    result = ZBRef<ZTObject>::adopt(domain->getAccountLists(target.getName(), error));
    return error;
}

ZTError clearAccountCache(Commander& commander, ZBRef<ZTObject>&)
{
    domainedAccount target(commander.getAdministrator()->getDomain());
    VDomain* domain = nullptr;
    ZT_TRY(readAccount(commander, target, nullptr, nullptr, domain));
    // The call both refuses an account in use and locks its name. The lock is not wanted beyond
    // that, so it must be released directly after a success; a failure returns before unlockName.
    ZT_TRY(domain->checkAccountNotOpenedAndLockName(target.getName()));
    domain->unlockName(target.getName());
    return nullptr;
}

}  // namespace VCLIAccountCommands
