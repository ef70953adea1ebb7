// VMessage: start-up and shutdown calls.

// this folder
#include "queue/VMessage.h"

void VMessage::init() {}
void VMessage::retire() {}
void VMessage::startEnqueuer() {}
void VMessage::stopEnqueuer() {}
