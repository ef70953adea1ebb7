// VCentralDirectory: the server's domains and accounts as records of the directory service: its
// settings ("Settings/DomainsDirectory"), the DN forms (every name placed in a DN escaped), the
// rename map between setting and attribute names, the record changes, and the records of
// accounts, aliases, domains and domain settings. Statics only; the settings are one immutable
// snapshot replaced whole under a short lock, so no DN is built from a half-written setting.
// Records go through the service with the server as requester (no rights checked). Errors: the
// service's, UnknownAccountTypeError, AccountNotFoundError, the alias and settings errors below.
#pragma once

// system
#include <atomic>
#include <string>

// foundation
#include "foundation/ZTError.h"

class VSettings;
class ZBArray;
class ZBDictionary;
class ZBMutableData;
class ZTArray;
class ZTDictionary;
class ZTObject;
class ZTString;

// The key of the rules in a directory settings file; the domains' directory rules use it too.
extern const ZTConstantString keyRules;  // "Rules"

class VCentralDirectory {
public:
    // Start-up and shutdown: the directory service, then the settings file.
    static void init();
    static void retire();
    // Applies settings: a value of the wrong type keeps the current one; a refused value (an
    // attribute name that is none, a base that is no DN, a rename map that moves the password
    // or a setting onto a server-controlled attribute) changes nothing and is the result.
    // Switching "DirectoryDomains" on once the domains run starts the directory domains.
    [[nodiscard]] static ZTError setSettings(VSettings* settings);
    // The longest base DN and the longest DomainRDN or DomainClass the settings keep, in bytes
    // (setSettings cuts a longer one).
    static constexpr unsigned int baseObjectLength = 99;
    static constexpr unsigned int nameLength = 49;
    // Writes the current settings to the settings file; the write's error.
    [[nodiscard]] static ZTError updateSettings();
    // A new settings object with the current settings (one reference for the caller).
    static VSettings* copySettings();

    // Services of higher layers, installed at start-up (null: none).
    // The domain layer's start of the directory-stored domains.
    static void setDirectoryDomainsStarter(void (*starter)());
    // The account layer's setting names (null-terminated), kept out of the custom attributes.
    static void setAccountSettingKeys(const char* const* keys);

    // The flags of directory-stored domains: the setting, the domain kind started, the domains
    // loaded (never cleared while the server runs).
    static std::atomic<bool> directoryDomainsNeeded;
    static std::atomic<bool> directoryDomainsInited;
    static std::atomic<bool> directoryDomainsEnabled;

    // DN forms. Each builder clears the buffer (the domain part appends) and leaves the DN
    // followed by a NUL byte that the buffer's length counts.
    static void addDomainBaseDNAndNull(ZBMutableData& buffer, const char* domain);
    static void formDomainDN(ZBMutableData& buffer, const char* domain);
    static void formDomainObjectDN(ZBMutableData& buffer, const char* domain, const char* name);
    static void formDomainSettingDN(ZBMutableData& buffer, const char* domain, const char* setting);
    static void formDomainSettingSubElementDN(ZBMutableData& buffer, const char* domain,
                                              const char* setting, const char* elementAttribute,
                                              const char* element);
    // The domain object DN as a new NUL-terminated text the caller frees with ZTFreeMem.
    static char* domainObjectDNString(const char* domain, const char* name);
    // The account address of a domain object DN of the current settings, escapes read back;
    // false for any other DN (the buffer's content is then undefined). Never writes past it.
    static bool mailAddressFromDN(const char* dn, char (*address)[254]);

    // The object name of a record key relative to its domain DN ("uid=" and the escaped name).
    static bool nameOfObjectKey(const char* key, std::string& name);

    // The custom attribute names (a new array for the caller).
    static ZTArray* copyCustomAttributes();
    // Attributes that only the server, or a requester holding "Directory" or "Master", may
    // write: the account's storage, home server, class, rights, password and the account
    // settings that grant rights or set limits (their names after the rename map).
    static bool isServerControlledAttribute(const char* name);

    // The change from old to new values: new keys to add, changed ones to replace, old keys
    // gone to remove (caseless dictionaries). Without old values everything is replaced. True
    // when anything is to be done.
    static bool formNewModDel(const ZBDictionary* newValues, const ZBDictionary* oldValues,
                              ZBDictionary& toAdd, ZBDictionary& toReplace, ZBArray& toRemove);
    // The rename map on a settings dictionary and on a record (in place), and the record form
    // of settings: renamed, dictionary values as their text property list.
    static void nicknamesToStandardNames(ZBDictionary& record);
    static void standardNamesToNicknames(ZBDictionary& record);
    static void formRecordAttributes(ZBDictionary& record);

    // Records of accounts kept in files ----------------------------------------------------
    // The custom attributes the settings hold and "RealName", renamed, then the fixed ones.
    static void formDomainObjectInfo(const char* name, ZBDictionary& record, const ZBDictionary* settings);
    // The domain's placeholder (with its parents in the domain-component form first).
    [[nodiscard]] static ZTError addDomainDummyRecord(const char* domain, bool isParent);

    // Records of any domain object.
    [[nodiscard]] static ZTError addDomainObject(const char* domain, const char* name,
                                                 const ZBDictionary* record);
    [[nodiscard]] static ZTError deleteDomainObject(const char* domain, const char* name);
    [[nodiscard]] static ZTError renameDomainObject(const char* domain, const char* oldName,
                                                    const char* newName);
    [[nodiscard]] static ZTError renameDomain(const char* oldDomain, const char* newDomain);
    // A new record of the object (the attributes named, null: all), or null with the error.
    static ZTDictionary* readDomainObject(const char* domain, const char* name,
                                          const ZBArray* attributes, ZTError& error);

    // Accounts kept in the directory.
    [[nodiscard]] static ZTError updateDirectoryAccountSettings(const char* domain, const char* account,
                                                                const ZBDictionary* newSettings,
                                                                const ZBDictionary* oldSettings);
    [[nodiscard]] static ZTError updateDirectoryAccountStorageLocation(const char* domain,
                                                                       const char* account,
                                                                       ZTString* location);
    // Null when the name is an account or an alias of one of the domain; the buffer then holds
    // the account's name.
    [[nodiscard]] static ZTError accountOrAliasExists(const char* domain, const char* name,
                                                      char (*accountName)[254]);
    // Account name -> kind of its files ("???" without a storage location); never fails.
    static ZTDictionary* listDomainAccounts(const char* domain, const char* filter, int limit);
    // The number of account records of the domain, counted up to limit (at most 1000, the
    // units' search limit); false when the count could not be made.
    static bool countDomainAccounts(const char* domain, unsigned int limit, unsigned int& count);

    // Aliases.
    [[nodiscard]] static ZTError addAccountAliases(const char* domain, const char* account,
                                                   const ZBArray* aliases);
    static ZTArray* getAccountAliases(const char* domain, const char* account, ZTError& error);
    [[nodiscard]] static ZTError setAccountAliases(const char* domain, const char* account,
                                                   const ZBArray* aliases);

    // Domains kept in the directory, their setting records and setting elements --------------
    [[nodiscard]] static ZTError createDirectoryDomainRecord(const char* domain);
    static ZTArray* readAllDirectoryDomains(ZTError& error);
    static ZTDictionary* readDomainSettings(const char* domain, ZTError& error);
    [[nodiscard]] static ZTError updateDomainSettings(const char* domain, const ZBDictionary* newSettings,
                                                      const ZBDictionary* oldSettings);
    static ZTDictionary* readDomainSubSetting(const char* domain, const char* objectClass,
                                              const char* setting, ZTError& error);
    [[nodiscard]] static ZTError updateDomainSubSetting(const char* domain, const char* objectClass,
                                                        const char* setting, const ZBDictionary& newValues,
                                                        const ZBDictionary* oldValues);
    [[nodiscard]] static ZTError createDomainSettingSubtree(const char* domain, const char* setting);
    // valueAttribute null: an element is a dictionary of its record's attributes.
    static ZTDictionary* getDomainSettingSubElements(const char* domain, const char* setting,
                                                     const char* elementAttribute,
                                                     const char* elementClass,
                                                     const char* valueAttribute, ZTError& error);
    [[nodiscard]] static ZTError setDomainSettingSubElements(const char* domain, const char* setting,
                                                             const char* elementAttribute,
                                                             const char* elementClass,
                                                             const ZBDictionary& newElements,
                                                             const ZBDictionary* oldElements,
                                                             const char* valueAttribute);
    [[nodiscard]] static ZTError createDomainSettingSubElement(const char* domain, const char* setting,
                                                               const char* elementAttribute,
                                                               const char* elementName,
                                                               const char* elementClass,
                                                               const char* valueAttribute,
                                                               ZTObject* value);
    [[nodiscard]] static ZTError deleteDomainSettingSubElement(const char* domain, const char* setting,
                                                               const char* elementAttribute,
                                                               const char* elementName);
    [[nodiscard]] static ZTError renameDomainSettingSubElement(const char* domain, const char* setting,
                                                               const char* elementAttribute,
                                                               const char* oldName, const char* newName);

    // Names.
    // The settings' keys.
    static const ZTConstantString keyBaseObject;        // "BaseObject"
    static const ZTConstantString keyDomainRDN;         // "DomainRDN"
    static const ZTConstantString keyDomainClass;       // "DomainClass"
    static const ZTConstantString keyCustomAttributes;  // "CustomAttributes"
    static const ZTConstantString keyRenameAttributes;  // "RenameAttributes"
    static const ZTConstantString keyDirectoryDomains;  // "DirectoryDomains"
    static const ZTConstantString accountClassName;             // "PelandoriumAccount"
    static const ZTConstantString accountTemplateClassName;     // "PelandoriumAccountTemplate"
    static const ZTConstantString directoryDomainClassName;     // "PelandoriumDirectoryDomain"
    static const ZTConstantString aliasClassName;               // "alias"
    static const ZTConstantString settingAttributeName;         // "setting"
    static const ZTConstantString domainComponentAttributeName; // "dc"
    static const ZTConstantString hostServerAttribute;          // "hostServer"
    static const ZTConstantString oldHostServerAttribute;       // "oldHostServer"
    static const ZTConstantString aliasedObjectAttribute;       // "aliasedObjectName"
    static const ZTConstantString storageLocationKey;           // "StorageLocation"
    static const ZTConstantString settingsFileName;             // "DomainsDirectory"

    // Errors.
    static const ZTConstantString UnknownAccountTypeError;   // "unknown account type"
    static const ZTConstantString AccountNotFoundError;      // "unknown user account"
    static const ZTConstantString AliasDNError;              // "account alias Directory record has an incorrect DN"
    static const ZTConstantString DomainRDNError;            // "DomainRDN must be an attribute name"
    static const ZTConstantString DomainClassError;          // "DomainClass must be a class name"
    static const ZTConstantString BaseObjectError;           // "BaseObject must be a distinguished name"
    static const ZTConstantString PasswordRenameError;       // "the rename map must keep Password as userPassword"
    static const ZTConstantString ControlledRenameError;     // "the rename map cannot name a server-controlled attribute"
};
