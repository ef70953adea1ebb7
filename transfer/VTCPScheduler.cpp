// VTCPScheduler: start-up and shutdown calls; without a table every start is allowed.

// this folder
#include "transfer/VTCPScheduler.h"

void VTCPScheduler::init() {}
void VTCPScheduler::retire() {}
int VTCPScheduler::canInitiateActivity() { return 0; }
