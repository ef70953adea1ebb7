// VDomainDirectoryRecords: what one domain keeps in the central directory: the DN forms of the
// domain and its objects, the mirrored records of the accounts of a file-stored domain whose
// "CentralDirectory" is "Keep In Sync" (one at a time, or all at once), and an account's home
// server; with the account layer's hooks that keep those records and a directory-stored
// account's settings. A part of its VDomain, built and released with it; it keeps no state and
// takes no lock of its own. Errors: the directory service's, the account layer's
// AccountNotFoundError, VDomain::ServiceDisabledError.
#pragma once

// system
#include <string>

// foundation
#include "foundation/ZTError.h"

class VDomain;
class VSettings;
class ZBDictionary;
class ZBMutableData;
class ZTString;

class VDomainDirectoryRecords {
public:
    explicit VDomainDirectoryRecords(VDomain& owner) : domain(owner) {}

    bool keepsDirectoryInSync() const;
    // This server's name, or for a shared domain the part of it after the first dot.
    std::string getHostServer() const;
    void addDomainBaseDNAndNull(ZBMutableData& buffer) const;
    void formDomainDN(ZBMutableData& buffer) const;
    void formDomainObjectDN(ZBMutableData& buffer, const char* name) const;
    [[nodiscard]] ZTError addRegularAccountToDirectory(const char* name, const ZBDictionary* settings);
    [[nodiscard]] ZTError updateRegularAccountInDirectory(const char* name,
                                                          const ZBDictionary* newSettings,
                                                          const ZBDictionary* oldSettings);
    // Every account the dictionary names (records built first, then added; the count done is
    // logged when one fails), and this server's records of the domain (in batches of 1000).
    [[nodiscard]] ZTError insertDomainObjectsIntoDirectory(const ZBDictionary* accounts);
    [[nodiscard]] ZTError deleteDomainObjectsFromDirectory();
    // What a removal's marker keeps for the next start: the host server of the records to
    // delete, empty when the domain keeps none.
    std::string removalNote() const;
    // At start, for a removal or rename a kill cut short after the domain's folder went or
    // moved: the domain's records go (note as removalNote gave it; empty: none), or follow
    // the domain's new name (nothing when they already did). Failures are logged.
    static void finishInterruptedRemoval(const char* name, const std::string& note);
    void finishInterruptedRename(const char* oldName);
    // The record's "hostServer" (+1), null without one or with the error (AccountNotFoundError
    // of the account layer when there is no record).
    ZTString* readAccountHostServerFromDirectory(const char* name, ZTError& error);

    // The account layer's hooks, installed at start-up: a file-stored account's settings
    // changed, and a directory-stored account's settings are stored.
    static ZTError accountSettingsChanged(VDomain* domain, const char* account, VSettings* next,
                                          VSettings* old);
    static ZTError storeExternalAccountSettings(VDomain* domain, const char* account,
                                                VSettings* next, VSettings* old);

private:
    VDomain& domain;
};
