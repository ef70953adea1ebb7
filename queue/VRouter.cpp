// VRouter: start-up and shutdown calls.

// this folder
#include "queue/VRouter.h"

void VRouter::init() {}
void VRouter::retire() {}
