// The POP entries of the SNMP agent's module group: the listener's channels and jobs, computed
// when asked, and the counters summed over finished sessions.

// crypto
#include "crypto/BERPacker.h"

// kernel
#include "kernel/VListener.h"
#include "kernel/VSNMP.h"

// this folder
#include "access/VPOP.h"

namespace {

using D = SNMPObjectDescr;

// Yields null when the module, its listener or the listener's dispatcher is absent, so each
// function that reports through it must be ready for null.
VStreamDispatch* pool()
{
    VPOP* module = VPOP::theModule();
    VListener* listener = module != nullptr ? module->getListener(nullptr) : nullptr;
    return listener != nullptr ? listener->getDispatcher() : nullptr;
}

// Looks the dispatcher up anew on each call and keeps nothing between calls, so the figure follows
// the listener's present state; with no dispatcher it is 0, not an error.
void putActive(BERPacker& p) { p.putInteger(pool() != nullptr ? pool()->getBusyChannels() : 0); }
void putTotal(BERPacker& p) { p.putInteger(pool() != nullptr ? pool()->getTotalChannels() : 0); }
void putJobs(BERPacker& p) { p.putInteger(pool() != nullptr ? pool()->getJobID() : 0); }

// The counter entries below take the addresses of these fields, not their values, so the counters
// object has to outlive them.
VPOP::Counters& c = VPOP::counters;
D active = VSNMP::functionObject("popInputActive", 1, putActive,
                                "number of active POP input connections");
D total = VSNMP::functionObject("popInputTotal", 2, putTotal, "total number of POP input channels");
D jobs = VSNMP::functionObject("popInputJobs", 3, putJobs,
                              "total number of POP input connections processed");
D retrieved = VSNMP::integerObject("popTotalRetrievedMessages", 10, &c.retrievedMessages,
                                   "total number of retrieved messages");
D topped = VSNMP::integerObject("popTotalToppedMessages", 11, &c.toppedMessages,
                                "total number of TOP-ed messages");
D deleted = VSNMP::integerObject("popTotalDeletedMessages", 12, &c.deletedMessages,
                                 "total number of deleted messages");
D submitted = VSNMP::integerObject("popTotalSubmittedMessages", 13, &c.submittedMessages,
                                   "total number of XTND XMIT-ed messages");
D bytes = VSNMP::counterObject("popTotalRetrievedBytes", 14, &c.retrievedBytes,
                               "total number of retrieved message bytes");
// A new entry must also be added here, before the closing null, to become part of the subtree. The
// array holds addresses only, in ascending order of the entries' numbers, 1 to 3 and then 10 to
// 14.
D* const allEntries[] = {&active, &total, &jobs, &retrieved, &topped, &deleted, &submitted, &bytes,
                         nullptr};
D POPInputDescr{"popInput", VSNMP::tObjectIdentifier, nullptr, 3, D::none, nullptr, nullptr,
                allEntries, nullptr};

}  // namespace

// Hands out the address of a static descriptor; the caller must not free it.
SNMPObjectDescr* VPOP::snmpSubtree() { return &POPInputDescr; }
