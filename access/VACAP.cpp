// The ACAP module.

// system
#include <atomic>

// kernel
#include "kernel/Server.h"
#include "kernel/VListener.h"

// this folder
#include "access/VACAP.h"
#include "access/VACAPInput.h"

constinit const ZTConstantString VACAP::ID{"ACAP Module"};

namespace {
std::atomic<VACAP*> theACAP{nullptr};
}

VACAP::VACAP() : VModule("ACAP")
{
    listener = ZBRef<VListener>::adopt(new VListener(this, VACAPInput::generator));
    // ACAP carries a response's text as a quoted string.
    listener->setBusyReply("* BYE \"server busy, try later\"\r\n");
    joinRoleList(AccessModules);
    registerServerString(VACAPInput::keyACAPPrompt, "Pelandorium Vym ACAP ^0");
    registerServerString(VACAPInput::keyACAPByeBye, "Pelandorium Vym ACAP closing connection");
    theACAP.store(this);
    ServerLog(4, "ACAP installed");
}

VACAP::~VACAP()
{
    VACAP* self = this;
    theACAP.compare_exchange_strong(self, nullptr);
}

void VACAP::close()
{
    VACAP* self = this;
    theACAP.compare_exchange_strong(self, nullptr);
    VModule::close();
}

VListener* VACAP::getListener(char*) { return listener.get(); }

const ZTString* VACAP::classID() const { return &ID; }

VACAP* VACAP::instance() { return theACAP.load(); }

void InstallACAP() { new VACAP(); }
