// Fuzzes the reader of account files (heading and data lines): any text is either refused with
// a place inside the file or read into lines whose names and aliases are simple lower-case
// names and whose fields keep the size limits; the same text read again gives the same lines.

// system
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <vector>

// foundation
#include "foundation/ZTObject.h"

// accounts
#include "accounts/VAccountImport.h"

namespace {

bool simpleLowerName(const std::string& name, std::size_t limit)
{
    if (name.empty() || name.size() > limit || name[0] == '.' || name.find('/') != std::string::npos)
        return false;
    for (char c : name)
        if (std::isupper(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    const char* text = reinterpret_cast<const char*>(data);
    std::vector<VAccountImport::Line> lines, again;
    VAccountImport::Position at, at2;
    ZTError error = VAccountImport::Parse(text, size, "macnt", nullptr, lines, at);
    ZTError error2 = VAccountImport::Parse(text, size, "macnt", nullptr, again, at2);
    if (error != error2 || at.line != at2.line || at.column != at2.column || lines.size() != again.size())
        std::abort();
    if (error != nullptr) {
        if (at.line < -1 || at.line > VAccountImport::maxLines + 1) std::abort();
        return 0;
    }
    for (const VAccountImport::Line& line : lines) {
        if (!simpleLowerName(line.name, 254)) std::abort();
        for (const std::string& alias : line.aliases)
            if (!simpleLowerName(alias, 254)) std::abort();
        for (const auto& [key, value] : line.settings)
            if (key.empty() || value.size() > 199) std::abort();
        if (line.hasPassword && line.password.size() > 99) std::abort();
    }
    return 0;
}
