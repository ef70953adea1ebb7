// VHTTPAdminInput: the WebAdmin site: realms (Guide, Help, Admin, Domains, Directory, Settings,
// Monitors, Master, Hello, Buttons), static files and the MIB without a login, every dynamic
// page behind its right (Basic authorization), and the page layer of its forms (below).
// LoadWebAdminFile loads the templates of every WebAdmin page. One session per connection on
// the WebAdmin listener's threads; the hooks are installed at start-up.
// Errors: none of its own (the site's pages show the login and account errors).
#pragma once

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"

// this folder
#include "web/VHTTPInput.h"

class ZTString;
class VMutableData;

// Template folders of the interface.
extern const ZTConstantString SettingsWebFolder;   // "Settings"
extern const ZTConstantString AccountsWebFolder;   // "Accounts"
extern const ZTConstantString MonitorsWebFolder;   // "Monitors"
extern const ZTConstantString DirectoryWebFolder;  // "Directory"

// The page template name.extension (no extension: name alone) of the folder (null: the top of
// the interface): the domain's own file first when a domain is given, else the stock one of the
// application folder. A new page (plain) owned by the caller, or null.
VMutableData* LoadWebAdminFile(const char* name, const ZTString* extension, const ZTString* folder,
                               VDomain* domain);
// The MIB text of the server's SNMP subtree as a new page (plain).
VMutableData* LoadSystemMIB();

// The page layer of a dynamic page:
//   - a GET or HEAD shows the page only the view parameters it declared (the registry entry's
//     list, PageHooks' lists, "S" and "R" for Buttons);
//   - a POST runs the page only with the form token of the realm and administrator
//     (VWebFormToken); otherwise nothing changes and the 403 "Forbidden" page says why;
//   - the token is written into every POST form of the page sent.
class VHTTPAdminInput : public VHTTPInput {
public:
    static const ZTConstantString ID;

    // The pages of the Domains realm and of one domain, installed by their page set (none:
    // those realms give no page). Each declares its view parameters.
    struct PageHooks {
        VMutableData* (*domains)(VWebSettings* request, int method, char* path);
        const char* const* domainsView;
        VMutableData* (*domain)(VDomain* domain, VWebSettings* request, int method, char* path,
                                ZTArray* rights);
        const char* const* domainView;
    };
    static void setPageHooks(const PageHooks* hooks);
    // The Directory realm's pages (path without the realm and ".html") and what a GET of them
    // may see, installed by their own page set (none: the realm gives no page).
    struct DirectoryHooks {
        VMutableData* (*pages)(VWebSettings* request, char* path);
        const char* const* view;
    };
    static void setDirectoryHooks(const DirectoryHooks* hooks);

    static VStream* generator();
    static void init() {}
    static void close() {}

    const ZTString* classID() const override;
    bool retrieveFromSite() override;
    void loadErrorFile(int code, const char* name, ZTError error, VDomain* domain) override;
    using VHTTPInput::loadErrorFile;

    // True when the request's administrator holds the server right (null: any account);
    // otherwise the 401 page is set.
    bool checkServerAccessCode(const char* realm, const char* right);
    // True when the administrator may manage the domain, with the rights array for the
    // domain's pages (+1, the caller releases; null for an administrator of all domains).
    // Otherwise the 401 page is set, or the request went to the member that holds the account
    // (status 0).
    bool checkDomainAccessCode(const char* realm, VDomain* domain, ZTArray** rights);
    VMutableData* retrieveButtons();
    // The rights the request's administrator logged in with (checkServerAccessCode,
    // checkDomainAccessCode).
    bool holdsServerRight(const char* right) const override;

protected:
    // The interface editor frames its own pages; no other site may frame any.
    const char* frameOptions() const override { return "SAMEORIGIN"; }

private:
    // The request's administrator: its full name becomes the user name; its stored rights (+1,
    // null for none) and whether it is of the main domain.
    ZTArray* identify(VDomainAccount* account, bool& mainDomain);
    bool domainAdminPage(VDomain* domain);
    bool staticFile(VDomain* domain);
    VMutableData* dynamicPage(VDomain* domain, const std::string& loginRealm);
    // The page layer's part around one dynamic page (see the head of this file).
    bool acceptForm(const char* realm, const char* const* viewParameters);
    void finishPage(const char* realm);

    std::string formToken;
    // Of the administrator identified for this request; cleared when a request starts.
    ZBRef<ZTArray> adminRights;
    bool adminOfMainDomain = false;
};
