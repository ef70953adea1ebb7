// The WebAdmin pages of WebUser preferences: one account's ("WebUserSettings" of the account
// pages) and the defaults of a domain or of every domain ("WebUserSettings" of a domain's
// "*Defaults" and of the Domains realm). They change settings only for a caller holding the
// "WebUserSettings" right (or every right) and only by a POST, which carries the form token.

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/VSettings.h"

// accounts
#include "accounts/VAccount.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainAccount.h"
#include "domains/VDomainFile.h"
#include "domains/VDomainLocal.h"
#include "domains/VDomainSettings.h"

// web
#include "web/VMutableData.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// webuser
#include "webuser/VWebSession.h"

// this folder
#include "webadmin/VAccountPages.h"
#include "webadmin/VDomainPages.h"

namespace {

// Shows and changes the WebUser preferences of one account, or the defaults of one domain or of
// all domains. Both entry points load a template, put the shared main form into it, decide whether
// the caller may edit, and leave showing and reading the fields to VWebSession. The account page
// hands over the opened account, while the defaults page hands over a settings object that it must
// store itself afterwards. Success is reported only when no earlier step left an error.
constinit const ZTConstantString rightWebUserSettings{"WebUserSettings"};
constexpr char adminCharset[] = "ISO-8859-1";

// Only a domain administrator needs the right; for other callers this answers true without asking
// for it.
bool Editable(const VDomainPage& page) { return !page.isDomainAdministrator() || page.may(rightWebUserSettings); }

// The "WebUserSettingsMain" form put at "^U" with its portion "^p" kept and "^g" removed (an
// account's page), or both removed (a defaults page).
void PutMainForm(const VDomainPage& page, VMutableData& shown, bool account)
{
    // Both callers put this form in before VWebSession fills the page, so that its fields are
    // there to be filled.
    ZBRef<VMutableData> main = ZBRef<VMutableData>::adopt(page.loadTemplate(VWebSession::tWebSettingsMainPage));
    if (!main) {
        shown.substituteString(nullptr, 'U');
        return;
    }
    main->deleteHTMLportion('p', !account);
    main->deleteHTMLportion('g', true);
    shown.substituteData(*main, 'U');
}

}  // namespace

VMutableData* webAccountWebUserSettings(const VDomainPage& page, const char* accountName)
{
    char name[255];
    // From here on name, as the domain fills it in, replaces accountName, so the rights check, the
    // page's texts and the opened account agree even when an alias was asked for.
    if (page.domain == nullptr || !page.domain->accountOrAliasExists(accountName, &name)) return nullptr;
    ZBRef<VMutableData> shown = ZBRef<VMutableData>::adopt(page.loadTemplate("WebUserSettings"));
    if (!shown) return nullptr;
    char domainName[255];
    page.domainName(&domainName);
    PutAccessRightsLink(*shown, page, false);
    shown->substituteStringWithHTMLEscapes(name, 'A');
    shown->substituteStringWithURLEscapes(name, 'a');
    shown->substituteStringWithHTMLEscapes(domainName, 'D');
    PutMainForm(page, *shown, true);
    bool editable = Editable(page);
    ZTError result = nullptr;
    if (editable && page.request->hasParameter(&keyUpdate)) result = CheckCallerCoversAccount(page, name);
    // A refusal turns the update into a plain view. This has to come before the "m" portion and
    // the VWebSession call, which both go by editable; result keeps the refusal.
    if (result != nullptr) editable = false;
    shown->deleteHTMLportion('m', !editable);
    ZTError error = nullptr;
    ZBOpened<VDomainAccount> holder(page.domain->openAccount(name, error, nullptr));
    // The cast also turns away an opened account of another kind, which is reported as
    // AccountNotHereError unless openAccount gave an error.
    auto* account = holder ? dynamic_cast<VAccount*>(holder.get()) : nullptr;
    if (account == nullptr) {
        result = error != nullptr ? error : &VDomain::AccountNotHereError;
    } else {
        ZTError shownError = VWebSession::displayAndModifyAccountWebUserSettings(*page.request, *shown, account, editable,
                                                                                 adminCharset);
        if (result == nullptr) result = shownError;
        if (result == nullptr && editable && page.request->hasParameter(&keyUpdate)) result = &UpdatedResultCode;
    }
    shown->substituteHTMLResultCode(result, result == &UpdatedResultCode);
    return shown.pass();
}

VMutableData* VAccountPages::webDefaultWebUserSettings(const VDomainPage& page)
{
    ZBRef<VMutableData> shown = ZBRef<VMutableData>::adopt(page.loadTemplate("WebUserDefaults"));
    if (!shown) return nullptr;
    // No domain means the defaults for all domains: that page keeps the "G" portion, a domain's
    // page the "g" one.
    const bool domainPage = page.domain != nullptr;
    shown->deleteHTMLportion('G', domainPage);
    shown->deleteHTMLportion('g', !domainPage);
    PutMainForm(page, *shown, false);
    const bool editable = Editable(page);
    shown->deleteHTMLportion('m', !editable);
    ZBRef<VSettings> settings;
    if (domainPage) settings = ZBRef<VSettings>::adopt(page.domain->settings().getDefaultWebUserSettings());
    else if (VDomainSettings::allAccountsWebUserDefaultSettings != nullptr)
        settings = ZBRef<VSettings>::adopt(new VSettings(*VDomainSettings::allAccountsWebUserDefaultSettings));
    // Where no defaults were found an empty object stands in, so a first update has something to
    // fill and store.
    if (!settings) settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    // A domain's page also passes the defaults for all domains; the page of those defaults passes
    // null.
    ZTError result = VWebSession::displayAndModifyWebUserSettings(
        *page.request, *shown, settings.get(), domainPage ? VDomainSettings::allAccountsWebUserDefaultSettings : nullptr,
        editable, adminCharset);
    // Stored only after the form went through without an error. The page decides where: the
    // defaults for all domains, or the VDomainFile itself; another kind of domain gets
    // AccountNotHereError.
    if (result == nullptr && editable && page.request->hasParameter(&keyUpdate)) {
        if (!domainPage) {
            result = VDomainLocal::setAllAccountsDefaultWebUserSettings(settings.get());
        } else if (auto* file = dynamic_cast<VDomainFile*>(page.domain)) {
            result = file->setDefaultWebUserSettings(settings.get());
        } else {
            result = &VDomain::AccountNotHereError;
        }
        if (result == nullptr) result = &UpdatedResultCode;
    }
    if (domainPage) {
        char domainName[255];
        page.domainName(&domainName);
        shown->substituteStringWithHTMLEscapes(domainName, 'D');
    }
    shown->substituteStringWithHTMLEscapes("Default", 'A');
    shown->substituteHTMLResultCode(result, result == &UpdatedResultCode);
    return shown.pass();
}
