// VNotifyMail: start-up and shutdown calls.

// this folder
#include "queue/VNotifyMail.h"

void VNotifyMail::init() {}
void VNotifyMail::retire() {}
