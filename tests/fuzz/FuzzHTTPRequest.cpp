// Fuzzes the HTTP request reader: where a head ends (fed in two pieces, as reads arrive), the
// request line, the header lines with Content-Length, Host, Authorization, Cookie and Origin,
// the Basic credentials' Base64, and the masking of a logged request. Checks: the head ends
// inside the input and where it ends when read in one piece, every kept field is free of
// control bytes, a usable Host passes its own test again, kept Authorization, Origin and Cookie
// values stay under their limits, decoded credentials hold no NUL, and the logged request shows
// no parameter value.

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// web
#include "web/VHTTPInput.h"
#include "web/VHTTPRequestHead.h"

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
    VHTTPRequestHead head;
    unsigned int end = 0;
    size_t split = size > 0 ? data[0] % (size + 1) : 0;
    bool ok = head.findEnd(bytes, unsigned(split), end);
    if (ok && end == 0) ok = head.findEnd(bytes, unsigned(size), end);
    if (!ok) {
        check(head.refusal.code >= 400 && head.refusal.reason != nullptr && head.refusal.error != nullptr);
        return 0;
    }
    if (end == 0) return 0;
    check(end <= size);
    // Read in one piece, the head ends at the same place.
    VHTTPRequestHead once;
    unsigned int onceEnd = 0;
    if (once.findEnd(bytes, unsigned(size), onceEnd) && onceEnd != 0) check(onceEnd == end);
    if (!head.parse(bytes, end)) {
        check(head.refusal.code >= 400 && head.refusal.error != nullptr);
        return 0;
    }
    for (const std::string* value : {&head.url, &head.authorization, &head.referer, &head.destination,
                                     &head.host, &head.port, &head.contentType, &head.cookies, &head.origin})
        clean(*value);
    check(head.authorization.size() < VHTTPRequestHead::keptValueLimit);
    check(head.origin.size() < VHTTPRequestHead::keptValueLimit);
    check(head.cookies.size() <= VHTTPRequestHead::maxCookies);
    check(head.contentLength <= VHTTPRequestHead::maxBody);
    if (!head.host.empty()) {
        std::string whole = head.host + (head.port.empty() ? "" : ":" + head.port);
        check(VHTTPRequestHead::isUsableHost(whole.data(), unsigned(whole.size())));
    }
    char decoded[256];
    const char* name = nullptr;
    const char* password = nullptr;
    if (VHTTPInput::decodeBasicAuthorization(head.authorization.c_str(), &decoded, name, password) == nullptr) {
        check(name != nullptr && password != nullptr && name[0] != 0);
        check(std::strlen(name) + std::strlen(password) + 1 < sizeof decoded);
    }
    // Every value of the logged query is masked.
    std::string shown = VHTTPInput::maskedRequest(head.path.c_str(), head.query.c_str(), head.hasQuery);
    size_t mark = shown.find('?');
    for (size_t at = mark; at != std::string::npos && (at = shown.find('=', at + 1)) != std::string::npos;) {
        check(shown.compare(at, 4, "=***") == 0);
        size_t next = shown.find('&', at);
        check(next == std::string::npos ? at + 4 == shown.size() : next == at + 4);
    }
    return 0;
}
