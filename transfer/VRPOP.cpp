// The RPOP module and its record table.

// kernel
#include "kernel/ServerTasks.h"

// domains
#include "domains/VDomain.h"

// this folder
#include "transfer/VRPOP.h"

namespace {

constinit const VDomain::RPOPHooks rpopHooks{VRPOP::initRecords, VRPOP::retireRecords,
                                             VRPOP::recordsInDomain};

void installHooks() { VDomain::setRPOPHooks(&rpopHooks); }
void removeHooks() { VDomain::setRPOPHooks(nullptr); }

// Before the domains start, which start the record table.
InitRetire rpopRecordHooks(installHooks, removeHooks);

}  // namespace

VRPOP::VRPOP() : VModule("RPOP")
{
}

void InstallRPOP() { new VRPOP(); }

void VRPOP::initRecords() {}
void VRPOP::retireRecords() {}
int VRPOP::recordsInDomain(const VDomain*) { return 0; }
