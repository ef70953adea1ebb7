// The WebAdmin account pages of one domain: the account list with account and group creation
// and the account-file import, each account's settings, rules and remote POP pages, the
// account defaults (of the server or a domain), a domain's account template and its interface
// editor. They hang
// into the domain pages' slots at start-up and keep no state. A change to an account holding
// server rights needs those rights (VAccountAdminRules). Errors: the domain and account
// layers', VAccountImport's.
#pragma once

// foundation
#include "foundation/ZTError.h"

// domains
#include "domains/VDomain.h"

class VMutableData;
class VWebSettings;
struct VDomainPage;

class VAccountPages {
public:
    // Installs the pages into the domain pages' slots; retire takes them out.
    static void init();
    static void retire();

    // The pages (a new page, +1, or null when there is no such page).
    static VMutableData* webAccountList(const VDomainPage& page);
    // path: what follows "Account/" (account name, "/", page name).
    static VMutableData* webAccountProcessor(const VDomainPage& page, char* path);
    // The defaults of a domain or (page.domain null) of every domain: WebUser preferences
    // (VWebUserSettingsPages.cpp) and account settings; a domain's account template.
    static VMutableData* webDefaultWebUserSettings(const VDomainPage& page);
    static VMutableData* webDefaultAccountSettings(const VDomainPage& page);
    static VMutableData* webTemplateAccountSettings(const VDomainPage& page);
    // A domain's "WebAdmin/" or "WebUser/" realm, for every method: the interface editor.
    static VMutableData* webInterfaceEditor(const VDomainPage& page, char* path,
                                            VDomain::webInterface which);
};

// The pages (a new page, +1, or null when there is no such page).
VMutableData* webAccountSettings(const VDomainPage& page, const char* accountName);
VMutableData* webAccountRules(const VDomainPage& page, const char* accountName);
VMutableData* webAccountRule(const VDomainPage& page, const char* accountName, char* ruleName);
VMutableData* WebAccountRPOP(const VDomainPage& page, const char* accountName);
// WebUser preferences (VWebUserSettingsPages.cpp): one account's.
VMutableData* webAccountWebUserSettings(const VDomainPage& page, const char* accountName);
// The account's personal web site "WebSite/" and its files ("WebSite/" and a file name)
// (VAccountWebSitePage.cpp).
VMutableData* webAccountWebSite(const VDomainPage& page, const char* accountName, char* path);

// The link to the account's access rights (the page's "^i" portion, "^I" its prefix, to which
// the page adds "^D" and "^a"): the Master realm's page for a "Master" holder on the main
// domain, else the domain's own; nested for a page one folder below the account's.
void PutAccessRightsLink(VMutableData& page, const VDomainPage& caller, bool nested);

// The caller may change the account: it holds every server right the account holds.
[[nodiscard]] ZTError CheckCallerCoversAccount(const VDomainPage& page, const char* accountName);
