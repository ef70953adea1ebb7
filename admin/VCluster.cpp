// VCluster: start-up and shutdown calls.

// this folder
#include "admin/VCluster.h"

void VCluster::init() {}
void VCluster::retire() {}
bool VCluster::isClusterAddress(unsigned int) { return false; }
