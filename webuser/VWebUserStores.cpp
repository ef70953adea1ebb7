// The WebUser pages without a session that clients fetch: the two preference stores (the
// "Settings" realm of roaming files, the older "Prefs" realm of data-set attributes), the
// domain's certificate and the guest directory. The stores take a Basic authorization of an
// account that may use WebMail, and names that stay inside the account's own folder or set.

// system
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBOpened.h"
#include "foundation/ZTData.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTReadableSource.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/VCryptography.h"

// directory
#include "directory/VDataSet.h"

// accounts
#include "accounts/VAccount.h"
#include "accounts/VAccountLocal.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainWebFiles.h"

// web
#include "web/VDirectorySearchPages.h"
#include "web/VWebForms.h"

// this folder
#include "webuser/VHTTPUserInput.h"
#include "webuser/VPersonalWebSite.h"
#include "webuser/VPrefsPath.h"

namespace {

// Answers WebUser requests by loading a page, status or error into the request object and then
// calling sendResponseAndProceed. Both preference stores start in storeAccount, which yields the
// local account or has already loaded the refusal. The caller's ZBOpened must outlive every use of
// that account. The Settings store then works on one decoded file name, while the Prefs store
// splits its path into sub-sets, entry and attribute and works on an opened data set. Failures
// that leave the method switches meet in a shared log-and-answer tail.
constinit const ZTConstantString AttributeNotFoundError{"attribute is not found"};
constinit const ZTConstantString PrefsBadDestinationError{"bad destination"};
constinit const ZTConstantString PrefsUnknownMethodError{"unknown method"};
constinit const ZTConstantString BadPrefsPathError{"bad path"};

// A status text: the error's text without CR or LF (the reason goes into the status line).
const char* statusText(ZTError error)
{
    // One buffer per thread: the returned text holds until the next call on the same thread, so
    // two results can't be used side by side.
    static thread_local char text[200];
    size_t n = 0;
    // Copies at most 199 characters, leaving the last byte for the terminating zero. A longer text
    // is cut, and a null error gives an empty string.
    for (const char* p = error != nullptr ? error->cString() : ""; *p != 0 && n + 1 < sizeof text; p++)
        text[n++] = (*p == '\r' || *p == '\n') ? ' ' : *p;
    text[n] = 0;
    return text;
}

}  // namespace

// Picks the page by name without regard to case, so "certificate.CER" finds the certificate. A
// name that matches nothing sends the response as it stands, with no page loaded here.
bool VHTTPUserInput::publicPage(VDomain* domain, const char* name)
{
    if (strcasecmp(name, "Signup.html") == 0) return processAutoSignup(domain);
    if (strcasecmp(name, "Password.html") == 0) return processPasswordPage(domain);
    if (strcasecmp(name, "Certificate.cer") == 0) return processCertificatePage(domain);
    return sendResponseAndProceed();
}

bool VHTTPUserInput::processCertificatePage(VDomain* domain)
{
    ZBRef<VKeyAndCert> pair = ZBRef<VKeyAndCert>::adopt(domain->keys().readKeyAndCert());
    // A missing pair and a pair with an empty certificate are the same to the client: both get the
    // not-found page.
    if (!pair || pair->certificate.length() == 0) {
        loadErrorFile(HTTPStatus::notFound, nullptr, domain);
        return sendResponseAndProceed();
    }
    auto* page = new VMutableData(0, ZTObject::plainObject);
    // Only the certificate member of the pair goes into the page, as raw bytes that get no
    // escaping.
    page->unescaped().appendBytes(pair->certificate.bytes(), pair->certificate.length());
    setPage(page);
    setContentType("application/pkix-cert", nullptr);
    return sendResponseAndProceed();
}

bool VHTTPUserInput::processDirectory(VDomain* domain)
{
    // Returning false here sends nothing and leaves the request to the caller. Every other path
    // sends a response.
    if (!isGetHeadOrPost()) return false;
    // A guest searches as "anyone": the directory's access rights decide what it sees.
    setPage(getHTMLPrototype(domain, "Directory"));
    // Without a prototype the filling is skipped, but the response is still sent as dynamic HTML.
    if (VMutableData* page = getPage()) {
        ZTArray* fields = domain->webFiles().getWebUserStringArray("GuestDirectoryFields");
        bool filled = webDomainDirectory(domain->getName(), nullptr, fields, this, page, nullptr, nullptr);
        // The two calls take opposite conditions, so one of the portions is always dropped: a
        // filled search loses 's', an unfilled one loses 'S'.
        page->deleteHTMLportion('S', !filled);
        page->deleteHTMLportion('s', filled);
        page->substituteHTMLResultCode(nullptr);
        page->substituteStringWithHTMLEscapes(domain->getName(), '$');
    }
    setContentType("text", "html");
    setDynamicPage();
    return sendResponseAndProceed();
}

// Returns a pointer borrowed from the account held in opened, so the caller declares opened first
// and keeps it for as long as it uses the result. On null the error page is already loaded and the
// caller only has to send it.
VAccountLocal* VHTTPUserInput::storeAccount(VDomain* domain, ZBOpened<VDomainAccount>& opened)
{
    ZTError error = nullptr;
    unsigned int backend = 0;
    char name[255] = {};
    // opened takes the account even when a later check refuses it, so it is let go when the
    // caller's scope ends, not here.
    opened.reset(openAccountUsingAuthorization(domain, error, &backend, &name));
    auto* account = dynamic_cast<VAccount*>(opened.get());
    // As at a login: the password alone is not enough without the WebMail service, nor from
    // outside without Mobile.
    if (account != nullptr) error = webMailRefusal(*account, clientAddress(30));
    else if (error == nullptr) error = &VAccount::AccountNotFoundError;
    // A refusal found above keeps its own error. The "not here" error is used only for an account
    // that passed the checks but has no local side.
    VAccountLocal* local = account != nullptr ? account->localAccount() : nullptr;
    if (error == nullptr && local == nullptr) error = &VDomain::AccountNotHereError;
    if (error == nullptr) return local;
    loadAuthErrorFile("Prefs", error, domain);
    return nullptr;
}

bool VHTTPUserInput::managePreferences(VDomain* domain, const char* path)
{
    // Declared before opened, so it is destroyed after it: the account is let go first, then the
    // pool is drained.
    ZBAutoreleasePool pool;
    ZTError error = nullptr;
    ZBOpened<VDomainAccount> opened;
    VAccountLocal* local = storeAccount(domain, opened);
    if (local == nullptr) return sendResponseAndProceed();
    char file[maxPath + 1];
    // A name that can't be decoded skips the switch and goes straight to the failure tail, so no
    // account file is touched.
    if (!VPersonalWebSite::decodedFileName(path, &file)) error = &VAccountLocal::IllegalWebFileNameError;
    if (error == nullptr) {
        // There is no default case: another method falls through with a null error and gets the
        // same "not implemented" page as a failed operation.
        switch (getMethod()) {
        case VHTTPRequestHead::methodGET:
        case VHTTPRequestHead::methodHEAD:
        case VHTTPRequestHead::methodPOST: {
            unsigned int modified = 0;
            ZBRef<ZTMutableData> stored = ZBRef<ZTMutableData>::adopt(local->getWebRoaming(file, &modified));
            if (!stored) return sendResponseAndProceed();
            setPage(new VMutableData(*stored, ZTObject::plainObject));
            setLastModified(modified);
            // A client's file, never a page of this origin.
            if (file[0] != 0 && strcasecmp(file, "index.html") != 0) (void)VPersonalWebSite::addSandboxFields(*this);
            return sendResponseAndProceed();
        }
        case VHTTPRequestHead::methodPUT: {
            const char* type = nullptr;
            std::unique_ptr<ReadableFormSource> body = getReadableBody(&type);
            // "Content-Length: 0" stores an empty file, as it does with a Content-Type.
            ZTReadableMemory empty("", 0, "\r\n");
            // A null body alone is not enough to refuse. With a stated empty body the upload goes
            // on with the zero-length source, and without one it ends in an error.
            if (!body && !statesEmptyBody()) {
                error = &VPersonalWebSite::NoResourceDataError;
                break;
            }
            // The cast gives both arms the same base reference type, so the chosen source is
            // passed on itself, not as a sliced copy.
            error = local->putWebRoaming(file, body ? static_cast<const ZTReadableSource&>(*body) : empty);
            if (error != nullptr) break;
            addLocationHeader(getRequestPath(), "");
            setResponse(HTTPStatus::created);
            return sendResponseAndProceed();
        }
        case VHTTPRequestHead::methodDELETE:
            error = local->deleteWebRoaming(file);
            if (error != nullptr) break;
            setResponse(HTTPStatus::noContent);
            return sendResponseAndProceed();
        case VHTTPRequestHead::methodMOVE: {
            char target[maxPath + 1];
            // The target is decoded into its own buffer, because file must still name the source
            // when the rename runs.
            if (!VPersonalWebSite::destinationName(getDestination(), requestAuthority().c_str(), "Settings", &target)) {
                error = &VPersonalWebSite::BadDestinationError;
                break;
            }
            error = local->renameWebRoaming(file, target);
            if (error != nullptr) break;
            setResponse(HTTPStatus::created);
            return sendResponseAndProceed();
        }
        }
    }
    log(3, "failed to deal with Roaming %s: %X", getRequestPath(), error);
    loadErrorFile(HTTPStatus::notImplementedError, error, domain);
    return sendResponseAndProceed();
}

bool VHTTPUserInput::manageOldPreferences(VDomain* domain, const char* path)
{
    ZBAutoreleasePool pool;
    // Set before anything can fail, so the short answers below go out as plain text. Only the GET
    // branch changes it, for HTML values.
    setContentType("text", "plain");
    ZTError error = nullptr;
    ZBOpened<VDomainAccount> opened;
    VAccountLocal* local = storeAccount(domain, opened);
    if (local == nullptr) return sendResponseAndProceed();

    // Sets the code and reason, and adds an empty page only when none is loaded, so a page already
    // set is kept.
    auto answer = [&](int code, ZTError text) {
        setResponse(code, statusText(text));
        if (getPage() == nullptr) setPage(new VMutableData(0, ZTObject::plainObject));
        return sendResponseAndProceed();
    };
    VPrefsPath where;
    if (!VPrefsPath::split(path, where)) return answer(404, &BadPrefsPathError);
    // The entry's set: the root, then each sub-set in turn (made when missing).
    auto openSet = [&](const VPrefsPath& at, ZTError& failed) -> VDataSet* {
        ZBOpened<VDataSet> set(local->openRootDataSet(failed, true));
        // For sets "a" and "b" this opens the root, then "a" in it, then "b" in "a". With no sets
        // the root itself is the result. A failed step leaves set empty, ends the loop and leaves
        // its error in failed.
        for (const std::string& sub : at.sets) {
            if (!set) break;
            // The sub-set is opened through its parent before the assignment replaces the parent.
            set = ZBOpened<VDataSet>(set->openSubSet(sub.c_str(), failed, true));
        }
        // Ownership passes to the caller, which must put the pointer into a ZBOpened at once.
        return set.release();
    };
    ZBOpened<VDataSet> set(openSet(where, error));
    if (set) {
        switch (getMethod()) {
        case VHTTPRequestHead::methodGET:
        case VHTTPRequestHead::methodHEAD:
        case VHTTPRequestHead::methodPOST: {
            unsigned int modified = 0;
            ZTError missing = nullptr;
            ZBRef<ZTObject> value = ZBRef<ZTObject>::adopt(
                set->getEntryAttribute(where.entry.c_str(), where.attribute.c_str(), missing, &modified));
            // Only string values can be shown. An absent attribute and one of another type both
            // give null here, and so a 404.
            auto* text = dynamic_cast<ZTString*>(value.get());
            if (text == nullptr) return answer(404, &AttributeNotFoundError);
            auto* page = new VMutableData(0, ZTObject::plainObject);
            page->unescaped().appendBytes(text->cString(), text->length());
            setPage(page);
            setLastModified(modified);
            // A value starting with "<!", such as "<!DOCTYPE html>", is served as HTML with the
            // sandbox fields. One starting with "<p>" stays plain text.
            if (std::strncmp(text->cString(), "<!", 2) == 0) {
                setContentType("text", "html");
                (void)VPersonalWebSite::addSandboxFields(*this);
            }
            return sendResponseAndProceed();
        }
        case VHTTPRequestHead::methodDELETE: {
            ZBRef<ZTDictionary> change = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
            // Storing NILMetaData as the value is how an attribute is removed. The rest of the
            // entry is not named in the change.
            change->setObjectForKey(const_cast<ZTConstantString*>(&NILMetaData), where.attribute.c_str());
            set->beginUpdate();
            ZTError stored = set->updateEntry(where.entry.c_str(), change.get(), false, nullptr);
            // endUpdate runs even when updateEntry failed, so each beginUpdate is matched. The
            // update's own error takes precedence over the one from closing.
            ZTError ended = set->endUpdate();
            error = stored != nullptr ? stored : ended;
            if (error == nullptr) {
                setResponse(HTTPStatus::noContent);
                return sendResponseAndProceed();
            }
            break;
        }
        case VHTTPRequestHead::methodMOVE: {
            const char* destination = getDestination();
            VPrefsPath to;
            // "/Prefs/" is 7 characters long, so the split sees the same form of path as the
            // request's own: "/Prefs/x" is split as "x".
            if (std::strncmp(destination, "/Prefs/", 7) != 0 || !VPrefsPath::split(destination + 7, to))
                return answer(500, &PrefsBadDestinationError);
            // Onto itself, the copy would be stored and then removed as the source.
            if (to.sets == where.sets && to.entry == where.entry && to.attribute == where.attribute)
                return answer(500, &PrefsBadDestinationError);
            ZTError failed = nullptr;
            ZBOpened<VDataSet> target(openSet(to, failed));
            if (!target) return answer(500, failed != nullptr ? failed : &VDataSet::DataSetNotFoundError);
            ZTError missing = nullptr;
            // Unlike GET, a move takes a value of any type, since it is handed on as an object.
            // The reference keeps it alive until both updates are done.
            ZBRef<ZTObject> value = ZBRef<ZTObject>::adopt(
                set->getEntryAttribute(where.entry.c_str(), where.attribute.c_str(), missing));
            if (!value) return answer(404, missing != nullptr ? missing : &AttributeNotFoundError);
            ZBRef<ZTDictionary> change = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
            change->setObjectForKey(value.get(), to.attribute.c_str());
            // The copy is stored before the source is removed, and the removal runs only if that
            // succeeded. A failure in between leaves the attribute in both places instead of
            // losing it.
            target->beginUpdate();
            ZTError stored = target->updateEntry(to.entry.c_str(), change.get(), true, nullptr);
            ZTError ended = target->endUpdate();
            if (stored == nullptr) stored = ended;
            if (stored == nullptr) {
                ZBRef<ZTDictionary> removal = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
                removal->setObjectForKey(const_cast<ZTConstantString*>(&NILMetaData), where.attribute.c_str());
                set->beginUpdate();
                stored = set->updateEntry(where.entry.c_str(), removal.get(), false, nullptr);
                ZTError done = set->endUpdate();
                if (stored == nullptr) stored = done;
            }
            // A failure of either half gives the same 517, so that code alone doesn't tell whether
            // the copy already exists at the destination.
            if (stored != nullptr) return answer(517, stored);
            loadErrorFile(HTTPStatus::created, nullptr, domain);
            return sendResponseAndProceed();
        }
        case VHTTPRequestHead::methodPUT:
            return answer(501, &PrefsUnknownMethodError);
        }
    }
    // A method without a case leaves error null, and the response is then sent without a status
    // set here.
    if (error == nullptr) return sendResponseAndProceed();
    log(3, "failed to deal with Prefs %s: %X", getRequestPath(), error);
    // Errors that mean the set or entry isn't there become 404. Any other, such as a failed DELETE
    // update, becomes 406 with the error's text as the reason.
    bool notFound = error == &VDataSetScanner::EndOfSetResultCode || error == &VDataSet::EntryNotFoundError ||
                    error == &VDataSet::DataSetNotFoundError;
    return answer(notFound ? 404 : 406, error);
}
