// VDomainObjects: a domain's alerts, groups and forwarders, a part of its VDomain (objects()).
// Each set is one dictionary installed whole; a change edits a copy and hands it to the domain's
// storage slot (setAlerts, setGroups, setForwarders). Locks: alert changes under "domain objects"
// (never with a content lock), group and forwarder changes under the domain's "domain content".
// Errors: VDomain's BadGroupNameError, GroupExistsError, BadForwarderNameError,
// ForwarderExistsError, BadAccountNameError, and for a whole set AccountExistsError, AliasExistsError,
// MailListExistsError; IncorrectEMailAddressError; the storage kind's own.
#pragma once

// system
#include <atomic>

// foundation
#include "foundation/ZTError.h"

class VDomain;
class ZTDictionary;

class VDomainObjects {
public:
    explicit VDomainObjects(VDomain& domain);
    ~VDomainObjects();

    // Install a set as the storage kind read or stored it (null: none), nothing written.
    [[nodiscard]] ZTError initAlerts(ZTDictionary* alerts);
    [[nodiscard]] ZTError initForwarders(ZTDictionary* forwarders);
    [[nodiscard]] ZTError initGroups(ZTDictionary* groups);
    ZTDictionary* readAlerts() const;
    ZTDictionary* readForwarders() const;
    ZTDictionary* readGroups() const;
    ZTDictionary* readGroup(const char* name) const;
    // The forwarded-to address, copied into the caller's buffer; false when none.
    bool hasForwarder(const char* name, char (*address)[255]) const;
    bool hasGroup(const char* name) const;
    // The next alert newer than since, the domain's or a server-wide one (fromDomain tells),
    // copied into text; false when none.
    bool getAlert(unsigned int& since, bool* fromDomain, char* text, unsigned int size) const;
    [[nodiscard]] ZTError addAlert(const char* text);
    [[nodiscard]] ZTError removeAlert(unsigned int time);
    [[nodiscard]] ZTError renameOrRemoveMemberInGroups(const char* member, const char* newName);
    // The whole set replaced once every name and value is checked (keys lower-cased); a
    // refused set leaves the old one.
    [[nodiscard]] ZTError replaceGroups(ZTDictionary* groups);
    [[nodiscard]] ZTError replaceForwarders(ZTDictionary* forwarders);

private:
    // The base bodies of the domain's group and forwarder slots edit the sets here.
    friend class VDomain;

    [[nodiscard]] ZTError storeAlertsChange(const char* addText, const char* removeKey);
    // Renames (target) or removes (null) the member in every group of the set; true when one
    // changed. The caller holds the domain content lock.
    bool editMembers(ZTDictionary& set, const char* member, const char* target) const;

    VDomain& domain;
    // Installed whole and never edited; replaced objects go to delayed release.
    std::atomic<ZTDictionary*> alerts;
    std::atomic<unsigned int> latestAlert{0};
    std::atomic<ZTDictionary*> groups{nullptr};
    std::atomic<ZTDictionary*> forwarders{nullptr};
};
