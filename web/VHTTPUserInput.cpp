// The WebUser site: the addressed domain, its interface files, guide and help, error pages.

// system
#include <cstring>
#include <strings.h>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTData.h"

// mailformats
#include "mailformats/Utils.h"

// kernel
#include "kernel/Server.h"

// domains
#include "domains/VDomain.h"

// this folder
#include "web/VHTTPUserInput.h"
#include "web/VWebForms.h"

constinit const ZTConstantString VHTTPUserInput::ID{"VHTTPUser Stream"};

namespace {

constexpr unsigned int plainFileSeconds = 86400;

bool endsWithNoCase(const char* text, const char* suffix)
{
    size_t n = std::strlen(text), m = std::strlen(suffix);
    return n >= m && strcasecmp(text + n - m, suffix) == 0;
}

}  // namespace

VStream* VHTTPUserInput::generator() { return new VHTTPUserInput(); }

const ZTString* VHTTPUserInput::classID() const { return &ID; }

VMutableData* VHTTPUserInput::getHTMLPrototype(VDomain* domain, const char* name)
{
    ZBRef<ZTMutableData> copy = ZBRef<ZTMutableData>::adopt(
        VDomain::getWebUserPrototype(domain, name, &HTMLSuffix, nullptr));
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
    if (domain) return processDomainPage(domain.get());
    // A personal web site (not served), else no domain at all.
    if (account[0] == 0) loadErrorFile(503, "UnknownDomain", nullptr, nullptr);
    return sendResponseAndProceed();
}

bool VHTTPUserInput::processDomainPage(VDomain* domain)
{
    char* path = workingPath();
    if (DoesBeginWithRealm(path, "Files")) {
        if (!isGetHeadOrPost()) return false;
        if (std::strpbrk(path, "/\\") == nullptr && path[0] != '.' && path[0] != 0)
            return interfaceFile(domain, path);
        return sendResponseAndProceed();
    }
    bool guide = DoesBeginWithRealm(path, "Guide");
    if (guide || DoesBeginWithRealm(path, "Help")) {
        if (std::strpbrk(path, "/\\") != nullptr) return false;
        setPage(guide ? loadWebGuideFile(path) : loadWebHelpFile(path));
        if (getPage() != nullptr) addExpiresHeader(plainFileSeconds);
        return sendResponseAndProceed();
    }
    bool plainName = std::strpbrk(path, "/\\") == nullptr && path[0] != '.';
    bool isDefault = path[0] == 0 || strcasecmp(path, "default.html") == 0;
    if (plainName && !isDefault &&
        (endsWithNoCase(path, ".html") || endsWithNoCase(path, ".jpg") || endsWithNoCase(path, ".gif"))) {
        if (!isGetHeadOrPost()) return false;
        return interfaceFile(domain, path);
    }
    return sendResponseAndProceed();
}

bool VHTTPUserInput::interfaceFile(VDomain* domain, const char* name)
{
    ZTError refused = nullptr;
    ZBRef<ZTMutableData> file =
        ZBRef<ZTMutableData>::adopt(domain->getWebUserCachedFile(name, nullptr, nullptr, &refused));
    if (!file) {
        if (refused != nullptr) return sendErrorResponse(500, "Error", refused, domain);
        return sendResponseAndProceed();
    }
    setPage(new VMutableData(*file, ZTObject::plainObject));
    processPlainFile();
    return sendResponseAndProceed();
}

void VHTTPUserInput::processPlainFile()
{
    int refresh = 0;
    if (getNumericParameter(&refresh, 15, 1000000, "RefreshIn")) {
        (void)addHeaderField("Refresh", std::to_string(refresh).c_str());
        return;
    }
    if (std::strchr(getRequestPath(), '*') == nullptr) addExpiresHeader(plainFileSeconds);
}
