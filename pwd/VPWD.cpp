// The PWD module.

// kernel
#include "kernel/Server.h"
#include "kernel/VListener.h"

// this folder
#include "pwd/VPWD.h"
#include "pwd/VPWDInput.h"

// Sets up the PWD module: the constructor makes a listener whose sessions come from
// VPWDInput::generator and registers the greeting and farewell texts, which the session fetches by
// name.
constinit const ZTConstantString VPWD::ID{"PWD Module"};

VPWD::VPWD() : VModule("PWD")
{
    listener = ZBRef<VListener>::adopt(new VListener(this, VPWDInput::generator));
    listener->setBusyReply("500 server busy, try later\r\n");
    joinRoleList(AccessModules);
    // VPWDInput::processInput puts the server version in place of ^0.
    registerServerString("PWDPrompt", "Pelandorium Vym PWD Server ^0 ready");
    registerServerString("PWDByeBye", "Pelandorium Vym PWD Server connection closed");
    ServerLog(4, "PWD installed");
}

VListener* VPWD::getListener(char*) { return listener.get(); }

const ZTString* VPWD::classID() const { return &ID; }

void InstallPWD() { new VPWD(); }
