// VRouter: start-up and shutdown calls, and the routing result codes.

// kernel
#include "kernel/VModule.h"

// foundation
#include "foundation/ZTString.h"

// this folder
#include "queue/VRouter.h"

constinit const ZTConstantString VModule::RouteFoundCode{"routed"};
constinit const ZTConstantString VModule::RetryRoutingCode{"retry routing"};

void VRouter::init() {}
void VRouter::retire() {}
