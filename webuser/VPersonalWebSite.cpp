// Personal web sites: the requests to a site (files for anyone, the index, PUT, DELETE and MOVE
// for the owner), the index page in its three places, and the session's "WebSite" page. A site
// holds its owner's HTML: every file goes out sandboxed, so its scripts never share an origin
// with the WebUser or WebAdmin pages.

// system
#include <cstring>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBOpened.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileAttributes.h"
#include "foundation/ZTReadableSource.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/FileSuffixes.h"

// accounts
#include "accounts/VAccount.h"
#include "accounts/VAccountLocal.h"
#include "accounts/VAccountMailboxes.h"
#include "accounts/VAccountWebSite.h"

// domains
#include "domains/VDomain.h"

// web
#include "web/VHTMLBodyStart.h"
#include "web/VWebFormToken.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webuser/VHTTPUserInput.h"
#include "webuser/VPersonalWebSite.h"
#include "webuser/VWebMIMEParts.h"
#include "webuser/VWebSession.h"

constinit const ZTConstantString VPersonalWebSite::NotYourAccountError{"not your account"};
constinit const ZTConstantString VPersonalWebSite::IndexNotModifiableError{
    "the index.html object cannot be modified"};
constinit const ZTConstantString VPersonalWebSite::NoResourceDataError{"no resource data specified"};
constinit const ZTConstantString VPersonalWebSite::UnknownMethodError{"Unknown HTTP method"};
constinit const ZTConstantString VPersonalWebSite::BadDestinationError{"Bad Destination"};
constinit const ZTConstantString VPersonalWebSite::SiteNotEnabledError{"the personal web site of this account is not enabled"};

namespace {

// The longest name a stored file can have.
constexpr unsigned int maxRemovedName = 255;
constexpr unsigned int maxBanner = 8192;

constexpr VHTMLLiteral fileRow{
    "<TR><TH>^3</TH><TD><A HREF=\"^5\"^4>^0</A></TD><TD ALIGN=RIGHT>^1</TD><TD ALIGN=RIGHT>^2</TD></TR>\r\n"};

bool isIndexName(const char* name) { return strcasecmp(name, "index.html") == 0; }

// Where the index's files come from and go to.
struct SiteFiles {
    VAccountLocal* account = nullptr;  // the account's own operations, or
    VDomain* domain = nullptr;         // the domain's on the named account
    const char* name = nullptr;

    ZTError put(const char* file, const ZTReadableSource& data) const
    {
        return account != nullptr ? account->putWebFile(file, data)
                                  : VAccountWebSite::putAccountWebFile(domain, name, file, data);
    }
    ZTError remove(const char* file) const
    {
        return account != nullptr ? account->deleteWebFile(file)
                                  : VAccountWebSite::deleteAccountWebFile(domain, name, file);
    }
    ZTDictionary* list(ZTError& error) const
    {
        error = nullptr;
        return account != nullptr ? account->listWebFiles()
                                  : VAccountWebSite::listAccountWebFiles(domain, name, error);
    }
};

ZTError applyForm(const SiteFiles& files, VWebSettings* request)
{
    if (request->hasParameter(&keyCreate)) {
        const MIMEBodyElem* part = nullptr;
        std::unique_ptr<ReadableFormSource> upload = request->getReadableBinaryParameter(&part, "Upload");
        if (!upload || upload->size() == 0 || part == nullptr || part->fileName == nullptr) return nullptr;
        // A browser may send the whole client path ("C:\Users\x\a.txt"): its last component.
        const char* name = SkipPathComponents(part->fileName);
        ZT_TRY(VAccountLocal::checkWebFileName(name));
        ZT_TRY(files.put(name, *upload));
        return &CreatedResultCode;
    }
    if (request->hasParameter(&keyRemove)) {
        bool removed = false;
        for (int n = 0; request->hasParameter("File", n); n++) {
            ZBAutoreleasePool pool;
            // A longer value is no stored name, and cut short it could name another file.
            if (request->getParameter(nullptr, 0, "File", n) > int(maxRemovedName))
                return &VAccountLocal::IllegalWebFileNameError;
            char name[maxRemovedName + 1];
            if (!request->getStringParameter(name, sizeof name, "File", n)) continue;
            ZT_TRY(files.remove(name));
            removed = true;
        }
        return removed ? &DeletedResultCode : nullptr;
    }
    return nullptr;
}

void substituteLimit(VMutableData* page, int64_t value, char marker, bool size)
{
    if (value < 0) page->substituteString(VHTMLLiteral("Unlimited"), marker);
    else if (size) page->substituteRoundSize(value, marker);
    else page->substituteNumber(int(value), marker);
}

// Rows, counts and names; the result at "^M" (an earlier result stays).
void fillIndex(const SiteFiles& files, VMutableData* page, bool newWindow, bool checkBoxes, ZTError result)
{
    ZTError listError = nullptr;
    ZBRef<ZTDictionary> listed = ZBRef<ZTDictionary>::adopt(files.list(listError));
    if (result == nullptr) result = listError;
    int count = 0;
    unsigned long long total = 0;
    VBMutableData field;
    for (unsigned int i = 0; listed && i < listed->count(); i++) {
        const char* name = listed->keyAtIndex(i);
        const auto* file = dynamic_cast<const ZTFileAttributes*>(listed->objectAtIndex(i));
        unsigned int size = file != nullptr ? file->fileSize() : 0;
        VBMutableData row;
        row.appendHTML(fileRow);
        if (checkBoxes) row.substituteData(CFormHTMLCheckBox(field, "File", name, false), '3');
        else row.substituteString(nullptr, '3');
        row.substituteStringWithPathEscapes(name, '5');
        row.substituteStringWithHTMLEscapes(name, '0');
        row.substituteNumber(int(size), '1');
        row.substituteShortDate(file != nullptr ? file->fileModificationDate() : 0, '2', VHTMLLiteral("Not Yet"));
        if (newWindow) row.substituteString(VHTMLLiteral(" TARGET=\"_blank\" REL=\"noopener\""), '4');
        else row.substituteString(nullptr, '4');
        row.appendMarker('U');
        page->substituteData(row, 'U');
        count++;
        total += size;
    }
    if (count == 0) page->substituteString(tEmptyHTMLRow, 'U');
    else page->substituteString(nullptr, 'U');
    page->substituteNumber(count, 'C');
    page->substituteRoundSize(int64_t(total), 'S');
    page->substituteHTMLResultCode(result);
}

}  // namespace

bool VPersonalWebSite::addSandboxFields(VWebSettings& request)
{
    return request.addResponseField("Content-Security-Policy", sandboxPolicy);
}

bool VPersonalWebSite::decodedFileName(const char* raw, char (*name)[VHTTPInput::maxPath + 1])
{
    size_t n = strnlen(raw, sizeof *name);
    if (n >= sizeof *name) return false;
    std::memcpy(*name, raw, n);
    (*name)[n] = 0;
    if (!RemovePathEscapes(*name)) return false;
    if ((*name)[0] == 0 || isIndexName(*name)) return true;
    return VAccountLocal::checkWebFileName(*name) == nullptr;
}

bool VPersonalWebSite::destinationName(const char* destination, const char* authority, const char* sitePrefix,
                                       char (*name)[VHTTPInput::maxPath + 1])
{
    // A client may name the destination as an absolute URI (RFC 4918 10.3); only one of the
    // server the request came to stands for its path.
    for (const char* scheme : {"http://", "https://"}) {
        size_t n = std::strlen(scheme);
        if (strncasecmp(destination, scheme, n) != 0) continue;
        size_t length = std::strlen(authority);
        if (length == 0 || strncasecmp(destination + n, authority, length) != 0 || destination[n + length] != '/')
            return false;
        destination += n + length;
        break;
    }
    size_t prefix = std::strlen(sitePrefix);
    if (destination[0] != '/') return false;
    const char* rest = destination + 1;
    if (prefix == 0) {
        // A site of a Host: its path is "/name"; "//name" is the prefix form with no prefix.
        if (rest[0] == '/') rest++;
    } else {
        if (std::strncmp(rest, sitePrefix, prefix) != 0 || rest[prefix] != '/') return false;
        rest += prefix + 1;
    }
    return decodedFileName(rest, name) && (*name)[0] != 0 && !isIndexName(*name);
}

void VPersonalWebSite::insertBanner(VMutableData& file, const char* banner)
{
    ZBMutableData& bytes = file.unescaped();
    unsigned int at = (unsigned int)FindHTMLBodyStart(bytes.bytes(), bytes.length());
    bytes.insertBytes(banner, (unsigned int)std::strlen(banner), at, 0);
}

ZTError VPersonalWebSite::personalWebSiteIndex(VAccountLocal* account, VWebSettings* request, VMutableData* page,
                                               bool newWindow, bool changes)
{
    ZBAutoreleasePool pool;
    SiteFiles files;
    files.account = account;
    ZTError result = changes ? applyForm(files, request) : nullptr;
    fillIndex(files, page, newWindow, true, result);
    substituteLimit(page, account->getIntSetting(&VAccount::keyWebSiteFileLimit), 'c', false);
    substituteLimit(page, account->getLargeSizeSetting(&VAccount::keyWebSiteSizeLimit), 's', true);
    page->substituteStringWithHTMLEscapes(account->getName(), 'A');
    page->substituteStringWithURLEscapes(account->getName(), 'a');
    page->substituteStringWithHTMLEscapes(account->inDomainName(), 'D');
    return nullptr;
}

ZTError VPersonalWebSite::personalAccountWebSiteIndex(VDomain* domain, const char* accountName,
                                                      VWebSettings* request, VMutableData* page, bool newWindow,
                                                      bool editable, bool changes)
{
    ZBAutoreleasePool pool;
    SiteFiles files;
    files.domain = domain;
    files.name = accountName;
    ZTError result = editable && changes ? applyForm(files, request) : nullptr;
    fillIndex(files, page, newWindow, editable, result);
    // The limits as the account sees them (its settings over the defaults).
    ZTError error = nullptr;
    ZBOpened<VDomainAccount> opened(domain->openAccount(accountName, error, nullptr));
    auto* account = dynamic_cast<VAccount*>(opened.get());
    if (account != nullptr) {
        substituteLimit(page, account->getIntSetting(&VAccount::keyWebSiteFileLimit), 'c', false);
        substituteLimit(page, account->getLargeSizeSetting(&VAccount::keyWebSiteSizeLimit), 's', true);
    } else {
        page->substituteString(nullptr, 'c');
        page->substituteString(nullptr, 's');
        page->substituteHTMLResultCode(error);
    }
    page->deleteHTMLportion('m', !editable);
    char name[255];
    domain->getNameCopy(&name);
    page->substituteStringWithHTMLEscapes(accountName, 'A');
    page->substituteStringWithURLEscapes(accountName, 'a');
    page->substituteStringWithHTMLEscapes(name, 'D');
    return nullptr;
}

// --- The site: VHTTPUserInput's requests under the personal-site prefix or a routed Host.

bool VHTTPUserInput::personalWebSite(const char* accountName, const char* sitePrefix, const char* rawFile)
{
    ZBAutoreleasePool pool;
    char file[maxPath + 1];
    if (!VPersonalWebSite::decodedFileName(rawFile, &file))
        return sendErrorResponse(HTTPStatus::failure, &VAccountLocal::IllegalWebFileNameError, nullptr);
    const bool index = isIndexName(file);
    const bool needsLogin = isGetHeadOrPost() ? index : true;

    std::string address = accountName;
    if (address.find_first_of("@%") == std::string::npos) address += std::string("@") + getHost();
    ZTError error = nullptr;
    char routed[255] = {};
    unsigned int member = 0, local = getLocalAddress();
    ZBOpened<VDomainAccount> opened(VDomain::openNamedAccount(address.c_str(), error, &local, &routed, nullptr, &member));
    auto* account = dynamic_cast<VAccount*>(opened.get());
    if (account == nullptr) {
        if (opened) error = &VDomain::AccountNotHereError;
        if (error == &VDomain::AccountShouldProxy && member != 0 && isClusterMember(member)) {
            std::string prefix = "/" + VWebSession::personalWebSitePrefix();
            ZTError relay = doHTTPProxy(member, backendUserPort.load(), getHost(), "^B^0/^A", routed, file,
                                        prefix.c_str());
            if (relay == nullptr) return false;
            error = relay;
        }
        return sendErrorResponse(HTTPStatus::failure, error, nullptr);
    }
    VAccountLocal* site = account->localAccount();
    VDomain* domain = account->getDomain();
    if (site == nullptr) return sendErrorResponse(HTTPStatus::failure, &VDomain::AccountNotHereError, nullptr);
    // No site, so nothing to log in to: said before any credentials are asked for.
    if (account->checkServiceEnabled(VAccessMode::WebSite) != nullptr)
        return sendErrorResponse(HTTPStatus::notFound, &VPersonalWebSite::SiteNotEnabledError, nullptr);
    if (needsLogin && !hasAuthorization()) {
        loadAuthErrorFile(sitePrefix, nullptr, nullptr);
        return sendResponseAndProceed();
    }

    std::string caller;
    if (needsLogin) {
        setContentType("text", "html");
        unsigned int backend = 0;
        char callerName[255] = {};
        ZBOpened<VDomainAccount> authorized(openAccountUsingAuthorization(domain, error, &backend, &callerName));
        auto* full = dynamic_cast<VAccount*>(authorized.get());
        if (full != nullptr) {
            char shown[255];
            *full->putFullName(shown, shown + sizeof shown - 1) = 0;
            caller = shown;
            bool owner = full->getDomain() == domain && strcasecmp(full->getName(), account->getName()) == 0;
            if (!owner) {
                VDomain* own = full->getDomain();
                ZBRef<ZTArray> rights = ZBRef<ZTArray>::adopt(own != nullptr ? own->getAccessRights(full->getName()) : nullptr);
                char siteDomain[255];
                domain->getNameCopy(&siteDomain);
                if (VAccountMailboxes::getDomainSettingsAccessRight(own != nullptr && own->isMainDomain(),
                                                                    full->inDomainName(), rights.get(), siteDomain,
                                                                    nullptr) != nullptr)
                    error = &VPersonalWebSite::NotYourAccountError;
            }
        } else if (error == nullptr) {
            error = &VAccount::AccountNotFoundError;
        }
        if (error != nullptr) {
            loadAuthErrorFile(sitePrefix, error, domain);
            return sendResponseAndProceed();
        }
    }

    switch (getMethod()) {
    case VHTTPRequestHead::methodGET:
    case VHTTPRequestHead::methodHEAD:
    case VHTTPRequestHead::methodPOST: {
        if (index) {
            // The site's Basic authorization stands for a WebAdmin-style token of the site.
            std::string token = VWebFormToken::adminToken(sitePrefix, caller.c_str());
            bool post = getMethod() == VHTTPRequestHead::methodPOST;
            if (!post) setViewParameters(nullptr);
            else if (!VWebFormToken::check(*this, token))
                return sendErrorResponse(HTTPStatus::forbidden, &VWebFormToken::FormOutOfDateError, domain);
            setPage(getHTMLPrototype(domain, "UserSiteIndex"));
            if (VMutableData* page = getPage()) {
                (void)VPersonalWebSite::personalWebSiteIndex(site, this, page, false, post);
                VWebFormToken::writeIntoForms(*page, token);
            }
            setContentType("text", "html");
            setDynamicPage();
            return sendResponseAndProceed();
        }
        unsigned int modified = 0;
        ZBRef<ZTMutableData> stored = ZBRef<ZTMutableData>::adopt(site->getWebFile(file, &modified));
        if (!stored) return sendResponseAndProceed();
        auto* page = new VMutableData(*stored, ZTObject::plainObject);
        setPage(page);
        setLastModified(modified);
        const char* type = getContentType();
        const char* subtype = getContentSubtype();
        bool html = type != nullptr && (subtype != nullptr ? strcasecmp(type, "text") == 0 && strcasecmp(subtype, "html") == 0
                                                           : strcasecmp(type, "text/html") == 0);
        if (html && account->getBooleanSetting(&VAccount::keyAddWebBanner)) {
            char banner[maxBanner] = {};
            domain->settings().getStringSetting(banner, sizeof banner, &VDomain::keyWebBannerText);
            if (banner[0] != 0) VPersonalWebSite::insertBanner(*page, banner);
        }
        if (!VPersonalWebSite::addSandboxFields(*this)) return sendErrorResponse(HTTPStatus::failure, nullptr, nullptr);
        return sendResponseAndProceed();
    }
    case VHTTPRequestHead::methodPUT:
    case VHTTPRequestHead::methodDELETE:
    case VHTTPRequestHead::methodMOVE:
        break;
    }
    if (index) return sendErrorResponse(HTTPStatus::failure, &VPersonalWebSite::IndexNotModifiableError, nullptr);
    if (file[0] == 0) return sendErrorResponse(HTTPStatus::failure, &VAccountLocal::IllegalWebFileNameError, nullptr);
    switch (getMethod()) {
    case VHTTPRequestHead::methodPUT: {
        const char* bodyType = nullptr;
        std::unique_ptr<ReadableFormSource> body = getReadableBody(&bodyType);
        // "Content-Length: 0" stores an empty file, as it does with a Content-Type.
        ZTReadableMemory empty("", 0, "\r\n");
        if (!body && !statesEmptyBody())
            return sendErrorResponse(HTTPStatus::failure, &VPersonalWebSite::NoResourceDataError, nullptr);
        const ZTReadableSource& source = body ? static_cast<const ZTReadableSource&>(*body) : empty;
        if (ZTError stored = site->putWebFile(file, source)) return sendErrorResponse(HTTPStatus::failure, stored, nullptr);
        addLocationHeader(getRequestPath(), "");
        setResponse(HTTPStatus::created);
        return sendResponseAndProceed();
    }
    case VHTTPRequestHead::methodDELETE:
        if (ZTError removed = site->deleteWebFile(file)) return sendErrorResponse(HTTPStatus::failure, removed, nullptr);
        setResponse(HTTPStatus::noContent);
        return sendResponseAndProceed();
    case VHTTPRequestHead::methodMOVE: {
        char target[maxPath + 1];
        if (!VPersonalWebSite::destinationName(getDestination(), requestAuthority().c_str(), sitePrefix, &target))
            return sendErrorResponse(HTTPStatus::notImplementedError, &VPersonalWebSite::BadDestinationError, domain);
        if (ZTError moved = site->renameWebFile(file, target)) return sendErrorResponse(HTTPStatus::failure, moved, nullptr);
        setResponse(HTTPStatus::created);
        return sendResponseAndProceed();
    }
    default:
        return sendErrorResponse(HTTPStatus::failure, &VPersonalWebSite::UnknownMethodError, nullptr);
    }
}

// --- The session's "WebSite" page.

namespace {

VMutableData* sessionWebSite(VWebSession& session, VWebSettings& request, VWebSession::PageContext& context)
{
    context.cacheable = false;
    VAccountLocal* account = session.getAccount() != nullptr ? session.getAccount()->localAccount() : nullptr;
    if (account == nullptr || account->checkServiceEnabled(VAccessMode::WebSite) != nullptr) return nullptr;
    if (context.rest != nullptr && context.rest[0] != 0) {
        char file[VHTTPInput::maxPath + 1];
        if (!VPersonalWebSite::decodedFileName(context.rest, &file) || file[0] == 0 || isIndexName(file))
            return nullptr;
        ZBRef<ZTMutableData> stored = ZBRef<ZTMutableData>::adopt(account->getWebFile(file, nullptr));
        if (!stored || !VPersonalWebSite::addSandboxFields(request)) return nullptr;
        context.sessionData = false;
        return new VMutableData(*stored, ZTObject::plainObject);
    }
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(session.getHTMLPrototype("WebSite"));
    if (!page) return nullptr;
    (void)VPersonalWebSite::personalWebSiteIndex(account, &request, page.get(), true, context.post);
    request.setContentType("text", "html");
    return page.pass();
}

}  // namespace

void VPersonalWebSite::init() { VWebSession::setPageHandler(VWebSession::Slot::webSite, sessionWebSite, nullptr); }
void VPersonalWebSite::retire() { VWebSession::setPageHandler(VWebSession::Slot::webSite, nullptr, nullptr); }
