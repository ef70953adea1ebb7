// Queue release by a client: ETRN clears the delay of a domain's queue; ATRN turns this
// connection round so that the client receives the domain's mail over it at once.

// system
#include <cstdio>
#include <cstring>
#include <strings.h>

// foundation
#include "foundation/ZTLock.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/RFC822Parser.h"

// kernel
#include "kernel/Server.h"

// accounts
#include "accounts/VAccount.h"

// queue
#include "queue/VRouter.h"

// this folder
#include "transfer/VSMTP.h"
#include "transfer/VSMTPInput.h"

namespace {

// Seconds an ATRN session waits for the delivering channel.
constexpr unsigned int rendezvousSeconds = 30;

}  // namespace

bool VSMTPInput::checkWakeup(const char* defaultDomain)
{
    // Only ETRN has no default. Its clients tell its refusals apart by RFC 1985's codes.
    const bool etrn = defaultDomain == nullptr;
    char c = scanSpaces();
    if (c == '#' || c == '@') inputLine.advance();
    domain[0] = 0;
    if (scanSpaces() != 0) {
        readStringFromResponse(domain, sizeof domain);
    } else if (defaultDomain != nullptr && std::strlen(defaultDomain) < sizeof domain) {
        std::strcpy(domain, defaultDomain);
    }
    if (etrn && domain[0] == 0) {
        sendResponse(501, nullptr, "syntax error");
        return false;
    }
    AddressBuffer address;
    if (!ComposeParsedAddress(&address, false, domain, "wakeup")) address[0] = 0;
    std::snprintf(recipient, sizeof recipient, "%s", address);
    auto* smtp = static_cast<VSMTP*>(VModule::theSMTPModule);
    if (!client && smtp != nullptr && smtp->canReleaseForClientsOnly()) {
        sendResponse(etrn ? 459 : 577, nullptr, "you are not authorized to release queues on this server");
        return false;
    }
    AddressBuffer asked;
    std::memcpy(asked, domain, sizeof asked);
    VModule* module = nullptr;
    ZTError result = VRouter::routeAddress(recipient, &domain, &routedUser, module, nullptr);
    if (result != &VModule::RouteFoundCode && result != &VAccount::AccountNotFoundError) {
        sendErrorResponse(etrn ? SMTPErrorStep::etrnRoute : SMTPErrorStep::wakeupRoute, result);
        return false;
    }
    if (result == &VModule::RouteFoundCode && module == VModule::theSMTPModule && module != nullptr)
        return true;
    // The name asked for: a local route leaves no host worth showing.
    sendResponse(etrn ? 459 : 562, asked, "is not an SMTP domain");
    return false;
}

void VSMTPInput::etrnCommand()
{
    if (!checkWakeup(nullptr)) return;
    status = "waking up a queue";
    int count = static_cast<VSMTP*>(VModule::theSMTPModule)->wakeupDomain(domain);
    log(4, "%d message(s) released in the '%s' queue", count, domain);
    sendResponse(250, domain, "queue is awaken");
}

void VSMTPInput::atrnCommand()
{
    ZBRef<ZTRendezvous> rendezvous = ZBRef<ZTRendezvous>::adopt(new ZTRendezvous("ATRN"));
    status = "processing ATRN";
    if (authenticatedName[0] == 0) {
        sendResponse(530, nullptr, "authentication required");
    } else if (!checkWakeup(authenticatedName)) {
        // replied
    } else if (strcasecmp(domain, authenticatedName) != 0) {
        sendResponse(530, domain, "cannot be received by you");
    } else if (ZTError error = static_cast<VSMTP*>(VModule::theSMTPModule)
                                   ->startATRNDomain(domain, rendezvous.get())) {
        sendErrorResponse(SMTPErrorStep::wakeupStart, error, domain);
    } else if (auto* channel = static_cast<VStream*>(
                   rendezvous->startRendezvous(ZTGMTNonExactTime() + rendezvousSeconds))) {
        sendResponse(250, domain, "sending channel is ready");
        // The channel now owns the connection and speaks as the client on it; this session
        // ends without closing it.
        passIOsubsystem(channel);
        rendezvous->endRendezvous();
        rendezvous = nullptr;
        log(4, "ATRN switching completed");
        switchStatus(stateAborting);
        return;
    } else {
        sendResponse(430, nullptr, "sending channel did not come to the rendezvous");
    }
}
