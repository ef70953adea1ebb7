// The POP module.

// system
#include <atomic>

// foundation
// kernel
#include "kernel/Server.h"
#include "kernel/VListener.h"
#include "kernel/VSNMP.h"

// this folder
#include "access/VPOP.h"
#include "access/VPOPInput.h"

namespace {
std::atomic<VPOP*> runningModule{nullptr};
}

constinit const ZTConstantString VPOP::ID("POP Module");
VPOP::Counters VPOP::counters;

VPOP* VPOP::theModule() { return runningModule.load(std::memory_order_acquire); }

VPOP::VPOP() : VModule("POP")
{
    listener = ZBRef<VListener>::adopt(new VListener(this, VPOPInput::generator));
    listener->setBusyReply("-ERR server busy, try later\r\n");
    joinRoleList(AccessModules);
    registerServerString(VPOPInput::keyPOPPrompt, "Pelandorium Vym POP3 Server ^0 ready");
    registerServerString(VPOPInput::keyPOPByeBye, "Pelandorium Vym POP3 Server connection closed");
    runningModule.store(this, std::memory_order_release);
    installAccountAccess();
    VSNMP::addModuleGroup(snmpSubtree());
    ServerLog(4, "POP installed");
}

VPOP::~VPOP()
{
    VPOP* self = this;
    runningModule.compare_exchange_strong(self, nullptr);
}

void VPOP::close()
{
    VPOP* self = this;
    runningModule.compare_exchange_strong(self, nullptr);
    VSNMP::removeModuleGroup(snmpSubtree());
    VModule::close();
    VPOPInput::setMailboxOpener(nullptr);
}

VListener* VPOP::getListener(char*) { return listener.get(); }

const ZTString* VPOP::classID() const { return &ID; }

void InstallPOP() { new VPOP(); }
