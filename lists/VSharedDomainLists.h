// The mailing lists of the shared domains on a cluster member: they live on the controller (a
// member keeps no list folder), so their addresses are routed there and their commands relayed
// there. The names come from what the member's shared domain last heard from the controller
// (refreshed with every poll of its update records), so routing never waits for it.
// No state or lock of its own. Errors: none.
#pragma once

// system
#include <string>

class VDomain;

namespace VSharedDomainLists {

// A shared domain on this member (its lists are the controller's).
bool isShared(const VDomain* domain);
// The list of the domain that a local part addresses: the list it names whole, else the
// longest list name followed by "-"; empty when none.
std::string listAddressed(VDomain* domain, const char* localPart);
// Whether the domain has a list of that name (letter case aside).
bool hasList(VDomain* domain, const char* name);
// Asks the controller for the domain's list names now (this member changed its lists).
void refresh(VDomain* domain);
// The controller's SMTP listener as the router takes it: "[a.b.c.d:port]" (the cluster's
// delivery port); empty before the member role started.
std::string controllerRoute();

}  // namespace VSharedDomainLists
