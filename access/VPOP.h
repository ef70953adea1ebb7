// The POP module: the POP listener (plain port 110, no secure port by default), whose sessions
// are VPOPInput objects, the greeting and farewell server strings and the counters summed over
// finished sessions. Made once by InstallPOP; the module list owns it. The counters are atomics
// that session threads add to when a connection ends.
// Errors: none of its own (the listener's settings errors are logged by the listener).
#pragma once

// system
#include <atomic>

// kernel
#include "kernel/VModule.h"

struct SNMPObjectDescr;

class VPOP : public VModule {
public:
    static const ZTConstantString ID;

    // Summed over all finished sessions; never reset while the server runs.
    struct Counters {
        std::atomic<int> retrievedMessages{0};
        std::atomic<int> toppedMessages{0};
        std::atomic<int> submittedMessages{0};
        std::atomic<int> deletedMessages{0};
        std::atomic<int> retrievedBytes{0};
    };
    static Counters counters;
    // The module while it runs, else null.
    static VPOP* theModule();

    // The "popInput" subtree (number 3) of the SNMP agent's module group, for whoever
    // assembles that group's table.
    static SNMPObjectDescr* snmpSubtree();

    // Sessions reach the account layer's mailboxes (installed when the module is made, removed
    // when it closes).
    static void installAccountAccess();

    VPOP();
    ~VPOP() override;
    void close() override;
    VListener* getListener(char* name) override;
    const ZTString* classID() const override;
};

void InstallPOP();
