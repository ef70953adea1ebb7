// VDomain: start-up and shutdown calls.

// this folder
#include "domains/VDomain.h"

void VDomain::init() {}
void VDomain::retire() {}
