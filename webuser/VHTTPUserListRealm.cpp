// The WebUser site's "Lists" realm: handed to the mailing lists' hook, which decides who may see
// a list (its Browse policy) and builds the directory and archive pages; a refusal that asks for
// a subscriber's login becomes the site's 401 page.

// system
#include <atomic>
#include <cstring>

// crypto
#include "crypto/CRYWipe.h"

// domains
#include "domains/VDomain.h"

// web
#include "web/VMutableData.h"

// this folder
#include "webuser/VHTTPUserInput.h"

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
    long long started = VStreamMonotonicMilliseconds();
    unsigned int client = clientAddress(30);
    // A subscriber's ID is a password: it counts on the failed-login budget of every protocol,
    // and an address that spent it is asked again without its authorization being tried.
    char decoded[256];
    const char* subscriber = nullptr;
    const char* password = nullptr;
    if (decodeBasicAuthorization(getAuthorization(), &decoded, subscriber, password) != nullptr)
        subscriber = nullptr;
    const char* authorization = getAuthorization();
    if (subscriber != nullptr && refusedForFailures(client, subscriber)) authorization = nullptr;
    ListRealmRequest request{*this, domain, rest, client, authorization, {}};
    setPage(hooks->page(request));
    if (request.login == ListRealmRequest::refused) countFailedLogin(client, subscriber, started);
    if (request.login == ListRealmRequest::accepted) forgetFailedLogins(subscriber);
    CRYWipe(decoded, sizeof decoded);
    if (VMutableData* page = getPage()) {
        if (getContentType() == nullptr) setContentType("text", "html");
        setDynamicPage();
        log(4, "%s retrieved. %d bytes", getRequestURL(), int(page->length()));
    } else if (!request.authorizeRealm.empty()) {
        loadAuthErrorFile(request.authorizeRealm.c_str(), nullptr, domain);
    }
    return sendResponseAndProceed();
}
