// VTLSSession: start-up and shutdown calls.

// this folder
#include "crypto/VTLS.h"

void VTLSSession::init() {}
void VTLSSession::retire() {}
