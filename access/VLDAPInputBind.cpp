// The LDAP session's binds: anonymous, by an account's name or "mail=" address, by DN (an
// account's DN through the login path, any other record by its "userPassword") and SASL
// through the login path, all on the failed-login budget of every protocol.

// system
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// crypto
#include "crypto/BERPackedData.h"

// kernel
#include "kernel/VIPLists.h"

// directory
#include "directory/VCentralDirectory.h"
#include "directory/VDirectory.h"
#include "directory/VLDAPMessage.h"

// accounts
#include "accounts/VAccessMode.h"
#include "accounts/VAccount.h"

// this folder
#include "access/VLDAPInput.h"

namespace {

// Logins that make no service check: any account with its password may bind.
constexpr int bindService = 9;

constinit const ZTConstantString UnauthenticatedBindError{"unauthenticated bind is refused"};
constinit const ZTConstantString ConstructedSimpleError{"simple password should not be a constructed value"};
constinit const ZTConstantString ConstructedSASLError{"SASL password should  be a constructed value"};
constinit const ZTConstantString UnsupportedMethodError{"unsupported authorization method"};
constinit const ZTConstantString UnsupportedVersionError{"unsupported protocol version"};

// Wipes a copy of a secret when it goes.
struct Secret {
    std::string text;
    Secret(const char* bytes, unsigned int length) : text(bytes, length) {}
    ~Secret() { std::fill(text.begin(), text.end(), '\0'); }
};

// Any of the record's "userPassword" values, hashed or clear.
bool holdsPassword(const ZTObject* value, const char* password)
{
    if (ZTString::inClass(value))
        return VAccount::matchesUserPassword(password, static_cast<const ZTString*>(value)->cString());
    if (!ZTArray::inClass(value)) return false;
    const auto* values = static_cast<const ZTArray*>(value);
    bool matched = false;
    for (int i = 0; i < values->count(); i++) {
        const char* form = values->cStringAtIndex(i);
        if (form != nullptr && VAccount::matchesUserPassword(password, form)) matched = true;
    }
    return matched;
}

// The unit that keeps the record did not answer (its LDAP server down, say), as against an
// answer about the record: none there, no unit for it, not readable.
bool unitFailed(ZTError error)
{
    return error != nullptr && error != &StorageNotDefinedError &&
           VLDAPMessage::resultCodeFor(error) == VLDAPMessage::operationsError;
}

}  // namespace

void VLDAPInput::bind(BERPackedData& request)
{
    resetIdentity();
    char name[255];
    char code = 0;
    bool constructed = false;
    BERPackedData choice;
    ZTError error = request.readInteger(version);
    if (error == nullptr) error = request.readOctetString(name, sizeof name);
    if (error == nullptr) error = request.readChoiceCode(code, choice, constructed);
    // Versions 2 and 3 are served; any other must be refused (RFC 4511 4.2).
    if (error == nullptr && version != 2 && version != 3) error = &UnsupportedVersionError;
    if (error != nullptr) {
        setError(VLDAPMessage::protocolError, error);
        log(1, "BIND failed: %s", errorText);
        return;
    }
    const char* who = name;
    if (strncasecmp(name, "mail=", 5) == 0 && std::strchr(name + 5, '=') == nullptr) who = name + 5;
    bool bound = false;
    if (code == 0) {
        if (name[0] == 0 && choice.length() == 0) {
            bound = true;
        } else if (name[0] == 0) {
            // A password without a name names no one to check it against.
            setError(VLDAPMessage::invalidCredentials, &UnauthenticatedBindError);
        } else if (constructed) {
            setError(VLDAPMessage::invalidCredentials, &ConstructedSimpleError);
        } else if (choice.length() == 0) {
            // A name without a password is an unauthenticated bind (RFC 4513 5.1.2): no login,
            // so not a failed one either.
            setError(VLDAPMessage::unwillingToPerform, &UnauthenticatedBindError);
        } else {
            bound = bindByName(who, reinterpret_cast<const char*>(choice.bytes()), choice.length());
        }
    } else if (code == 3) {
        if (!constructed) setError(VLDAPMessage::protocolError, &ConstructedSASLError);
        else bound = bindBySASL(choice);
    } else {
        setError(VLDAPMessage::authMethodNotSupported, &UnsupportedMethodError);
    }
    if (bound) {
        resultCode = VLDAPMessage::success;
        errorText[0] = 0;
        const char* dn = boundDN();
        log(4, "Logged in as %s. authType=%d", dn != nullptr ? dn : "<master>", int(code));
        return;
    }
    resetIdentity();
    log(1, "BIND failed: %s", errorText);
    if (resultCode == VLDAPMessage::invalidCredentials) failedBind();
}

// As the PWD session's logins: the answer to a failed bind was held by the login path; the
// tenth failure ends the connection after its answer.
void VLDAPInput::failedBind()
{
    failedBinds++;
}

bool VLDAPInput::bindByName(const char* name, const char* bytes, unsigned int length)
{
    Secret password(bytes, length);
    if (std::memchr(bytes, 0, length) != nullptr) {
        setError(VLDAPMessage::invalidCredentials, &VAccount::IncorrectPasswordError);
        return false;
    }
    char address[254];
    bool accountDN = false;
    std::string login = name;
    if (std::strchr(name, '=') != nullptr) {
        accountDN = VCentralDirectory::mailAddressFromDN(name, &address);
        if (!accountDN) {
            // Any other record binds by its "userPassword", hashed or clear; an unknown DN and
            // a wrong password answer alike, after one delay.
            long long started = VStreamMonotonicMilliseconds();
            if (refusedForFailures(peerAddress, name)) {
                setError(VLDAPMessage::invalidCredentials, &AccessDeniedError);
                return false;
            }
            ZBArray wanted;
            wanted.addCString(VDirectory::tPasswordAttribute.cString());
            ZTError error = nullptr;
            ZBRef<ZTDictionary> record =
                ZBRef<ZTDictionary>::adopt(VDirectory::readDirectoryRecordByDN(name, error, &wanted, nullptr));
            // Nothing was checked: the client may try again later, and no guess is counted.
            if (!record && unitFailed(error)) {
                setError(VLDAPMessage::unavailable, &DirectoryUnreadableError);
                return false;
            }
            const ZTObject* stored =
                record ? record->objectForKey(VDirectory::tPasswordAttribute.cString()) : nullptr;
            // A guess in flight when the budget ran out fails like any wrong one.
            if (stored == nullptr || !holdsPassword(stored, password.text.c_str()) ||
                refusedForFailures(peerAddress, name)) {
                countFailedLogin(peerAddress, name, started);
                setError(VLDAPMessage::invalidCredentials, &VAccount::IncorrectPasswordError);
                return false;
            }
            forgetFailedLogins(name);
            resetIdentity();
            identity = Identity::dn;
            identityDN = name;
            return true;
        }
        login = address;
    }
    char accountAddress[255] = {};
    char route[255] = {};
    VStreamLogin::LoginResult result =
        openAccountOrProxy(bindService, saslClearTextMethod, login.c_str(), unsigned(login.size() + 1),
                           &accountAddress, &route, password.text.c_str());
    if (result.account == nullptr) {
        if (result.outcome == VStreamLogin::LoginResult::proxying) abortConnection();
        ZTError error = result.error != nullptr ? result.error : &VStreamLogin::NoAccountsError;
        // The directory that holds the account does not answer: the client may try again later.
        if (VStreamLogin::isServerFailure(error)) {
            setError(VLDAPMessage::unavailable, error);
            return false;
        }
        // A DN names no account apart from a wrong password.
        setError(VLDAPMessage::invalidCredentials, accountDN ? &VAccount::IncorrectPasswordError : error);
        return false;
    }
    bindAsAccount(result.account);
    closeAccount(result.account);
    return true;
}

bool VLDAPInput::bindBySASL(BERPackedData& choice)
{
    char mechanism[30];
    const char* credentials = nullptr;
    unsigned int length = 0;
    ZTError error = choice.readOctetString(mechanism, sizeof mechanism);
    if (error == nullptr && !choice.isEmpty()) error = choice.readOctetsInPlace(credentials, length);
    if (error != nullptr) {
        setError(VLDAPMessage::protocolError, error);
        return false;
    }
    Secret secret(credentials != nullptr ? credentials : "", length);
    char accountAddress[255] = {};
    char route[255] = {};
    VStreamLogin::LoginResult result =
        openAccountOrProxy(bindService, mechanism, credentials != nullptr ? secret.text.c_str() : nullptr, length,
                           &accountAddress, &route, nullptr);
    if (result.account == nullptr) {
        if (result.outcome == VStreamLogin::LoginResult::proxying) abortConnection();
        error = result.error != nullptr ? result.error : &VStreamLogin::NoAccountsError;
        setError(error == &SASLMethodNotSupportedError ? VLDAPMessage::authMethodNotSupported
                 : VStreamLogin::isServerFailure(error)  ? VLDAPMessage::unavailable
                                                         : VLDAPMessage::invalidCredentials,
                 error);
        return false;
    }
    bindAsAccount(result.account);
    closeAccount(result.account);
    return true;
}

void VLDAPInput::bindAsAccount(VLoginAccount* account)
{
    char* dn = VCentralDirectory::domainObjectDNString(account->loginDomainName(), account->loginName());
    identityDN = dn != nullptr ? dn : "";
    ZTFreeMem(&dn);
    identity = VDirectory::isPrivilegedRequester(identityDN.c_str()) ? Identity::master : Identity::dn;
}
