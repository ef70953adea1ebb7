// VDomainSettings: one domain's settings (its own, its account defaults, its default WebUser
// settings) over the server-wide defaults, the typed getters, and the values the domain takes
// from its settings (log levels, access modes, IP mode, key pair). Owned by its VDomain.
// Installed objects are never edited: a new one replaces the old under the exclusive "domain
// registry" lock and the old one goes to delayed release; readers retain under the shared lock
// or borrow for their unit of work. The server-wide defaults are replaced the same way.
// Errors: ParameterErrorCode for a value the domain cannot take, the key pair's and the IP
// addresses' refusals, and the storage's for an account's settings.
#pragma once

// system
#include <atomic>
#include <cstdint>

// foundation
#include "foundation/ZTError.h"

class VDomain;
class VSettings;
class ZTObject;
class ZTString;

class VDomainSettings {
public:
    explicit VDomainSettings(VDomain& domain);
    ~VDomainSettings();

    // The built-in values the server-wide domain defaults lack, and the main domain's first
    // settings (a new object).
    static void initDefaultSettings();
    // Adds to d each built-in value it lacks, so that a key removed from the server-wide
    // defaults falls back to its built-in value at once, not only after a restart.
    static void fillBuiltInDefaults(VSettings* d);
    static VSettings* initMainDomainSettings();
    // Installs and applies the domain's settings (null: none); the private key moves to its file.
    [[nodiscard]] ZTError initDomainSettings(VSettings* settings);
    void initAccountDefaultSettings(VSettings* settings);
    void initDefaultWebUserSettings(VSettings* settings);
    // A copy of the domain's own default WebUser settings, or null when it has none.
    VSettings* getDefaultWebUserSettings() const;
    [[nodiscard]] ZTError setSettingValues(VSettings* settings);
    // What setSettingValues would refuse of the settings of a domain not made yet (name: its
    // DNS name), so that a creation is refused before anything is made.
    [[nodiscard]] static ZTError checkNewDomainSettings(const char* name, VSettings* settings);
    VSettings* readSettings() const;
    VSettings* readAccountDefaults() const;
    // Borrowed, valid for the caller's unit of work.
    ZTObject* getSetting(const ZTString* key) const;
    int getSizeSetting(const ZTString* key) const;
    int getIntSetting(const ZTString* key) const;
    bool getBooleanSetting(const ZTString* key) const;
    void getStringSetting(char* buffer, unsigned int size, const ZTString* key) const;
    const char* getEnumSetting(const char* const* table, const ZTString* key) const;
    ZTString* getLongStringSetting(const ZTString* key) const;
    ZTObject* getAccountSetting(const char* account, const ZTString* key, ZTError& error);
    int getIntAccountSetting(const char* account, const ZTString* key, ZTError& error);
    int getSizeAccountSetting(const char* account, const ZTString* key, ZTError& error);
    // Retained current objects (null when none); the caller releases.
    VSettings* copySettingsObject() const;
    // The domain's account defaults, borrowed (valid for the caller's unit of work), or null.
    VSettings* accountDefaultsObject() const { return accountDefaults.load(); }
    // The domain's own default WebUser settings, borrowed the same way, or null.
    VSettings* defaultWebUserSettingsObject() const { return defaultWebUserSettings.load(); }
    const char* getIPMode() const;

    // Server-wide defaults of every domain, account and WebUser (read without a lock while
    // domains run; replaced whole, the old object through delayed release).
    static VSettings* defaultDomainSettings;
    static VSettings* allAccountsDefaultSettings;
    static VSettings* allAccountsWebUserDefaultSettings;

private:
    // The domain reads the values it takes from its settings on its own paths.
    friend class VDomain;

    VDomain& domain;
    std::atomic<int> accountsLogLevel;
    std::atomic<int> mailboxesLogLevel;
    std::atomic<uint32_t> accessModes{0};
    std::atomic<VSettings*> settings{nullptr};
    std::atomic<VSettings*> accountDefaults{nullptr};
    std::atomic<VSettings*> defaultWebUserSettings{nullptr};
};
