// The LOCAL module.

// system
#include <cstring>

// mailformats
#include "mailformats/RFC822Parser.h"

// domains
#include "domains/VDomain.h"

// this folder
#include "queue/VLocal.h"

VLocal::VLocal() : VModule("LOCAL")
{
    joinRoleList(NonLocalRouteModules);
    theLocalModule = this;
}

ZTError VLocal::routeLocalAddressFinal(VDomain* domain, char (*host)[255], char (*user)[255], bool*)
{
    AddressBuffer route;
    std::memcpy(route, *user, sizeof route);
    if (domain != nullptr && !domain->isMainDomain() && !AddDomainToAddress(&route, domain->getName()))
        return nullptr;
    std::memcpy(*host, route, sizeof route);
    (*user)[0] = 0;
    return &RouteFoundCode;
}

void InstallLocal() { new VLocal(); }
