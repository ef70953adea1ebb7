// The mailing lists of the shared domains on a cluster member: they live on the controller (a
// member keeps no list folder), so their addresses are routed there and their commands relayed
// there. Each shared domain's list names are asked of the controller (LISTLISTS) and kept for
// a few seconds, so that routing, which runs for every recipient, seldom asks; a name they do
// not hold is looked for afresh once they are a second old, so a new list is soon reachable.
// Lock "Shared domain lists" guards the kept names; it is never held while the controller is
// asked. Errors: none (names that cannot be asked for count as none, and are logged).
#pragma once

// system
#include <string>

class VDomain;

namespace VSharedDomainLists {

// Seconds the names of a domain's lists are kept before they are asked for again, and the age
// from which a name they do not hold makes them be asked for again.
inline constexpr unsigned int keepSeconds = 5;
inline constexpr unsigned int missSeconds = 1;

// A shared domain on this member (its lists are the controller's).
bool isShared(const VDomain* domain);
// The list of the domain that a local part addresses: the list it names whole, else the
// longest list name followed by "-"; empty when none.
std::string listAddressed(VDomain* domain, const char* localPart);
// Whether the domain has a list of that name (letter case aside).
bool hasList(VDomain* domain, const char* name);
// Drops the kept names of the domain (this member changed its lists).
void forget(const VDomain* domain);
// The controller's SMTP listener as the router takes it: "[a.b.c.d:port]" (the cluster's
// delivery port); empty before the member role started.
std::string controllerRoute();

}  // namespace VSharedDomainLists
