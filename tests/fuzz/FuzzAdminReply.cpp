// Fuzzes the administration channel's reader of a get request's reply line. Checks: an object
// comes back only for a 201 line, of the class asked for, and every other outcome names an error.

// system
#include <cstdint>
#include <cstdlib>
#include <string>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"

// admin
#include "admin/VProxyAdmin.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    // The line as the channel hands it over: NUL-terminated, no CR LF inside.
    std::string line(reinterpret_cast<const char*>(data), size);
    for (const ZTString* expected : {static_cast<const ZTString*>(nullptr), static_cast<const ZTString*>(&ZTArray::ID),
                                     static_cast<const ZTString*>(&ZTDictionary::ID)}) {
        ZTError error = nullptr;
        ZTObject* object = VProxyAdmin::readGetReply(line.c_str(), unsigned(line.size()), expected, error);
        check((object == nullptr) == (error != nullptr));
        if (object == nullptr) continue;
        check(line.compare(0, 4, "201 ") == 0);
        check(expected == nullptr || object->classID()->isEqualTo(expected));
        object->release();
    }
    return 0;
}
