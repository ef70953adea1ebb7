// LOGIN and AUTHENTICATE over the kernel's login path, the SASL challenge exchange, STARTTLS,
// and the front-end's login on the cluster member that holds the account.

// system
#include <cstring>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZTLock.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/MailUtils.h"
#include "mailformats/TextProtocol.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VStreamLogin.h"
#include "kernel/VStreamProxy.h"
#include "kernel/VTLS.h"

// accounts
#include "accounts/VAccount.h"

// this folder
#include "access/VACAPIMAPInput.h"
#include "access/VSessionAccountName.h"

namespace {

[[nodiscard]] ZTError relayLogin(VStream& session, VClientStream& backend, const char* accountName,
                                 unsigned int backendAddress, const char* method, const char* password,
                                 const char* key, bool& relayAllowed)
{
    return static_cast<VACAPIMAPInput&>(session).proxyConnect(backend, accountName, backendAddress,
                                                               method, key, password, relayAllowed);
}

bool startsNoCase(const char* text, const char* prefix)
{
    size_t n = std::strlen(prefix);
    return strncasecmp(text, prefix, n) == 0;
}

}  // namespace

bool VACAPIMAPInput::saslLogin(const char* tag, const char* method)
{
    // Until a challenge goes out or the login succeeds.
    if (method != saslClearTextMethod) unaskedAnswerLines = unaskedAnswersAtMost;
    if (account != nullptr) {
        sendResponse(tBAD, tag, "you have already logged in");
        return true;
    }
    if (method == nullptr) {
        sendResponse(tBAD, tag, tSyntaxError);
        return true;
    }
    status = "authenticating";
    std::string initial;
    bool haveInitial = false;
    if (scanSpaces() != 0 && inputLine.position() < inputLine.length()) {
        haveInitial = readAString(initial);
        if (!haveInitial) {
            sendResponse(tBAD, tag, tSyntaxError);
            return true;
        }
    }
    std::string password;
    bool havePassword = false;
    if (method == saslClearTextMethod && haveInitial && inputLine.position() < inputLine.length()) {
        havePassword = readAString(password);
        if (!havePassword && !writeFailed && scanSpaces() != 0) {
            sendResponse(tBAD, tag, tSyntaxError);
            return true;
        }
    }
    if (writeFailed) return false;
    // A LOGIN or AUTHENTICATE with words past its arguments is malformed: no login is tried.
    // The line's length, not a NUL byte, marks its end, so a NUL hides nothing.
    scanSpaces();
    if (inputLine.position() < inputLine.length()) {
        std::fill(password.begin(), password.end(), '\0');
        std::fill(initial.begin(), initial.end(), '\0');
        sendResponse(tBAD, tag, tSyntaxError);
        return true;
    }
    if (haveInitial && VStreamLogin::opensWithChallenge(method)) {
        std::fill(initial.begin(), initial.end(), '\0');
        sendResponse(tBAD, tag, "mechanism takes no initial response");
        return true;
    }
    // AUTHENTICATE's initial response is Base64; LOGIN's user name is plain text.
    std::string parameter = initial;
    if (haveInitial && method != saslClearTextMethod && useBase64ForSASL()) {
        if (initial == "=") {
            parameter.clear();
        } else if (!IsBase64Text(initial.data(), (unsigned int)initial.size())) {
            // RFC 3501: an answer that is not Base64 is the client's error, never decoded around.
            std::fill(initial.begin(), initial.end(), '\0');
            sendResponse(tBAD, tag, "response is not Base64");
            return true;
        } else {
            parameter.assign(Base64DecodedMaxLength((unsigned int)initial.size()) + 1, '\0');
            unsigned int n = DecodeBase64(initial.data(), (unsigned int)initial.size(),
                                          parameter.data(), (unsigned int)parameter.size() - 1);
            parameter.resize(n);
        }
    }
    char accountName[255] = {};
    char hostName[255] = {};
    ZTError error = nullptr;
    VStreamLogin::LoginResult login =
        openAccountOrProxy(service(), method, haveInitial ? parameter.c_str() : nullptr,
                           (unsigned int)parameter.size(), &accountName, &hostName,
                           havePassword ? password.c_str() : nullptr, &relayLogin);
    setAccount(login.account);
    error = login.error;
    std::fill(password.begin(), password.end(), '\0');
    std::fill(parameter.begin(), parameter.end(), '\0');
    std::fill(initial.begin(), initial.end(), '\0');
    if (login.outcome == VStreamLogin::LoginResult::proxying) {
        sendResponse(tOK, tag, "connected to the backend server");
        status = "proxy mode";
        // A client left without a word cannot tell a lost back-end from a broken network. A
        // "* BYE" line inside fetched message text is no farewell.
        if (doProxyJob(nullptr, "* BYE ", true))
            sendResponse("BYE", nullptr, VStreamLogin::tBackendUnavailable);
        return false;
    }
    if (error == nullptr && account != nullptr) {
        unaskedAnswerLines = 0;
        status = "checking alerts";
        checkAlerts();
        // The frontend that relayed this login lets its client relay mail when the account may.
        auto* opened = dynamic_cast<VAccount*>(account);
        bool relay = proxiedLogin && opened != nullptr && opened->checkServiceEnabled(VAccessMode::Relay) == nullptr;
        std::string text = relay ? std::string(VStreamLogin::tCanRelay) + " " + tCompleted : tCompleted;
        sendResponse(tOK, tag, text.c_str());
        return !writeFailed;
    }
    setAccount(nullptr);
    if (error == nullptr) error = &SASLParametersError;
    // A cancelled exchange is no refused login: the command is answered BAD.
    if (error == &SASLInterruptedError) {
        sendResponse(tBAD, tag, error->cString());
        return !writeFailed;
    }
    if (error == VStreamLogin::accountOpener().hasMoved && accountName[0] != 0) {
        std::string user = accountName;
        std::string host = hostName;
        size_t at = user.find('@');
        if (at != std::string::npos) {
            host = user.substr(at + 1);
            user.resize(at);
        }
        std::string url = "://" + user + ";AUTH=*@" + host + "/";
        if (!quotedResponse()) {
            std::string text = "[REFERRAL " + std::string(getModuleName()) + url + "] " + error->cString();
            sendResponse(tNO, tag, text.c_str());
            return !writeFailed;
        }
        // RFC 2244: the code goes before the quoted text, its URL a string of the code.
        ZBMutableData code(64);
        code.appendCString("NO (REFERRAL ");
        code.appendQuotedString(("acap" + url).c_str());
        code.appendSymbol(')');
        sendResponse(std::string(code.bytes(), code.length()).c_str(), tag, error->cString());
        return !writeFailed;
    }
    // RFC 5530: the server's own failure, so that a client keeps the password and tries later.
    if (service() == VAccessMode::IMAP && VStreamLogin::isServerFailure(error)) {
        sendResponse(tNO, tag, (std::string("[UNAVAILABLE] ") + error->cString()).c_str());
        return !writeFailed;
    }
    // RFC 2244: the code goes before the quoted text.
    if (service() == VAccessMode::ACAP && VStreamLogin::isServerFailure(error)) {
        sendResponse("NO (TRYLATER)", tag, error->cString());
        return !writeFailed;
    }
    reportFailure(tag, error);
    return !writeFailed;
}

bool VACAPIMAPInput::exchangeChallenge(ZBMutableData& line)
{
    line.appendCString("\r\n");
    if (!writeData(&line, writeTimeout)) {
        writeFailed = true;
        return false;
    }
    // The reply carries a secret: its trace shows nothing.
    traceWords = 0;
    unaskedAnswerLines = 0;
    if (!readResponse(commandTimeout)) return false;
    return inputLine.length() == 0 || inputLine.text()[0] != '*';
}

bool VACAPIMAPInput::sendChallengeAndGetResponse(const char* challenge, unsigned int length)
{
    ZBMutableData line;
    line.appendCString("+ ");
    if (useBase64ForSASL()) {
        std::string encoded(Base64EncodedLength(length) + 1, '\0');
        unsigned int n = EncodeBase64(challenge, length, encoded.data(), (unsigned int)encoded.size());
        line.appendBytes(encoded.data(), n);
    } else {
        line.appendQuotedString(challenge, length);
    }
    if (!exchangeChallenge(line)) return false;
    if (useBase64ForSASL()) return decodeBase64Answer();
    inputLine.setLength(unquoteReply(inputLine.text(), inputLine.length()));
    inputLine.setPosition(0);
    return true;
}

unsigned int VACAPIMAPInput::unquoteReply(char* line, unsigned int length)
{
    if (length > 5 && std::strncmp(line, "+ \"\"", 4) == 0) {
        std::memmove(line, line + 3, length - 3);
        length -= 3;
    }
    if (length > 2 && line[0] == '"' && line[length - 1] == '"') {
        std::memmove(line, line + 1, length - 2);
        length -= 2;
    }
    return length;
}

bool VACAPIMAPInput::startTLS(const char* tag)
{
    if (account != nullptr) {
        sendResponse(tNO, tag, "you have already logged in");
        return true;
    }
    if (isSecured()) {
        sendResponse(tNO, tag, "already secured");
        return true;
    }
    if (!canOfferSecureConnection()) {
        sendResponse(tNO, tag, TLSNoCertificateError.cString());
        return true;
    }
    status = "starting secure channel";
    sendResponse(tOK, tag, "begin TLS negotiation");
    if (writeFailed) return false;
    return acceptSecureConnection(writeTimeout) == nullptr;
}

ZTError VACAPIMAPInput::proxyConnect(VClientStream& backend, const char* name, unsigned int address,
                                     const char* method, const char* key, const char* password,
                                     bool& canRelay)
{
    status = "connecting to backend";
    log(4, "connecting to %i", address);
    ZT_TRY(backend.openConnection(address, backendPortNumber()));
    char reply[300];
    ZT_TRY(backend.readTextResponse(reply, sizeof reply, 30));
    const char* rest = reply + 2;
    if (reply[0] != '*' || reply[1] != ' ' ||
        !(startsNoCase(rest, getModuleName()) || startsNoCase(rest, "OK")))
        return &VStreamLogin::BackendServerResponseError;
    // The parameter grows with the name and secret; quoting escapes quotes and backslashes in
    // the password, so the member reads back exactly what the client sent.
    char addressText[24];
    ZTInetAddressToString(peerAddress, addressText, sizeof addressText);
    std::string parameter = addressText;
    parameter += ' ';
    parameter += method;
    parameter += ' ';
    parameter += name;
    parameter += ' ';
    parameter += key != nullptr && key[0] != 0 ? key : "*";
    parameter += ' ';
    if (password != nullptr) parameter += password;
    status = "authenticating on backend";
    log(4, "authenticating '%s' with %s", name, method);
    // A back-end answers a login with the account's alerts ahead of its OK: they are the
    // client's, and go out ahead of this session's own OK.
    std::string untagged;
    ZTError error = VStreamLogin::sendProxyLogin(backend, "login AUTHENTICATE PROXY", "+ ",
                                                 parameter.c_str(), writeTimeout, reply,
                                                 sizeof reply, !useBase64ForSASL(), &untagged);
    std::fill(parameter.begin(), parameter.end(), '\0');
    ZT_TRY(error);
    if (std::strncmp(reply, "login OK", 8) == 0) {
        // A protocol that quotes its texts has the marker inside the quotes.
        const char* text = std::strlen(reply) > 9 ? reply + 9 : "";
        if (quotedResponse() && *text == '"') text++;
        canRelay = std::strncmp(text, VStreamLogin::tCanRelay, VStreamLogin::lCanRelay) == 0;
        outputBuffer.appendBytes(untagged.data(), unsigned(untagged.size()));
        return nullptr;
    }
    if (std::strncmp(reply, "login NO ", 9) == 0) {
        const char* text = reply + 9;
        if (quotedResponse() && *text == '"') text++;
        const char* proxy = VStreamLogin::accountOpener().shouldProxy->cString();
        if (std::strncmp(text, proxy, std::strlen(proxy)) == 0)
            return VStreamLogin::accountOpener().shouldProxy;
    }
    return &VStreamLogin::BackendServerResponseError;
}

void VACAPIMAPInput::putAccountName(char* buffer, unsigned int size) const
{
    if (size == 0) return;
    buffer[0] = '\0';
    if (quickMonitorLock == nullptr) return;
    ZBLockHolder hold(*quickMonitorLock);
    if (!cleaning) PutSessionAccountName(account, buffer, size);
}

void VACAPIMAPInput::setAccount(VLoginAccount* opened)
{
    if (quickMonitorLock == nullptr) {
        account = opened;
        return;
    }
    ZBLockHolder hold(*quickMonitorLock);
    account = opened;
}
