// VTempFile: start-up and shutdown calls.

// this folder
#include "queue/VTempFile.h"

void VTempFile::startCreating() {}
void VTempFile::stopCreating() {}
void VTempFile::retire() {}
