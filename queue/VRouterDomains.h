// VRouterDomains: what the router asks of the domain layer (open and close a local domain,
// domain aliases, the domain of a local IP address, forwarders). The domain layer installs
// its implementation with VRouter::setDomains at start-up and removes it at shutdown; without
// one no domain is local except the main domain's own name. Called from routing threads at
// once; the implementation does its own locking. Errors: the domain layer's.
#pragma once

// foundation
#include "foundation/ZTError.h"

class VDomain;

class VRouterDomains {
public:
    virtual ~VRouterDomains() = default;
    // The local domain of that name (empty: the main domain), opened; null with the error,
    // which isUnknownDomain tells apart, when it is no local domain.
    virtual VDomain* openDomain(const char* name, ZTError& error) = 0;
    virtual void closeDomain(VDomain* domain) = 0;
    virtual bool isUnknownDomain(ZTError error) const = 0;
    // True when name was a domain alias; it then holds the real domain's name.
    virtual bool mapDomain(char (*name)[255]) = 0;
    // The name of the domain that owns a local address, or the error.
    [[nodiscard]] virtual ZTError domainNameByIPAddress(unsigned int address, char (*name)[255]) = 0;
    // True when the domain has a forwarder of that name; its target goes to address.
    virtual bool hasForwarder(VDomain* domain, const char* name, char (*address)[255]) = 0;
};
