// VDataSetFileClass: start-up and shutdown calls.

// this folder
#include "directory/VDataSet.h"

void VDataSetFileClass::initAll() {}
void VDataSetFileClass::retireAll() {}
