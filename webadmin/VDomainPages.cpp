// The domain pages' dispatchers: the Domains realm and one domain's pages by name, the slots of
// the page sets that hang in later, and their registration with the WebAdmin site.

// system
#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/Utils.h"

// kernel
#include "kernel/Server.h"

// accounts
#include "accounts/VAccount.h"

// domains
#include "domains/VDomainLocal.h"

// web
#include "web/VHTTPAdminInput.h"
#include "web/VHTTPRequestHead.h"
#include "web/VPrefixCaller.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VDomainPages.h"

namespace {

// Turns a page path into a call of the function that builds the page. The site enters through two
// hooks: the Domains realm's goes to webMasterProcessor, which serves the server-wide pages itself
// or opens the named domain and passes the rest of the path to webProcessor; a single domain's
// goes straight to webProcessor. Both share this slot table, filled by install, where an empty
// slot means a null page. A VDomainPage carries the request down, and its null rights mark an
// administrator of all domains, so whoever fills one decides what the page allows.
VDomainPages::Slots slots{};

// What a GET may see: the domain list's own names, then those of the installed sets. A domain
// page reached through the Domains realm sees the same as in its own realm.
const char* domainsView[VDomainPages::maxViewParameters + 1] = {"Limit", "Filter", "ShowAliases"};
// Empty until install adds names. The one extra element in both arrays stays null, because
// addViewNames stops adding at maxViewParameters, so the lists always end.
const char* domainView[VDomainPages::maxViewParameters + 1] = {};

// Appends the names not yet in the view, compared without regard to case. The duplicate check also
// covers names added earlier in the same call, so two sets may both list "Limit" and it takes one
// place.
void addViewNames(const char** view, const char* const* names)
{
    int n = 0;
    while (view[n] != nullptr) n++;
    for (; names != nullptr && *names != nullptr; names++) {
        bool known = false;
        for (int i = 0; i < n && !known; i++) known = strcasecmp(view[i], *names) == 0;
        // A name that finds the view full is dropped without an error, which keeps the closing
        // null in place.
        if (!known && n < VDomainPages::maxViewParameters) view[n++] = *names;
    }
}

// Relies on the numeric order of the method constants: every value up to methodPOST passes, so
// form submissions count as reads here.
bool isReadMethod(int method) { return method <= VHTTPRequestHead::methodPOST; }

// The "Domains" hook and one domain's hook of the WebAdmin site.
VMutableData* domainsHook(VWebSettings* request, int method, char* path)
{
    return VDomainPages::webMasterProcessor(request, method, path);
}

// Leaves domainsRealm false, so the settings page reached this way offers no renaming or removal,
// even to a caller whose rights are null.
VMutableData* domainHook(VDomain* domain, VWebSettings* request, int method, char* path,
                         ZTArray* rights)
{
    VDomainPage page;
    page.domain = domain;
    page.request = request;
    page.method = method;
    page.rights = rights;
    return VDomainPages::webProcessor(page, path);
}

// Points at the view arrays themselves, not at copies, so names added by a later install are
// reached through the same hooks.
const VHTTPAdminInput::PageHooks hooks = {domainsHook, domainsView, domainHook, domainView};

// The editor frame pages: their template with the domain's name.
VMutableData* frameTemplate(const VDomainPage& page, const char* name)
{
    VMutableData* shown = page.loadTemplate(name);
    if (shown == nullptr) return nullptr;
    char domainName[255];
    page.domainName(&domainName);
    shown->substituteStringWithHTMLEscapes(domainName, 'D');
    return shown;
}

// The Domains realm's rename of a domain, asked from its settings page.
VMutableData* renameDomain(VWebSettings* request, const char* oldName)
{
    // Read whole: a name too long for a domain is refused by the rename, never cut to fit.
    char newName[256];
    // No new name that fits the buffer means no page at all, and the domain is left as it was.
    if (!request->getStringParameter(newName, sizeof newName, &keyNewName)) return nullptr;
    // On failure the domain still has its old name, so the jump leads back to that domain's
    // settings page.
    if (ZTError error = VDomain::renameDomain(oldName, newName))
        return FormHTMLJumpPage("Failed to rename ^D: ^N", "^P.html", error->cString(), oldName,
                                VDomainPages::tDomainSettingsPage, 5);
    std::string lower = newName;
    // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    // The current address still contains the old name, so the jump climbs one level and enters the
    // new one: from "old.com/" to "../new.com/DomainSettings.html".
    return FormHTMLJumpPage("Renamed into ^D...", "../^D/^P.html", nullptr, lower.c_str(),
                            VDomainPages::tDomainSettingsPage, 0);
}

}  // namespace

bool VDomainPage::may(const ZTString& right) const { return may(right.cString()); }

bool VDomainPage::may(const char* right) const
{
    // The order of the tests decides the null cases: with no rights list everything is allowed,
    // even a null right; with a list, a null right is refused.
    return rights == nullptr || (right != nullptr && rights->containsCString(right));
}

VMutableData* VDomainPage::loadTemplate(const char* name, const ZTString* folder) const
{
    // The domain is passed on only for a domain administrator, so an administrator of all domains
    // gets the stock template even on a domain with its own copy.
    return LoadWebAdminFile(name, &HTMLSuffix, folder, rights != nullptr ? domain : nullptr);
}

VMutableData* VDomainPage::loadTemplate(const char* name) const
{
    return loadTemplate(name, &AccountsWebFolder);
}

void VDomainPage::domainName(char (*buffer)[255]) const
{
    if (domain != nullptr) domain->getNameCopy(buffer);
    else (*buffer)[0] = 0;
}

void VDomainPages::init()
{
    VHTTPAdminInput::setPageHooks(&hooks);
    if (WebMasterProcessors != nullptr)
        WebMasterProcessors->add(webMasterAccountRights, tAccountRightsPage, folderPrefix);
}

void VDomainPages::retire()
{
    if (WebMasterProcessors != nullptr) WebMasterProcessors->remove(webMasterAccountRights);
    VHTTPAdminInput::setPageHooks(nullptr);
}

namespace {

// f(slot, given) for each slot of the set.
template <typename F>
void forEachSlot(VDomainPages::Slots& target, const VDomainPages::Slots& given, F f)
{
    // A slot added to Slots must be added here too, or neither install nor uninstall will touch
    // it. viewParameters is left out because it is merged into the views instead.
    f(target.accountList, given.accountList);
    f(target.accountPages, given.accountPages);
    f(target.accountDefaults, given.accountDefaults);
    f(target.accountTemplate, given.accountTemplate);
    f(target.webUserDefaults, given.webUserDefaults);
    f(target.interfaceEditor, given.interfaceEditor);
    f(target.listPages, given.listPages);
    f(target.directoryDomains, given.directoryDomains);
}

}  // namespace

void VDomainPages::install(const Slots& given)
{
    // The lambda is generic because the slots are function pointers of different types. A null
    // member leaves the slot alone, so several sets can each fill their own part.
    forEachSlot(slots, given, [](auto& target, auto source) {
        if (source != nullptr) target = source;
    });
    addViewNames(domainsView, given.viewParameters);
    addViewNames(domainView, given.viewParameters);
}

void VDomainPages::uninstall(const Slots& given)
{
    forEachSlot(slots, given, [](auto& target, auto source) {
        // The comparison protects a later set: if A and then B installed accountList, uninstalling
        // A leaves B's function there.
        if (source != nullptr && target == source) target = nullptr;
    });
}

VMutableData* VDomainPages::webMasterProcessor(VWebSettings* request, int method, char* path)
{
    // A slash means a page of one domain: "example.com/Alerts.html" gives the name "example.com"
    // and the page path "Alerts.html". Without a slash the path is a server-wide page.
    if (char* slash = std::strchr(path, '/')) {
        std::string name(path, size_t(slash - path));
        char* pagePath = slash + 1;
        // Removal and renaming are answered before the domain is opened below, so this function
        // holds no open reference to it while they run.
        if (strcasecmp(pagePath, tDomainRemoveHTMLPage) == 0) return webRemoveDomain(request, name.c_str());
        // Both parameters are needed; a settings submission with only one of them goes on to the
        // ordinary settings page.
        if (strcasecmp(pagePath, "DomainSettings.html") == 0 && request->hasParameter(&keyRename) &&
            request->hasParameter(&keyNewName))
            return renameDomain(request, name.c_str());
        ZTError error = nullptr;
        // "*" names the main domain.
        ZBOpened<VDomain> domain(VDomain::openDomain(name[0] == '*' ? nullptr : name.c_str(), error));
        if (!domain) return nullptr;
        // The rights stay null, which gives the caller every right over the domain. The domain
        // stays open until webProcessor has returned its page.
        VDomainPage page;
        page.domain = domain.get();
        page.request = request;
        page.method = method;
        page.domainsRealm = true;
        return webProcessor(page, pagePath);
    }
    // The suffix is cut from the path in place, so the names below are compared without ".html".
    if (!isReadMethod(method) || !CheckAndRemoveHTMLSuffix(path)) return nullptr;
    // The domain stays null here; the slot functions and webAlerts tell the server-wide page from
    // a domain's by that.
    VDomainPage serverWide;
    serverWide.request = request;
    serverWide.method = method;
    serverWide.domainsRealm = true;
    if (strcasecmp(path, "Domains") == 0) return webSettingsDomainList(request);
    if (strcasecmp(path, "*Defaults") == 0) return webDomainDefaultSettings(request);
    if (strcasecmp(path, "Alerts") == 0) return webAlerts(serverWide);
    if (strcasecmp(path, tAccountSettingsPage) == 0)
        return slots.accountDefaults != nullptr ? slots.accountDefaults(serverWide) : nullptr;
    if (strcasecmp(path, "WebUserSettings") == 0)
        return slots.webUserDefaults != nullptr ? slots.webUserDefaults(serverWide) : nullptr;
    if (strcasecmp(path, tDirectoryPage) == 0)
        return slots.directoryDomains != nullptr ? slots.directoryDomains(serverWide) : nullptr;
    return nullptr;
}

VMutableData* VDomainPages::webProcessor(const VDomainPage& page, char* path)
{
    // The interface editors come before the method check because they also take methods other than
    // the read ones.
    if (DoesBeginWithRealm(path, "WebUser"))
        return slots.interfaceEditor != nullptr
                   ? slots.interfaceEditor(page, path, VDomain::webUserInterface)
                   : nullptr;
    if (DoesBeginWithRealm(path, "WebAdmin"))
        return slots.interfaceEditor != nullptr
                   ? slots.interfaceEditor(page, path, VDomain::webAdminInterface)
                   : nullptr;
    if (!isReadMethod(page.method)) return nullptr;
    // A matched realm is taken off the path, so the tests inside see only what follows "Account/".
    // Every way through this block returns, so nothing under it reaches the page names further
    // down.
    if (DoesBeginWithRealm(path, "Account")) {
        if (DoesBeginWithRealm(path, "*Defaults")) {
            if (!CheckAndRemoveHTMLSuffix(path)) return nullptr;
            if (strcasecmp(path, tAccountSettingsPage) == 0)
                return slots.accountDefaults != nullptr ? slots.accountDefaults(page) : nullptr;
            if (strcasecmp(path, "WebUserSettings") == 0)
                return slots.webUserDefaults != nullptr ? slots.webUserDefaults(page) : nullptr;
            return nullptr;
        }
        if (DoesBeginWithRealm(path, "*Template")) {
            if (!CheckAndRemoveHTMLSuffix(path) || strcasecmp(path, tAccountSettingsPage) != 0)
                return nullptr;
            return slots.accountTemplate != nullptr ? slots.accountTemplate(page) : nullptr;
        }
        // The path still has its suffix here, unlike the paths given to the group, rights and list
        // pages below.
        return slots.accountPages != nullptr ? slots.accountPages(page, path) : nullptr;
    }
    // The empty path is let through without a suffix because it stands for the account list; any
    // other path must end in ".html".
    if (path[0] != 0 && !CheckAndRemoveHTMLSuffix(path)) return nullptr;
    if (DoesBeginWithRealm(path, "Group")) return webGroupProcessor(page, path);
    if (path[0] == 0 || strcasecmp(path, tAccountListPage) == 0)
        return slots.accountList != nullptr ? slots.accountList(page) : nullptr;
    if (strcasecmp(path, tDomainSettingsPage) == 0) return webSettings(page);
    if (strcasecmp(path, "Alerts") == 0) return webAlerts(page);
    if (strcasecmp(path, tDomainCertificatePage) == 0) return webCertificate(page);
    for (const char* frame : {"WebUserEditor", "WebUserHeader", "WebAdminEditor", "WebAdminHeader"})
        if (strcasecmp(path, frame) == 0) return frameTemplate(page, frame);
    if (strcasecmp(path, "Forwarders") == 0) return webForwarders(page);
    if (DoesBeginWithRealm(path, tRemoveAccountPage)) return webRemoveAccount(page, path);
    if (DoesBeginWithRealm(path, tAccountRightsPage)) return webAccountRights(page, path);
    if (DoesBeginWithRealm(path, "List"))
        return slots.listPages != nullptr ? slots.listPages(page, path) : nullptr;
    return nullptr;
}

// Opens the caller's own domain and looks for the Master right in the account's stored rights. A
// missing user name, a domain that is not local or not the main one, or an account without a
// rights list gives false.
bool CallerHoldsMaster(const VWebSettings* request)
{
    const char* user = request != nullptr ? request->getUserName() : nullptr;
    if (user == nullptr || user[0] == 0) return false;
    const char* at = std::strrchr(user, '@');
    std::string name = at != nullptr ? std::string(user, size_t(at - user)) : std::string(user);
    ZTError error = nullptr;
    ZBOpened<VDomain> domain(VDomain::openDomain(at != nullptr ? at + 1 : nullptr, error));
    auto* local = dynamic_cast<VDomainLocal*>(domain.get());
    if (local == nullptr || !local->isMainDomain()) return false;
    ZBRef<ZTArray> rights = ZBRef<ZTArray>::adopt(local->getAccessRights(name.c_str()));
    return rights && rights->containsCString(VAccount::keyMasterRights);
}
