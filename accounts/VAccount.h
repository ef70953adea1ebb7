// VAccount: an opened account, as far as the login path and the external authenticator use it:
// its name and domain name, the password check for every login method and the service check.
// What the domain layer keeps of it (use count, cache link, lower-cased name, its domain) and
// close() come from VDomainAccount; the login path sees it as a VLoginAccount. The password is
// set once when the account is opened; its settings object is replaced whole and read
// without a lock (old objects go to delayed release).
// Errors: AccountNotFoundError, IncorrectPasswordError, MobileDisabledError,
// ServiceDisabledError, DomainAccessDisabledError (VDomain's), SASLMethodNotSupportedError.
#pragma once

// system
#include <atomic>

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

class VSettings;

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
    // name, and "@domain" unless the account is in the main domain; no NUL, nothing past end.
    char* putShortName(char* buffer, char* end) const;
    // name@domain in every case, with the same buffer rules.
    char* putFullName(char* buffer, char* end) const;
    // Whether the address names this account: name@domain (both without regard to case), or
    // a bare name for an account of the main domain.
    bool nameEquals(const char* address) const;

    // The stored plain password (copied) and where the check goes.
    void setPassword(const char* password);
    void setUseExternalAuthenticator(bool use) { useExternal = use; }
    // The services of an account of no domain's "domain" (an account of a domain uses the
    // domain's set).
    VAccessMode& domainAccessModes() { return domainModes; }

    // Settings (VAccountSettings.cpp). The account's own settings, installed whole (the old
    // object goes to delayed release); null installs empty ones.
    void installSettings(VSettings* settings);
    // The account's own settings, borrowed for the caller's unit of work; never null.
    virtual VSettings* getSettings() const;
    // With one more reference for the caller.
    VSettings* getSettingsAndRetain() const;
    // The account's own value, else its domain's account defaults', else the server-wide
    // account defaults'; borrowed, or null.
    virtual ZTObject* getSetting(const ZTString* key) const;
    int getSizeSetting(const ZTString* key) const;
    int getIntSetting(const ZTString* key) const;
    int getTimeDeltaSetting(const ZTString* key) const;
    bool getBooleanSetting(const ZTString* key) const;
    void getStringSetting(char* buffer, unsigned int size, const ZTString* key) const;
    const char* getEnumSetting(const char* const* table, const ZTString* key) const;
    // Adds the built-in value of every account key the server-wide defaults lack.
    static void initDefaultSettings();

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

    // Setting keys.
    static const ZTConstantString keyRealName, keyAccessModes, keyCanModifyRules,
        keyCanModifyRPOP, keyCanModifyPassword, keyAcceptMailToAll, keyAddMailTrailer,
        keyAddWebBanner, keyPasswordEncryption, keyDefaultMailboxType, keyStorageLocation,
        keyRules, keyStorageLimit, keyWebSiteSizeLimit, keyWebSiteFileLimit, keyExternalINBOX,
        keyAccountPassword, keyUseAppPassword, keyUseSysPassword, keyUseExtPassword,
        keyRequireAPOP, keyRecoverPassword;
    // "clear", "A-crpt", "U-crpt", null.
    static const char* const passwordEncryptionModes[];
    // "No", "Filter Only", "All But Exec", "Any", null.
    static const char* const rulesAllowedModes[];

private:
    char domainName[255];
    char* password = nullptr;
    bool useExternal = false;
    VAccessMode domainModes;
    std::atomic<VSettings*> ownSettings{nullptr};
};
