// The WebAdmin account page "WebSite/": the account's personal web site index, and its files
// as stored, sandboxed on the administrators' origin.

// system
#include <cstring>
#include <strings.h>

// foundation
#include "foundation/ZTData.h"

// accounts
#include "accounts/VAccountWebSite.h"

// domains
#include "domains/VDomain.h"

// web
#include "web/VHTTPInput.h"
#include "web/VHTTPRequestHead.h"
#include "web/VWebSettings.h"

// webuser
#include "webuser/VPersonalWebSite.h"
#include "webuser/VWebMIMEParts.h"

// this folder
#include "webadmin/VAccountPages.h"
#include "webadmin/VDomainPages.h"

namespace {

bool isIndexName(const char* name) { return strcasecmp(name, "index.html") == 0; }

}  // namespace

VMutableData* webAccountWebSite(const VDomainPage& page, const char* accountName, char* path)
{
    char name[255];
    if (page.domain == nullptr || !page.domain->accountOrAliasExists(accountName, &name)) return nullptr;
    if (path[0] == 0) {
        ZBRef<VMutableData> loaded = ZBRef<VMutableData>::adopt(page.loadTemplate("WebSite"));
        if (!loaded) return nullptr;
        PutAccessRightsLink(*loaded, page, true);
        // An account holding server rights publishes only what their holders put there.
        bool editable = (!page.isDomainAdministrator() || page.may("WebSite")) &&
                        CheckCallerCoversAccount(page, name) == nullptr;
        bool changes = page.method == VHTTPRequestHead::methodPOST;
        (void)VPersonalWebSite::personalAccountWebSiteIndex(page.domain, name, page.request, loaded.get(), true,
                                                            editable, changes);
        return loaded.pass();
    }
    char file[VHTTPInput::maxPath + 1];
    if (!VPersonalWebSite::decodedFileName(path, &file) || file[0] == 0 || isIndexName(file)) return nullptr;
    unsigned int modified = 0;
    ZTError error = nullptr;
    ZBRef<ZTMutableData> stored =
        ZBRef<ZTMutableData>::adopt(VAccountWebSite::getAccountWebFile(page.domain, name, file, modified, error));
    if (!stored) return nullptr;
    // A user's file on the administrators' origin: sandboxed, and HTML only as a download.
    VWebSettings* request = page.request;
    if (!VPersonalWebSite::addSandboxFields(*request)) return nullptr;
    const char* type = request->getContentType();
    if (type != nullptr && (strcasecmp(type, "text") == 0 || std::strncmp(type, "text/", 5) == 0)) {
        const char* subtype = request->getContentSubtype();
        bool html = subtype != nullptr ? strcasecmp(subtype, "html") == 0 : strcasecmp(type, "text/html") == 0;
        if (html && !request->addResponseField("Content-Disposition",
                                                VWebMIMEParts::AttachmentDisposition(file).c_str()))
            return nullptr;
    }
    // Served as stored: no form tokens written in, no page expansion.
    request->setStoredFile(true);
    request->setNoCache(false);
    return new VMutableData(*stored, ZTObject::plainObject);
}
