// The mail transaction: MAIL with its return path check, RCPT with every recipient routed and
// the relay decision, DATA into a queue file with a Received field, submitted durably before
// the 250. Relaying is granted by the router, an authenticated user who may relay, a client
// host, or a destination that is a client host (never one of the server's own addresses).
// A PIPE address runs a program: written by the sender it is taken only from those who may
// relay, as recipient or as return path; the server's own aliases to one are open to all.

// system
#include <cstdio>
#include <cstring>
#include <strings.h>

// foundation
#include "foundation/ZTLock.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/RFC822Parser.h"
#include "mailformats/VRFCReader.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VDNR.h"
#include "kernel/VGeneralSettings.h"
#include "kernel/VIPLists.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainRegistry.h"

// accounts
#include "accounts/VAccount.h"

// queue
#include "queue/Envelope.h"
#include "queue/VPIPE.h"
#include "queue/VRouter.h"
#include "queue/VTempFile.h"

// this folder
#include "transfer/VSMTP.h"
#include "transfer/VSMTPInput.h"
#include "transfer/VSMTPInputPrivate.h"

namespace {

// The reply buffer of MX look-ups.
struct MXBuffer {
    alignas(8) char bytes[1024];
    dnsMXSearchResult* result() { return reinterpret_cast<dnsMXSearchResult*>(bytes); }
};

void bracketed(char (*out)[257], const char* address)
{
    std::snprintf(*out, sizeof *out, "<%s>", address);
}

// A PIPE address as the sender wrote it runs a program with the sender's words: only those who
// may relay write one; the server's own aliases and forwarders may name one for anybody.
bool WrittenPipeAddress(VModule* module, bool aliased)
{
    return module != nullptr && dynamic_cast<VPIPE*>(module) != nullptr && !aliased;
}

// The address an SMTP route hands on carries a route of its own: its local part holds "@", "%"
// or "!", or its domain is not the destination's (the ".smtp" and literal forms send a "%"
// route on converted). The default route's own "@domain" is none; the foreign server ("*")
// takes the full address.
bool CarriesRelayRoute(const char* user, const char* host)
{
    const char* at = std::strrchr(user, '@');
    const size_t local = at != nullptr ? size_t(at - user) : std::strlen(user);
    for (size_t i = 0; i < local; i++)
        if (user[i] == '@' || user[i] == '%' || user[i] == '!') return true;
    return at != nullptr && std::strcmp(host, "*") != 0 && strcasecmp(at + 1, host) != 0;
}

// Control bytes, and 8-bit bytes: a UTF-8 address needs SMTPUTF8 (RFC 6531), which is not
// offered, and no host this server hands it to could be told of it.
bool HoldsNonAddressByte(const char* text)
{
    for (; *text != 0; text++) {
        const unsigned char c = static_cast<unsigned char>(*text);
        if (c < 0x20 || c >= 0x7F) return true;
    }
    return false;
}

// The end of the path at text: past its ">", or at the first blank when it has no brackets.
// Null when a blank, tab or comment stands in it outside quotes: a path has none (RFC 5321
// 4.1.2), and the address parser would join the words around them into another mailbox.
const char* SMTPPathEnd(const char* text, const char* end)
{
    const bool bracketed = text < end && *text == '<';
    bool quoted = false;
    for (const char* p = text; p < end; p++) {
        if (quoted) {
            if (*p == '\\' && p + 1 < end) p++;
            else if (*p == '"') quoted = false;
        } else if (*p == '"') {
            quoted = true;
        } else if (*p == ' ' || *p == '\t') {
            return bracketed ? nullptr : p;
        } else if (*p == '(') {
            return nullptr;
        } else if (bracketed && *p == '>') {
            return p + 1;
        }
    }
    return bracketed ? nullptr : end;
}

}  // namespace

bool VSMTPInput::readAddressFromResponse(bool isReturnPath, bool markBlackListed)
{
    char* target = isReturnPath ? returnPath : recipient;
    scanSpaces();
    const char* text = inputLine.rest();
    const char* end = inputLine.text() + inputLine.length();
    if (isReturnPath) {
        const char* p = text;
        if (p < end && *p == '<') {
            p++;
            while (p < end && *p == ' ') p++;
            if (p < end && *p == '>') {
                std::strcpy(target, "<>");
                inputLine.setPosition(unsigned(p + 1 - inputLine.text()));
                return true;
            }
        }
    }
    const char* pathEnd = SMTPPathEnd(text, end);
    if (pathEnd == nullptr || size_t(pathEnd - text) >= 512) return false;
    char path[512];
    std::memcpy(path, text, size_t(pathEnd - text));
    path[pathEnd - text] = 0;
    AddressBuffer local, host;
    const char* after = ParseEmailAddress(path, &local, &host, nullptr, nullptr, false);
    if (after != path + (pathEnd - text) || local[0] == 0) return false;
    // The parameters start behind the path.
    inputLine.setPosition(unsigned(pathEnd - inputLine.text()));
    // RFC 5321 keeps control bytes out of addresses, and a queue envelope line cannot hold one:
    // taken, such an address failed at the envelope and ended the whole transaction.
    if (HoldsNonAddressByte(local) || HoldsNonAddressByte(host)) return false;
    AddressBuffer address;
    std::memcpy(address, local, sizeof address);
    if (isReturnPath) {
        if (!AddDomainToAddress(&address, host)) return false;
    } else {
        if (host[0] == 0) {
            char owner[255];
            ZTError error = nullptr;
            char zone[255];
            GetClusterZoneInfo(&zone);
            if (VDomainRegistry::domainNameByIPAddress(localAddress, &owner, error) &&
                strcasecmp(owner, zone) != 0)
                std::memcpy(host, owner, sizeof host);
        }
        if (!AddDomainToAddress(&address, host)) return false;
        std::memcpy(givenRecipient, address, sizeof givenRecipient);
        if (blackListed && markBlackListed) {
            // The black-list handling takes the address unless the routing table lets it in.
            AddressBuffer marked;
            std::memcpy(marked, local, sizeof marked);
            if (host[0] != 0 && !(AddStringToString("%", &marked) && AddStringToString(host, &marked)))
                return false;
            if (!AddDomainToAddress(&marked, "blacklisted")) return false;
            std::memcpy(address, marked, sizeof address);
        }
    }
    // The queue's envelope line holds the path in brackets; one it cannot hold would fail
    // there, and with it the whole transaction: a 501 now (RFC 5321 4.5.3.1.10) refuses it alone.
    if (std::strlen(address) + 2 > EnvelopeFieldChars) return false;
    std::memcpy(target, address, 255);
    return true;
}

void VSMTPInput::mailCommand()
{
    status = "processing return-path";
    returnPathLocal = false;
    discardTempFile();
    if (!checkKeyWithColon("FROM")) {
        sendResponse(501, nullptr, "Unknown command");
        switchStatus(stateRefused);
        return;
    }
    if (!readAddressFromResponse(true)) {
        count(cReturnPathsRejected);
        sendResponse(501, nullptr, "Incorrect Address Format");
        switchStatus(stateRefused);
        return;
    }
    if (!SMTPParseMailParameters(inputLine.rest(), inputLine.text() + inputLine.length(),
                                 mailParameters)) {
        count(cReturnPathsRejected);
        sendResponse(555, nullptr, "syntax error in MAIL FROM parameters");
        switchStatus(stateRefused);
        return;
    }
    int limit = inputSizeLimit.load();
    if (limit >= 0 && mailParameters.declaredSize != 0 &&
        mailParameters.declaredSize > unsigned(limit)) {
        count(cReturnPathsRejected);
        sendResponse(552, nullptr, "message exceeds the fixed maximum message size");
        switchStatus(stateRefused);
        return;
    }
    verifyReturnPath();
}

void VSMTPInput::verifyReturnPath()
{
    if (std::strcmp(returnPath, "<>") == 0) return acceptFrom();
    if (std::strchr(returnPath, '@') == nullptr)
        return rejectFrom("a domain name must be specified", 572);
    VModule* module = nullptr;
    bool canRelay = false;
    bool aliased = false;
    ZTError result = VRouter::routeAddress(returnPath, &domain, &routedUser, module, &canRelay, aliased);
    if (result != &VModule::RouteFoundCode) return rejectFrom(SMTPErrorStep::returnPathRoute, result);
    // Reports to this return path would run the program.
    if (WrittenPipeAddress(module, aliased) && !mayRelay && !client)
        return rejectFrom(ServerString("SMTPNoRelay"), 571);
    returnPathLocal = module != nullptr && module == VModule::theLocalModule;
    if (returnPathLocal) return acceptFrom();
    if (module == nullptr) {
        if (strcasecmp(domain, "null") == 0) return acceptFrom();
        return rejectFrom(ServerString("SMTPBannedAddress"), 581);
    }
    if (module != VModule::theSMTPModule || canRelay || domain[0] == '#') return acceptFrom();
    if (!isCheckedFor(verifyReturnPathMode.load())) return acceptFrom();
    // A literal first: with a port in it ("[192.0.2.9:25]") it is still a literal.
    if (domain[0] == '[') {
        unsigned int port = 0;
        unsigned int ip = ZTStringToInetAddressAndPort(domain, &port);
        if (!VIPLists::isTrustedAddress(ip))
            return rejectFrom("IP-address names are not accepted", 581);
        return acceptFrom();
    }
    if (std::strcmp(domain, "*") == 0 || std::strchr(domain, ':') != nullptr) return acceptFrom();
    status = "checking return-path";
    MXBuffer mx;
    ZTError error = VDNR::searchMXRecords(domain, mx.result(), sizeof mx.bytes);
    if (VDNR::meansNoMXRecords(error) || (error == nullptr && mx.result()->count == 0)) {
        unsigned int addresses[11];
        error = VDNR::searchAddresses(domain, addresses, 11);
    }
    if (error == nullptr) return acceptFrom();
    rejectFrom(SMTPErrorStep::returnPathLookup, error);
}

void VSMTPInput::rejectFrom(const char* text, int code)
{
    count(cReturnPathsRejected);
    log(1, "Return-Path '%s' rejected: %s", returnPath, text);
    sendResponse(code, returnPath, text);
    switchStatus(stateRefused);
}

void VSMTPInput::rejectFrom(SMTPErrorStep step, ZTError error)
{
    SMTPReply reply = SMTPErrorReply(step, error);
    rejectFrom(reply.text, reply.code);
}

void VSMTPInput::acceptFrom()
{
    queueFile = VTempFile::getFreshForSession();
    if (queueFile == nullptr) {
        log(1, "temp file cannot be created");
        sendResponse(451, nullptr, "file creating failed");
        switchStatus(stateRefused);
        return;
    }
    char path[257];
    bracketed(&path, std::strcmp(returnPath, "<>") == 0 ? "" : returnPath);
    static const addressOptions noFlags{false, false, false, false};
    if (queueFile->writeEnvelope(false, path, &noFlags, nullptr) != nullptr) {
        sendResponse(552, returnPath, "failed to write the envelope");
        switchStatus(stateRefused);
        return;
    }
    char kind = 0;
    if (client || mayRelay) kind = 'T';
    if (mayRelay && returnPathLocal && strcasecmp(domain, authenticatedName) == 0 &&
        !mailParameters.nullAuth())
        kind = 'L';
    bool fullOrHeaders = mailParameters.returnOption == 1;
    if (queueFile->writeEnvelopeOptions(kind,
                                        mailParameters.returnOption < 0 ? nullptr : &fullOrHeaders,
                                        mailParameters.envelopeID) != nullptr) {
        sendResponse(552, returnPath, "failed to write the envelope");
        switchStatus(stateRefused);
        return;
    }
    spamTrapHit = false;
    recipients = 0;
    noteEnvelope();
    sendResponse(250, returnPath, "sender accepted");
    switchStatus(stateRecipients);
}

void VSMTPInput::recipientsCommand()
{
    if (checkCommand("DATA")) {
        dataCommand();
    } else if (checkCommand("MAIL")) {
        switchStatus(stateReturnPath);
        mailCommand();
    } else if (checkCommand("RCPT") && checkKeyWithColon("TO")) {
        rcptCommand();
    } else if (checkCommand("HELO")) {
        // A new greeting drops the transaction as RSET would (RFC 5321 4.1.4).
        if (verifyingHello(false)) switchStatus(stateReady);
    } else if (checkCommand("EHLO")) {
        if (verifyingHello(true)) switchStatus(stateReady);
    } else if (checkCommand("VRFY")) {
        // Allowed at any time (RFC 5321 4.1.4); it leaves the transaction as it is.
        verifyCommand();
    } else if (bool auth = checkCommand("AUTH"); auth || checkCommand("STARTTLS") || checkCommand("ETRN") ||
               checkCommand("ATRN") || checkCommand("TARGET") || checkCommand("STORE")) {
        // Known, but not inside a transaction (RFC 4954, RFC 3207): "unknown" would tell the
        // client the server lacks them.
        if (auth) unaskedAnswerLines = unaskedAnswersAtMost;
        sendResponse(503, nullptr, "bad sequence of commands");
    } else if (!checkUnimplementedCommand()) {
        sendResponse(500, nullptr, "Unknown command");
    }
}

void VSMTPInput::rcptCommand()
{
    if (!readAddressFromResponse(false)) {
        count(cRecipientsRejected);
        sendResponse(501, nullptr, "syntax error");
        return;
    }
    if (!SMTPParseRecipientParameters(inputLine.rest(), inputLine.text() + inputLine.length(),
                                      recipientParameters)) {
        count(cRecipientsRejected);
        sendResponse(555, nullptr, "syntax error in RCPT TO parameters");
        return;
    }
    std::memcpy(originalRecipient, recipientParameters.originalRecipient, 255);
    int limit = recipientsLimit.load();
    if (limit > 0 && recipients >= limit) {
        sendResponse(452, nullptr, "too many recipients");
        return;
    }
    verifyRecipient();
}

void VSMTPInput::verifyRecipient()
{
    VModule* module = nullptr;
    bool canRelay = false;
    bool aliased = false;
    ZTError result = VRouter::routeAddress(recipient, &domain, &routedUser, module, &canRelay, aliased);
    if (result != &VModule::RouteFoundCode) return rejectRecipient(SMTPErrorStep::recipientRoute, result);
    if (WrittenPipeAddress(module, aliased) && !mayRelay && !client) return refuseRelay();
    if (module == nullptr) {
        if (strcasecmp(domain, "null") == 0) return acceptRecipient(ServerString("SMTPBlackHole"));
        if (strcasecmp(domain, "spamtrap") == 0) {
            spamTrapHit = true;
            log(1, "a message from %i addresses the spamtrap '%s'", peerAddress, recipient);
            return acceptRecipient("accepted");
        }
        if (strcasecmp(domain, "blacklisted") == 0) return processBlackListedRecipient();
        return rejectRecipient(ServerString("SMTPBannedAddress"), 592);
    }
    if (module != VModule::theSMTPModule || domain[0] == '#')
        return acceptRecipient(ServerString("SMTPNonInternet"));
    if (canRelay) return acceptRecipient(ServerString("SMTPWillForward"));
    if (mayRelay) return acceptRecipient(ServerString("SMTPAuthRelay"));
    if (client) return acceptRecipient(ServerString("SMTPClientRelay"));
    // A relay route inside the local part ("a%b@host", "b!a@host") is followed only for
    // those who may relay anyway.
    if (CarriesRelayRoute(routedUser, domain)) return refuseRelay();
    auto* smtp = static_cast<VSMTP*>(VModule::theSMTPModule);
    if (std::strcmp(domain, "*") == 0) {
        if (smtp->canRelayStrangers()) return acceptRecipient("will relay via the forwarding server");
        if (!returnPathLocal) return rejectRecipient(ServerString("SMTPNoRelay"), 571);
        return rejectRecipient(ServerString("SMTPNeedsAUTH"), 473);
    }
    unsigned int addresses[11] = {};
    ZTError error = nullptr;
    if (std::strchr(domain, ':') != nullptr) {
        status = "checking recipient A record";
        log(4, "checking A-record for %s", domain);
        int port = 25;
        error = VDNR::searchAddressesWithPort(domain, addresses, 11, &port);
    } else if (domain[0] == '[') {
        unsigned int port = 0;
        addresses[0] = ZTStringToInetAddressAndPort(domain, &port);
    } else {
        status = "checking recipient MX records";
        log(4, "checking MX-record for %s", domain);
        MXBuffer mx;
        error = VDNR::searchMXRecords(domain, mx.result(), sizeof mx.bytes);
        if (error == nullptr && mx.result()->count > 0) {
            char zone[255];
            GetClusterZoneInfo(&zone);
            if (smtp->MXRelayingAllowed() && VDNR::existsInMXRecords(mx.result(), zone))
                return acceptRecipient(ServerString("SMTPBackup"));
            int index = -1;
            const char* relay = VDNR::findHighestMXRecord(mx.result(), index);
            status = "checking recipient relay record";
            log(4, "checking relay %s", relay);
            error = VDNR::searchAddresses(relay, addresses, 11);
        } else if (error != &DNRTimeoutError) {
            // No MX record (or none usable): the host's own addresses.
            status = "checking recipient A record";
            log(4, "checking A-record of %s", domain);
            error = VDNR::searchAddresses(domain, addresses, 11);
        }
    }
    if (error != nullptr) return rejectRecipient(SMTPErrorStep::recipientLookup, error);
    if (smtp->canRelayStrangers()) return acceptRecipient("will relay");
    // The server's own addresses are no destination to relay to: a loop, or a way around the
    // checks through "host:port" and literal forms.
    if (addresses[0] != 0 && !VIPLists::isLocalIPAddress(addresses[0]) &&
        VIPLists::isTrustedAddress(addresses[0]))
        return acceptRecipient(ServerString("SMTPToClient"));
    refuseRelay();
}

void VSMTPInput::refuseRelay()
{
    if (!returnPathLocal) return rejectRecipient(ServerString("SMTPNoRelay"), 571);
    if (authenticatedName[0] != 0) return rejectRecipient(ServerString("SMTPRelayingDisabled"), 573);
    rejectRecipient(ServerString("SMTPNeedsAUTH"), 473);
}

void VSMTPInput::acceptRecipient(const char* text)
{
    addressOptions options{recipientParameters.success, recipientParameters.failure,
                           recipientParameters.delay, false};
    char address[257];
    bracketed(&address, recipient);
    if (queueFile == nullptr ||
        queueFile->writeEnvelope(true, address, &options,
                                 originalRecipient[0] != 0 ? originalRecipient : nullptr) != nullptr) {
        count(cRecipientsRejected);
        sendResponse(552, givenRecipient, "failed to write the envelope");
        switchStatus(stateRefused);
        return;
    }
    count(cRecipientsAccepted);
    if (recipients == 0) std::snprintf(acceptedRecipient, sizeof acceptedRecipient, "%s", givenRecipient);
    recipients++;
    noteEnvelope();
    sendResponse(250, givenRecipient, text);
}

void VSMTPInput::rejectRecipient(const char* text, int code)
{
    count(cRecipientsRejected);
    log(code < 500 ? 3 : 1, "Recipient '%s' rejected: %s", recipient, text);
    sendResponse(code, givenRecipient, text);
}

void VSMTPInput::rejectRecipient(SMTPErrorStep step, ZTError error)
{
    SMTPReply reply = SMTPErrorReply(step, error);
    rejectRecipient(reply.text, reply.code);
}

void VSMTPInput::processBlackListedRecipient()
{
    const char* first = nullptr;
    char listed[200];
    if (rblDomain != nullptr) {
        const char* values[] = {rblDomain};
        smtpinput::substitute(listed, sizeof listed, ServerString("SMTPRBLedHost"), values, 1);
        first = listed;
    } else {
        first = ServerString("SMTPBannedHost");
    }
    char host[255], user[255];
    VModule* module = nullptr;
    ZTError routed = VRouter::routeAddress("blacklist-admin@blacklisted", &host, &user, module, nullptr);
    char second[200];
    if (routed == &VModule::RouteFoundCode && (module != nullptr || strcasecmp(host, "null") == 0)) {
        char zone[255];
        GetClusterZoneInfo(&zone);
        char admin[300];
        std::snprintf(admin, sizeof admin, "blacklist-admin@%s", zone);
        const char* values[] = {admin};
        smtpinput::substitute(second, sizeof second, ServerString("SMTPWhiteHole"), values, 1);
    } else {
        std::snprintf(second, sizeof second, "%s", ServerString("SMTPNoMail"));
    }
    char text[200];
    const char* values[] = {first, second};
    smtpinput::substitute(text, sizeof text, "^0. ^1", values, 2);
    recipient[0] = 0;
    givenRecipient[0] = 0;
    rejectRecipient(text, 591);
}

void VSMTPInput::dataCommand()
{
    if (recipients == 0) {
        count(cDataRejected);
        sendResponse(503, nullptr, "no valid RCPT address specified");
        switchStatus(stateRefused);
        return;
    }
    if (spamTrapHit) {
        count(cDataRejected);
        sendResponse(597, nullptr, ServerString("SMTPSpamTrap"));
        switchStatus(stateRefused);
        return;
    }
    (void)queueFile->writeReceivedBy(peerName, nullptr, heloText, "SMTP",
                                     extended ? "ESMTP" : nullptr,
                                     recipients == 1 ? acceptedRecipient : nullptr);
    textReceived = 0;
    shownDeclaredSize = mailParameters.declaredSize;
    textStart = queueFile->getFileSize();
    sendResponse(354, nullptr, "Enter mail, end with \".\" on a line by itself");
    switchStatus(stateText);
    receiveText();
}

ZTError VSMTPInput::SMTPRFCOutputFunc(void* context, const char* bytes, unsigned int length, bool)
{
    auto* session = static_cast<VSMTPInput*>(context);
    if (session->overLimit || session->textWriteError != nullptr) return nullptr;
    int limit = inputSizeLimit.load();
    // The limit EHLO announces is on the message: the envelope and the Received field written
    // before it do not count. Past it nothing more is stored; the rest is read and dropped.
    if (limit >= 0 && uint64_t(session->textReceived.load(std::memory_order_relaxed)) + length >
                          uint64_t(limit)) {
        session->overLimit = true;
        return nullptr;
    }
    // A failed write (a full disk) drops the rest too: the client is answered at the dot.
    // Past what a queue file holds the message is too large for good, not a passing failure
    // to retry; a write the system's file size limit refuses stays one.
    if (!session->queueFile->hasRoomFor(length)) {
        session->overLimit = true;
        return nullptr;
    }
    session->textWriteError = session->queueFile->writeBuffer(bytes, length);
    if (session->textWriteError == nullptr) session->textReceived.fetch_add(length, std::memory_order_relaxed);
    return nullptr;
}

ZTError VSMTPInput::readMessageInto(VTempFile*, ZTError& refused)
{
    overLimit = false;
    textWriteError = nullptr;
    textReceived = 0;
    ZTError error = RFCReader::read(&VStream::rfcInputFunc, &SMTPRFCOutputFunc, this, true,
                                    int(queueFile->getFileID().numericValue()));
    // The reader consumed the whole of a message whose line was too long.
    refused = error == &MessageLineTooLongError ? error : textWriteError;
    return error == &MessageLineTooLongError ? nullptr : error;
}

void VSMTPInput::receiveText()
{
    status = "receiving a message";
    ZTError refused = nullptr;
    if (ZTError error = readMessageInto(queueFile.get(), refused)) {
        log(3, "failed to receive message body. %X", error);
        switchStatus(stateAborting);
        return;
    }
    switchStatus(stateReady);
    VTempFileHolder file = takeQueueFile();
    unsigned int number = file->getFileID().numericValue();
    unsigned int size = file->getFileSize();
    int limit = inputSizeLimit.load();
    if (refused != nullptr) {
        count(cBodiesRejected);
        log(1, "%f rejected: %X", number, refused);
        VTempFile::discard(std::move(file));
        sendErrorResponse(SMTPErrorStep::messageText, refused);
        return;
    }
    if (overLimit) {
        count(cBodiesRejected);
        // Unlimited, the refusal was the queue file's own maximum.
        if (limit < 0) log(1, "%f rejected: %d bytes, past what a queue file holds", number, (int64_t)size);
        else log(1, "%f rejected: %d bytes, limit=%d bytes", number, (int64_t)size, limit);
        VTempFile::discard(std::move(file));
        sendResponse(552, nullptr, "message exceeds the fixed maximum message size");
        return;
    }
    // Durable (file, name and folder) before the 250. A client that sees no 250 sends the
    // message again, so one whose 250 could not be written (the client gone, the server
    // stopping) is taken back rather than delivered twice.
    if (ZTError error = file->makeDurable()) {
        count(cBodiesRejected);
        log(1, "%f failed to submit: %X", number, error);
        char argument[16];
        std::snprintf(argument, sizeof argument, "%u", number);
        sendErrorResponse(SMTPErrorStep::submit, error, argument);
        return;
    }
    if (!sendMessageResponse(250, number, ServerString("SMTPSubmitted"))) {
        log(1, "%f not acknowledged: message taken back", number);
        VTempFile::withdraw(std::move(file));
        return;
    }
    count(cMessagesReceived);
    bytesReceived += size;
    log(2, "%f received%S, %d bytes", number, isSecured() ? " encrypted" : nullptr, int(size));
    VTempFile::handToQueue(std::move(file));
}
