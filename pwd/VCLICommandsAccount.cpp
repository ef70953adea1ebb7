// Account commands: create, rename, delete, settings, WebUser settings and mailbox listing.
// Every argument is read and the right checked before anything changes; the domain's
// operations check the names against the storage rules before they touch a file.

// system
#include <cstring>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// kernel
#include "kernel/VSettings.h"

// domains
#include "domains/VDomainLocal.h"

// accounts
#include "accounts/VAccountAdminRules.h"
#include "accounts/VAccountLocal.h"
#include "accounts/VMailboxClass.h"

// admin
#include "admin/VAdminCommander.h"

// this folder
#include "pwd/VCLICommands.h"
#include "pwd/VCLISettingsCheck.h"

namespace {

using Commander = VAdminCommander;

// The account's settings (a new dictionary), here or from its home server.
ZTObject* getAccountSettings(VDomainFile* domain, const char* name, ZTError& error, bool proxy)
{
    return domain->accountGetCommand(
        name,
        [](VDomainAccount& opened, ZTError&) -> ZTObject* {
            auto& account = static_cast<VAccount&>(opened);
            return new ZTDictionary(*account.getSettings(), ZTObject::plainObject);
        },
        VCLICode::getAccount, &ZTDictionary::ID, error, proxy);
}

// One flag steers three choices that must stay in step: which old settings the password encoding
// sees, whether the local account sets or modifies, and which command code goes with the request.
// With replace false these are the held settings, modifySettings and updateAccount; with true they
// are null, setSettings and setAccount.
[[nodiscard]] ZTError storeAccountSettings(VDomainFile* domain, const char* name, ZTDictionary* settings,
                                           bool replace, bool proxy)
{
    return domain->accountSetCommand(
        name,
        [settings, replace](VDomainAccount& opened) -> ZTError {
            // Encoded where the account lives, under its own encryption unless replaced.
            auto& held = static_cast<VAccount&>(opened);
            VAccount::encodeEditedPassword(settings, replace ? nullptr : held.getSettings(), held.getDomain());
            VAccountLocal* account = held.localAccount();
            if (account == nullptr) return static_cast<VAccount&>(opened).modifySettings(settings);
            return replace ? account->setSettings(settings) : account->modifySettings(settings);
        },
        replace ? VCLICode::setAccount : VCLICode::updateAccount, settings, proxy);
}

}  // namespace

namespace VCLIAccountCommands {

// CheckAccountRightsCovered makes the decision; this method supplies the test it applies to a
// right name. Rename, remove and update call it after their ordinary right check.
ZTError checkRightsCovered(const Commander& commander, VDomain* domain, const char* name)
{
    return VAccountAdminRules::CheckAccountRightsCovered(domain, name, [&commander, domain](const char* right) {
        // A check returns null when the right is held, so null becomes true here. A server right
        // is asked for without a domain, while any other right is tested against the domain of the
        // account in question.
        if (VAccountAdminRules::IsServerRight(right)) return commander.checkServerRight(right) == nullptr;
        return commander.checkDomainRight(domain, right, nullptr) == nullptr;
    });
}

// Works on the settings in place. Null rights mean no restriction and the password stays; an array
// without BasicSettings, an empty one included, removes it. Callers that want it hidden in any
// case must therefore pass an empty array and not null.
void hidePassword(ZTObject* settings, ZTArray* rights)
{
    auto* dictionary = dynamic_cast<ZTDictionary*>(settings);
    // A null result or one that is no dictionary is left alone. The loop runs from the last index
    // to the first, so a removal cannot make it skip an entry: with matches at 1 and 2, entry 2
    // goes first.
    if (dictionary == nullptr || rights == nullptr || rights->containsCString("BasicSettings")) return;
    // Keys are matched as settings match them: without regard to case.
    for (unsigned int i = dictionary->count(); i-- > 0;)
        if (strcasecmp(dictionary->keyAtIndex(i), "Password") == 0) dictionary->removeObjectAtIndex(i);
}

// Returns the same domain object seen as a VDomainFile, not a new one to release. Null comes back
// exactly when error is set, so callers test the pointer and return error. A null domain fails the
// cast too and gives the same error.
VDomainFile* localDomain(VDomain* domain, ZTError& error)
{
    auto* local = dynamic_cast<VDomainFile*>(domain);
    error = local != nullptr ? nullptr : &VDomain::AccountNotHereError;
    return local;
}

VDomainLocal* fileDomain(VDomain* domain, ZTError& error)
{
    auto* local = dynamic_cast<VDomainLocal*>(domain);
    error = local != nullptr ? nullptr : &VDomain::AccountNotHereError;
    return local;
}

// Accepts a domain of whatever class, so only a null pointer is refused. It serves operations that
// VDomain itself declares, such as createAccount and renameAccount.
VDomain* accountsDomain(VDomain* domain, ZTError& error)
{
    error = domain != nullptr ? nullptr : &VDomain::AccountNotHereError;
    return domain;
}

// Only reads and compares; it checks no right. The caller has to test own afterwards and ask for a
// right when it is false. With star false, an asterisk goes to readName like other text.
ZTError readTarget(Commander& commander, domainedAccount& target, bool star, bool& own)
{
    VAccount* administrator = commander.getAdministrator();
    const char*& cursor = commander.position();
    if (star && ZTScanWhiteSpaces(&cursor) == '*') {
        cursor++;
        target.useAccount(administrator->getName(), administrator->getDomain());
    } else {
        ZT_TRY(target.readName(cursor));
    }
    // Domains are compared as objects and names without regard to case, so an administrator Admin
    // who types admin in the same domain is treated as the owner, just as with the asterisk.
    own = target.getDomain() == administrator->getDomain() &&
          strcasecmp(target.getName(), administrator->getName()) == 0;
    return nullptr;
}

ZTError readOwnOrRight(Commander& commander, domainedAccount& target, VDomainFile*& domain)
{
    bool own = false;
    ZT_TRY(readTarget(commander, target, true, own));
    // The end is checked here, so this helper suits only commands whose single argument is the
    // account. A command with more arguments calls readTarget and does the later steps itself.
    ZT_TRY(commander.checkEnd());
    if (!own) ZT_TRY(commander.checkDomainRight(target.getDomain(), nullptr, nullptr));
    ZTError error = nullptr;
    domain = localDomain(target.getDomain(), error);
    return domain == nullptr ? error : nullptr;
}

ZTError createAccount(Commander& commander, ZBRef<ZTObject>&)
{
    domainedAccount target(commander.getAdministrator()->getDomain());
    ZT_TRY(target.readName(commander.position()));
    // The folder extension stands unless a type word picks another one. The words that may follow
    // the name come in a fixed order: type, EXTERNAL, settings, and each may be left out.
    const char* extension = VAccount::FolderAccountExtension.cString();
    const char* const* types = VMailboxLocalClass::accountTypeNames;
    bool typed = false;
    for (int i = 0; types != nullptr && types[i] != nullptr; i++) {
        if (!commander.checkWord(types[i])) continue;
        typed = true;
        // The first name in the table keeps the folder extension; the others are shifted by one
        // against the classes. A match at i = 2 therefore takes classForIndex(1).
        if (i > 0) {
            VMailboxLocalClass* mailboxClass = VMailboxLocalClass::classForIndex(i - 1);
            if (mailboxClass == nullptr) return &VDomainLocal::UnknownAccountTypeError;
            extension = mailboxClass->getExtension();
        }
        break;
    }
    bool external = commander.checkWord("EXTERNAL");
    // A word that is no kind, where settings would start with "{", names an unknown kind.
    char next = ZTScanWhiteSpaces(&commander.position());
    // With neither a type nor EXTERNAL read, a next word such as Foo is reported as an unknown
    // type with Foo as the detail, instead of as badly written settings. The end of the command or
    // an opening brace goes on to the settings step.
    if (!typed && !external && next != 0 && next != '{') {
        const char* word = commander.position();
        size_t n = 0;
        while (word[n] != 0 && word[n] != ' ' && word[n] != '\t' && n < 64) n++;
        commander.setErrorDetail(std::string(word, n));
        return &VDomainLocal::UnknownAccountTypeError;
    }
    ZTDictionary* settings = nullptr;
    // When nothing follows, settings stays null, and the check, the restriction, the password
    // encoding and createAccount below are all called with null.
    if (ZTScanWhiteSpaces(&commander.position()) != 0) ZT_TRY(commander.readDictionary(settings));
    ZBRef<ZTDictionary> heldSettings = ZBRef<ZTDictionary>::adopt(settings);
    ZT_TRY(commander.checkEnd());
    ZT_TRY(VCLISettingsCheck::checkAccountSettings(commander, settings));
    ZTArray* rights = nullptr;
    ZT_TRY(commander.checkDomainRight(target.getDomain(), VDomain::keyCanCreateAccounts.cString(), &rights));
    ZBRef<ZTArray> heldRights = ZBRef<ZTArray>::adopt(rights);
    ZTError error = nullptr;
    VDomain* domain = accountsDomain(target.getDomain(), error);
    if (domain == nullptr) return error;
    Commander::restrictAccountSettings(settings, rights);
    VAccount::encodeNewAccountPassword(settings, domain);
    return domain->createAccount(target.getName(), extension, settings, external);
}

ZTError renameAccount(Commander& commander, ZBRef<ZTObject>&)
{
    VDomain* own = commander.getAdministrator()->getDomain();
    domainedAccount from(own);
    domainedAccount to(own);
    ZT_TRY(from.readName(commander.position()));
    if (!commander.checkWord("INTO")) return &Commander::SyntaxError;
    ZT_TRY(to.readName(commander.position()));
    ZT_TRY(commander.checkEnd());
    // Both names must lie in one domain. This also lets the right check below ask about the old
    // name's domain alone, as it is the new name's domain as well.
    if (from.getDomain() != to.getDomain()) return &Commander::CannotMoveAccountsError;
    ZT_TRY(commander.checkDomainRight(from.getDomain(), VDomain::keyCanCreateAccounts.cString(), nullptr));
    ZT_TRY(checkRightsCovered(commander, from.getDomain(), from.getName()));
    ZTError error = nullptr;
    VDomain* domain = accountsDomain(from.getDomain(), error);
    if (domain == nullptr) return error;
    return domain->renameAccount(from.getName(), to.getName());
}

ZTError removeAccount(Commander& commander, ZBRef<ZTObject>&)
{
    domainedAccount target(commander.getAdministrator()->getDomain());
    ZT_TRY(target.readName(commander.position()));
    ZT_TRY(commander.checkEnd());
    ZT_TRY(commander.checkDomainRight(target.getDomain(), VDomain::keyCanCreateAccounts.cString(), nullptr));
    ZT_TRY(checkRightsCovered(commander, target.getDomain(), target.getName()));
    ZTError error = nullptr;
    VDomain* domain = accountsDomain(target.getDomain(), error);
    if (domain == nullptr) return error;
    return domain->removeAccount(target.getName());
}

ZTError getAccount(Commander& commander, ZBRef<ZTObject>& result)
{
    domainedAccount target(commander.getAdministrator()->getDomain());
    bool own = false;
    ZT_TRY(readTarget(commander, target, true, own));
    ZT_TRY(commander.checkEnd());
    ZTArray* rights = nullptr;
    // An account reading its own settings without an administrator's right cannot set its
    // stored password form either (a password change goes through the PWD protocol).
    ZTError right = commander.checkDomainRight(target.getDomain(), nullptr, &rights);
    // The answer to the right check is kept, not returned at once. For another account a refusal
    // ends the command; for the administrator's own it only means, further down, that the password
    // is taken out.
    if (!own) ZT_TRY(right);
    ZBRef<ZTArray> heldRights = ZBRef<ZTArray>::adopt(rights);
    ZTError error = nullptr;
    VDomainFile* domain = localDomain(target.getDomain(), error);
    if (domain == nullptr) return error;
    result = ZBRef<ZTObject>::adopt(
        getAccountSettings(domain, target.getName(), error, commander.proxyingIsAllowed()));
    // Nor to one that may not change the account: the postmaster's password form stays with
    // those holding its server rights.
    if (right != nullptr || (!own && checkRightsCovered(commander, target.getDomain(), target.getName()) != nullptr)) {
        // rights may be null after a refusal, and hidePassword reads null as no restriction. The
        // empty array makes sure the password goes.
        ZBRef<ZTArray> none = ZBRef<ZTArray>::adopt(new ZTArray(0, ZTObject::plainObject));
        VCLIAccountCommands::hidePassword(result.get(), none.get());
    } else {
        VCLIAccountCommands::hidePassword(result.get(), rights);
    }
    return error;
}

ZTError updateAccount(Commander& commander, ZBRef<ZTObject>&)
{
    domainedAccount target(commander.getAdministrator()->getDomain());
    ZT_TRY(target.readName(commander.position()));
    ZBRef<ZTDictionary> held;
    ZT_TRY(commander.readLastDictionary(held));
    ZTDictionary* changes = held.get();
    ZTArray* rights = nullptr;
    ZT_TRY(commander.checkDomainRight(target.getDomain(), nullptr, &rights));
    ZBRef<ZTArray> heldRights = ZBRef<ZTArray>::adopt(rights);
    ZT_TRY(checkRightsCovered(commander, target.getDomain(), target.getName()));
    ZTError error = nullptr;
    VDomainFile* domain = localDomain(target.getDomain(), error);
    if (domain == nullptr) return error;
    // The check follows the restriction, so it judges the changes in the form in which they are
    // handed to the store step.
    Commander::restrictAccountSettings(changes, rights);
    ZT_TRY(VCLISettingsCheck::checkAccountSettings(commander, changes));
    return storeAccountSettings(domain, target.getName(), changes, false, commander.proxyingIsAllowed());
}

ZTError setAccount(Commander& commander, ZBRef<ZTObject>&)
{
    domainedAccount target(commander.getAdministrator()->getDomain());
    ZT_TRY(target.readName(commander.position()));
    ZBRef<ZTDictionary> held;
    ZT_TRY(commander.readLastDictionary(held));
    ZTDictionary* settings = held.get();
    // Replacing all settings asks for a server right, not a domain right. No rights array is read,
    // so unlike in updateAccount nothing restricts the dictionary.
    ZT_TRY(commander.checkServerRight(VAccount::keyAllDomainsRights));
    ZT_TRY(checkRightsCovered(commander, target.getDomain(), target.getName()));
    ZT_TRY(VCLISettingsCheck::checkAccountSettings(commander, settings));
    ZTError error = nullptr;
    VDomainFile* domain = localDomain(target.getDomain(), error);
    if (domain == nullptr) return error;
    return storeAccountSettings(domain, target.getName(), VSettings::Of(settings), true,
                                commander.proxyingIsAllowed());
}

ZTError getWebUser(Commander& commander, ZBRef<ZTObject>& result)
{
    domainedAccount target(commander.getAdministrator()->getDomain());
    VDomainFile* domain = nullptr;
    ZT_TRY(readOwnOrRight(commander, target, domain));
    ZTError error = nullptr;
    result = ZBRef<ZTObject>::adopt(domain->accountGetCommand(
        target.getName(),
        [](VDomainAccount& opened, ZTError&) -> ZTObject* {
            ZBRef<ZTDictionary> web =
                ZBRef<ZTDictionary>::adopt(static_cast<VAccount&>(opened).getWebUserSettings());
            return new VSettings(*web, ZTObject::plainObject);
        },
        VCLICode::getAccountWebUser, &ZTDictionary::ID, error, commander.proxyingIsAllowed()));
    return error;
}

ZTError setWebUser(Commander& commander, ZBRef<ZTObject>&)
{
    domainedAccount target(commander.getAdministrator()->getDomain());
    bool own = false;
    ZT_TRY(readTarget(commander, target, false, own));
    ZBRef<ZTDictionary> held;
    ZT_TRY(commander.readLastDictionary(held));
    ZTDictionary* settings = held.get();
    if (!own) {
        ZT_TRY(commander.checkDomainRight(target.getDomain(), VDomain::keyWebUserSettings.cString(), nullptr));
        ZT_TRY(checkRightsCovered(commander, target.getDomain(), target.getName()));
    }
    ZTError error = nullptr;
    VDomainFile* domain = localDomain(target.getDomain(), error);
    if (domain == nullptr) return error;
    return domain->accountSetCommand(
        target.getName(),
        [settings](VDomainAccount& opened) {
            // Only the pointer is captured; held keeps the dictionary alive until
            // accountSetCommand returns, for this callback as well as for the settings argument.
            return static_cast<VAccount&>(opened).setWebUserSettings(settings);
        },
        VCLICode::setAccountWebUser, settings, commander.proxyingIsAllowed());
}

ZTError listMailboxes(Commander& commander, ZBRef<ZTObject>& result)
{
    domainedAccount target(commander.getAdministrator()->getDomain());
    bool own = false;
    ZT_TRY(readTarget(commander, target, true, own));
    ZTString* filter = nullptr;
    // The two options are read in this order only. Written with AUTH first, FILTER would still be
    // unread at checkEnd.
    if (commander.checkWord("FILTER")) ZT_TRY(commander.readString(filter));
    ZBRef<ZTString> heldFilter = ZBRef<ZTString>::adopt(filter);
    ZTString* user = nullptr;
    if (commander.checkWord("AUTH")) ZT_TRY(commander.readString(user));
    ZBRef<ZTString> heldUser = ZBRef<ZTString>::adopt(user);
    ZT_TRY(commander.checkEnd());
    if (!own)
        ZT_TRY(commander.checkDomainRight(target.getDomain(),
                                          VDomain::keyUnlimitedMailboxAccess.cString(), nullptr));
    ZTError error = nullptr;
    VDomainFile* domain = localDomain(target.getDomain(), error);
    if (domain == nullptr) return error;
    // The user on whose behalf the list is made is opened for the whole listing.
    ZBOpened<VDomainAccount> onBehalf;
    if (user != nullptr) {
        onBehalf.reset(VDomain::openNamedAccount(user->cString(), error, nullptr, nullptr, nullptr, nullptr));
        if (!onBehalf) return error;
    }
    VAccountLocal* who = onBehalf ? static_cast<VAccount*>(onBehalf.get())->localAccount() : nullptr;
    const char* pattern = filter != nullptr ? filter->cString() : nullptr;
    // A null who tells the listing that no user was named. An AUTH account that opens but is not
    // local must therefore be refused, or the list would be made as if AUTH had not been written.
    if (onBehalf && who == nullptr) return &VDomain::AccountNotHereError;
    // The holder reads the words of this command after the account: the filter, and the user
    // it lists for, so that it shows no more than this server would.
    ZBMutableData forwarded;
    forwarded.appendCString("FILTER ");
    // The filter is always written, with an asterisk when none was given, so the text has one
    // shape: for a listing on behalf of ann without a filter it is FILTER, the quoted asterisk,
    // AUTH and the quoted name.
    forwarded.appendQuotedString(pattern != nullptr ? pattern : "*");
    if (user != nullptr) {
        forwarded.appendCString(" AUTH ");
        forwarded.appendQuotedString(user->cString());
    }
    // The text is passed below as a bare pointer without a length, so it needs the closing zero.
    forwarded.appendSymbol(0);
    result = ZBRef<ZTObject>::adopt(domain->accountGetCommand(
        target.getName(),
        [pattern, who](VDomainAccount& opened, ZTError& failure) -> ZTObject* {
            VAccountLocal* account = static_cast<VAccount&>(opened).localAccount();
            if (account == nullptr) {
                failure = &VDomain::AccountNotHereError;
                return nullptr;
            }
            return account->listAccountMailboxes(pattern, who);
        },
        VAccount::tListMailboxesOperation, &ZTDictionary::ID, error, commander.proxyingIsAllowed(),
        forwarded.bytes()));
    return error;
}

}  // namespace VCLIAccountCommands
