// The domain layer's services as the router asks for them, and the router as the domain
// layer's account opener asks for it: both installed by VRouter::init.

// domains
#include "domains/VDomain.h"
#include "domains/VDomainAliases.h"
#include "domains/VDomainDirectory.h"
#include "domains/VDomainLayer.h"
#include "domains/VDomainObjects.h"
#include "domains/VDomainRegistry.h"

// this folder
#include "queue/VLocal.h"
#include "queue/VRouter.h"
#include "queue/VRouterDomains.h"

namespace {

class DomainLayer : public VRouterDomains {
public:
    VDomain* openDomain(const char* name, ZTError& error) override
    {
        VDomain* domain = VDomain::openDomain(name, error);
        // A domain being renamed is out of the table for a moment: its mail is asked back
        // (or waits in the queue) rather than taken for a remote address.
        if (domain == nullptr && error == &VDomain::UnknownDomainNameError &&
            (VDomainDirectory::awaitsLoading(name) || VDomainRegistry::domainNameHeld(name)))
            error = &DirectoryUnreadableError;
        return domain;
    }
    void closeDomain(VDomain* domain) override { domain->close(); }
    bool isUnknownDomain(ZTError error) const override
    {
        return error == &VDomain::UnknownDomainNameError;
    }
    bool mapDomain(char (*name)[255]) override { return VDomainAliases::mapDomain(name); }
    ZTError domainNameByIPAddress(unsigned int address, char (*name)[255]) override
    {
        ZTError error = nullptr;
        return VDomainRegistry::domainNameByIPAddress(address, name, error) ? nullptr : error;
    }
    bool hasForwarder(VDomain* domain, const char* name, char (*address)[255]) override
    {
        return domain->objects().hasForwarder(name, address);
    }
};

DomainLayer domainLayer;

}  // namespace

void InstallDomainRouting()
{
    VRouter::setDomains(&domainLayer);
    VDomainLayer::setRouter(VRouter::routeAddress);
}

void RemoveDomainRouting()
{
    VDomainLayer::setRouter(nullptr);
    VRouter::setDomains(nullptr);
}
