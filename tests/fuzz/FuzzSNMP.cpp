// Fuzzes the SNMP agent's request handling: any datagram is refused with an error text or
// answered with a response that is itself a well-formed SEQUENCE. The agent has a community
// ("public") and its tree, so requests get past the community check into the PDU.

// system
#include <cstdint>
#include <cstdlib>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTObject.h"
#include "foundation/ZTTime.h"

// crypto
#include "crypto/BERPackedData.h"
#include "crypto/BERPacker.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSNMP.h"
#include "kernel/VSettings.h"
#include "kernel/VTLS.h"

namespace {

constinit const ZTConstantString keyPassword{"SNMPPassword"};

void setUpOnce()
{
    static bool done = false;
    if (done) return;
    done = true;
    StartTimeStamp = ZTGMTNonExactTime();
    StartMonotonicNanos = ZTMonotonicNowNanos();
    SetClusterZoneInfo("mail.example.test");
    // Its counters fill the server's own subtree.
    TLSSessionCacheInit();
    VSNMP::init();
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    settings->addString("public", &keyPassword);
    if (!VSNMP::setSettings(settings.get())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setUpOnce();
    ZBAutoreleasePool pool;
    if (size > 600) return 0;
    BERPacker response;
    ZTError error = VSNMP::processRequest(BERPackedData(data, unsigned(size)), response);
    if (error == nullptr) {
        BERPackedData answer(response.getPackedUnsigned(), response.getPackedLength()), content;
        if (answer.readSequence(content) != nullptr || !answer.isEmpty()) std::abort();
    }
    return 0;
}
