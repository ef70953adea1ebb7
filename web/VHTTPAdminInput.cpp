// The WebAdmin site: realm dispatch, access rights, the page layer of its dynamic pages, the
// Buttons page, and the template loader of every WebAdmin page.

// system
#include <cstring>
#include <strings.h>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/Utils.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VStreamParking.h"
#include "kernel/VSNMP.h"

// accounts
#include "accounts/VAccount.h"
#include "accounts/VAccountMailboxes.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainWebFiles.h"

// this folder
#include "web/VHTTPAdminInput.h"
#include "web/VWebFormToken.h"
#include "web/VWebForms.h"

constinit const ZTConstantString SettingsWebFolder{"Settings"};
constinit const ZTConstantString AccountsWebFolder{"Accounts"};
constinit const ZTConstantString MonitorsWebFolder{"Monitors"};
constinit const ZTConstantString DirectoryWebFolder{"Directory"};

constinit const ZTConstantString VHTTPAdminInput::ID{"VHTTPAdmin Stream"};

namespace {

// Both pointers stay null until the setters below are called, so dynamicPage tests them before
// use. Only the address is kept: the structure a setter gets must live as long as requests can
// come. Being atomic, it can be set while other threads serve pages.
std::atomic<const VHTTPAdminInput::PageHooks*> pageHooks{nullptr};
std::atomic<const VHTTPAdminInput::DirectoryHooks*> directoryHooks{nullptr};
// Ends with a null entry, which marks the end of the list.
const char* const buttonsView[] = {"S", "R", nullptr};

constexpr unsigned int staticFileSeconds = 86400;
// A response head nearly always fits in this: it goes in front of the page without a new block.
constexpr unsigned int responseHeadRoom = 1024;

bool isDefaultPage(const char* path) { return path[0] == 0 || strcasecmp(path, "default.html") == 0; }

// The account's stored rights (+1, null for none) and whether it is of the main domain.
ZTArray* storedRights(VDomainAccount* account, bool& mainDomain)
{
    // An account without a domain has no rights and does not count as one of the main domain.
    VDomain* domain = account->getDomain();
    mainDomain = domain != nullptr && domain->isMainDomain();
    return domain != nullptr ? domain->getAccessRights(account->getName()) : nullptr;
}

// The buffer is passed as a reference to the whole array so that sizeof gives 255, not the size of
// a pointer. The name may fill up to 254 bytes, which leaves one for the final zero. An account
// that is not a VAccount gets an empty name.
void fullName(VDomainAccount* account, char (*buffer)[255])
{
    auto* full = dynamic_cast<VAccount*>(account);
    char* end = full != nullptr ? full->putFullName(*buffer, *buffer + sizeof *buffer - 1) : *buffer;
    *end = 0;
}

}  // namespace

// Looks in the domain first, if there is one, and falls back to the stock file. The name "x" with
// the extension "htm" is looked up as "x.htm"; with a null extension the name is used as given,
// which is how staticFile passes a whole path. The caller owns the page it gets; null means that
// there is none.
VMutableData* LoadWebAdminFile(const char* name, const ZTString* extension, const ZTString* folder,
                               VDomain* domain)
{
    if (name == nullptr) return nullptr;
    std::string file = name;
    if (extension != nullptr) file += std::string(".") + extension->cString();
    ZBRef<ZTMutableData> data;
    if (domain != nullptr) {
        ZTError error = nullptr;
        data = ZBRef<ZTMutableData>::adopt(
            domain->getWebInterfaceFile(file.c_str(), folder, error, VDomain::webAdminInterface));
        // A domain file that is too large ends the search: the stock file does not silently take
        // its place. After other failures, such as a file that is not there, the stock file is
        // still tried.
        if (!data && error == &VDomainWebFiles::WebFileTooLargeError) {
            domain->log(1, "Web file '%s' is too large", file.c_str());
            return nullptr;
        }
    }
    if (data) return new VMutableData(*data, ZTObject::plainObject);
    // The stock file straight into the page, with room for the response head put before it.
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(new VMutableData(0u, ZTObject::plainObject));
    if (!VDomainWebFiles::appendDefaultWebInterfaceFile(file.c_str(), folder, VDomain::webAdminInterface,
                                                        *page, responseHeadRoom))
        return nullptr;
    return page.pass();
}

VMutableData* LoadSystemMIB()
{
    VDataPtr page(8192);
    VSNMP::appendSystemMIB(page->unescaped());
    return page.pass();
}

void VHTTPAdminInput::setPageHooks(const PageHooks* hooks) { pageHooks = hooks; }
void VHTTPAdminInput::setDirectoryHooks(const DirectoryHooks* hooks) { directoryHooks = hooks; }

VStream* VHTTPAdminInput::generator() { return new VHTTPAdminInput(); }

const ZTString* VHTTPAdminInput::classID() const { return &ID; }

// The name is both the text of the response and the name of the page file. The result code is set
// first, so it holds even when no such file can be loaded; the error text is then simply not put
// in.
void VHTTPAdminInput::loadErrorFile(int code, const char* name, ZTError error, VDomain* domain)
{
    setResponse(code, name);
    setPage(LoadWebAdminFile(name, &HTMLSuffix, nullptr, domain));
    if (getPage() != nullptr) getPage()->substituteHTMLResultCode(error);
    setContentType("text", "html");
    setDynamicPage();
}

// Two owners come out of this: the callers adopt the returned pointer, which carries the reference
// from storedRights, while adminRights is built without adopt and so holds a reference of its own.
// It also sets the user name that the callers read back for their log lines, so it has to run
// before getUserName.
ZTArray* VHTTPAdminInput::identify(VDomainAccount* account, bool& mainDomain)
{
    char name[255];
    fullName(account, &name);
    setUserName(name);
    ZTArray* rights = storedRights(account, mainDomain);
    adminRights = ZBRef<ZTArray>(rights);
    adminOfMainDomain = mainDomain;
    return rights;
}

// Answers from what identify stored during this request's login. Before a login there are no
// rights and no main domain to go by.
bool VHTTPAdminInput::holdsServerRight(const char* right) const
{
    return VAccountMailboxes::hasServerAccessRight(adminOfMainDomain, adminRights.get(), right);
}

// False means that an error page with the realm is already set up and the caller only has to stop.
// A null right lets in every account that can log in.
bool VHTTPAdminInput::checkServerAccessCode(const char* realm, const char* right)
{
    // A request without credentials has not failed at anything yet, so the login page is loaded
    // without an error text.
    if (!hasAuthorization()) {
        loadAuthErrorFile(realm, nullptr, nullptr);
        return false;
    }
    ZTError error = nullptr;
    ZBOpened<VDomainAccount> account(openAccountUsingAuthorization(nullptr, error, nullptr, nullptr));
    if (!account) {
        loadAuthErrorFile(realm, error, nullptr);
        return false;
    }
    bool mainDomain = false;
    ZBRef<ZTArray> rights = ZBRef<ZTArray>::adopt(identify(account.get(), mainDomain));
    const char* name = getUserName();
    if (right != nullptr && !VAccountMailboxes::hasServerAccessRight(mainDomain, rights.get(), right)) {
        log(3, "User '%s' has no '%s' access right", name, right);
        loadAuthErrorFile(realm, &VAccountMailboxes::SystemAccessDeniedError, nullptr);
        return false;
    }
    log(4, "User '%s': access granted", name);
    return true;
}

// On true, rightsOut holds either a list that the caller must release or null for an administrator
// of all domains. On false it is null and the response is already prepared, be it an error page or
// a relayed answer.
bool VHTTPAdminInput::checkDomainAccessCode(const char* realm, VDomain* domain, ZTArray** rightsOut)
{
    *rightsOut = nullptr;
    if (!hasAuthorization()) {
        loadAuthErrorFile(realm, nullptr, nullptr);
        return false;
    }
    ZTError error = nullptr;
    unsigned int backend = 0;
    char routed[255] = {};
    ZBOpened<VDomainAccount> account(openAccountUsingAuthorization(domain, error, &backend, &routed));
    if (!account) {
        // The account is served by another cluster member: the request is relayed to its admin
        // port, and an error page is made here only if the relay itself fails. Either way the
        // result is false, because this server must not build the page too. With no backend
        // address the error is shown like any other.
        if (error == &VDomain::AccountShouldProxy && backend != 0) {
            char domainName[255];
            domain->getNameCopy(&domainName);
            if (ZTError relay = doHTTPProxy(backend, backendAdminPort.load(), domainName, "^A/^B",
                                            nullptr, "Admin", workingPath()))
                loadAuthErrorFile(realm, relay, domain);
            return false;
        }
        loadAuthErrorFile(realm, error, domain);
        return false;
    }
    bool mainDomain = false;
    ZBRef<ZTArray> rights = ZBRef<ZTArray>::adopt(identify(account.get(), mainDomain));
    const char* name = getUserName();
    auto* full = dynamic_cast<VAccount*>(account.get());
    char domainName[255];
    domain->getNameCopy(&domainName);
    // getDomainSettingsAccessRight returns an error, so a non-null result is the refusal. The null
    // test must come first, since the call reads the domain name through full.
    if (full == nullptr ||
        VAccountMailboxes::getDomainSettingsAccessRight(mainDomain, full->inDomainName(), rights.get(),
                                                        domainName, nullptr) != nullptr) {
        log(3, "User '%s' has no right to manage the '%s' domain", name, domainName);
        loadAuthErrorFile(realm, &VAccountMailboxes::SystemAccessDeniedError, domain);
        return false;
    }
    log(4, "User '%s': access to domain '%s' granted", name, domainName);
    // An administrator of all domains comes to the domain's pages without a list.
    if (!VAccountMailboxes::hasServerAccessRight(mainDomain, rights.get(), VAccount::keyAllDomainsRights))
        *rightsOut = rights.pass();
    return true;
}

VMutableData* VHTTPAdminInput::retrieveButtons()
{
    setPage(LoadWebAdminFile("Buttons", &HTMLSuffix, nullptr, nullptr));
    VMutableData* buttons = getPage();
    if (buttons == nullptr) return nullptr;
    // Both start at 0, so a request without parameters gets the variant for 0.
    int s = 0, r = 0;
    if (hasParams()) {
        (void)getNumericParameter(&s, 0, 1, "S");
        (void)getNumericParameter(&r, 0, 1, "R");
    }
    // The two letters of a pair get opposite flags. With S=1 and no R, 'Y' gets false and 'y'
    // true, while 'Z' gets true and 'z' false.
    buttons->deleteHTMLportion('Y', s != 1);
    buttons->deleteHTMLportion('y', s == 1);
    buttons->deleteHTMLportion('Z', r != 1);
    buttons->deleteHTMLportion('z', r == 1);
    buttons->substituteNumber(s, 's');
    buttons->substituteNumber(r, 'r');
    return buttons;
}

// Runs after the access check, because the token is made from the user name that the login set. A
// GET or HEAD changes nothing and only has its view parameters limited to the given list; a POST
// must bring the token back. On false the refusal page is already loaded.
bool VHTTPAdminInput::acceptForm(const char* realm, const char* const* viewParameters)
{
    // Kept in the stream for finishPage, which writes the same token into the forms of the page
    // being built. The realm is part of it, so handler, acceptForm and finishPage must agree on
    // one realm.
    formToken = VWebFormToken::adminToken(realm, getUserName());
    VHTTPRequestHead::httpMethod method = getMethod();
    if (method == VHTTPRequestHead::methodGET || method == VHTTPRequestHead::methodHEAD) {
        setViewParameters(viewParameters);
        return true;
    }
    if (method != VHTTPRequestHead::methodPOST || VWebFormToken::check(*this, formToken)) return true;
    log(2, "User '%s': a form without its token refused", getUserName());
    loadErrorFile(HTTPStatus::forbidden, &VWebFormToken::FormOutOfDateError, nullptr);
    return false;
}

void VHTTPAdminInput::finishPage(const char* realm)
{
    VMutableData* built = getPage();
    // Refusals and redirects keep their page as it is; only a page with code 200 gets the token.
    if (built == nullptr || getResponseCode() != 200) return;
    // A user's file served as stored is not the server's page: no token goes into its forms.
    if (realm != nullptr && !isStoredFile()) VWebFormToken::writeIntoForms(*built, formToken);
}

// Shown without a login: it holds nothing of the domain but its name, which is escaped for HTML.
bool VHTTPAdminInput::domainAdminPage(VDomain* domain)
{
    if (!isGetHeadOrPost()) return refuseChangeOfFile();
    setPage(LoadWebAdminFile("DomainAdmin", &HTMLSuffix, nullptr, domain));
    if (VMutableData* shown = getPage()) {
        char name[255];
        domain->getNameCopy(&name);
        shown->substituteStringWithHTMLEscapes(name, 'D');
        setDynamicPage();
    }
    return sendResponseAndProceed();
}

bool VHTTPAdminInput::staticFile(VDomain* domain)
{
    if (!isGetHeadOrPost()) return refuseChangeOfFile();
    // A stock file kept as read goes out from the kept bytes; a domain's own copy comes first.
    std::shared_ptr<const std::string> kept;
    // The kept bytes are asked for only when there is no domain. With a domain, LoadWebAdminFile
    // looks for its own copy and then for the stock file.
    if (domain == nullptr)
        kept = VDomainWebFiles::keptDefaultWebInterfaceFile(workingPath(), nullptr, VDomain::webAdminInterface);
    if (kept) setStoredPage(std::move(kept));
    else setPage(LoadWebAdminFile(workingPath(), nullptr, nullptr, domain));
    // A domain's own file ("x.htm" is a page) is served without a login on this origin: a
    // script in it would act with the credentials of whichever administrator opens it.
    if (domain != nullptr) setPolicedFile();
    // No expiry is set when nothing was found, so a missing file is not remembered by browsers for
    // a day.
    if (getPage() != nullptr) addExpiresHeader(staticFileSeconds);
    return sendResponseAndProceed();
}

// Tries the domain's pages, then "Domains", then the open pages and the other realms. Path is cut
// in place as each prefix is recognised, so the order of the tests matters. A null result means
// either that a refusal is already prepared or that no page has this path; retrieveFromSite sends
// the response in both cases.
VMutableData* VHTTPAdminInput::dynamicPage(VDomain* domain, const std::string& loginRealm)
{
    char* path = workingPath();
    const PageHooks* hooks = pageHooks.load();
    if (domain != nullptr) {
        // The domain handler sees one form of its start page, the empty path.
        if (strcasecmp(path, "default.html") == 0) path[0] = 0;
        char name[255];
        domain->getNameCopy(&name);
        // The token realm is the same however the domain was reached: for a domain "d1" it is
        // "Admin/d1", even when the login realm is plain "Admin".
        std::string realm = std::string("Admin/") + name;
        ZTArray* given = nullptr;
        // A path of the domain outside "Admin/" still names a realm: a 401 must carry a challenge.
        if (!checkDomainAccessCode(loginRealm.empty() ? realm.c_str() : loginRealm.c_str(), domain, &given))
            return nullptr;
        ZBRef<ZTArray> rights = ZBRef<ZTArray>::adopt(given);
        if (!acceptForm(realm.c_str(), hooks != nullptr ? hooks->domainView : nullptr)) return nullptr;
        if (hooks != nullptr && hooks->domain != nullptr)
            setPage(hooks->domain(domain, this, getMethod(), path, rights.get()));
        finishPage(realm.c_str());
        return getPage();
    }
    if (DoesBeginWithRealm(path, "Domains")) {
        if (!checkServerAccessCode("Domains", VAccount::keyAllDomainsRights)) return nullptr;
        if (!acceptForm("Domains", hooks != nullptr ? hooks->domainsView : nullptr)) return nullptr;
        if (hooks != nullptr && hooks->domains != nullptr)
            setPage(hooks->domains(this, getMethod(), path));
        finishPage("Domains");
        return getPage();
    }
    // The domain and "Domains" handlers above get the method and see to it themselves; the pages
    // below know only these three.
    if (!isGetHeadOrPost()) return nullptr;
    // Must come before the suffix is removed: an empty path has none and would be turned away
    // there.
    if (isDefaultPage(path)) {
        setPage(LoadWebAdminFile("default", &HTMLSuffix, nullptr, nullptr));
        return getPage();
    }
    if (!CheckAndRemoveHTMLSuffix(path)) return nullptr;
    if (DoesBeginWithRealm(path, "Directory")) {
        // The login realm is "Settings", so a browser already logged in there can use the same
        // credentials again. The forms still get a token of their own realm, "Directory".
        if (!checkServerAccessCode("Settings", VAccount::keyDirectoryRights)) return nullptr;
        const DirectoryHooks* directory = directoryHooks.load();
        if (!acceptForm("Directory", directory != nullptr ? directory->view : nullptr)) return nullptr;
        if (directory != nullptr && directory->pages != nullptr) setPage(directory->pages(this, path));
        finishPage("Directory");
        return getPage();
    }
    if (strcasecmp(path, "Hello") == 0) {
        setPage(LoadWebAdminFile("Hello", &HTMLSuffix, nullptr, nullptr));
        return getPage();
    }
    if (std::strcmp(path, "Buttons") == 0) {
        // This page asks for no login and takes no form, so its view parameters are set here and
        // not through acceptForm.
        setViewParameters(buttonsView);
        return retrieveButtons();
    }
    // The realm selects the row and goes into the form token; loginRealm is what the login
    // challenge names.
    struct Registry {
        const char* realm;
        const char* loginRealm;
        const char* right;
        VPrefixCaller* registry;
    };
    const Registry registries[] = {
        {"Settings", "Settings", VAccount::keyServerSettingsRights, WebSettingsProcessors},
        {"Monitors", "Monitors", VAccount::keyMonitoringRights, WebMonitorProcessors},
        {"Master", "Master", VAccount::keyMasterRights, WebMasterProcessors},
    };
    for (const Registry& entry : registries) {
        if (!DoesBeginWithRealm(path, entry.realm)) continue;
        // The right is checked before the path is looked up, so a user without it gets the same
        // refusal whether or not the path names an entry.
        if (!checkServerAccessCode(entry.loginRealm, entry.right)) return nullptr;
        VPrefixCaller::Found found;
        if (entry.registry == nullptr || !entry.registry->findForString(path, found)) return nullptr;
        // The registry shows a GET only the entry's own view parameters.
        if (!acceptForm(entry.realm, found.viewParameters)) return nullptr;
        showAllParameters();
        retrieveFromRealm(entry.registry);
        finishPage(entry.realm);
        return getPage();
    }
    return nullptr;
}

bool VHTTPAdminInput::retrieveFromSite()
{
    // Cleared before anything else: holdsServerRight reads these two, and the rights of an earlier
    // request on this stream must not answer for this one.
    adminRights = nullptr;
    adminOfMainDomain = false;
    if (ZTError refused = checkAccess()) return sendErrorResponse(HTTPStatus::forbidden, refused, nullptr);
    char* path = workingPath();
    if (path[0] != '/') return false;
    // Drops the leading slash. The length still counts it, so the final zero moves too: for "/ab"
    // three bytes move, "ab" and the zero.
    std::memmove(path, path + 1, std::strlen(path));

    bool guide = DoesBeginWithRealm(path, "Guide");
    if (guide || DoesBeginWithRealm(path, "Help")) {
        // With the realm cut off, what is left must be a plain file name; a path into a subfolder
        // is not served.
        if (std::strpbrk(path, "/\\") != nullptr) return false;
        if (!isGetHeadOrPost()) return refuseChangeOfFile();
        setPage(guide ? loadWebGuideFile(path) : loadWebHelpFile(path));
        if (getPage() != nullptr) addExpiresHeader(staticFileSeconds);
        return sendResponseAndProceed();
    }

    ZBOpened<VDomain> domain(openAddressedDomain(nullptr, true));
    // The main domain is handled as no domain at all, which is what leads to the server's own
    // pages further down.
    if (domain && domain->isMainDomain()) domain = nullptr;
    std::string loginRealm;
    if (domain) {
        // On a domain's own address the "Admin" prefix is optional: it only sets the realm named
        // at login.
        if (DoesBeginWithRealm(path, "Admin")) loginRealm = "Admin";
        else if (isDefaultPage(path)) return domainAdminPage(domain.get());
    } else if (DoesBeginWithRealm(path, "Admin")) {
        char* slash = std::strchr(path, '/');
        if (slash == nullptr) {
            // "Admin/d1" is sent on to the same path with a slash at its end, so that relative
            // links on the page resolve inside the domain.
            addLocationHeader(getRequestPath(), "/");
            return sendErrorResponse(HTTPStatus::moved, nullptr, nullptr);
        }
        std::string name(path, size_t(slash - path));
        ZTError error = nullptr;
        domain = ZBOpened<VDomain>(VDomain::openDomain(name.c_str(), error));
        // An unknown name (a final dot included: names are matched as installed) still gets an answer.
        if (!domain) return sendErrorResponse(HTTPStatus::notFound, nullptr, nullptr);
        // The name was copied out above because this overwrites it. From "d1/Admin/x" the name
        // "d1" is taken and "Admin/x" stays; the inner "Admin" is then cut as well and the login
        // realm becomes "Admin/d1". The added 1 moves the final zero.
        std::memmove(path, slash + 1, std::strlen(slash + 1) + 1);
        if (isDefaultPage(path)) return domainAdminPage(domain.get());
        if (DoesBeginWithRealm(path, "Admin")) loginRealm = "Admin/" + name;
    }

    // Stands before the static files, which would otherwise look for a stored file of this name.
    if (strcasecmp(path, "PelumVym-MIB.txt") == 0) {
        if (!isGetHeadOrPost()) return refuseChangeOfFile();
        setPage(LoadSystemMIB());
        return sendResponseAndProceed();
    }
    const char* type = getContentType();
    bool html = type != nullptr && std::strcmp(type, "text") == 0 && getContentSubtype() != nullptr &&
                std::strcmp(getContentSubtype(), "html") == 0;
    // A plain name of a type other than HTML is a file: "logo.gif" goes to staticFile. A path with
    // a folder in it, an HTML page and the empty path go on to the dynamic pages.
    if (!html && std::strpbrk(path, "/\\") == nullptr && path[0] != 0) return staticFile(domain.get());

    // A page is built from settings and files: a serving loop's other connections do not wait.
    VStreamParking::leaveLoop();
    // Set before the page is built, since a handler may clear it and the lines after dynamicPage
    // read what it left.
    setNoCache(true);
    setDynamicPage();
    VMutableData* built = dynamicPage(domain.get(), loginRealm);
    // A handler that serves interface files as stored clears the no-cache flag: no expansion.
    if (!isNoCache()) clearDynamicPage();
    // Error pages and files served as stored skip this. The main domain name goes in last, so it
    // also reaches the text that the handlers put into the page.
    if (built != nullptr && getResponseCode() == 200 && isNoCache()) {
        (void)addHeaderField("Cache-Control", "no-cache");
        char mainName[255];
        GetClusterZoneInfo(&mainName);
        getPage()->substituteStringWithHTMLEscapes(mainName, '$');
    }
    // The page is complete, so the domain is not held open while the response goes out.
    domain = nullptr;
    return sendResponseAndProceed();
}
