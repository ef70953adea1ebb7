// VCentralDirectory: start-up and shutdown calls.

// this folder
#include "directory/VCentralDirectory.h"

void VCentralDirectory::init() {}
void VCentralDirectory::retire() {}
