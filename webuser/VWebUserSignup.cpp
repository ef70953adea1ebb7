// The WebUser pages without a session that change accounts: self sign-up (ending in a session
// like a login) and password recovery. Recovery never reads or sends a password: it mails a
// one-time link (a random token, kept only as its HMAC, good for an hour) to the recovery
// address, and the link's page sets a new password. Both answer alike whether or not an account
// exists, and both are limited per client address.

// system
#include <cstring>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBOpened.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/RFC822Parser.h"
#include "mailformats/UTF8Converter.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VIPLists.h"

// queue
#include "queue/VRouter.h"
#include "queue/VTempFile.h"

// accounts
#include "accounts/VAccount.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainFile.h"

// web
#include "web/VClientRequestLimit.h"
#include "web/VWebFormToken.h"
#include "web/VWebForms.h"

// this folder
#include "webuser/VHTTPUserInput.h"
#include "webuser/VPasswordLinks.h"
#include "webuser/VWebComposeText.h"
#include "webuser/VWebSession.h"

constinit const ZTConstantString VHTTPUserInput::NoRecoveryAddressError{
    "No password recovery E-mail address has been specified"};
constinit const ZTConstantString VHTTPUserInput::RecoveryMailedResult{
    "if the account has a recovery address, a link to set a new password has been E-mailed to it"};
constinit const ZTConstantString VHTTPUserInput::RecoveryLinkError{"the link is not valid or has expired"};
constinit const ZTConstantString VHTTPUserInput::PasswordChangedResult{"the password has been changed"};
constinit const ZTConstantString VHTTPUserInput::TooManyRequestsError{
    "too many requests from this address; try again later"};
constinit const ZTConstantString VHTTPUserInput::NameNotAvailableError{"this name is not available"};

namespace {

// The real name goes into the header fields of the account's mail.
constinit const ZTConstantString RealNameLineBreakError{"a real name cannot hold line breaks"};

constexpr unsigned int maxUserName = 255, maxPassword = VWebSession::newPasswordLimit, maxRealName = 100, maxRecovery = 255;
constexpr unsigned int accountMailSeconds = 600;

// Sign-ups and recovery requests of one client address.
VClientRequestLimit signupLimit(10, 600);
VClientRequestLimit recoveryLimit(10, 600);
// One recovery message per account in ten minutes.
VClientRequestLimit accountMailLimit(1, accountMailSeconds);

std::string trimmed(const char* text)
{
    std::string out = text;
    size_t start = out.find_first_not_of(" \t");
    if (start == std::string::npos) return {};
    return out.substr(start, out.find_last_not_of(" \t") - start + 1);
}

bool hasControlBytes(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// A name whose mail belongs to someone else: the role names kept for a domain's operators
// (RFC 2142, with root and mailer-daemon), or anything the router already takes elsewhere
// (accounts, aliases, groups, forwarders, lists with their request and command addresses, the
// listserver, the routing table and the system names). One answer for every case, so that
// the page tells an outsider nothing of what exists.
ZTError takenNameError(VDomain* domain, const std::string& name)
{
    static const char* const reserved[] = {"postmaster", "abuse", "hostmaster",    "webmaster",
                                           "security",   "noc",   "mailer-daemon", "root"};
    for (const char* role : reserved)
        if (strcasecmp(name.c_str(), role) == 0) return &VHTTPUserInput::NameNotAvailableError;
    // Routed as for opening an account, so that a catch-all or reroute of unknown names
    // does not count: only a free name is an unknown account.
    std::string address = name + "@" + domain->getName();
    char host[255], user[255];
    VModule* module = nullptr;
    ZTError routed = VRouter::routeAddress(address.c_str(), &host, &user, module, nullptr);
    return routed == &VAccount::AccountNotFoundError ? nullptr : &VHTTPUserInput::NameNotAvailableError;
}

// Creation's own refusals of a taken name (a name taken since the check) get the same answer.
ZTError sameAnswerForTaken(ZTError error)
{
    for (ZTError taken : {&VDomain::AccountExistsError, &VDomain::AliasExistsError, &VDomain::MailListExistsError,
                          &VDomain::GroupExistsError, &VDomain::ForwarderExistsError})
        if (error == taken) return &VHTTPUserInput::NameNotAvailableError;
    return error;
}

ZTError writeRecoveryMessage(VTempFile* file, const char* from, const char* to, const char* recipient,
                             const char* client, const std::string& link)
{
    static const addressOptions noFlags{false, false, false, false};
    static const bool fullMessage = false;
    ZT_TRY(file->writeEnvelope(false, "<>", &noFlags, nullptr));
    ZT_TRY(file->writeEnvelope(true, recipient, &noFlags, nullptr));
    ZT_TRY(file->writeEnvelopeOptions('T', &fullMessage, nullptr));
    ZT_TRY(file->writeEOL());
    ZT_TRY(file->writeRFCField("From", from, nullptr));
    // The stored address as typed, its display name in RFC 2047 words: the message may go to
    // a peer that takes no 8-bit header.
    std::string toField;
    ZT_TRY(VWebComposeText::AppendAddressField(toField, "To", to, "utf-8"));
    ZT_TRY(file->writeString(toField.c_str()));
    ZT_TRY(file->writeRFCField("Subject", "[+] Login information", nullptr));
    ZT_TRY(file->writeDateHeader(ZTGMTNonExactTime()));
    ZT_TRY(file->writeAutoMessageID("passw-"));
    ZT_TRY(file->writeRFCField("X-request-from", client, nullptr));
    ZT_TRY(file->writeRFCField("Auto-Submitted", "auto-generated", nullptr));
    ZT_TRY(file->writeEOL());
    std::string body = std::string("A new password was asked for the account ") + from + " from the address " +
                       client + ".\n\nTo set a new password, open this link within an hour:\n" + link +
                       "\n\nThe link works once. If you did not ask for it, ignore this message.\n";
    return file->writeBufferConvertingCRLF(body.data(), unsigned(body.size()));
}

}  // namespace

bool VHTTPUserInput::admitPublicPage(VDomain* domain)
{
    if (!isGetHeadOrPost()) return false;
    if (domain->checkServiceEnabled(VAccessMode::WebMail) != nullptr) return false;
    unsigned int client = clientAddress(30);
    return domain->serviceEnabled(VAccessMode::Mobile) || VIPLists::isLocalIPAddress(client) ||
           VIPLists::isSpecifiedClientAddress(client);
}

bool VHTTPUserInput::acceptPublicForm(VDomain* domain, const char* page, std::string& token,
                                      const char* const* view)
{
    token = VWebFormToken::adminToken((std::string(page) + "/" + domain->getName()).c_str(),
                                      dottedAddress(clientAddress(30)).c_str());
    if (getMethod() != VHTTPRequestHead::methodPOST) {
        setViewParameters(view);
        return true;
    }
    if (VWebFormToken::check(*this, token) && isSameSite(getOrigin(), getReferer(), getHost(), getPort()))
        return true;
    log(2, "a %s form without its token refused", page);
    (void)sendErrorResponse(HTTPStatus::forbidden, &VWebFormToken::FormOutOfDateError, domain);
    return false;
}

void VHTTPUserInput::publicFormPage(VDomain* domain, const char* name, const std::string& token, ZTError result,
                                    bool success)
{
    setPage(getHTMLPrototype(domain, name));
    setContentType("text", "html");
    setDynamicPage();
    VMutableData* page = getPage();
    if (page == nullptr) return;
    page->substituteStringWithHTMLEscapes(domain->getName(), '$');
    page->substituteHTMLResultCode(result, success);
    VWebFormToken::writeIntoForms(*page, token);
}

bool VHTTPUserInput::processAutoSignup(VDomain* domain)
{
    ZBAutoreleasePool pool;
    if (!admitPublicPage(domain)) return false;
    // Sign-up switched off: a page that says there is none, not a closed connection.
    if (!domain->settings().getBooleanSetting(&VDomain::keyAutoSignup)) return sendErrorResponse(HTTPStatus::notFound, nullptr, domain);
    std::string token;
    if (!acceptPublicForm(domain, "Signup", token, nullptr)) return false;
    ZTError result = nullptr;
    char name[maxUserName + 1] = {}, password1[maxPassword + 1] = {}, password2[maxPassword + 1] = {},
         realName[maxRealName + 1] = {}, recovery[maxRecovery + 1] = {};
    if (getMethod() == VHTTPRequestHead::methodPOST && hasParameter("Signup") &&
        getStringParameter(name, sizeof name, "username") && getStringParameter(password1, sizeof password1, "password1") &&
        getStringParameter(password2, sizeof password2, "password2") &&
        getStringParameter(realName, sizeof realName, "RealName")) {
        (void)getStringParameter(recovery, sizeof recovery, "ForgotPassword");
        // The form counts characters, the buffer bytes: a cut must not split a letter.
        DropCutUTF8CharacterIfFull(realName, sizeof realName);
        ZBRef<ZTDictionary> settings = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
        settings->setCStringForKey(password1, &VAccount::keyAccountPassword);
        settings->setCStringForKey("YES", &VAccount::keyAppPasswordEnabled);
        std::string real = trimmed(realName), address = trimmed(recovery), account = trimmed(name);
        for (char& c : account) c = char(ZTToLower(c));
        if (!real.empty()) settings->setCStringForKey(real.c_str(), &VAccount::keyRealName);
        // Every attempt counts, refused ones too: else probing for taken names has no limit.
        if (!signupLimit.allow(dottedAddress(clientAddress(30)), ZTGMTNonExactTime())) result = &TooManyRequestsError;
        if (result == nullptr && (account.empty() || hasControlBytes(account))) result = &VDomain::BadAccountNameError;
        if (result == nullptr && real.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            result = &RealNameLineBreakError;
        if (result == nullptr) result = VDomainFile::checkPathName(account.c_str());
        if (result == nullptr) result = VDomain::checkAccountName(account.c_str());
        if (result == nullptr) result = takenNameError(domain, account);
        if (result == nullptr && !address.empty()) {
            char host[255], user[255];
            VModule* module = nullptr;
            // The router answers "routed" for an address it takes: that is no error.
            ZTError routed = hasControlBytes(address) ? &IncorrectEMailAddressError
                                                      : VRouter::routeAddress(address.c_str(), &host, &user, module, nullptr);
            if (VRouter::isRouterError(routed)) result = routed;
            else settings->setCStringForKey(address.c_str(), &VAccount::keyForgotPasswordAddress);
        }
        if (result == nullptr) result = VWebSession::newPasswordLengthError(*this, "password1", "password2");
        if (result == nullptr) result = VAccount::checkPasswordString(password1);
        if (result == nullptr && std::strcmp(password1, password2) != 0) result = &VAccount::PasswordsDoNotMatchError;
        if (result == nullptr) VAccount::encodeNewAccountPassword(settings.get(), domain);
        if (result == nullptr)
            result = sameAnswerForTaken(domain->createAccount(account.c_str(), VAccount::FolderAccountExtension.cString(),
                                                              settings.get(), false));
        if (result == nullptr) {
            log(2, "account '%s' signed up", account.c_str());
            std::string full = account + "@" + domain->getName();
            unsigned int local = getLocalAddress();
            ZBOpened<VDomainAccount> opened(VDomain::openNamedAccount(full.c_str(), result, &local, nullptr, nullptr, nullptr));
            auto* created = dynamic_cast<VAccount*>(opened.get());
            // The new account gets a session only where a login would give it one.
            if (created != nullptr) result = webMailRefusal(*created, clientAddress(30));
            if (created != nullptr && result == nullptr) {
                VWebSessionUse session(VWebSession::createSession(created, password1, nullptr, clientAddress(30),
                                                                  isSecured(), result));
                if (session) {
                    (void)opened.release();
                    bool cacheable = false;
                    setPage(session->retrieveFromAccount(nullptr, this, true, cacheable));
                    setSessionCookies(*session.get(), false);
                    setContentType("text", "html");
                    setDynamicPage();
                }
            }
        }
    }
    std::memset(password1, 0, sizeof password1);
    std::memset(password2, 0, sizeof password2);
    if (getPage() == nullptr) publicFormPage(domain, "Signup", token, result, false);
    return sendResponseAndProceed();
}

bool VHTTPUserInput::processPasswordPage(VDomain* domain)
{
    ZBAutoreleasePool pool;
    if (!admitPublicPage(domain)) return false;
    static const char* const resetView[] = {"Reset", nullptr};
    std::string token;
    if (!acceptPublicForm(domain, "Password", token, resetView)) return false;
    const bool post = getMethod() == VHTTPRequestHead::methodPOST;
    const unsigned int now = ZTGMTNonExactTime();
    ZTError result = nullptr;
    bool success = false;
    char reset[2 * VPasswordLinks::tokenBytes + 2] = {};
    if (getStringParameter(reset, sizeof reset, "Reset") && reset[0] != 0) {
        std::string account = VPasswordLinks::shared().check(reset, now, false);
        if (account.empty()) {
            publicFormPage(domain, "Password", token, &RecoveryLinkError, false);
            return sendResponseAndProceed();
        }
        if (post && hasParameter("SetPassword")) {
            char password1[maxPassword + 1] = {}, password2[maxPassword + 1] = {};
            (void)getStringParameter(password1, sizeof password1, "password1");
            (void)getStringParameter(password2, sizeof password2, "password2");
            result = VWebSession::newPasswordLengthError(*this, "password1", "password2");
            if (result == nullptr) result = VAccount::checkPasswordString(password1);
            if (result == nullptr && std::strcmp(password1, password2) != 0) result = &VAccount::PasswordsDoNotMatchError;
            if (result == nullptr) {
                unsigned int local = getLocalAddress();
                ZBOpened<VDomainAccount> opened(
                    VDomain::openNamedAccount(account.c_str(), result, &local, nullptr, nullptr, nullptr));
                auto* target = dynamic_cast<VAccount*>(opened.get());
                if (target != nullptr && VPasswordLinks::shared().check(reset, now, true) == account) {
                    result = target->resetPassword(password1);
                    if (result == nullptr) {
                        log(2, "account '%s' set a new password by a recovery link", account.c_str());
                        success = true;
                        result = &PasswordChangedResult;
                    }
                } else if (result == nullptr) {
                    result = &RecoveryLinkError;
                }
            }
            std::memset(password1, 0, sizeof password1);
            std::memset(password2, 0, sizeof password2);
        }
        if (!success) {
            publicFormPage(domain, "PasswordReset", token, result, false);
            if (VMutableData* page = getPage()) page->substituteStringWithHTMLEscapes(reset, 'R');
            return sendResponseAndProceed();
        }
    } else if (post && hasParameter("Send") && hasParameter("username")) {
        char name[maxUserName + 1] = {};
        (void)getStringParameter(name, sizeof name, "username");
        std::string client = dottedAddress(clientAddress(30));
        if (!recoveryLimit.allow(client, now)) {
            result = &TooManyRequestsError;
        } else {
            // The same answer whatever happens below: the page tells no one which names exist.
            result = &RecoveryMailedResult;
            success = true;
            std::string address = trimmed(name);
            if (address.find_first_of("@%") == std::string::npos) address += std::string("@") + getHost();
            ZTError error = nullptr;
            unsigned int local = getLocalAddress();
            ZBOpened<VDomainAccount> opened(
                VDomain::openNamedAccount(address.c_str(), error, &local, nullptr, nullptr, nullptr));
            auto* account = dynamic_cast<VAccount*>(opened.get());
            if (account != nullptr) sendRecoveryLink(*account, client.c_str(), now);
        }
    }
    publicFormPage(domain, "Password", token, result, success);
    return sendResponseAndProceed();
}

void VHTTPUserInput::sendRecoveryLink(VAccount& account, const char* client, unsigned int now)
{
    char stored[maxRecovery + 1] = {};
    account.getStringSetting(stored, sizeof stored, &VAccount::keyForgotPasswordAddress);
    AddressBuffer localPart, domainPart;
    if (stored[0] == 0 || hasControlBytes(stored) ||
        ParseEmailAddress(stored, &localPart, &domainPart, nullptr, nullptr, true) == nullptr || domainPart[0] == 0) {
        log(3, "no password recovery address for '%s'", account.getName());
        return;
    }
    char full[255];
    *account.putFullName(full, full + sizeof full - 1) = 0;
    // A link that could only end in "not allowed" is not worth a message.
    if (!account.mayResetPassword()) {
        log(3, "'%s' does not use its own password: no recovery message", full);
        return;
    }
    if (!accountMailLimit.allow(full, now)) {
        log(3, "a recovery message for '%s' was sent less than ten minutes ago", full);
        return;
    }
    std::string link = VPasswordLinks::shared().issue(full, now);
    if (link.empty()) return;
    // The link names the account's domain, never a Host the request chose.
    std::string port = getPort();
    bool numeric = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
    std::string url = std::string(isSecured() ? "https://" : "http://") + account.inDomainName() +
                      (numeric ? ":" + port : std::string()) + "/Password.html?Reset=" + link;
    std::string recipient = std::string(localPart) + "@" + domainPart;
    VTempFileHolder file = VTempFile::getFreshForSession();
    if (file == nullptr) return;
    ZTError error = writeRecoveryMessage(file.get(), full, stored, recipient.c_str(), client, url);
    if (error == nullptr) error = VTempFile::submit(std::move(file));
    if (error != nullptr) log(1, "failed to queue a recovery message for '%s': %X", full, error);
    else log(2, "a recovery link for '%s' queued to <%s>", full, recipient.c_str());
}
