// The WebAdmin domain pages: the Domains realm (the domain list with creation, renaming and
// removal, the server-wide defaults pages, every page of one domain by name) and the pages of
// one domain, dispatched by page name for the administrators of all domains and for a domain's
// own administrator, whose rights list guards each action. Later page sets hang in through
// VDomainPages::install. Pages run on the WebAdmin session threads and keep no state; the
// slots are written at start-up only. Errors: those below, and the domain layer's.
#pragma once

// foundation
#include "foundation/ZTError.h"

// domains
#include "domains/VDomain.h"

class ZTArray;
class ZTString;
class VMutableData;
class VWebSettings;

// One request to a domain page.
struct VDomainPage {
    // Open for the call; null on the server-wide pages of the Domains realm.
    VDomain* domain = nullptr;
    VWebSettings* request = nullptr;
    int method = 0;  // VHTTPRequestHead::httpMethod
    // Null: the caller administers all domains; else the domain administrator's own rights.
    ZTArray* rights = nullptr;
    // The request came through the Domains realm (renaming and removal live there).
    bool domainsRealm = false;

    bool isDomainAdministrator() const { return rights != nullptr; }
    // Whether the caller may do what the right (or editable setting key) guards.
    bool may(const ZTString& right) const;
    bool may(const char* right) const;
    // The template name.html of the folder (null: the top of the interface; by default the
    // Accounts folder): a domain administrator's domain copy first, else the stock file. +1.
    VMutableData* loadTemplate(const char* name, const ZTString* folder) const;
    VMutableData* loadTemplate(const char* name) const;
    // The domain's name (the main domain's full name).
    void domainName(char (*buffer)[255]) const;
};

// The refusals the pages add to the domain layer's.
extern const ZTConstantString PlainKeyRefusedError;      // "a private key is taken only over a secured connection"
extern const ZTConstantString IncorrectPrivateKeyError;  // "Incorrect Private Key Format"
extern const ZTConstantString IncorrectCertificateError;  // "Incorrect Certificate Format"
extern const ZTConstantString CertificateGeneratorError;  // "Certificate Generator error"

class VDomainPages {
public:
    // The pages of other page sets, called by the dispatchers when installed (null: no page).
    struct Slots {
        // A domain's account list: its empty page path and "AccountList.html".
        VMutableData* (*accountList)(const VDomainPage& page);
        // Everything after a domain's "Account/" that no sub-realm below takes.
        VMutableData* (*accountPages)(const VDomainPage& page, char* path);
        // "Account/*Defaults/AccountSettings.html" of a domain, and with no domain the
        // Domains realm's "AccountSettings.html".
        VMutableData* (*accountDefaults)(const VDomainPage& page);
        // "Account/*Template/AccountSettings.html".
        VMutableData* (*accountTemplate)(const VDomainPage& page);
        // "Account/*Defaults/WebUserSettings.html", and with no domain "WebUserSettings.html".
        VMutableData* (*webUserDefaults)(const VDomainPage& page);
        // A domain's "WebUser/" and "WebAdmin/" realms, for every method.
        VMutableData* (*interfaceEditor)(const VDomainPage& page, char* path,
                                         VDomain::webInterface which);
        // A domain's "List/" realm.
        VMutableData* (*listPages)(const VDomainPage& page, char* path);
        // The Domains realm's "DomainsDirectory.html".
        VMutableData* (*directoryDomains)(const VDomainPage& page);
        // What a GET of these pages may see (null-terminated, null for nothing); at most
        // maxViewParameters names over all the sets.
        const char* const* viewParameters;
    };
    static constexpr int maxViewParameters = 48;

    // Page names of a domain (compared without regard to case), also the pages' templates.
    static constexpr char tAccountListPage[] = "AccountList";
    static constexpr char tRemoveAccountPage[] = "AccountRemove";
    static constexpr char tDomainSettingsPage[] = "DomainSettings";
    static constexpr char tDomainRemoveHTMLPage[] = "DomainRemove.html";
    static constexpr char tAccountRightsPage[] = "AccountRights";
    static constexpr char tDomainCertificatePage[] = "DomainCertificate";
    static constexpr char tAccountSettingsPage[] = "AccountSettings";
    static constexpr char tGroupSettingsPage[] = "GroupSettings";
    static constexpr char tDirectoryPage[] = "DomainsDirectory";

    // Registers the dispatchers with the WebAdmin site and the Master realm's rights page.
    static void init();
    static void retire();
    // At start-up, before the listeners open: the non-null members of the set fill their
    // slots; uninstall empties the slots that still hold the set's members.
    static void install(const Slots& slots);
    static void uninstall(const Slots& slots);

    // The Domains realm: path is what follows "Domains/" (suffix kept).
    static VMutableData* webMasterProcessor(VWebSettings* request, int method, char* path);
    // One domain's pages: path relative to the domain; rights as in VDomainPage.
    static VMutableData* webProcessor(const VDomainPage& page, char* path);

    // The pages (a new page, +1, or null when there is no such page).
    static VMutableData* webSettingsDomainList(VWebSettings* request);
    static VMutableData* webRemoveDomain(VWebSettings* request, const char* domainName);
    static VMutableData* webRemoveAccount(const VDomainPage& page, const char* accountName);
    static VMutableData* webSettings(const VDomainPage& page);
    static VMutableData* webDomainDefaultSettings(VWebSettings* request);
    static VMutableData* webCertificate(const VDomainPage& page);
    static VMutableData* webAccountRights(const VDomainPage& page, const char* accountName);
    // The Master realm's "AccountRights/domain/account" (".html" already cut).
    static VMutableData* webMasterAccountRights(VWebSettings* request, char* path);
    static VMutableData* webGroupProcessor(const VDomainPage& page, const char* groupName);
    static VMutableData* webForwarders(const VDomainPage& page);
    // page.domain null: the alerts of all domains.
    static VMutableData* webAlerts(const VDomainPage& page);
};

// The caller of a WebAdmin request holds "Master" (an account of the main domain).
bool CallerHoldsMaster(const VWebSettings* request);

// The right names the rights page shows and stores, each table null-terminated, in its order.
extern const char* const DomainSettingRightNames[];  // "AutoSignup", "TrailerText", ...
// (the account settings between them: VAccount::allSettingKeysWithBasic)
extern const char* const DomainObjectRightNames[];   // "CanCreateAccounts", ...
