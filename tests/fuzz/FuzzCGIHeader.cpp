// Fuzzes the reader of a CGI program's header lines, with the output ended and still running.
// Checks: a header it takes ends inside the output, its status lies in 100..599, and nothing
// it keeps (reason, location, type, fields) holds a control byte a response header would carry.

// system
#include <cstdint>
#include <cstdlib>
#include <string>

// web
#include "web/VCGIResponseHead.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

void clean(const std::string& value)
{
    for (unsigned char c : value) check(!((c < 32 && c != '\t') || c == 127));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    for (bool atEnd : {false, true}) {
        VCGIResponseHead cgi;
        unsigned int end = 0;
        ZTError error = nullptr;
        if (!cgi.read(bytes, unsigned(size), atEnd, end, error)) {
            check(error != nullptr);
            continue;
        }
        check(error == nullptr && end <= size);
        if (end == 0) {
            check(!atEnd);
            continue;
        }
        check(cgi.status >= 100 && cgi.status <= 599);
        clean(cgi.reason);
        clean(cgi.location);
        clean(cgi.contentType);
        for (const auto& field : cgi.fields) {
            check(!field.first.empty());
            clean(field.first);
            clean(field.second);
        }
    }
    return 0;
}
