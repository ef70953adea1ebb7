// Fuzzes the controller's reader of a member's CTL request line. Checks: a line it takes has a
// number and a verb, every field within its limit and without control bytes.

// system
#include <cstdint>
#include <cstdlib>
#include <string>

// admin
#include "admin/VClusterLogin.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

void clean(const std::string& field, size_t limit)
{
    check(field.size() <= limit);
    for (unsigned char c : field) check(c >= ' ' && c != 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VClusterLogin::CTLRequest request;
    if (!VClusterLogin::readCTLLine(std::string_view(reinterpret_cast<const char*>(data), size), request))
        return 0;
    check(!request.number.empty() && !request.verb.empty());
    clean(request.number, 9);
    clean(request.verb, 19);
    clean(request.name, 254);
    clean(request.domain, 254);
    return 0;
}
