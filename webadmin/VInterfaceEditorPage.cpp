// The interface editor of a domain: the stock files of the WebAdmin or WebUser set merged with
// the domain's own copies, upload and removal of own copies by form, and single files by GET,
// PUT and DELETE. Changing WebAdmin files needs an administrator of all domains, WebUser files
// "CanCreateWebPages" too. A WebUser file stored here is what that domain's users are served;
// here it is shown sandboxed.

// system
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileAttributes.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTReadableSource.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/VMIME.h"

// accounts
#include "accounts/VAccountMailboxes.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainWebFiles.h"

// web
#include "web/VHTTPAdminInput.h"
#include "web/VHTTPRequestHead.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VAccountPages.h"
#include "webadmin/VDomainPages.h"

namespace {

constexpr VHTMLLiteral fileRow{
    "<TR><TD ALIGN=CENTER>^R</TD><TD><A HREF=\"^n^D\">^N^D</A></TD><TD ALIGN=RIGHT>^S</TD>"
    "<TD ALIGN=RIGHT>^T</TD></TR>\r\n"};

// The folder of the set named by the first n bytes of name (its constant; the caches tell
// folders by identity), or null.
const ZTString* setFolder(const char* name, std::size_t n, VDomain::webInterface which)
{
    static const ZTString* const adminFolders[] = {&SettingsWebFolder, &AccountsWebFolder, &MonitorsWebFolder,
                                                   nullptr};
    static const ZTString* const userFolders[] = {&VDomainWebFiles::WebUserAccountDirectoryName,
                                                  &VDomainWebFiles::WebUserListsDirectoryName, nullptr};
    for (const ZTString* const* folder = which == VDomain::webAdminInterface ? adminFolders : userFolders;
         *folder != nullptr; folder++)
        if (std::strlen((*folder)->cString()) == n && strncasecmp((*folder)->cString(), name, n) == 0)
            return *folder;
    return nullptr;
}

// The folder a path begins with, the path moved past it; null at the top of the set.
const ZTString* leadingFolder(char*& path, VDomain::webInterface which)
{
    char* slash = std::strchr(path, '/');
    if (slash == nullptr) return nullptr;
    const ZTString* folder = setFolder(path, std::size_t(slash - path), which);
    if (folder != nullptr) path = slash + 1;
    return folder;
}

// The last component of an uploaded file's name (after "/", "\" or ":").
std::string lastComponent(const char* name)
{
    const char* last = name;
    for (const char* p = name; *p != 0; p++)
        if (*p == '/' || *p == '\\' || *p == ':') last = p + 1;
    return last;
}

ZTError readAll(ZTReadableSource& source, ZBMutableData& data)
{
    if (source.size() > VDomainWebFiles::maxWebInterfaceFile) return &VDomainWebFiles::WebFileTooLargeError;
    data.setLength(0);
    if (source.size() == 0) return nullptr;
    return source.read(0, data, 0, source.size());
}

// The error answer: the error's text without CR and LF as the reason.
void failWith(VWebSettings* request, ZTError error, int status)
{
    static thread_local char reason[200];
    std::size_t n = 0;
    for (const char* p = error->cString(); *p != 0 && n + 1 < sizeof reason; p++)
        if (*p != '\r' && *p != '\n') reason[n++] = *p;
    reason[n] = 0;
    request->setResponse(status, reason);
}

VMutableData* indexPage(const VDomainPage& page, const ZTString* folder, VDomain::webInterface which,
                        bool mayChange)
{
    VWebSettings* request = page.request;
    ZBRef<VMutableData> loaded = ZBRef<VMutableData>::adopt(
        page.loadTemplate(which == VDomain::webAdminInterface ? "WebAdminIndex" : "WebUserIndex"));
    if (!loaded) return nullptr;
    VMutableData* shown = loaded.get();
    ZTError result = nullptr;
    bool noneMarked = false;
    if (mayChange && page.method == VHTTPRequestHead::methodPOST) {
        if (request->hasParameter(&keyCreate)) {
            const MIMEBodyElem* part = nullptr;
            std::unique_ptr<ReadableFormSource> upload = request->getReadableBinaryParameter(&part, "Upload");
            if (upload && upload->size() > 0 && part != nullptr && part->fileName != nullptr) {
                std::string name = lastComponent(part->fileName);
                ZBMutableData data;
                result = readAll(*upload, data);
                if (result == nullptr)
                    result = page.domain->webFiles().putWebInterfaceFile(data.bytes(), data.length(), name.c_str(),
                                                                         folder, which);
                if (result == nullptr) result = &CreatedResultCode;
            }
        } else if (request->hasParameter(&keyRemove)) {
            for (int n = 0; request->hasParameter("Mark", n) && result == nullptr; n++) {
                ZBAutoreleasePool pool;
                // Room for the longest file name and one byte more: a value cut short could
                // name another file.
                char name[NAME_MAX + 2];
                if (!request->getStringParameter(name, sizeof name, "Mark", n)) continue;
                if (std::strlen(name) > NAME_MAX) result = &VDomainWebFiles::IllegalInterfaceFileNameError;
                else result = page.domain->webFiles().deleteWebInterfaceFile(name, folder, which);
            }
            // Nothing ticked removes nothing: not a success to report, nor a failure.
            noneMarked = !request->hasParameter("Mark", 0);
            if (result == nullptr && !noneMarked) result = &DeletedResultCode;
        }
    }
    std::map<std::string, std::pair<ZBRef<ZTDictionary>, bool>> entries;
    ZBRef<ZTDictionary> stock = ZBRef<ZTDictionary>::adopt(VDomainWebFiles::listDefaultWebInterfaceFiles(folder, which));
    for (unsigned int i = 0; stock && i < stock->count(); i++)
        if (auto* attributes = dynamic_cast<ZTDictionary*>(stock->objectAtIndex(i)))
            entries[stock->keyAtIndex(i)] = {ZBRef<ZTDictionary>(attributes), false};
    ZTError listError = nullptr;
    ZBRef<ZTDictionary> own = ZBRef<ZTDictionary>::adopt(page.domain->listWebInterfaceFiles(folder, listError, which));
    for (unsigned int i = 0; own && i < own->count(); i++)
        if (auto* attributes = dynamic_cast<ZTDictionary*>(own->objectAtIndex(i)))
            entries[own->keyAtIndex(i)] = {ZBRef<ZTDictionary>(attributes), true};
    VBMutableData rows, field;
    int files = 0, listed = 0;
    unsigned int total = 0;
    for (const auto& [name, entry] : entries) {
        VBMutableData row;
        row.appendHTML(fileRow);
        const ZTDictionary* attributes = entry.first.get();
        if (attributes->objectForKey(&ZTFileManager::directoryFlag) != nullptr) {
            // A stock folder that no domain copy can replace (the Directory realm's) is not listed.
            if (folder != nullptr || setFolder(name.c_str(), name.size(), which) == nullptr) continue;
            row.substituteString(VHTMLLiteral("/"), 'D');
            for (char c : {'S', 'T', 'R'}) row.substituteString(nullptr, c);
        } else {
            const auto* file = dynamic_cast<const ZTFileAttributes*>(attributes);
            unsigned int size = file != nullptr ? file->fileSize() : 0;
            row.substituteString(nullptr, 'D');
            row.substituteRoundSize(size, 'S');
            row.substituteShortDate(file != nullptr ? file->fileModificationDate() : 0, 'T', VHTMLLiteral("Not Yet"));
            if (!entry.second) row.substituteString(VHTMLLiteral("default"), 'R');
            else if (mayChange) row.substituteData(CFormHTMLCheckBox(field, "Mark", name.c_str(), false), 'R');
            else row.substituteString(VHTMLLiteral("custom"), 'R');
            files++;
            total += size;
        }
        row.substituteStringWithURLEscapes(name.c_str(), 'n');
        row.substituteStringWithHTMLEscapes(name.c_str(), 'N');
        rows.appendFragment(row);
        listed++;
    }
    if (listed == 0) shown->substituteString(tEmptyHTMLRow, 'U');
    else shown->substituteData(rows, 'U');
    shown->substituteNumber(files, 'C');
    shown->substituteRoundSize(total, 'S');
    char domainName[255];
    page.domainName(&domainName);
    shown->substituteStringWithHTMLEscapes(domainName, 'D');
    shown->deleteHTMLportion('p', !mayChange);
    if (folder != nullptr) {
        shown->substituteString(VHTMLLiteral("(^F subdirectory) <A HREF=\"../\">UP</A>"), 'F');
        shown->substituteStringWithHTMLEscapes(folder, 'F');
    } else {
        shown->substituteString(nullptr, 'F');
    }
    if (noneMarked) shown->substituteString(VHTMLLiteral("No file was marked"), 'M');
    else shown->substituteHTMLResultCode(result);
    return loaded.pass();
}

}  // namespace

VMutableData* VAccountPages::webInterfaceEditor(const VDomainPage& page, char* path, VDomain::webInterface which)
{
    VWebSettings* request = page.request;
    request->setPageExpansion(false);
    request->setNoCache(false);
    bool mayChange = which == VDomain::webAdminInterface ? page.rights == nullptr
                                                         : page.may(VDomain::keyCanModifyWebPages);
    const ZTString* folder = leadingFolder(path, which);
    // One URL decoding, then the name must be simple.
    if (!RemoveURLEscapes(path)) return nullptr;
    bool read = page.method == VHTTPRequestHead::methodGET || page.method == VHTTPRequestHead::methodHEAD;
    ZTError error = nullptr;
    // A PUT without any length is refused as the client's fault; every other failure is ours.
    int failure = 500;
    VMutableData* shown = nullptr;
    if (path[0] == 0 || strcasecmp(path, "index.html") == 0) {
        request->setContentType("text", "html");
        if (read || page.method == VHTTPRequestHead::methodPOST) return indexPage(page, folder, which, mayChange);
        error = &VAccountMailboxes::SystemAccessDeniedError;
    } else if (!VDomainWebFiles::checkWebInterfaceSimpleFileName(path)) {
        return nullptr;
    } else if (read) {
        ZTError missing = nullptr;
        ZBRef<ZTMutableData> data = ZBRef<ZTMutableData>::adopt(page.domain->getWebInterfaceFile(path, folder, missing, which));
        if (!data) data = ZBRef<ZTMutableData>::adopt(VDomainWebFiles::getDefaultWebInterfaceFile(path, folder, which));
        if (!data) return nullptr;
        // A domain administrator may have written this file: on the WebAdmin origin it runs no
        // script and posts no form, and it is sent as stored (no form token written in).
        if (!request->addResponseField("Content-Security-Policy", "sandbox")) return nullptr;
        request->setStoredFile(true);
        return new VMutableData(*data, ZTObject::plainObject);
    } else if (!mayChange) {
        error = &VAccountMailboxes::SystemAccessDeniedError;
    } else if (page.method == VHTTPRequestHead::methodPUT) {
        std::unique_ptr<ReadableFormSource> body = request->getReadableBody(nullptr);
        ZBMutableData data;
        // "Content-Length: 0" stores an empty file, as it does with a Content-Type.
        if (body) {
            error = readAll(*body, data);
        } else if (!request->statesEmptyBody()) {
            error = &ParameterErrorCode;
            failure = HTTPStatusLineOf(HTTPStatus::lengthRequired).code;
        }
        if (error == nullptr)
            error = page.domain->webFiles().putWebInterfaceFile(data.bytes(), data.length(), path, folder, which);
        if (error == nullptr) request->setResponse(HTTPStatus::created);
    } else if (page.method == VHTTPRequestHead::methodDELETE) {
        error = page.domain->webFiles().deleteWebInterfaceFile(path, folder, which);
        if (error == nullptr) request->setResponse(HTTPStatus::removed);
    }
    if (error == nullptr) return shown;
    failWith(request, error, failure);
    request->setContentType("text", "html");
    shown = new VMutableData(0, ZTObject::plainObject);
    shown->appendHTML(VHTMLLiteral("<HTML><BODY>^M</BODY></HTML>\r\n"));
    shown->substituteHTMLResultCode(error);
    return shown;
}
