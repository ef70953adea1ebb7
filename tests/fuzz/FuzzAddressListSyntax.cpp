// Fuzzes the address-list syntax check. Checks: the fault lies inside the text or at its end;
// a list stays a list with a member added before or after it, or with itself after a comma;
// and a text that is no list stays none with a member added before it. Text that leaves an
// ISO-2022 shift open swallows what follows it, so nothing is appended to such a text.

// system
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

// mailformats
#include "mailformats/AddressListSyntax.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

bool isList(const std::string& text) { return FindAddressListFault(text) == std::string_view::npos; }

bool leavesShiftOpen(const std::string& text) { return ShiftedTextMasked(text + ",").back() != ','; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t fault = FindAddressListFault(text);
    if (fault != std::string_view::npos) {
        check(fault <= text.size());
        check(!isList("Ann <ann@example.test>, " + text));
        return 0;
    }
    check(isList("Ann <ann@example.test>," + text));
    if (leavesShiftOpen(text)) return 0;
    check(isList(text + ", ann@example.test"));
    check(isList(text + "," + text));
    return 0;
}
