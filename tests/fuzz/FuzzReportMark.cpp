// Fuzzes the reader of a list's report mark (the address part a delivery report comes to).
// Input: 16 key bytes, 4 bytes of the clock, then the part. Checks: a mark made under the key
// for that time reads back as that time; a part that reads is, letter case aside, the mark
// made for the time it gives, and that time is within the mark's lifetime of the clock.

// system
#include <cstdint>
#include <cstdlib>
#include <string>

// lists
#include "lists/VReportMark.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

std::string lowered(std::string text)
{
    for (char& c : text) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 20) return 0;
    static const char digits[] = "0123456789abcdef";
    std::string key;
    for (int i = 0; i < 16; i++) {
        key += digits[data[i] >> 4];
        key += digits[data[i] & 15];
    }
    unsigned int now = unsigned(data[16]) << 24 | unsigned(data[17]) << 16 | unsigned(data[18]) << 8 | data[19];
    unsigned int sent = 0;
    check(ReadReportMark(key, ReportMark(key, now).c_str(), now, &sent) && sent == now);
    std::string part(reinterpret_cast<const char*>(data) + 20, size - 20);
    if (part.find('\0') != std::string::npos) return 0;
    if (!ReadReportMark(key, part.c_str(), now, &sent)) return 0;
    check(lowered(part) == ReportMark(key, sent));
    check(uint64_t(sent) + ReportMarkLifetime >= now && uint64_t(sent) <= uint64_t(now) + 86400);
    return 0;
}
