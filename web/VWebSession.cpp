// VWebSession: start-up and shutdown calls.

// this folder
#include "web/VWebSession.h"

void VWebSession::init() {}
void VWebSession::retire() {}
