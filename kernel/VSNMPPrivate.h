// The agent's object tree, shared by the agent and its MIB writer.
#pragma once

// this folder
#include "kernel/VSNMP.h"

namespace VSNMPTree {

extern SNMPObjectDescr root;
// PelandoriumVym, the first node of the server's own subtree.
extern SNMPObjectDescr serverNode;
extern SNMPObjectDescr* groups[4];
extern char sysDescrText[100];

}  // namespace VSNMPTree
