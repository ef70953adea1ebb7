// The WebUser login and the way into a session: the login page, the login itself (a POST of
// this site's form, the password from the body only, one answer after one delay for an unknown
// name and a wrong password, on the failed-login budget of every protocol), the session
// cookies, and the look-up of the session a request names.

// system
#include <cstring>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"

// crypto
#include "crypto/CRYWipe.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VIPLists.h"
#include "kernel/VStreamLogin.h"

// accounts
#include "accounts/VAccount.h"

// mailformats
#include "mailformats/UTF8Converter.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainWebFiles.h"

// web
#include "web/VWebFormToken.h"

// this folder
#include "webuser/VHTTPUserInput.h"
#include "webuser/VWebSession.h"

constinit const ZTConstantString VHTTPUserInput::PasswordInQueryError{
    "a password is accepted only from the login form"};

namespace {

constexpr unsigned int maxNameLength = 254;

// A message posted to a session that has ended (timed out, logged out elsewhere) is shown
// back on the refusal, so that what was typed is not lost. The session's charset is gone with
// it: text that is no UTF-8 is read as Western, and every other letter goes as a reference,
// right in any page charset.
void ShowUnsentMessage(const VWebSettings& request, VMutableData& page)
{
    ZTTempBuffer body(request.getLongParameter("Body"));
    if (body.isEmpty()) {
        page.substituteString(nullptr, 'K');
        return;
    }
    std::string text;
    for (const char* name : {"To", "Cc", "Bcc", "Subject"}) {
        ZTTempBuffer value(request.getLongParameter(name));
        if (!value.isEmpty() && **value != 0) text += std::string(name) + ": " + StoredTextAsUTF8(*value) + "\n";
    }
    text += "\n" + StoredTextAsUTF8(*body);
    VBMutableData kept(unsigned(text.size()) + 256);
    kept.appendHTML("<P>This message was neither sent nor saved: copy it before you log in again.</P>\r\n"
                    "<P><TEXTAREA readonly rows=\"20\" cols=\"80\">");
    kept.appendUTF8WithHTMLEscapes(text.data(), unsigned(text.size()), "us-ascii");
    kept.appendHTML("</TEXTAREA></P>\r\n");
    page.substituteData(kept, 'K');
}

// The host and port of an absolute URL's authority ("scheme://host[:port]/..."); false for
// anything else (a user part included).
bool authorityOf(const char* url, std::string& host, std::string& port, bool& secure)
{
    const char* mark = std::strstr(url, "://");
    if (mark == nullptr) return false;
    secure = mark - url == 5 && strncasecmp(url, "https", 5) == 0;
    const char* start = mark + 3;
    size_t n = std::strcspn(start, "/?#");
    std::string authority(start, n);
    if (authority.empty() || authority.find('@') != std::string::npos) return false;
    size_t colon = authority[0] == '[' ? authority.find("]:") : authority.find(':');
    if (colon != std::string::npos && authority[0] == '[') colon++;
    host = authority.substr(0, colon);
    port = colon != std::string::npos ? authority.substr(colon + 1) : "";
    return !host.empty();
}

}  // namespace

bool VHTTPUserInput::isSameSite(const char* origin, const char* referer, const char* host,
                                const char* port)
{
    const char* given = origin != nullptr && origin[0] != 0 ? origin : referer;
    if (given == nullptr || given[0] == 0) return true;
    // "null": a page whose origin is hidden (another site's, a file, a sandbox).
    if (host == nullptr || host[0] == 0 || std::strcmp(given, "null") == 0) return false;
    std::string theirHost, theirPort;
    bool secure = false;
    if (!authorityOf(given, theirHost, theirPort, secure)) return false;
    const char* defaultPort = secure ? "443" : "80";
    std::string ours = port != nullptr && port[0] != 0 ? port : defaultPort;
    if (theirPort.empty()) theirPort = defaultPort;
    return strcasecmp(theirHost.c_str(), host) == 0 && theirPort == ours;
}

unsigned int VHTTPUserInput::clientAddress(unsigned int) const
{
    return attributedClient();
}

void VHTTPUserInput::setSessionCookies(const VWebSession& session, bool remove)
{
    auto set = [&](const std::string& name, const char* path, const std::string& proof, const char* sameSite) {
        std::string value = name + "=" + (remove ? "" : proof) + "; Path=" + path + "; HttpOnly; SameSite=" + sameSite;
        if (remove) value += "; Max-Age=0";
        if (isSecured()) value += "; Secure";
        (void)addHeaderField("Set-Cookie", value.c_str());
    };
    for (const char* path : {"/Session/", "/Account/"}) set(session.cookieName(), path, session.cookieValue(), "Strict");
    // A link of a message opens from the part's frame, another site to the browser, and the
    // redirect realms change nothing: Lax there.
    std::string name = VWebSession::redirectCookiePrefix + std::to_string(session.getID());
    std::string proof = remove ? std::string() : session.redirectCookieValue();
    for (const char* path : {"/Redirect/", "/SRedirect/"}) set(name, path, proof, "Lax");
}

// --- The session a request names ---------------------------------------------------------------

VWebSession* VHTTPUserInput::accountSession(bool fromPath)
{
    char id[VWebSession::maxIDLength + 1] = {};
    if (fromPath) {
        char* path = workingPath();
        char* slash = std::strchr(path, '/');
        if (slash == nullptr || unsigned(slash - path) >= VWebSession::maxIDLength) return nullptr;
        std::memcpy(id, path, size_t(slash - path));
        std::memmove(path, slash + 1, std::strlen(slash + 1) + 1);
    } else if (!getStringParameter(id, sizeof id, &VWebSession::keySessionID)) {
        return nullptr;
    }
    VWebSession::ParsedID parsed;
    if (!VWebSession::parseSessionID(id, unsigned(std::strlen(id)), parsed)) return nullptr;
    if (parsed.serverAddress != 0 && !VIPLists::isLocalIPAddress(parsed.serverAddress)) {
        // Requests go on only to a member of the cluster, never to any address a link names.
        if (!isClusterMember(parsed.serverAddress)) {
            log(3, "session of another server %i refused: not a cluster member", parsed.serverAddress);
            return nullptr;
        }
        std::string host = getHost();
        // A session named in the path goes on with its ID (the code removed) in the path; one
        // named by its SID parameter goes on with that parameter, which the member knows for its
        // own.
        std::string local = std::to_string(parsed.number) + "-" + std::string(parsed.token, parsed.tokenLength);
        ZTError error = fromPath ? doHTTPProxy(parsed.serverAddress, backendUserPort.load(), host.c_str(),
                                               "Session/^0/^A", local.c_str(), workingPath(), nullptr)
                                 : doHTTPProxy(parsed.serverAddress, backendUserPort.load(), host.c_str(),
                                               "^0/^A", "Account", workingPath(), nullptr);
        if (error != nullptr) loadErrorFile(HTTPStatus::error, error, nullptr);
        return nullptr;
    }
    char cookie[VWebSession::cookieLength + 2] = {};
    std::string name = std::string(VWebSession::cookiePrefix) + std::to_string(parsed.number);
    bool hasCookie = getCookie(name.c_str(), cookie, sizeof cookie);
    return VWebSession::findAndLockSession(parsed.number, parsed.token, parsed.tokenLength,
                                           hasCookie ? cookie : nullptr, clientAddress(50));
}

bool VHTTPUserInput::sessionRealm(VDomain* domain, bool fromPath)
{
    if (ZTError refused = checkAccess()) return sendErrorResponse(HTTPStatus::forbidden, refused, nullptr);
    VWebSessionUse session(accountSession(fromPath));
    if (!session) {
        if (getResponseCode() == 0) return false;
        const char* type = getContentType();
        const char* subtype = getContentSubtype();
        if (type != nullptr && std::strcmp(type, "text") == 0 && subtype != nullptr &&
            std::strcmp(subtype, "html") == 0) {
            VMutableData* page = getHTMLPrototype(domain, "Disconnected");
            if (page != nullptr) ShowUnsentMessage(*this, *page);
            setPage(page);
            setDynamicPage();
        }
        return sendResponseAndProceed();
    }
    bool post = getMethod() == VHTTPRequestHead::methodPOST;
    if (post && !session->checkFormToken(*this)) {
        session->log(2, "a form without the session's token refused");
        session.reset();
        return sendErrorResponse(HTTPStatus::forbidden, &VWebFormToken::FormOutOfDateError, domain);
    }
    bool cacheable = true;
    setPage(session->retrieveFromAccount(workingPath(), this, post, cacheable));
    if (!session->isOpen()) setSessionCookies(*session.get(), true);
    session.reset();
    if (getPage() != nullptr) {
        setDynamicPage();
        // Pages carry the session's ID and token: never kept by a shared cache. One that shows
        // the mail is not kept at all, so that going back after a logout fetches it again.
        (void)addHeaderField("Cache-Control", cacheable ? "private" : "no-cache, no-store");
    }
    return sendResponseAndProceed();
}

// --- The login -----------------------------------------------------------------------------------

bool VHTTPUserInput::processLoginPage(VDomain* domain, const char* accountName, const char* serverCode)
{
    if (!isGetHeadOrPost()) return false;
    ZTError kept = nullptr;
    bool post = getMethod() == VHTTPRequestHead::methodPOST;
    if (isInQuery("password")) {
        // A password in the address would stay in histories, logs and Referer fields.
        kept = &PasswordInQueryError;
    } else if (post && (accountName != nullptr || hasParameter("username")) && hasParameter("password")) {
        if (!isSameSite(getOrigin(), getReferer(), getHost(), getPort())) {
            log(2, "a login form from another site refused");
            kept = &VWebFormToken::FormOutOfDateError;
        } else {
            char name[maxNameLength + 1] = {};
            if (accountName != nullptr && std::strlen(accountName) < sizeof name) std::strcpy(name, accountName);
            else (void)getStringParameter(name, sizeof name, "username");
            // As long as an account's password can be (a one-way form may count only its first
            // bytes); cut shorter, a password would pass with anything after it.
            char password[VAccount::passwordBufferSize] = {};
            (void)getStringParameter(password, sizeof password, "password");
            const bool overlong = getParameter(nullptr, 0, "password") >= int(sizeof password);
            bool done = name[0] != 0 && login(name, overlong ? nullptr : password, serverCode, kept);
            CRYWipe(password, sizeof password);
            if (done) return getResponseCode() == 0 ? false : sendResponseAndProceed();
            if (kept == &AccessDeniedError) return sendErrorResponse(HTTPStatus::forbidden, kept, nullptr);
        }
    }
    if (!post) setViewParameters(nullptr);
    fillLoginPage(domain, kept);
    return sendResponseAndProceed();
}

ZTError VHTTPUserInput::webMailRefusal(VAccount& account, unsigned int client)
{
    ZTError refused = account.checkServiceEnabled(VAccessMode::WebMail);
    if (refused == nullptr && account.checkServiceEnabled(VAccessMode::Mobile) != nullptr &&
        !VIPLists::isLocalIPAddress(client) && !VIPLists::isSpecifiedClientAddress(client))
        refused = &VAccount::MobileDisabledError;
    return refused;
}

bool VHTTPUserInput::login(const char* given, const char* password,
                           const char* serverCode, ZTError& kept)
{
    long long started = VStreamMonotonicMilliseconds();
    std::string name = given;
    if (std::strpbrk(given, "@%") == nullptr && getHost()[0] != 0) name += std::string("@") + getHost();
    unsigned int client = clientAddress(30);
    if (refusedForFailures(client, name.c_str())) {
        kept = &AccessDeniedError;
        return false;
    }
    auto guessed = [&] {
        countFailedLogin(client, name.c_str(), started);
        kept = &VWebSession::LoginFailedError;
        return false;
    };
    if (password == nullptr) return guessed();

    ZTError error = nullptr;
    char routed[255] = {}, route[255] = {};
    unsigned int member = 0;
    unsigned int local = getLocalAddress();
    ZBOpened<VDomainAccount> opened(VDomain::openNamedAccount(name.c_str(), error, &local, &routed, &route, &member));
    auto* account = dynamic_cast<VAccount*>(opened.get());
    if (account == nullptr) {
        if (error == &VDomain::AccountShouldProxy && serverCode == nullptr && member != 0 &&
            isClusterMember(member)) {
            char code[VWebSession::serverCodeLength + 2];
            VWebSession::encodeIPAddress(member, code, sizeof code);
            ZTError relay = doHTTPProxy(member, backendUserPort.load(), getHost(), "^A/^0/^B.html", routed,
                                        "ProxyLogin", code);
            if (relay == nullptr) return true;
            kept = relay;
            return false;
        }
        // The server's own failure (an account it cannot read now, a controller it cannot
        // ask) is no guess: told as it is, as the other logins tell it.
        if (VStreamLogin::isServerFailure(error)) {
            releaseGuessPlace();
            kept = error;
            return false;
        }
        // Unknown names and accounts elsewhere look alike to the client.
        return guessed();
    }

    ZTError refused = webMailRefusal(*account, client);
    if (refused != nullptr) {
        // The reason is told only to who knows the password.
        unsigned int address = client;
        if (account->checkLoginPassword(password, saslClearTextMethod, &address,
                                        isSecured() ? saslOnSecureChannel : nullptr) != nullptr)
            return guessed();
        kept = refused;
        return false;
    }
    // A guess in flight when the budget ran out fails too, the right one included, and looks
    // like any wrong one.
    if (refusedForFailures(client, name.c_str())) return guessed();
    VWebSessionUse session(VWebSession::createSession(account, password, serverCode, client, isSecured(), error));
    if (!session) {
        if (error == &VAccount::IncorrectPasswordError || error == &VAccount::AccountNotFoundError)
            return guessed();
        // Any other refusal of the password check (clear text prohibited) is held as well; a
        // server out of sessions is no guess.
        if (error != &VWebSession::TooManySessionsError && error != &VWebSession::SessionFailedError)
            countFailedLogin(client, name.c_str(), started);
        kept = error;
        return false;
    }
    // The session owns the account now.
    (void)opened.release();
    forgetFailedLogins(name.c_str());
    bool cacheable = false;
    setPage(session->retrieveFromAccount(nullptr, this, true, cacheable));
    setSessionCookies(*session.get(), false);
    setContentType("text", "html");
    setDynamicPage();
    return true;
}

void VHTTPUserInput::fillLoginPage(VDomain* domain, ZTError kept)
{
    if (ZTError disabled = domain->checkServiceEnabled(VAccessMode::WebMail)) {
        loadErrorFile(HTTPStatus::failure, disabled, domain);
        return;
    }
    setPage(getHTMLPrototype(domain, "default"));
    VMutableData* page = getPage();
    setContentType("text", "html");
    setDynamicPage();
    if (page == nullptr) return;
    unsigned int client = clientAddress(30);
    bool mayLogIn = domain->serviceEnabled(VAccessMode::Mobile) || VIPLists::isLocalIPAddress(client) ||
                    VIPLists::isSpecifiedClientAddress(client);
    page->substituteStringWithHTMLEscapes(domain->getName(), '$');
    page->deleteHTMLportion('O', !(mayLogIn && domain->settings().getBooleanSetting(&VDomain::keyAutoSignup)));
    ZTArray* fields = domain->webFiles().getWebUserStringArray("GuestDirectoryFields");
    page->deleteHTMLportion('o', fields == nullptr || fields->count() == 0);
    page->deleteHTMLportion('R', !domainHasLists(domain));
    page->deleteHTMLportion('r', !domain->keys().hasActiveCert());
    page->substituteHTMLResultCode(kept);
    page->deleteHTMLportion('m', kept != &VWebSession::LoginFailedError);
}
