// Fuzzes the part paths of the message pages: the input is a message, a NUL and a path. Checks:
// a path names a part of that message's tree or nothing, and the bytes it retrieves lie inside
// the message (a decoded body is never longer than the stored one).

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

// foundation
#include "foundation/ZTReadableSource.h"

// webuser
#include "webuser/VWebMIMEParts.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

bool inTree(const MIMEBodyElem* node, const MIMEBodyElem* wanted, int depth)
{
    for (; node != nullptr && depth < 100; node = node->next) {
        if (node == wanted || inTree(node->subParts, wanted, depth + 1)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    const void* nul = std::memchr(bytes, 0, size);
    const size_t messageLength = nul != nullptr ? size_t(static_cast<const char*>(nul) - bytes) : size;
    std::string message(bytes, messageLength);
    std::string path = nul != nullptr ? std::string(bytes + messageLength + 1, size - messageLength - 1) : "1-B";
    path = path.substr(0, path.find('\0'));
    ZTReadableMemory source(message.data(), unsigned(message.size()), "\n");
    std::unique_ptr<MIMEBodyElem> root(ParseMIMEMessage(&source, nullptr));
    if (!root) return 0;
    VWebMIMEParts::Mode mode;
    const MIMEBodyElem* part = VWebMIMEParts::FindSubPart(root.get(), path.data(), mode);
    if (part == nullptr) return 0;
    check(inTree(root.get(), part, 0));
    ZBMutableData out;
    if (!VWebMIMEParts::retrievePartAndDecode(source, part, mode, out)) return 0;
    check(out.length() <= message.size());
    if (mode == VWebMIMEParts::Mode::whole) check(out.length() == part->partEnd - part->partStart);
    (void)VWebMIMEParts::ServedInline(part, mode);
    std::string disposition = VWebMIMEParts::AttachmentDisposition(part->fileName);
    check(disposition.find('\r') == std::string::npos && disposition.find('\n') == std::string::npos);
    return 0;
}
