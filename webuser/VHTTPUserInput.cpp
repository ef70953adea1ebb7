// The WebUser site: the addressed domain's URL space (the session realms, the login page, files,
// guide and help, CGI, redirects, the personal-site prefix) and its error pages.

// system
#include <cstring>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTData.h"

// mailformats
#include "mailformats/Utils.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VStreamParking.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainRegistry.h"
#include "domains/VDomainWebFiles.h"

// web
#include "web/VRedirectSignature.h"
#include "web/VWebForms.h"

// this folder
#include "webuser/VHTTPUserInput.h"
#include "webuser/VWebSession.h"

constinit const ZTConstantString VHTTPUserInput::ID{"VHTTPUser Stream"};

namespace {

constexpr unsigned int plainFileSeconds = 86400;

bool endsWithNoCase(const char* text, const char* suffix)
{
    size_t n = std::strlen(text), m = std::strlen(suffix);
    return n >= m && strcasecmp(text + n - m, suffix) == 0;
}

// A name of the Files, Guide and Help realms and of the top level: one decoding, then a plain
// name (no "/" or "\", no leading "."); false when it is none.
bool decodedSimpleName(const char* raw, char (*name)[VHTTPInput::maxPath + 1])
{
    size_t n = strnlen(raw, sizeof *name - 1);
    std::memcpy(*name, raw, n);
    (*name)[n] = 0;
    return RemoveURLEscapes(*name) && VDomainWebFiles::checkWebInterfaceSimpleFileName(*name);
}

}  // namespace

VStream* VHTTPUserInput::generator() { return new VHTTPUserInput(); }

const ZTString* VHTTPUserInput::classID() const { return &ID; }

VMutableData* VHTTPUserInput::getHTMLPrototype(VDomain* domain, const char* name)
{
    ZBRef<ZTMutableData> copy = ZBRef<ZTMutableData>::adopt(
        VDomainWebFiles::getWebUserPrototype(domain, name, &HTMLSuffix, nullptr));
    return copy ? new VMutableData(*copy, ZTObject::plainObject) : nullptr;
}

void VHTTPUserInput::loadErrorFile(int code, const char* name, ZTError error, VDomain* domain)
{
    setResponse(code, name);
    setPage(getHTMLPrototype(domain, name));
    if (VMutableData* shown = getPage()) {
        shown->substituteHTMLResultCode(error);
        shown->substituteStringWithHTMLEscapes(getHost(), 'N');
        char mainName[255];
        GetClusterZoneInfo(&mainName);
        shown->substituteStringWithHTMLEscapes(mainName, 'D');
    }
    setContentType("text", "html");
    setDynamicPage();
}

bool VHTTPUserInput::retrieveFromSite()
{
    char* path = workingPath();
    if (path[0] != '/') return false;
    std::memmove(path, path + 1, std::strlen(path));
    char account[255] = {};
    ZBOpened<VDomain> domain(openAddressedDomain(&account));
    // A member passes on the browser's Host, which may name only that member (its address, a
    // domain of its own): the request it relays is served as one without a Host.
    if (!domain && account[0] == 0 && relayProven()) {
        ZTError error = nullptr;
        domain.reset(VDomainRegistry::openDomainByIPAddress(localAddress, error));
    }
    if (domain) return processDomainPage(domain.get());
    // A Host routed to an account names its personal site, else no domain at all.
    if (account[0] != 0) return personalWebSite(account, "", path);
    loadErrorFile(HTTPStatus::unknownDomain, nullptr, nullptr);
    return sendResponseAndProceed();
}

VHTTPUserInput::SiteRoute VHTTPUserInput::routePath(char* path, bool getHeadOrPost, const char* prefix)
{
    auto route = [&](SiteRoute::Kind kind) { return SiteRoute{kind, path}; };
    if (getHeadOrPost && DoesBeginWithRealm(path, "Session")) return route(SiteRoute::session);
    if (getHeadOrPost && DoesBeginWithRealm(path, "Account")) return route(SiteRoute::account);
    if (path[0] == 0 || strcasecmp(path, "default.html") == 0) return route(SiteRoute::login);
    if (DoesBeginWithRealm(path, "Files")) return route(getHeadOrPost ? SiteRoute::files : SiteRoute::noResponse);
    if (DoesBeginWithRealm(path, "ProxyLogin")) return route(SiteRoute::proxyLogin);
    for (const char* page : {"Signup.html", "Password.html", "Certificate.cer"}) {
        if (strcasecmp(path, page) == 0) return route(SiteRoute::accountPage);
    }
    if (strcasecmp(path, "Directory.html") == 0) return route(SiteRoute::guestDirectory);
    if (DoesBeginWithRealm(path, "cgi-bin")) return route(SiteRoute::cgi);
    if (DoesBeginWithRealm(path, "Prefs")) return route(SiteRoute::oldPreferences);
    if (DoesBeginWithRealm(path, "Settings")) return route(SiteRoute::preferences);
    if (DoesBeginWithRealm(path, "Guide")) return route(SiteRoute::guide);
    if (DoesBeginWithRealm(path, "Help")) return route(SiteRoute::help);
    if (DoesBeginWithRealm(path, "Lists")) return route(SiteRoute::lists);
    if (DoesBeginWithRealm(path, "Redirect")) return route(SiteRoute::redirect);
    if (DoesBeginWithRealm(path, "SRedirect")) return route(SiteRoute::secureRedirect);
    if (std::strpbrk(path, "/\\") == nullptr &&
        (endsWithNoCase(path, ".html") || endsWithNoCase(path, ".jpg") || endsWithNoCase(path, ".gif")))
        return route(getHeadOrPost ? SiteRoute::interfaceFile : SiteRoute::noResponse);
    if (prefix != nullptr && prefix[0] != 0 && strncasecmp(path, prefix, std::strlen(prefix)) == 0)
        return route(SiteRoute::personalSite);
    return route(SiteRoute::nothing);
}

bool VHTTPUserInput::processDomainPage(VDomain* domain)
{
    std::string prefix = VWebSession::personalWebSitePrefix();
    SiteRoute route = routePath(workingPath(), isGetHeadOrPost(), prefix.c_str());
    char* path = route.rest;
    // Personal sites, the stores of Settings and Prefs and the programs take PUT, DELETE and
    // MOVE; no other page here is changed by one.
    const bool takesChanges = route.kind == SiteRoute::personalSite || route.kind == SiteRoute::cgi ||
                              route.kind == SiteRoute::preferences || route.kind == SiteRoute::oldPreferences ||
                              route.kind == SiteRoute::nothing;
    if (!isGetHeadOrPost() && !takesChanges) return refuseChangeOfFile();
    // Only interface files are answered from memory: any other page may take its time, and a
    // serving loop's other connections do not wait for it.
    if (route.kind != SiteRoute::interfaceFile) VStreamParking::leaveLoop();
    switch (route.kind) {
    case SiteRoute::session:
    case SiteRoute::account:
        return sessionRealm(domain, route.kind == SiteRoute::session);
    case SiteRoute::login:
        return processLoginPage(domain, nullptr, nullptr);
    case SiteRoute::files:
    case SiteRoute::interfaceFile:
        return interfaceFile(domain, path);
    case SiteRoute::proxyLogin: {
        // Only a cluster member passes a login on, with the code of the server it came from.
        char* slash = std::strchr(path, '/');
        if (!relayProven() || slash == nullptr)
            return malformedPath();
        *slash = 0;
        char* code = slash + 1;
        if (!CheckAndRemoveHTMLSuffix(code) || VWebSession::decodeIPAddress(code) == 0)
            return malformedPath();
        return processLoginPage(domain, path, code);
    }
    case SiteRoute::accountPage:
        if (ZTError refused = checkAccess()) return sendErrorResponse(HTTPStatus::forbidden, refused, nullptr);
        return publicPage(domain, path);
    case SiteRoute::preferences:
    case SiteRoute::oldPreferences:
        if (ZTError refused = checkAccess()) return sendErrorResponse(HTTPStatus::forbidden, refused, nullptr);
        return route.kind == SiteRoute::preferences ? managePreferences(domain, path)
                                                    : manageOldPreferences(domain, path);
    case SiteRoute::guestDirectory:
        return processDirectory(domain);
    case SiteRoute::cgi: {
        if (ZTError refused = checkAccess()) return sendErrorResponse(HTTPStatus::forbidden, refused, nullptr);
        std::string folder = VWebSession::systemCGIDirectory();
        if (folder.empty()) return sendResponseAndProceed();
        return startCGI(folder.c_str(), path);
    }
    case SiteRoute::guide:
    case SiteRoute::help: {
        char name[maxPath + 1] = {};
        if (path[0] != 0 && !decodedSimpleName(path, &name)) return malformedPath();
        setPage(route.kind == SiteRoute::guide ? loadWebGuideFile(name) : loadWebHelpFile(name));
        if (getPage() != nullptr) addExpiresHeader(plainFileSeconds);
        return sendResponseAndProceed();
    }
    case SiteRoute::redirect:
    case SiteRoute::secureRedirect:
        if (ZTError refused = checkAccess()) return sendErrorResponse(HTTPStatus::forbidden, refused, nullptr);
        return redirectPage(route.kind == SiteRoute::secureRedirect);
    case SiteRoute::personalSite:
        return personalSitePrefix();
    case SiteRoute::noResponse:
        return false;
    case SiteRoute::lists:
        return processListRealm(domain, path);
    case SiteRoute::nothing:
        break;
    }
    return sendResponseAndProceed();
}

bool VHTTPUserInput::malformedPath()
{
    // A path no page of the site writes: answered, and the connection ends.
    (void)sendErrorResponse(HTTPStatus::notFound, nullptr, nullptr);
    return false;
}

bool VHTTPUserInput::interfaceFile(VDomain* domain, const char* raw)
{
    char name[maxPath + 1];
    if (!decodedSimpleName(raw, &name)) return malformedPath();
    ZTError refused = nullptr;
    ZBRef<ZTMutableData> file =
        ZBRef<ZTMutableData>::adopt(domain->webFiles().getWebUserCachedFile(name, nullptr, nullptr, &refused));
    if (!file) {
        if (refused != nullptr) return sendErrorResponse(HTTPStatus::error, refused, domain);
        return sendResponseAndProceed();
    }
    setPage(new VMutableData(*file, ZTObject::plainObject));
    // A domain administrator may have written it: a script in it would run beside the sessions.
    setPolicedFile();
    processPlainFile();
    return sendResponseAndProceed();
}

void VHTTPUserInput::processPlainFile()
{
    // Only a number is written into the field. (The session named by "SID" is not looked up:
    // its cookie is not sent outside the session realms.)
    int refresh = 0;
    if (getNumericParameter(&refresh, 15, 1000000, "RefreshIn")) {
        (void)addHeaderField("Refresh", std::to_string(refresh).c_str());
        return;
    }
    if (std::strchr(getRequestPath(), '*') == nullptr) addExpiresHeader(plainFileSeconds);
}

bool VHTTPUserInput::redirectPage(bool secure)
{
    // The signature covers what the message page linked to: the rest of the path and the query.
    std::string signedPath = workingPath();
    if (getRequestURL()[0] != 0 && std::strchr(getRequestURL(), '?') != nullptr)
        signedPath += std::strchr(getRequestURL(), '?');
    // Signed for a session whose redirect cookie this browser holds: a link passed on to
    // others sends nobody anywhere.
    const char* target = nullptr;
    for (const std::string& value : getCookiesByPrefix(VWebSession::redirectCookiePrefix)) {
        ZBData key(value.data(), value.size());
        if ((target = VRedirectSignature::checkedTarget(signedPath.c_str(), key)) != nullptr) break;
    }
    std::string url = secure ? "https://" : "http://";
    if (target != nullptr) {
        url += target;
        setPage(FormHTMLJumpPage("Redirecting", url.c_str(), nullptr, nullptr, nullptr, 0));
    }
    if (getPage() == nullptr) {
        // Not a link of ours: the target is shown, and the browser goes nowhere by itself.
        const char* slash = std::strchr(signedPath.c_str(), '/');
        url += slash != nullptr && slash - signedPath.c_str() == int(VRedirectSignature::signatureLength)
                   ? slash + 1
                   : signedPath.c_str();
        VDataPtr page(1024);
        page->appendHTML("<!DOCTYPE html>\r\n<HTML><HEAD><TITLE>Redirect</TITLE></HEAD><BODY>"
                         "<P>This link does not come from a page of this site. It points to:</P>"
                         "<P><A HREF=\"^N\" REL=\"noreferrer\">^N</A></P></BODY></HTML>\r\n");
        page->substituteStringWithHTMLEscapes(url.c_str(), 'N');
        setPage(page.pass());
    }
    setContentType("text", "html");
    setDynamicPage();
    return sendResponseAndProceed();
}

bool VHTTPUserInput::personalSitePrefix()
{
    char* path = workingPath();
    if (std::strchr(path, '/') == nullptr) {
        addLocationHeader(getRequestPath(), "/");
        return sendErrorResponse(HTTPStatus::moved, nullptr, nullptr);
    }
    char* slash = std::strchr(path, '/');
    *slash = 0;
    std::string sitePrefix = path;
    std::string account = sitePrefix.substr(VWebSession::personalWebSitePrefix().size());
    // A client may escape the name ("john%40domain"); the realm and MOVE keep it as sent.
    if (!RemovePathEscapes(account.data())) return sendResponseAndProceed();
    account.resize(std::strlen(account.c_str()));
    if (account.empty()) return sendResponseAndProceed();
    return personalWebSite(account.c_str(), sitePrefix.c_str(), slash + 1);
}
