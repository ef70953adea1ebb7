// The domain list with creation of domains, and the confirmation pages of domain and account
// removal, which act only on their own form's POST.

// system
#include <climits>
#include <cstring>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTAlloc.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/MailDates.h"
#include "mailformats/TabbedFields.h"

// directory
#include "directory/VCentralDirectory.h"

// accounts
#include "accounts/VAccountAdminRules.h"
#include "accounts/VAccountMailboxes.h"

// domains
#include "domains/VDomainAliases.h"
#include "domains/VDomainDirectory.h"
#include "domains/VDomainLocal.h"

// web
#include "web/VHTTPAdminInput.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VAccountPages.h"
#include "webadmin/VDomainPages.h"

namespace {

constinit const ZTConstantString keyShowAliases{"ShowAliases"};
constinit const ZTConstantString keyCreateShared{"CreateShared"};
constinit const ZTConstantString keyCreateDirectory{"CreateDirectory"};
constinit const ZTConstantString keyIfEmpty{"IfEmpty"};

constexpr int defaultLimit = 100;

// Each row fills its own buffer before it joins the rows, so its markers never reach the page.
// A name stands URL-escaped in links ("^a") and HTML-escaped as text.
constexpr VHTMLLiteral aliasRow{
    "<TR><TD>^0</TD><TD colspan=6 ALIGN=CENTER><I><A HREF=\"^a/AccountList.html\">^1</A></I></TD>"
    "<TD><A HREF=\"^a/DomainSettings.html\">Settings</A></TD></TR>\r\n"};
constexpr VHTMLLiteral domainRow{
    "<TR><TD><A HREF=\"^a/AccountList.html\">^6</A></TD><TD>^I</TD><TD ALIGN=RIGHT>^1</TD>"
    "<TD ALIGN=RIGHT>^2</TD><TD ALIGN=RIGHT>^3</TD><TD ALIGN=RIGHT>^4</TD><TD ALIGN=RIGHT>^5</TD>"
    "<TD><A HREF=\"^a/DomainSettings.html\">Settings</A></TD></TR>\r\n"};
constexpr VHTMLLiteral closedRow{"<TR><TD><FONT COLOR=red>^0</FONT></TD></TR>\r\n"};

bool containsNoCase(const char* text, const char* part)
{
    return part[0] == 0 || strcasestr(text, part) != nullptr;
}

// The text of a form field read whole and trimmed of blanks and tabs; false when absent.
bool trimmedField(const VWebSettings* request, const ZTString* key, std::string& out)
{
    ZTTempBuffer value(request->getLongParameter(key));
    if (value.isEmpty()) return false;
    RemoveSurroundingSpacesAndTabs(*value);
    out = *value;
    return true;
}

ZTError createDomain(const VWebSettings* request, const std::string& name)
{
    ZTError result = nullptr;
    if (request->hasParameter(&keyCreate)) result = VDomainLocal::createDomain(name.c_str(), nullptr);
    if (request->hasParameter(&keyCreateShared))
        result = VDomain::createSharedDomain(name.c_str(), nullptr);
    if (request->hasParameter(&keyCreateDirectory))
        result = VDomainDirectory::createDirectoryDomain(name.c_str(), nullptr);
    return result;
}

// One domain's row: its figures while it is held open, or its name in red.
void putDomainRow(VBMutableData& rows, const char* name, int& accountTotal)
{
    VBMutableData row;
    ZTError error = nullptr;
    ZBOpened<VDomain> domain(VDomain::openDomain(name, error));
    if (!domain) {
        row.appendHTML(closedRow);
        row.substituteStringWithHTMLEscapes(name, '0');
        rows.appendFragment(row);
        return;
    }
    row.appendHTML(domainRow);
    row.substituteString(domain->isMainDomain() ? VHTMLLiteral("<B>^0</B>") : VHTMLLiteral("^0"), '6');
    row.substituteStringWithHTMLEscapes(name, '0');
    row.substituteStringWithURLEscapes(name, 'a');
    ZBRef<ZTDictionary> info = ZBRef<ZTDictionary>::adopt(domain->getDomainInfo(error));
    if (info) {
        accountTotal += info->numberAtKey(&VDomain::keyInfoAccounts);
        row.substituteStringWithHTMLEscapes(info->cStringForKey(&VDomain::keyInfoAccounts), '1');
        if (domain->isShared()) {
            row.substituteString(VHTMLLiteral("^2/^9"), '2');
            row.substituteNumber(domain->calcOpenAccounts(), '9');
        }
        row.substituteStringWithHTMLEscapes(info->cStringForKey(&VDomain::keyInfoOpenAccounts), '2');
        row.substituteStringWithHTMLEscapes(info->cStringForKey(&VDomain::keyInfoHits), '3');
        const char* last = info->cStringForKey(&VDomain::keyInfoLastOpen);
        row.substituteShortDate(last != nullptr ? ReadACAPDateFromBuffer(last) : 0, '4',
                                VHTMLLiteral("Not Yet"));
    } else {
        row.substituteStringWithHTMLEscapes(error != nullptr ? error->cString() : "", '1');
        for (char c : {'2', '3', '4'}) row.substituteString(VHTMLLiteral("???"), c);
    }
    row.substituteNumber(domain->getOpenCounter(), '5');
    ZBRef<ZTMutableString> addresses = ZBRef<ZTMutableString>::adopt(domain->addresses().stringWithIPAddresses());
    row.substituteStringWithHTMLEscapes(addresses ? addresses->cString() : "", 'I');
    rows.appendFragment(row);
}

void putAliasRow(VBMutableData& rows, const char* alias, const char* target)
{
    char mainName[255];
    if (target == nullptr || target[0] == 0) {
        if (VDomain* main = VDomain::mainDomain()) main->getNameCopy(&mainName);
        else mainName[0] = 0;
        target = mainName;
    }
    VBMutableData row;
    row.appendHTML(aliasRow);
    row.substituteStringWithHTMLEscapes(alias, '0');
    row.substituteStringWithHTMLEscapes(target, '1');
    row.substituteStringWithURLEscapes(target, 'a');
    rows.appendFragment(row);
}

}  // namespace

VMutableData* VDomainPages::webSettingsDomainList(VWebSettings* request)
{
    int limit = defaultLimit;
    (void)request->getNumericParameter(&limit, 10, INT_MAX, &keyLimit);
    char filter[100] = "";
    (void)request->getStringParameter(filter, sizeof filter, &keyFilter);
    bool showAliases = false;
    (void)request->getBooleanParameter(&showAliases, &keyShowAliases);

    ZTError result = nullptr;
    std::string newName, refusedName;
    bool asked = request->hasParameter(&keyCreate) || request->hasParameter(&keyCreateShared) ||
                 request->hasParameter(&keyCreateDirectory);
    if (asked && trimmedField(request, &keyNewName, newName) && !newName.empty()) {
        ZTError error = createDomain(request, newName);
        result = error != nullptr ? error : &CreatedResultCode;
        // A refused name stays in its field to be corrected.
        if (error != nullptr) refusedName = newName;
        // The new domain stays in sight: the filter gives way until the name passes it.
        size_t n = std::strlen(filter);
        while (error == nullptr && n > 0 && !containsNoCase(newName.c_str(), filter)) filter[--n] = 0;
    }

    ZBRef<VMutableData> loaded = ZBRef<VMutableData>::adopt(
        LoadWebAdminFile("Domains", &HTMLSuffix, &AccountsWebFolder, nullptr));
    if (!loaded) return nullptr;
    VMutableData* shown = loaded.get();
    shown->deleteHTMLportion('z', !VDomain::canCreateSharedDomains());
    shown->deleteHTMLportion('Z', !VCentralDirectory::directoryDomainsEnabled.load());
    VBMutableData field;
    shown->substituteData(FormHTMLStringField(field, &keyFilter, filter, false, 30, 99), 'F');
    shown->substituteData(FormHTMLStringField(field, &keyNewName, refusedName.c_str(), false, 30, 99), 'N');
    shown->substituteData(FormHTMLCheckBox(field, &keyShowAliases, showAliases), 'i');
    shown->substituteHTMLResultCode(result);

    int total = 0;
    ZBRef<ZTArray> names = ZBRef<ZTArray>::adopt(VDomain::listDomains(filter, limit, &total));
    ZBRef<ZTDictionary> aliases;
    if (showAliases) aliases = ZBRef<ZTDictionary>::adopt(VDomainAliases::listAllAliases(filter, limit));
    int domainRows = 0, aliasRows = 0, accountTotal = 0;
    int nNames = names ? names->count() : 0;
    unsigned int nAliases = aliases ? aliases->count() : 0;
    int i = 0;
    unsigned int j = 0;
    VBMutableData rows;
    // The two sorted lists merged, no more rows than the limit (and no more domains opened).
    while ((i < nNames || j < nAliases) && domainRows + aliasRows < limit) {
        const char* name = i < nNames ? names->cStringAtIndex(i) : nullptr;
        const char* alias = j < nAliases ? aliases->keyAtIndex(j) : nullptr;
        if (alias != nullptr && (name == nullptr || std::strcmp(alias, name) <= 0)) {
            putAliasRow(rows, alias, aliases->cStringAtIndex(j));
            j++, aliasRows++;
        } else {
            putDomainRow(rows, name != nullptr ? name : "", accountTotal);
            i++, domainRows++;
        }
    }
    if (domainRows + aliasRows == 0) shown->substituteString(tEmptyHTMLRow, 'U');
    else shown->substituteData(rows, 'U');
    shown->substituteData(FormHTMLLimitMenu(field, &keyLimit, limit), 'I');
    shown->substituteNumber(domainRows, 'C');
    if (showAliases) {
        shown->substituteString(VHTMLLiteral("^c selected"), 'c');
        shown->substituteNumber(aliasRows, 'c');
    } else {
        shown->substituteString(nullptr, 'c');
    }
    shown->substituteNumber(total, 'T');
    shown->substituteNumber(accountTotal, 't');
    return loaded.pass();
}

VMutableData* VDomainPages::webRemoveDomain(VWebSettings* request, const char* domainName)
{
    {
        ZTError unknown = nullptr;
        ZBOpened<VDomain> domain(VDomain::openDomain(domainName, unknown));
        if (!domain) return nullptr;
    }
    ZTError result = nullptr;
    if (request->hasParameter(&keyRemove)) {
        result = VDomain::removeDomain(domainName, request->hasParameter(&keyIfEmpty));
        if (result == nullptr)
            return FormHTMLJumpPage("Domain ^N removed...", "../^P.html", domainName, nullptr,
                                    "Domains", 0);
    }
    VMutableData* shown = LoadWebAdminFile("DomainRemove", &HTMLSuffix, &AccountsWebFolder, nullptr);
    if (shown == nullptr) return nullptr;
    shown->substituteStringWithHTMLEscapes(domainName, 'N');
    shown->substituteHTMLResultCode(result);
    return shown;
}

VMutableData* VDomainPages::webRemoveAccount(const VDomainPage& page, const char* accountName)
{
    if (!page.may(VDomain::keyCanCreateAccounts)) return nullptr;
    // Any kind of domain: a shared one on a cluster member sends the removal to its controller.
    VDomain* local = page.domain;
    char realName[255];
    if (local == nullptr || !local->accountOrAliasExists(accountName, &realName)) return nullptr;
    ZTError result = nullptr;
    if (page.request->hasParameter(&keyRemove)) {
        // Server rights live on main-domain accounts: only a "Master" holder takes them away.
        ZBRef<ZTArray> held = ZBRef<ZTArray>::adopt(local->getAccessRights(realName));
        bool serverRights = false;
        for (const char* const* right = VAccountAdminRules::serverRights; *right != nullptr && held; right++)
            serverRights = serverRights || held->containsCString(*right);
        if (local->isMainDomain() && serverRights && !CallerHoldsMaster(page.request))
            result = &VAccountMailboxes::SystemAccessDeniedError;
        // A domain administrator removes no one holding a right it lacks, as on the command port.
        else if (ZTError denied = CheckCallerCoversAccount(page, realName))
            result = denied;
        else
            result = local->removeAccount(realName);
        if (result == nullptr)
            return FormHTMLJumpPage("Account ^N removed", "../^P.html", realName, nullptr,
                                    VDomainPages::tAccountListPage, 0);
    }
    VMutableData* shown = page.loadTemplate(VDomainPages::tRemoveAccountPage);
    if (shown == nullptr) return nullptr;
    char domainName[255];
    page.domainName(&domainName);
    shown->substituteStringWithHTMLEscapes(realName, 'N');
    shown->substituteStringWithHTMLEscapes(domainName, 'D');
    shown->substituteHTMLResultCode(result);
    return shown;
}
