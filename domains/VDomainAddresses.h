// VDomainAddresses: one domain's local IP addresses, part of its VDomain: the dedicated list
// its "IPMode" and "IPAddresses" settings give (by hand, or from DNS A or MX records), or every
// unassigned address for the one domain that takes them all, and the texts of the settings
// pages. A list is built aside and published whole under the registry's "domain registry" lock
// (read under it shared), so a look-up never sees a half-built one.
// Errors: VDomain's IPAddressAssignedError, IPAddressNotLocalError, TooManyIPAddressesError and
// AllAvailableTakenError; the resolver's pass through.
#pragma once

// foundation
#include "foundation/ZTError.h"

class VDomain;
class VSettings;
class ZTMutableString;

class VDomainAddresses {
public:
    static constexpr int maxIPAddresses = 20;

    explicit VDomainAddresses(VDomain& owner) : domain(owner) {}
    VDomainAddresses(const VDomainAddresses&) = delete;
    VDomainAddresses& operator=(const VDomainAddresses&) = delete;

    // The list made again in the domain's current mode.
    [[nodiscard]] ZTError refreshIPAddresses();
    void addIPAddress(unsigned int address, ZTError& error);
    // host null: the domain's own name.
    [[nodiscard]] ZTError addIPAddressesFromARecord(const char* host);
    [[nodiscard]] ZTError addIPAddressesFromMXRecord();
    // The addresses as "a, b" (caller releases); for the take-all domain the local ones it gets.
    ZTMutableString* stringWithIPAddresses() const;
    int getIPAddresses(unsigned int (&addresses)[maxIPAddresses]) const;
    bool isDomainIPAddress(unsigned int address) const;
    // After the settings set the mode: the take-all place claimed (AllAvailableTakenError and
    // the mode "Manually Defined" when another domain holds it), else the list refreshed.
    void chooseIPAddresses(ZTError& error);
    // What chooseIPAddresses would refuse of settings (its mode already read) for a domain
    // not made yet, so that a creation is refused before anything is made.
    [[nodiscard]] static ZTError checkNewDomainAddresses(const char* name, const char* mode, VSettings* settings);

private:
    // The registry's look-ups read the list under its lock.
    friend class VDomainRegistry;

    void publishIPAddresses(const unsigned int* addresses, int count);

    VDomain& domain;
    // Published under the registry lock; the list being built lives in the applying thread.
    unsigned int ipAddresses[maxIPAddresses] = {};
    int nIPAddresses = 0;
};
