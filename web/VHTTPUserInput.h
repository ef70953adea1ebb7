// VHTTPUserInput: the WebUser site of the WebUser listener: the login (by POST only, from pages
// of this site), the Session and Account realms handed to the user's VWebSession, the domain's
// interface files, guide and help, CGI programs, redirects of signed links and error pages.
// One session per connection on the WebUser listener's threads; no state between requests.
// Errors: PasswordInQueryError; the account and session layers' errors reach the login page.
#pragma once

// system
#include <string>

// this folder
#include "web/VHTTPInput.h"

class VWebSession;

class VHTTPUserInput : public VHTTPInput {
public:
    static const ZTConstantString ID;
    // "a password is accepted only from the login form"
    static const ZTConstantString PasswordInQueryError;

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
            session, account, login, files, proxyLogin, accountPage, guestDirectory, cgi, guide,
            help, lists, redirect, secureRedirect, interfaceFile, personalSite, nothing, noResponse
        } kind;
        char* rest;
    };
    static SiteRoute routePath(char* path, bool getHeadOrPost, const char* prefix);

    const ZTString* classID() const override;
    bool retrieveFromSite() override;
    void loadErrorFile(int code, const char* name, ZTError error, VDomain* domain) override;

protected:
    const char* frameOptions() const override { return "SAMEORIGIN"; }

private:
    bool processDomainPage(VDomain* domain);
    bool sessionRealm(VDomain* domain, bool fromPath);
    // The session the request names (path or "SID"), found and locked, or null (a request
    // relayed to the member holding it has status 0).
    VWebSession* accountSession(bool fromPath);
    bool processLoginPage(VDomain* domain, const char* accountName, const char* serverCode);
    // The account named and checked, a session made and its first page set; false with the
    // error kept for the login page (status 0: relayed).
    bool login(const char* name, const char* password, const char* serverCode, ZTError& kept);
    void fillLoginPage(VDomain* domain, ZTError kept);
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
    // The client's address: the peer's, or the "OrigIP" a cluster member passes on.
    unsigned int clientAddress(unsigned int maxOriginalLength) const;
    // The two session cookies (Path /Session/ and /Account/), or their removal.
    void setSessionCookies(const VWebSession& session, bool remove);
};
