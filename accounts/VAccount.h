// VAccount: an opened account, as far as the login path and the external authenticator use it:
// its name and domain name, the password check for every login method and the service check.
// What the domain layer keeps of it (use count, cache link, lower-cased name, its domain) and
// close() come from VDomainAccount; the login path sees it as a VLoginAccount. The password
// and access modes are set once when the account is opened and only read afterwards.
// Errors: AccountNotFoundError, IncorrectPasswordError, MobileDisabledError,
// ServiceDisabledError, DomainAccessDisabledError (VDomain's), SASLMethodNotSupportedError.
#pragma once

// foundation
#include "foundation/ZTError.h"
#include "foundation/ZTObject.h"

// kernel
#include "kernel/VStreamLogin.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainAccount.h"

// this folder
#include "accounts/VAccessMode.h"

class VAccount : public VDomainAccount {
public:
    static const ZTConstantString ID;
    static const ZTConstantString AccountNotFoundError;       // "unknown user account"
    static const ZTConstantString IncorrectPasswordError;     // "incorrect password"
    static const ZTConstantString MobileDisabledError;   // "your network does not have access to this account"
    static const ZTConstantString ServiceDisabledError;  // "access to this account is disabled"
    // One object for both layers: "access to this domain is disabled".
    static constexpr const ZTConstantString& DomainAccessDisabledError =
        VDomain::ServiceDisabledError;

    // An account of no domain: name and domainName are copied (at most 254 bytes each).
    VAccount(const char* name, const char* domainName);
    // An account of a domain (retained); its domain name is the domain's at this moment, and
    // the domain's access modes apply.
    VAccount(const char* name, VDomain* domain);
    ~VAccount() override;

    const char* inDomainName() const { return domainName; }

    // The stored plain password (copied) and where the check goes.
    void setPassword(const char* password);
    void setUseExternalAuthenticator(bool use) { useExternal = use; }
    VAccessMode& accessModes() { return modes; }
    VAccessMode& domainAccessModes() { return domainModes; }

    // "CLRTXT": password against the stored one (extra "SECURE" on a secured connection);
    // "APOP", "CRAM-MD5", "DIGEST-MD5": the hex digest in password against one made from the
    // stored password and the challenge key in extra. Null when valid.
    [[nodiscard]] ZTError checkPassword(const char* password, const char* method,
                                        unsigned int* clientAddress, const char* extra) override;
    [[nodiscard]] ZTError checkServiceEnabled(VAccessMode::service service) const;

    // The login path's view.
    const char* loginName() const override { return getName(); }
    const char* loginDomainName() const override { return domainName; }
    [[nodiscard]] ZTError checkLoginService(int service) const override;
    [[nodiscard]] ZTError checkOutsideLogin(bool& mayRelay) const override;

    const ZTString* classID() const override;

private:
    char domainName[255];
    char* password = nullptr;
    bool useExternal = false;
    VAccessMode modes;
    VAccessMode domainModes;
};
