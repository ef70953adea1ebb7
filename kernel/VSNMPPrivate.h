// The agent's object tree, shared by the agent and its MIB writer.
#pragma once

// system
#include <shared_mutex>

// this folder
#include "kernel/VSNMP.h"

namespace VSNMPTree {

// Held shared while a request or the MIB text walks the tree, exclusive while a module's
// subtree goes in or out: modules come and go while the agent answers.
extern std::shared_mutex treeLock;

extern SNMPObjectDescr root;
// PelandoriumVym, the first node of the server's own subtree.
extern SNMPObjectDescr serverNode;
extern SNMPObjectDescr* groups[4];
extern char sysDescrText[100];

// Bindings of one request, sub-identifiers of one identifier, and the largest v1 bindings list.
constexpr unsigned int maxBindings = 50;
constexpr unsigned int maxOIDLength = 20;
// A request may name any identifier the SMI allows; one deeper than the tree is answered as missing.
constexpr unsigned int maxRequestOIDLength = 128;
constexpr unsigned int maxBindingsLength = 499;

// Whether the identifier ends at or goes on past an object with a value, whose instance it
// then names or misses.
bool hasObjectType(const unsigned int* oid, unsigned int length);

// The community in force, copied under the lock "SNMP password".
void copyPassword(char (&out)[50]);

}  // namespace VSNMPTree
