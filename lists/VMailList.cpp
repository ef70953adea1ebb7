// VMailList: start-up and shutdown calls.

// this folder
#include "lists/VMailList.h"

void VMailList::init() {}
void VMailList::retire() {}
