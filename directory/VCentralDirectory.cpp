// VCentralDirectory: start-up and shutdown calls.

// this folder
#include "directory/VCentralDirectory.h"
#include "directory/VDirectory.h"

void VCentralDirectory::init() { VDirectory::init(); }
void VCentralDirectory::retire() { VDirectory::retire(); }
