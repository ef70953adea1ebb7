// VAccount: an opened account, as far as the login path and the external authenticator use it:
// its name and domain name, the password check for every login method, the service check and
// close. Reference-counted; the opener's reference is given back with close(). The password
// and access modes are set once when the account is opened and only read afterwards.
// Errors: AccountNotFoundError, IncorrectPasswordError, MobileDisabledError,
// AccountAccessDisabledError, DomainAccessDisabledError, SASLMethodNotSupportedError.
#pragma once

// foundation
#include "foundation/ZTError.h"
#include "foundation/ZTObject.h"

// this folder
#include "accounts/VAccessMode.h"

class VDomain;

// Method names; "CLRTXT" and "APOP" are recognised by the identity of these constants.
extern const char saslClearTextMethod[];  // "CLRTXT"
extern const char saslAPOPMethod[];       // "APOP"
extern const char saslLoginMethod[];      // "LOGIN"
extern const char saslPlainMethod[];      // "PLAIN"
extern const char saslCRAMMethod[];       // "CRAM-MD5"
extern const char saslDigestMethod[];     // "DIGEST-MD5"
extern const char saslOnSecureChannel[];  // "SECURE"

extern const ZTConstantString SASLMethodNotSupportedError;  // "SASL method is not supported"

class VAccount : public ZTObject {
public:
    static const ZTConstantString ID;
    static const ZTConstantString AccountNotFoundError;       // "unknown user account"
    static const ZTConstantString IncorrectPasswordError;     // "incorrect password"
    static const ZTConstantString MobileDisabledError;        // "mobile access is disabled"
    static const ZTConstantString AccountAccessDisabledError; // "access to this account is disabled"
    static const ZTConstantString DomainAccessDisabledError;  // "access to this domain is disabled"

    // Install (and remove) what the kernel reads of accounts: the external authenticator's
    // account access and the "SaveInfoUpdates" flag.
    static void init();
    static void retire();

    // name and domainName are copied (at most 254 bytes each).
    VAccount(const char* name, const char* domainName);
    ~VAccount() override;

    const char* getName() const { return name; }
    const char* inDomainName() const { return domainName; }
    virtual VDomain* getDomain() const { return nullptr; }

    // The stored plain password (copied) and where the check goes.
    void setPassword(const char* password);
    void setUseExternalAuthenticator(bool use) { useExternal = use; }
    VAccessMode& accessModes() { return modes; }
    VAccessMode& domainAccessModes() { return domainModes; }

    // "CLRTXT": password against the stored one (extra "SECURE" on a secured connection);
    // "APOP", "CRAM-MD5", "DIGEST-MD5": the hex digest in password against one made from the
    // stored password and the challenge key in extra. Null when valid.
    [[nodiscard]] virtual ZTError checkPassword(const char* password, const char* method,
                                                unsigned int* clientAddress, const char* extra);
    [[nodiscard]] ZTError checkServiceEnabled(VAccessMode::service service) const;
    // Ends one use of the account (releases the opener's reference).
    void close();

    const ZTString* classID() const override;

private:
    char name[255];
    char domainName[255];
    char* password = nullptr;
    bool useExternal = false;
    VAccessMode modes;
    VAccessMode domainModes;
};
