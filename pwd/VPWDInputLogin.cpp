// The PWD session's login phase: USER and PASS, APOP and AUTH (the cluster login has its own file).

// system
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

// foundation
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/MailUtils.h"

// accounts
#include "accounts/VAccessMode.h"
#include "accounts/VAccount.h"

// domains
#include "domains/VDomain.h"

// admin
#include "admin/VAdminCommander.h"

// this folder
#include "pwd/VPWDInput.h"

namespace {
constexpr int challengeTimeout = 300;
}

namespace {

// Decodes a Base64 argument in place of the text it came from.
unsigned int decodeInPlace(char* text, unsigned int length)
{
    std::vector<char> decoded(Base64DecodedMaxLength(length) + 1);
    unsigned int n = DecodeBase64(text, length, decoded.data(), unsigned(decoded.size()));
    std::memcpy(text, decoded.data(), n);
    text[n] = 0;
    return n;
}

}  // namespace

bool VPWDInput::loginLine()
{
    if (checkCommand("QUIT")) {
        (void)sendByeBye();
        return false;
    }
    if (checkCommand("HELP")) return sendResponse(200, "Valid commands: USER, APOP, AUTH, QUIT, HELP");
    if (checkCommand("USER")) {
        readStringFromResponse(userName, sizeof userName);
        step = Step::password;
        return sendResponse(300, "please send the PASS");
    }
    if (checkCommand("APOP")) {
        (void)authenticate(saslAPOPMethod, challenge, unsigned(std::strlen(challenge)), nullptr);
        return !loginRelayed && failures < maxLoginFailures;
    }
    if (checkCommand("AUTH")) {
        char mechanism[40];
        readStringFromResponse(mechanism, sizeof mechanism);
        scanSpaces();
        char* data = inputLine.rest();
        unsigned int length = inputLine.restLength();
        // SASL initial data travels in Base64; the relayed login's parameter is plain text.
        if (length != 0 && !ZTEqualStringsNoCase(mechanism, VStreamLogin::ProxyAuthenticationMethod)) {
            // Decoded around stray bytes, "a!b" would pass for other credentials.
            if (!IsBase64Text(data, length)) return sendResponse(500, "response is not Base64");
            length = decodeInPlace(data, length);
        }
        (void)authenticate(mechanism, length != 0 ? data : nullptr, length, nullptr);
        return !loginRelayed && failures < maxLoginFailures;
    }
    if (checkCommand("CLUSTER")) {
        (void)acceptCluster();
        return failures < maxLoginFailures;
    }
    return sendResponse(500, "Invalid command; use HELP");
}

bool VPWDInput::passwordLine()
{
    if (checkCommand("QUIT")) {
        (void)sendByeBye();
        return false;
    }
    if (checkCommand("HELP")) return sendResponse(200, "Valid commands: PASS, QUIT, HELP");
    step = Step::name;
    if (!checkCommand("PASS")) return sendResponse(500, "Invalid command; use HELP");
    // A password may hold blanks: it is the whole rest of the line.
    std::string password = restOfLine();
    (void)authenticate(saslClearTextMethod, userName, unsigned(std::strlen(userName)) + 1,
                       password.c_str());
    std::fill(password.begin(), password.end(), '\0');
    return !loginRelayed && failures < maxLoginFailures;
}

ZTError VPWDInput::authenticate(const char* method, const char* data, unsigned int length,
                                const char* password)
{
    // The opener names the account's full address (for the relayed login) only with a route.
    char accountAddress[255] = {};
    char routeAddress[255] = {};
    VStreamLogin::LoginResult result = openAccountOrProxy(VAccessMode::PWD, method, data, length,
                                                          &accountAddress, &routeAddress, password,
                                                          proxyConnect);
    if (result.outcome == VStreamLogin::LoginResult::proxying) {
        loginRelayed = true;
        (void)sendResponse(200, VStreamLogin::proxyingStartedText);
        // A client left without a word cannot tell a lost back-end from a broken network. The
        // back-end's farewell is a plain 200 line: only the client's QUIT marks a chosen end.
        if (doProxyJob("QUIT", nullptr)) (void)sendResponse(500, VStreamLogin::tBackendUnavailable);
        return nullptr;
    }
    ZTError error = result.error;
    VLoginAccount* login = result.account;
    VAccount* opened = dynamic_cast<VAccount*>(login);
    if (login != nullptr && opened == nullptr) {
        closeAccount(login);
        error = &PWDLoginFailedError;
    }
    if (error != nullptr) {
        if (error == VStreamLogin::accountOpener().shouldProxy) {
            (void)sendResponse(400, error->cString());
            return error;
        }
        // The server's own failure is no guess: it does not bring the connection's end nearer.
        if (!VStreamLogin::isServerFailure(error)) loginFailed();
        (void)sendResponse(500, error->cString());
        return error;
    }
    account = opened;
    commander = ZBRef<VAdminCommander>::adopt(new VAdminCommander(account));
    step = Step::loggedIn;
    bool relay = ZTEqualStringsNoCase(method, VStreamLogin::ProxyAuthenticationMethod) &&
                 account->checkServiceEnabled(VAccessMode::Relay) == nullptr;
    if (relay) (void)sendResponse(200, VStreamLogin::tCanRelay, "login OK, proceed");
    else (void)sendResponse(200, "login OK, proceed");
    return nullptr;
}

// The answer was held by the login path; the last failure ends the connection after it.
void VPWDInput::loginFailed()
{
    failures++;
    if (failures >= maxLoginFailures) log(1, "too many failed logins: connection closed");
}

bool VPWDInput::sendChallengeAndGetResponse(const char* text, unsigned int length)
{
    std::vector<char> encoded(Base64EncodedLength(length) + 1);
    unsigned int n = EncodeBase64(text, length, encoded.data(), unsigned(encoded.size()));
    std::string line = "300 ";
    line.append(encoded.data(), n);
    if (!sendResponse(300, line.c_str() + 4)) return false;
    // The answer is a credential: it is not traced.
    traceWords = 0;
    if (!readResponse(challengeTimeout)) return false;
    if (inputLine.length() == 1 && inputLine.text()[0] == '*') return false;
    return decodeBase64Answer();
}
