// The POP session's authorization state: USER/PASS, APOP, AUTH, STLS, CAPA, and opening the
// mailbox and the session's view of it after a login.

// system
#include <cstdio>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/MailUtils.h"

// kernel
#include "kernel/VStreamLogin.h"
#include "kernel/VTLS.h"

// this folder
#include "access/VPOPInput.h"
#include "access/VReplyText.h"

const VPOPMailboxOpener* VPOPInputOpener();

namespace {

constexpr int popService = 1;

char* copyText(const char* text, size_t length)
{
    char* copy = new char[length + 1];
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

}  // namespace

bool VPOPInput::authorizationCommand()
{
    if (checkCommand("QUIT")) {
        quit();
        return false;
    }
    if (checkCommand("HELP")) {
        return sendResponse(true, "Valid commands:",
                            state == State::afterUser ? "PASS, QUIT, HELP"
                                                      : "USER, APOP, AUTH, QUIT, HELP");
    }
    if (checkCommand("CAPA")) return sendCapabilities();
    if (state == State::beforeUser && checkCommand("USER")) {
        delete[] mailboxName;
        mailboxName = nullptr;
        char word[200];
        readStringFromResponse(word, sizeof word);
        const char* name = word;
        if (const char* hash = std::strchr(word, '#')) {
            mailboxName = copyText(word, size_t(hash - word));
            name = hash + 1;
        }
        std::strncpy(userName, name, sizeof userName - 1);
        userName[sizeof userName - 1] = '\0';
        state = State::afterUser;
        return sendResponse(true, "please send the PASS");
    }
    if (state == State::afterUser && checkCommand("PASS")) {
        // The whole rest of the line: a password may hold blanks.
        char password[256];
        unsigned int from = inputLine.position(), n = inputLine.restLength();
        if (n >= sizeof password) n = sizeof password - 1;
        std::memcpy(password, inputLine.text() + from, n);
        password[n] = '\0';
        state = State::beforeUser;
        ZTError error = login(saslClearTextMethod, userName,
                              unsigned(std::strlen(userName) + 1), password);
        std::memset(password, 0, sizeof password);
        return loginAnswered(error);
    }
    if (state == State::beforeUser && checkCommand("APOP")) {
        delete[] mailboxName;
        mailboxName = nullptr;
        scanSpaces();
        const char* rest = inputLine.rest();
        const char* hash = std::strchr(rest, '#');
        const char* blank = std::strchr(rest, ' ');
        if (hash != nullptr && (blank == nullptr || hash < blank)) {
            mailboxName = copyText(rest, size_t(hash - rest));
            inputLine.advance(unsigned(hash - rest) + 1);
        }
        ZTError error = login(saslAPOPMethod, challenge, unsigned(std::strlen(challenge)), nullptr);
        return loginAnswered(error);
    }
    if (state == State::beforeUser && checkCommand("AUTH")) {
        delete[] mailboxName;
        mailboxName = nullptr;
        char mechanism[100];
        readStringFromResponse(mechanism, sizeof mechanism);
        if (mechanism[0] == '#') {
            mailboxName = copyText(mechanism + 1, std::strlen(mechanism + 1));
            readStringFromResponse(mechanism, sizeof mechanism);
        }
        scanSpaces();
        char initial[1024];
        const char* data = nullptr;
        unsigned int length = 0;
        if (inputLine.position() < inputLine.length()) {
            const char* text = inputLine.rest();
            unsigned int n = inputLine.restLength();
            if (VStreamLogin::opensWithChallenge(mechanism)) {
                return sendResponse(false, "mechanism takes no initial response");
            } else if (ZTEqualStringsNoCase(mechanism, VStreamLogin::ProxyAuthenticationMethod)) {
                data = text;  // plain words, NUL-terminated by the line
                length = n;
            } else if (!IsBase64Text(text, n)) {
                return sendResponse(false, "response is not Base64");
            } else if (!(n == 1 && text[0] == '=')) {
                length = DecodeBase64(text, n, initial, sizeof initial - 1);
                initial[length] = '\0';
                data = initial;
            } else {
                initial[0] = '\0';
                data = initial;
            }
        }
        ZTError error = login(mechanism, data, length, nullptr);
        std::memset(initial, 0, sizeof initial);
        return loginAnswered(error);
    }
    if (state == State::beforeUser && checkCommand("STLS")) {
        delete[] mailboxName;
        mailboxName = nullptr;
        if (isSecured()) return sendResponse(false, "already secured");
        // Clients that try STLS unasked go on in the clear after a refusal, not after a
        // handshake that cannot succeed.
        if (!canOfferSecureConnection()) return sendResponse(false, TLSNoCertificateError.cString());
        status.store("starting secure channel", std::memory_order_relaxed);
        if (!sendResponse(true, "start TLS negotiation")) return false;
        if (ZTError error = acceptSecureConnection(writeTimeout)) {
            log(2, "secure channel failed: %X", error);
            return false;
        }
        return true;
    }
    state = State::beforeUser;
    return sendResponse(false, "Invalid command; use HELP");
}

// After a login attempt: relays to the account's member, goes on logged in, or answers the
// refusal. False ends the connection.
bool VPOPInput::loginAnswered(ZTError error)
{
    if (loginRelayed) {
        status.store("proxing", std::memory_order_relaxed);
        // A client left without a word cannot tell a lost back-end from a broken network.
        if (doProxyJob("QUIT", nullptr)) sendResponse(false, VStreamLogin::tBackendUnavailable);
        return false;
    }
    if (error == nullptr) return true;
    // The server's own failure: the client is to keep the password and come back.
    if (VStreamLogin::isServerFailure(error))
        return sendResponse(false, (std::string(error->cString()) + ", try later").c_str());
    return error == &AlertSentError || sendNegativeReport(error);
}

ZTError VPOPInput::login(const char* method, const char* data, unsigned int length,
                         const char* password)
{
    char accountAddress[255] = {};
    char route[255] = {};
    VStreamLogin::LoginResult result = openAccountOrProxy(popService, method, data, length,
                                                          &accountAddress, &route, password, proxyConnect);
    loginRelayed = result.outcome == VStreamLogin::LoginResult::proxying;
    if (loginRelayed) return nullptr;
    VLoginAccount* opened = result.account;
    if (opened == nullptr) return result.error != nullptr ? result.error : &VStreamLogin::NoAccountsError;
    account = opened;
    const VPOPMailboxOpener* opener = VPOPInputOpener();
    char alert[1024];
    unsigned int alertTime = 0;
    bool alertShown = false;
    std::string alertText;
    if (opener != nullptr && opener->alert != nullptr &&
        opener->alert(account, alert, sizeof alert, alertTime)) {
        // The alert travels on the positive reply: a correct login is never refused for it.
        // It stays on that one line, in ASCII: a reply names no charset for its text.
        alertShown = true;
        alertText = ASCIIReplyText(alert);
    }
    // An empty alert has nothing to show: the plain reply goes, and the alert counts as shown.
    bool emptyAlert = alertShown && alert[0] == 0;
    if (emptyAlert) alertShown = false;
    if (ZTError failed = openMailboxAndView(route)) {
        cleanup();
        return failed;
    }
    int count = int(view->entries.size());
    char number[32];
    std::snprintf(number, sizeof number, "%d", count);
    bool ok;
    if (alertShown) {
        // A reply line holds at most 512 octets (RFC 1939): a longer alert is cut so that its
        // line stays whole for clients that read no more.
        static constexpr char head[] = "messages in queue [ALERT: ";
        size_t fixed = std::strlen("+OK  ") + std::strlen(number) + std::strlen(head) +
                       std::strlen("]\r\n");
        if (fixed + alertText.size() > 512) alertText.resize(512 - fixed);
        std::string text = std::string(head) + alertText + "]";
        ok = sendResponse(true, number, text.c_str());
        if (ok) {
            opener->confirmAlert(account, alertTime);
            log(2, "alert sent to %s@%s", account->loginName(), account->loginDomainName());
        }
    } else {
        bool relay = proxiedLogin && opener != nullptr && opener->mayRelay != nullptr &&
                     opener->mayRelay(account);
        ok = relay ? sendResponse(true, "[RELAY]", number, "messages in queue")
                   : sendResponse(true, number, "messages in queue");
        if (ok && emptyAlert) opener->confirmAlert(account, alertTime);
    }
    state = State::transaction;
    return ok ? nullptr : &StreamAbortedError;
}

ZTError VPOPInput::openMailboxAndView(const char* remainder)
{
    const VPOPMailboxOpener* opener = VPOPInputOpener();
    if (opener == nullptr) return &NoMailboxOpenerError;
    const char* name = mailboxName != nullptr && mailboxName[0] != '\0' ? mailboxName : "INBOX";
    const char* filter = nullptr;
    if (remainder != nullptr && remainder[0] == '#') name = remainder + 1;
    else if (remainder != nullptr && remainder[0] != '\0') filter = remainder;
    // The domain layer hands back the account's own name as the route of a plain login: that
    // names no filter.
    if (filter != nullptr) {
        char full[512];
        std::snprintf(full, sizeof full, "%s@%s", account->loginName(), account->loginDomainName());
        if (ZTEqualStringsNoCase(filter, account->loginName()) || ZTEqualStringsNoCase(filter, full))
            filter = nullptr;
    }
    status.store("opening mailbox", std::memory_order_relaxed);
    ZTError error = nullptr;
    mailbox.reset(opener->open(account, name, 'r', error));
    if (mailbox) {
        status.store("parsing mailbox", std::memory_order_relaxed);
        view = mailbox->createView(false);
        if (view == nullptr) {
            mailbox = nullptr;
            error = &VMailbox::FailedToParseMailboxError;
        }
    }
    if (!mailbox) {
        if (error == nullptr) error = &VMailbox::FailedToReadMailboxError;
        log(1, "failed to open '%s' mailbox for %s%s. %X", name, account->loginName(), "", error);
        return error;
    }
    uidValidity = mailbox->getUIDValidity();
    if (filter != nullptr) filterView(filter);
    return nullptr;
}
