// VCryptography: start-up and shutdown calls.

// this folder
#include "crypto/VCryptography.h"

void VCryptography::init() {}
void VCryptography::retire() {}
