// The pages of one account: the dispatch under a domain's "Account/", the settings page
// (aliases, lists, figures, the two sub-forms, rename, remove), the rules and the remote POP
// page; and the installation of the account page set into the domain pages. A submission is
// checked whole before anything is stored; a refused one stores nothing.

// system
#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/VSettings.h"

// mailformats
#include "mailformats/TabbedFields.h"

// accounts
#include "accounts/VAccount.h"
#include "accounts/VAccountAdminRules.h"
#include "accounts/VAccountLocal.h"

// domains
#include "domains/VDomainFile.h"

// web
#include "web/VHTTPAdminInput.h"
#include "web/VRuleWeb.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// webuser
#include "webuser/VPersonalWebSite.h"
#include "webuser/VWebSession.h"

// this folder
#include "webadmin/VAccountForms.h"
#include "webadmin/VAccountPages.h"
#include "webadmin/VDomainPages.h"
#include "webadmin/VHTTP.h"
#include "webadmin/VRPOPPages.h"

namespace {

constexpr unsigned int maxFormName = 255;
// The commands that the server holding an account takes for its settings and rules.
constexpr char setAccountCommand[] = "SETACCOUNT";
constexpr char getRulesCommand[] = "GETACCOUNTRULES";
constexpr char setRulesCommand[] = "SETACCOUNTRULES";

constexpr const char* const accountViewParameters[] = {"Filter", "Limit", "Details", "ShowAccounts",
                                                       "ShowGroups", "ShowForwarders", nullptr};

// The account's own name (an alias leads to it); false when there is none.
bool realAccountName(const VDomainPage& page, const char* name, char (*real)[255])
{
    return page.domain != nullptr && page.domain->accountOrAliasExists(name, real);
}

constinit const ZTConstantString fieldNewListName{"NewListName"};
// A list name with its domain is one address: 254 bytes at most, and the page's field has no domain.
constexpr size_t maxListName = 254;
// WebAdmin's account pages; what is typed there comes in windows-1252 with "&#N;" for the rest.
constexpr char pageCharset[] = "ISO-8859-1";

// The new list's name as posted, whole: a longer one is refused, never cut into another name.
std::string typedListName(const VWebSettings* request)
{
    ZTTempBuffer value(request->getLongParameter(fieldNewListName.cString()));
    return value.isEmpty() ? std::string() : std::string(*value);
}

ZTError createOwnedList(const VDomainPage& page, const char* owner, const std::string& listName,
                        const ZTString*& refusedField)
{
    if (listName.size() > maxListName) {
        refusedField = &fieldNewListName;
        return &ParameterErrorCode;
    }
    ZTError created = page.domain->createList(listName.c_str(), owner);
    return created != nullptr ? created : &CreatedResultCode;
}

ZTError storeSettings(const VDomainPage& page, const char* name, VSettings* settings)
{
    auto store = [settings](VDomainAccount& opened) -> ZTError {
        auto* account = dynamic_cast<VAccount*>(&opened);
        if (account == nullptr) return &VDomain::AccountNotHereError;
        if (VAccountLocal* local = account->localAccount()) return local->setSettings(settings);
        return account->modifySettings(settings);
    };
    // An account another cluster member holds is stored there, as the command interface does.
    if (auto* file = dynamic_cast<VDomainFile*>(page.domain))
        return file->accountSetCommand(name, store, setAccountCommand, settings, true);
    ZTError error = nullptr;
    ZBOpened<VDomainAccount> holder(page.domain->openAccount(name, error, nullptr));
    return holder ? store(*holder) : error;
}

void fillAccountNames(VMutableData* shown, const VDomainPage& page, const char* name)
{
    char domainName[255];
    page.domainName(&domainName);
    shown->substituteStringWithHTMLEscapes(name, 'A');
    shown->substituteStringWithURLEscapes(name, 'a');
    shown->substituteStringWithHTMLEscapes(domainName, 'D');
}

// The posted alias list, each lower-cased and checked as a name; false with the error.
ZTError readAliases(const VWebSettings* request, std::vector<std::string>& out)
{
    for (int n = 0; request->hasParameter(&keyAliasName, n); n++) {
        ZTTempBuffer value(request->getLongParameter(&keyAliasName, n));
        if (value.isEmpty()) continue;
        std::string alias(*value);
        while (!alias.empty() && (alias.back() == ' ' || alias.back() == '\t')) alias.pop_back();
        alias.erase(0, alias.find_first_not_of(" \t") == std::string::npos ? alias.size()
                                                                               : alias.find_first_not_of(" \t"));
        if (alias.empty()) continue;
        if (alias.size() > maxFormName) return &VDomain::BadAccountNameError;
        for (char& c : alias) c = char(std::tolower((unsigned char)c));
        ZT_TRY(VDomainFile::checkPathName(alias.c_str()));
        out.push_back(alias);
    }
    return nullptr;
}

ZTError renameAccount(const VDomainPage& page, const char* name, const std::string& newName)
{
    if (newName.empty() || newName.size() > maxFormName) return &VDomain::BadAccountNameError;
    ZT_TRY(VDomainFile::checkPathName(newName.c_str()));
    ZT_TRY(CheckCallerCoversAccount(page, name));
    return page.domain->renameAccount(name, newName.c_str());
}

void putAliasRows(VMutableData* shown, const ZTArray* aliases, const std::vector<std::string>* posted,
                  bool editable)
{
    VBMutableData rows, field;
    int n = 0;
    auto row = [&](const char* alias) {
        VBMutableData one;
        one.appendHTML(VHTMLLiteral("<TR><TD>^L</TD></TR>\r\n"));
        if (editable) one.substituteData(FormHTMLStringField(field, &keyAliasName, alias, false, 50, 100), 'L');
        else one.substituteStringWithHTMLEscapes(alias, 'L');
        rows.appendFragment(one);
        n++;
    };
    if (posted != nullptr)
        for (const std::string& alias : *posted) row(alias.c_str());
    else
        for (int i = 0; aliases != nullptr && i < aliases->count(); i++) row(aliases->cStringAtIndex(i));
    if (editable) row("");
    if (n == 0) shown->substituteString(tEmptyHTMLRow, 'V');
    else shown->substituteData(rows, 'V');
}

// The account's lists with their subscriber counts (unknown until a list was loaded).
void putListRows(VMutableData* shown, const VDomainPage& page, const char* name)
{
    ZTError listsError = nullptr;
    ZBRef<ZTDictionary> lists = ZBRef<ZTDictionary>::adopt(page.domain->getAccountLists(name, listsError));
    VBMutableData listRows(512);
    for (unsigned int i = 0; lists && i < lists->count(); i++) {
        const ZTString* count = ZTString::inClass(lists->objectAtIndex(i)) ? static_cast<const ZTString*>(lists->objectAtIndex(i)) : nullptr;
        VBMutableData row(256);
        row.appendHTML("<TR><TD><A HREF=\"../../List/^A/ListSettings.html\">^L</A></TD><TD>^N</TD></TR>\r\n");
        row.substituteStringWithURLEscapes(lists->keyAtIndex(i), 'A');
        row.substituteStringWithHTMLEscapes(lists->keyAtIndex(i), 'L');
        if (count != nullptr && count->intValue() >= 0) row.substituteStringWithHTMLEscapes(count->cString(), 'N');
        else row.substituteString(nullptr, 'N');
        listRows.appendFragment(row);
    }
    if (listRows.length() == 0) listRows.appendHTML(tEmptyHTMLRow);
    shown->substituteData(listRows, 'S');
}

void putRightsLink(VMutableData* shown, const VDomainPage& page) { PutAccessRightsLink(*shown, page, false); }

}  // namespace

void PutAccessRightsLink(VMutableData& shown, const VDomainPage& page, bool nested)
{
    // The main domain's server rights are the Master realm's to change; its page is where a
    // holder of "Master" goes. The link stays for everyone: it is the way to the rights.
    bool master = page.rights == nullptr && page.domain != nullptr && page.domain->isMainDomain() &&
                  CallerHoldsMaster(page.request);
    shown.deleteHTMLportion('i', false);
    if (master) shown.substituteString(VHTMLLiteral("/Master/AccountRights/^D"), 'I');
    else if (nested) shown.substituteString(VHTMLLiteral("../../../AccountRights"), 'I');
    else shown.substituteString(VHTMLLiteral("../../AccountRights"), 'I');
}

ZTError CheckCallerCoversAccount(const VDomainPage& page, const char* accountName)
{
    const VWebSettings* request = page.request;
    return VAccountAdminRules::CheckAccountRightsCovered(page.domain, accountName, [&page, request](const char* right) {
        return VAccountAdminRules::IsServerRight(right) ? request->holdsServerRight(right) : page.may(right);
    });
}

VMutableData* webAccountSettings(const VDomainPage& page, const char* accountName)
{
    VWebSettings* request = page.request;
    char name[255];
    if (!realAccountName(page, accountName, &name)) return nullptr;
    bool mayCreate = page.may(VDomain::keyCanCreateAccounts);
    bool mayAliases = page.may(VDomain::keyCanCreateAliases);
    bool update = request->hasParameter(&keyUpdate);

    // The removal is the domain's confirmation page, which removes on its own form only.
    if (request->hasParameter(&keyRemove) && mayCreate)
        return FormHTMLJumpPage("Removing ^N...", "../../^P/^N.html", name, nullptr,
                                VDomainPages::tRemoveAccountPage, 0);
    if (request->hasParameter(&keyRename) && mayCreate && request->hasParameter(&keyNewName)) {
        ZTTempBuffer value(request->getLongParameter(&keyNewName));
        std::string newName = value.isEmpty() ? std::string() : std::string(*value);
        RemoveSurroundingSpacesAndTabs(newName.data());
        newName.resize(std::strlen(newName.c_str()));
        for (char& c : newName) c = char(std::tolower((unsigned char)c));
        ZTError error = renameAccount(page, name, newName);
        if (error == nullptr)
            return FormHTMLJumpPage("Renamed into ^N...", "../^N/^P.html", newName.c_str(), nullptr,
                                    VDomainPages::tAccountSettingsPage, 0);
        return FormHTMLJumpPage("Failed to rename into ^N: ^D", "^P.html", newName.c_str(), error->cString(),
                                VDomainPages::tAccountSettingsPage, 7);
    }

    ZBRef<VMutableData> loaded =
        ZBRef<VMutableData>::adopt(page.loadTemplate(VDomainPages::tAccountSettingsPage));
    if (!loaded) return nullptr;
    VMutableData* shown = loaded.get();
    ZTError result = nullptr;
    if (update) result = CheckCallerCoversAccount(page, name);

    std::vector<std::string> aliases;
    bool aliasesPosted = update && mayAliases && request->hasParameter(&keyAliasName);
    if (aliasesPosted && result == nullptr) result = readAliases(request, aliases);

    ZTError error = nullptr;
    const ZTString* refusedField = nullptr;
    ZBRef<ZTDictionary> own = ZBRef<ZTDictionary>::adopt(page.domain->getAccountSettings(name, error, true));
    ZBRef<VSettings> copy;
    if (own) {
        copy = ZBRef<VSettings>::adopt(new VSettings(*own, ZTObject::plainObject));
        bool external = false;
        (void)copy->getBoolean(&external, &VAccount::keyExternalINBOX);
        shown->substituteString(external ? VHTMLLiteral("<I>(external INBOX)</I>") : VHTMLLiteral(nullptr), 'k');
        ZBRef<VSettings> defaults = ZBRef<VSettings>::adopt(VAccountForms::EffectiveDefaults(page.domain));
        ZBRef<VMutableData> main = ZBRef<VMutableData>::adopt(page.loadTemplate("AccountMain"));
        if (main) {
            for (char c : {'l', 'L', 'o'}) main->deleteHTMLportion(c, false);
            refusedField = VAccountForms::modifyAndDisplayMainSettings(request, copy.get(), defaults.get(),
                                                                       main.get(), page.rights);
            ZTError basic = VAccountForms::modifyAndDisplayBasicSettings(request, copy.get(), defaults.get(),
                                                                         main.get(), page.rights);
            if (result == nullptr && update && refusedField != nullptr) result = &ParameterErrorCode;
            else refusedField = nullptr;
            if (result == nullptr) result = basic;
            shown->substituteData(*main, 'y');
        }
    } else if (result == nullptr) {
        result = error;
    }
    // All or nothing: the aliases and the settings are stored only when both were accepted.
    if (update && result == nullptr && own) {
        ZBRef<ZTArray> before;
        if (aliasesPosted) {
            before = ZBRef<ZTArray>::adopt(page.domain->getAccountAliases(name));
            ZBRef<ZTArray> list = ZBRef<ZTArray>::adopt(new ZTArray(int(aliases.size()), ZTObject::plainObject));
            for (const std::string& alias : aliases) list->addCString(alias.c_str());
            result = page.domain->setAccountAliases(name, list.get());
        }
        if (result == nullptr) {
            result = storeSettings(page, name, copy.get());
            if (result != nullptr && before) (void)page.domain->setAccountAliases(name, before.get());
        }
        if (result == nullptr) result = &UpdatedResultCode;
    }

    // A new list owned by the account, when nothing before it was refused.
    const bool mayLists = page.may(VDomain::keyCanCreateLists);
    const std::string listName = typedListName(request);
    if (mayLists && (result == nullptr || result == &UpdatedResultCode) && request->hasParameter("NewList") &&
        !listName.empty())
        result = createOwnedList(page, name, listName, refusedField);

    putRightsLink(shown, page);
    shown->substituteNumber(WebUserPort(false), 'r');
    shown->substituteStringWithHTMLEscapes(VWebSession::personalWebSitePrefix().c_str(), 'e');
    fillAccountNames(shown, page, name);
    if (mayCreate) {
        ZBRef<VMutableData> block = ZBRef<VMutableData>::adopt(page.loadTemplate(tRenameRemovePage.cString(), nullptr));
        if (block) {
            block->substituteString(VHTMLLiteral("Account"), 'N');
            shown->substituteData(*block, 'Y');
        } else {
            shown->substituteString(nullptr, 'Y');
        }
    } else {
        shown->substituteString(nullptr, 'Y');
    }

    ZBRef<ZTArray> stored = ZBRef<ZTArray>::adopt(page.domain->getAccountAliases(name));
    bool refused = result != nullptr && result != &UpdatedResultCode;
    putAliasRows(shown, stored.get(), aliasesPosted && refused ? &aliases : nullptr, mayAliases);

    shown->deleteHTMLportion('j', !mayLists);
    putListRows(shown, page, name);
    // A list name that created nothing stays to be corrected.
    VBMutableData listField;
    const bool listRefused = request->hasParameter("NewList") && result != &CreatedResultCode;
    CFormHTMLUTF8StringField(listField, fieldNewListName.cString(),
                             listRefused ? TypedAsUTF8(listName.c_str(), pageCharset).c_str() : "", pageCharset, 20,
                             255);
    shown->substituteData(listField, 'n');

    VAccountAdminRules::Figures figures;
    bool read = VAccountAdminRules::ReadAccountFigures(page.domain, name, figures, true) == nullptr;
    if (read && figures.storageUsed >= 0) shown->substituteRoundSize(figures.storageUsed, 'x');
    else shown->substituteString(VHTMLLiteral("???"), 'x');
    shown->substituteRoundSize(figures.webSize, 'H');
    shown->substituteNumber(int(figures.webFiles), 'h');
    shown->substituteHTMLRefusal(result, result == &ParameterErrorCode && refusedField != nullptr ? refusedField->cString() : nullptr);
    return loaded.pass();
}

namespace {

// The rule pages' charset; the rules hold their texts in UTF-8.
constexpr char rulesPageCharset[] = "ISO-8859-1";

const char* ruleMode(const VDomainPage& page)
{
    return VRuleWeb::administratorMode(page.rights);
}

ZTArray* localRules(VDomainAccount& opened, ZTError& error)
{
    auto* account = dynamic_cast<VAccount*>(&opened);
    VAccountLocal* local = account != nullptr ? account->localAccount() : nullptr;
    if (local == nullptr) error = &VDomain::AccountNotHereError;
    return local != nullptr ? local->getRules() : nullptr;
}

// The rules of an account another cluster member holds are read and stored there.
ZTError readRules(const VDomainPage& page, const char* name, ZBRef<ZTArray>& rules)
{
    ZTError error = nullptr;
    if (auto* file = dynamic_cast<VDomainFile*>(page.domain)) {
        rules = ZBRef<ZTArray>::adopt(static_cast<ZTArray*>(
            file->accountGetCommand(name, localRules, getRulesCommand, &ZTArray::ID, error, true)));
    } else {
        ZBOpened<VDomainAccount> holder(page.domain->openAccount(name, error, nullptr));
        if (holder) rules = ZBRef<ZTArray>::adopt(localRules(*holder, error));
    }
    if (error != nullptr) return error;
    if (!rules) rules = ZBRef<ZTArray>::adopt(new ZTArray(0, ZTObject::plainObject));
    return nullptr;
}

ZTError storeRules(const VDomainPage& page, const char* name, ZTArray* rules)
{
    ZT_TRY(CheckCallerCoversAccount(page, name));
    auto store = [rules](VDomainAccount& opened) -> ZTError {
        auto* account = dynamic_cast<VAccount*>(&opened);
        VAccountLocal* local = account != nullptr ? account->localAccount() : nullptr;
        return local != nullptr ? local->setRules(rules) : &VDomain::AccountNotHereError;
    };
    if (auto* file = dynamic_cast<VDomainFile*>(page.domain))
        return file->accountSetCommand(name, store, setRulesCommand, rules, true);
    ZTError error = nullptr;
    ZBOpened<VDomainAccount> holder(page.domain->openAccount(name, error, nullptr));
    return holder ? store(*holder) : error;
}

// The result after a new rule set was stored: the store's error, else the page's own success
// code, else "Updated".
ZTError storedResult(ZTError stored, ZTError shown)
{
    if (stored != nullptr) return stored;
    return shown != nullptr ? shown : &UpdatedResultCode;
}

}  // namespace

VMutableData* webAccountRules(const VDomainPage& page, const char* accountName)
{
    char name[255];
    if (!realAccountName(page, accountName, &name)) return nullptr;
    ZBRef<VMutableData> loaded = ZBRef<VMutableData>::adopt(page.loadTemplate("Rules"));
    if (!loaded) return nullptr;
    putRightsLink(loaded.get(), page);
    ZBRef<ZTArray> rules;
    ZTError result = readRules(page, name, rules);
    if (result == nullptr) {
        ZTArray* newRules = nullptr;
        result = VRuleWeb::webRules(false, rules.get(), newRules, ruleMode(page), true,
                                    VHTMLLiteral("Rule/^0.html"), page.request, loaded.get(), rulesPageCharset);
        ZBRef<ZTArray> held = ZBRef<ZTArray>::adopt(newRules);
        if (held) result = storedResult(storeRules(page, name, held.get()), result);
    }
    loaded->substituteHTMLResultCode(result);
    fillAccountNames(loaded.get(), page, name);
    return loaded.pass();
}

VMutableData* webAccountRule(const VDomainPage& page, const char* accountName, char* ruleName)
{
    char name[255];
    if (!realAccountName(page, accountName, &name) || !RemoveURLEscapes(ruleName)) return nullptr;
    ZBRef<VMutableData> loaded = ZBRef<VMutableData>::adopt(page.loadTemplate("Rule"));
    if (!loaded) return nullptr;
    PutAccessRightsLink(*loaded, page, true);
    ZBRef<ZTArray> rules;
    ZTError result = readRules(page, name, rules);
    if (result == nullptr) {
        ZTArray* newRules = nullptr;
        result = VRuleWeb::webRule(false, rules.get(), newRules, ruleName, ruleMode(page), page.request,
                                   loaded.get(), rulesPageCharset);
        ZBRef<ZTArray> held = ZBRef<ZTArray>::adopt(newRules);
        if (held) result = storedResult(storeRules(page, name, held.get()), result);
    }
    loaded->substituteHTMLResultCode(result);
    fillAccountNames(loaded.get(), page, name);
    return loaded.pass();
}

VMutableData* WebAccountRPOP(const VDomainPage& page, const char* accountName)
{
    char name[255];
    if (!realAccountName(page, accountName, &name)) return nullptr;
    ZBRef<VMutableData> loaded = ZBRef<VMutableData>::adopt(page.loadTemplate("RPOP"));
    if (!loaded) return nullptr;
    putRightsLink(loaded.get(), page);
    bool editable = !page.isDomainAdministrator() || page.may("RPOPAllowed");
    // The records bring mail into the account: one holding server rights is theirs to change.
    ZTError denied = nullptr;
    if (editable && page.request->hasParameter(&keyUpdate)) denied = CheckCallerCoversAccount(page, name);
    if (denied != nullptr) editable = false;
    adminUserType editor = page.isDomainAdministrator() ? rpopDomainAdministrator : rpopServerAdministrator;
    ZTError result = VRPOPPages::webAccountRPOP(*page.domain, name, page.request, editor, *loaded, editable);
    if (denied != nullptr) result = denied;
    else if (result == nullptr && editable && page.request->hasParameter(&keyUpdate)) result = &UpdatedResultCode;
    loaded->substituteHTMLResultCode(result);
    fillAccountNames(loaded.get(), page, name);
    return loaded.pass();
}

VMutableData* VAccountPages::webAccountProcessor(const VDomainPage& page, char* path)
{
    char* slash = std::strchr(path, '/');
    if (slash == nullptr) return nullptr;
    *slash = 0;
    const char* account = path;
    char* pageName = slash + 1;
    if (strncasecmp(pageName, "WebSite/", 8) == 0) return webAccountWebSite(page, account, pageName + 8);
    if (!CheckAndRemoveHTMLSuffix(pageName)) return nullptr;
    if (strcasecmp(pageName, VDomainPages::tAccountSettingsPage) == 0) return webAccountSettings(page, account);
    if (strcasecmp(pageName, "Rules") == 0) return webAccountRules(page, account);
    if (strcasecmp(pageName, "RPOP") == 0) return WebAccountRPOP(page, account);
    if (strcasecmp(pageName, "WebUserSettings") == 0) return webAccountWebUserSettings(page, account);
    if (strncasecmp(pageName, "Rule/", 5) == 0) return webAccountRule(page, account, pageName + 5);
    return nullptr;
}

namespace {

VMutableData* accountPagesSlot(const VDomainPage& page, char* path) { return VAccountPages::webAccountProcessor(page, path); }

VDomainPages::Slots accountSlots()
{
    VDomainPages::Slots slots{};
    slots.accountList = VAccountPages::webAccountList;
    slots.accountPages = accountPagesSlot;
    slots.accountDefaults = VAccountPages::webDefaultAccountSettings;
    slots.accountTemplate = VAccountPages::webTemplateAccountSettings;
    slots.webUserDefaults = VAccountPages::webDefaultWebUserSettings;
    slots.interfaceEditor = VAccountPages::webInterfaceEditor;
    slots.viewParameters = accountViewParameters;
    return slots;
}

}  // namespace

void VAccountPages::init() { VDomainPages::install(accountSlots()); }
void VAccountPages::retire() { VDomainPages::uninstall(accountSlots()); }
