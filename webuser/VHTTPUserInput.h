// VHTTPUserInput: the WebUser site of the WebUser listener: the login (by POST only, from pages
// of this site), the Session and Account realms handed to the user's VWebSession, the domain's
// interface files, guide and help, CGI programs, redirects of signed links and error pages.
// One session per connection on the WebUser listener's threads; no state between requests.
// Errors: PasswordInQueryError; the account and session layers' errors reach the login page.
#pragma once

// system
#include <string>

// foundation
#include "foundation/ZBOpened.h"

// web
#include "web/VHTTPInput.h"

class VAccount;
class VWebSession;

class VHTTPUserInput : public VHTTPInput {
public:
    static const ZTConstantString ID;
    // "a password is accepted only from the login form"
    static const ZTConstantString PasswordInQueryError;
    // The pages without a session.
    static const ZTConstantString NoRecoveryAddressError;  // "No password recovery E-mail address has been specified"
    static const ZTConstantString RecoveryMailedResult;    // the one answer to a recovery request
    static const ZTConstantString RecoveryLinkError;       // "the link is not valid or has expired"
    static const ZTConstantString PasswordChangedResult;   // "the password has been changed"
    static const ZTConstantString TooManyRequestsError;    // sign-ups and recoveries of one address
    static const ZTConstantString NameNotAvailableError;   // a sign-up name reserved or taken

    static VStream* generator();
    static void init() {}
    static void close() {}

    // A new editable copy of the domain's WebUser page name.html (the stock one for a null
    // domain), or null.
    static VMutableData* getHTMLPrototype(VDomain* domain, const char* name);
    // Whether an Origin (else a Referer) of a form POST names this site (scheme aside, host
    // and port as the Host field gives them); a request with neither passes.
    static bool isSameSite(const char* origin, const char* referer, const char* host,
                           const char* port);

    // The rule of the site a path falls under (after its leading "/"); the realm is cut off the
    // path in place, and rest is what its handler gets. prefix: the personal-site prefix.
    struct SiteRoute {
        enum Kind {
            session, account, login, files, proxyLogin, accountPage, preferences, oldPreferences,
            guestDirectory, cgi, guide,
            help, lists, redirect, secureRedirect, interfaceFile, personalSite, nothing, noResponse
        } kind;
        char* rest;
    };
    static SiteRoute routePath(char* path, bool getHeadOrPost, const char* prefix);

    // The "Lists" realm, served by the mailing lists: page gets the rest after "Lists/" (edited
    // in place) and answers the page, or null with authorizeRealm set for a 401, or null alone
    // (404); countLists (the lists the directory shows) decides the login page's list link.
    // Installed at start-up.
    struct ListRealmRequest {
        VWebSettings& request;
        VDomain* domain;
        char* rest;
        unsigned int client;
        const char* authorization;  // the Authorization field, empty when none
        std::string authorizeRealm;
        // Set by the hook when it checked the authorization: failures slow the address.
        enum Login { notChecked, accepted, refused } login = notChecked;
    };
    struct ListRealmHooks {
        VMutableData* (*page)(ListRealmRequest& request);
        int (*countLists)(const VDomain* domain);
    };
    static void setListRealm(const ListRealmHooks* hooks);

    const ZTString* classID() const override;
    bool retrieveFromSite() override;
    void loadErrorFile(int code, const char* name, ZTError error, VDomain* domain) override;
    using VHTTPInput::loadErrorFile;

protected:
    const char* frameOptions() const override { return "SAMEORIGIN"; }

private:
    bool processDomainPage(VDomain* domain);
    bool processListRealm(VDomain* domain, char* rest);
    static bool domainHasLists(const VDomain* domain);
    bool sessionRealm(VDomain* domain, bool fromPath);
    // The session the request names (path or "SID"), found and locked, or null (a request
    // relayed to the member holding it has status 0).
    VWebSession* accountSession(bool fromPath);
    bool processLoginPage(VDomain* domain, const char* accountName, const char* serverCode);
    // The account named and checked, a session made and its first page set; false with the
    // error kept for the login page (status 0: relayed). A null password (one longer than the
    // form takes) fails as a wrong one.
    bool login(const char* name, const char* password, const char* serverCode, ZTError& kept);
    void fillLoginPage(VDomain* domain, ZTError kept);
    // Why the account may not have a WebUser session from this client (its WebMail service,
    // or Mobile for an outside address), or null.
    static ZTError webMailRefusal(VAccount& account, unsigned int client);
    bool interfaceFile(VDomain* domain, const char* name);
    // 404 for a malformed name of the Files, Guide, Help and ProxyLogin realms and the top
    // level; false: the connection ends.
    bool malformedPath();
    void processPlainFile();
    bool redirectPage(bool secure);
    bool personalSitePrefix();
    // One request to a personal site (VPersonalWebSite.cpp): account as the URL or the router
    // named it, sitePrefix the realm text ("~name", empty for a routed Host), rawFile as received.
    bool personalWebSite(const char* accountName, const char* sitePrefix, const char* rawFile);
    // Sign-up and password recovery (VWebUserSignup.cpp); false: dropped without a response.
    bool processAutoSignup(VDomain* domain);
    bool processPasswordPage(VDomain* domain);
    // GET, HEAD and POST only; the domain's WebMail, and the Mobile rule for the client.
    bool admitPublicPage(VDomain* domain);
    // The page's token (of the page, the domain and the client address): a GET sees only the
    // view; a POST without it (or from another site) gets the 403 page and false.
    bool acceptPublicForm(VDomain* domain, const char* page, std::string& token, const char* const* view);
    void publicFormPage(VDomain* domain, const char* name, const std::string& token, ZTError result, bool success);
    void sendRecoveryLink(class VAccount& account, const char* client, unsigned int now);
    // "Signup.html", "Password.html" and "Certificate.cer" (VWebUserStores.cpp).
    bool publicPage(VDomain* domain, const char* name);
    // The "Settings" and "Prefs" realms (path: the rest), the certificate, the guest directory.
    bool managePreferences(VDomain* domain, const char* path);
    bool manageOldPreferences(VDomain* domain, const char* path);
    bool processCertificatePage(VDomain* domain);
    // The stores' account (Basic authorization, WebMail service), or null with the 401 set.
    class VAccountLocal* storeAccount(VDomain* domain, ZBOpened<VDomainAccount>& opened);
    bool processDirectory(VDomain* domain);
    // The client's address: the peer's, or the one a cluster member names in its proof
    // (attributedClient; the argument, the length of a parameter once read, is unused).
    unsigned int clientAddress(unsigned int maxOriginalLength) const;
    // The two session cookies (Path /Session/ and /Account/), or their removal.
    void setSessionCookies(const VWebSession& session, bool remove);
};
