// VClusterMember: one registered member of the cluster controller, alive as long as its
// control connection: the connection's peer address (which names it in the lock table) and
// whether it is a frontend. Retained by its PWD session; the controller's member queues link it
// without a reference, under the "Cluster Controller" lock. No errors.
#pragma once

// foundation
#include "foundation/ZTObject.h"

// domains
#include "domains/VDomainAccount.h"

class VClusterMember : public ZTObject {
public:
    static const ZTConstantString ID;  // "VClusterMember"

    VClusterMember(unsigned int address, bool frontend);
    ~VClusterMember() override;
    const ZTString* classID() const override;

    unsigned int getAddress() const { return address; }
    bool isFrontendmember() const { return frontend; }

    dLink<VClusterMember> link;

private:
    unsigned int address;
    bool frontend;
};
