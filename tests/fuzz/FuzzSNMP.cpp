// Fuzzes the SNMP agent's request handling: any datagram is refused with an error text or
// answered with a response that is itself a well-formed SEQUENCE.

// system
#include <cstdint>
#include <cstdlib>

// foundation
#include "foundation/ZTObject.h"

// crypto
#include "crypto/BERPackedData.h"
#include "crypto/BERPacker.h"

// kernel
#include "kernel/VSNMP.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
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
