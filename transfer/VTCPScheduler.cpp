// VTCPScheduler: start-up and shutdown calls.

// this folder
#include "transfer/VTCPScheduler.h"

void VTCPScheduler::init() {}
void VTCPScheduler::retire() {}
