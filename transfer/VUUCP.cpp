// The UUCP module.

// system
#include <cstdio>
#include <string>

// foundation
#include "foundation/ZTStringConv.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VListener.h"
#include "kernel/VSettings.h"

// queue
#include "queue/VMessage.h"
#include "queue/VQueue.h"

// this folder
#include "transfer/VUUCP.h"
#include "transfer/VUUCPChannel.h"

constinit const ZTConstantString VUUCP::ID{"UUCP Module"};
constinit const ZTConstantString VUUCP::HostExistsError{"uucp host descriptor already exists"};
constinit const ZTConstantString VUUCP::WrongPasswordError{"uucp login password is incorrect"};
constinit const ZTConstantString VUUCP::HostBusyError{"uucp host is busy"};
constinit const ZTConstantString VUUCP::IncorrectNodeNameError{"incorrect uucp node name"};
constinit const ZTConstantString VUUCP::UnknownNodeNameError{"unknown uucp node name"};
constinit const ZTConstantString VUUCP::NotCarriedError{"UUCP does not carry mail"};
constinit const ZTConstantString VUUCP::keyLocalName{"LocalName"};

VUUCP::VUUCP() : VModule("UUCP")
{
    listener = ZBRef<VListener>::adopt(new VListener(this, VUUCPChannel::generator));
    joinRoleList(NonLocalRouteModules);
    ServerLog(4, "UUCP installed");
    restoreHosts();
}

VUUCP::~VUUCP() { forgetHosts(); }

const ZTString* VUUCP::classID() const { return &ID; }

void VUUCP::close()
{
    closed.store(true);
    VModule::close();
}

bool VUUCP::setSettings(const VSettings* settings)
{
    bool ok = VModule::setSettings(settings);
    if (settings == nullptr) return ok;
    std::string current = VUUCPHost::localHostName();
    char name[VUUCPHost::nameLength + 1];
    std::snprintf(name, sizeof name, "%s", current.c_str());
    if (!settings->getString(name, sizeof name, &keyLocalName) || !isValidLocalName(name)) return false;
    VUUCPHost::setLocalHostName(name);
    return ok;
}

VSettings* VUUCP::getSettings()
{
    VSettings* settings = VModule::getSettings();
    settings->addString(VUUCPHost::localHostName().c_str(), &keyLocalName);
    return settings;
}

ZTError VUUCP::routeNonLocalAddress(char (*host)[255], char (*)[255], bool*)
{
    std::string local = VUUCPHost::localHostName();
    if (local.empty() || !ZTEqualStringsNoCase(*host, local.c_str())) return nullptr;
    (*host)[0] = '\0';
    return &RetryRoutingCode;
}

// No route leads here; a batch that comes anyway would wait in a queue nobody serves, so it
// fails at once and its sender hears why.
void VUUCP::enqueue(VMessage* message, const char* host, VAddress* first, VAddress* last)
{
    if (closed.load()) {
        log(0, "%f enqueueing into closed queue", message->getID().numericValue());
        return;
    }
    if (first == nullptr) return;
    messageBatch* batch = messageBatch::create(*this, message, first, last);
    if (batch == nullptr) return;
    log(1, "%f mail for %s refused: %X", message->getID().numericValue(), host,
        &NotCarriedError);
    batch->done(VDeliveryOutcome::Failed, &NotCarriedError);
}

void InstallUUCP() { new VUUCP(); }
