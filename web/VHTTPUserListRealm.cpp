// The WebUser site's "Lists" realm: handed to the mailing lists' hook, which decides who may see
// a list (its Browse policy) and builds the directory and archive pages; a refusal that asks for
// a subscriber's login becomes the site's 401 page.

// system
#include <atomic>
#include <cstring>

// foundation
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// domains
#include "domains/VDomain.h"

// this folder
#include "web/VHTTPLoginDelays.h"
#include "web/VHTTPUserInput.h"
#include "web/VMutableData.h"

namespace {

std::atomic<const VHTTPUserInput::ListRealmHooks*> listRealm{nullptr};

}  // namespace

void VHTTPUserInput::setListRealm(const ListRealmHooks* hooks) { listRealm.store(hooks); }

bool VHTTPUserInput::domainHasLists(const VDomain* domain)
{
    const ListRealmHooks* hooks = listRealm.load();
    return hooks != nullptr && hooks->countLists != nullptr && hooks->countLists(domain) > 0;
}

bool VHTTPUserInput::processListRealm(VDomain* domain, char* rest)
{
    const ListRealmHooks* hooks = listRealm.load();
    if (!isGetHeadOrPost() || hooks == nullptr || hooks->page == nullptr) return sendResponseAndProceed();
    ListRealmRequest request{*this, domain, rest, clientAddress(30), getAuthorization(), {}};
    // A subscriber's ID is a password: an address that failed before waits first.
    VHTTPLoginDelays& delays = VHTTPLoginDelays::shared();
    if (hasAuthorization()) {
        if (int wait = delays.delayFor(getRemoteAddress(), ZTGMTNonExactTime()); wait > 0)
            ZTThread::delayInMilliseconds(wait);
    }
    setPage(hooks->page(request));
    if (request.login == ListRealmRequest::refused) delays.failed(getRemoteAddress(), ZTGMTNonExactTime());
    if (request.login == ListRealmRequest::accepted) delays.succeeded(getRemoteAddress());
    if (VMutableData* page = getPage()) {
        if (getContentType() == nullptr) setContentType("text", "html");
        setDynamicPage();
        log(4, "%s retrieved. %d bytes", getRequestURL(), int(page->length()));
    } else if (!request.authorizeRealm.empty()) {
        loadAuthErrorFile(request.authorizeRealm.c_str(), nullptr, domain);
    }
    return sendResponseAndProceed();
}
