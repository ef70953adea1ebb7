// The LDAP module.

// system
#include <atomic>

// kernel
#include "kernel/Server.h"
#include "kernel/VListener.h"

// this folder
#include "access/VLDAP.h"
#include "access/VLDAPInput.h"

namespace {
// Installs the LDAP module, whose listener creates sessions through VLDAPInput::generator, and
// publishes it through one atomic pointer. The constructor stores the pointer once the listener
// exists; close() and the destructor clear it.
std::atomic<VLDAP*> runningModule{nullptr};
}

constinit const ZTConstantString VLDAP::ID("LDAP Module");

VLDAP* VLDAP::theModule() { return runningModule.load(std::memory_order_acquire); }

VLDAP::VLDAP() : VModule("LDAP")
{
    listener = ZBRef<VListener>::adopt(new VListener(this, VLDAPInput::generator));
    joinRoleList(AccessModules);
    runningModule.store(this, std::memory_order_release);
    ServerLog(4, "LDAP installed");
}

VLDAP::~VLDAP()
{
    VLDAP* self = this;
    runningModule.compare_exchange_strong(self, nullptr);
}

void VLDAP::close()
{
    VLDAP* self = this;
    // Clears the pointer only if it still names this module, and does so before the base class
    // closes.
    runningModule.compare_exchange_strong(self, nullptr);
    VModule::close();
}

VListener* VLDAP::getListener(char*) { return listener.get(); }

const ZTString* VLDAP::classID() const { return &ID; }

void InstallLDAP() { new VLDAP(); }
