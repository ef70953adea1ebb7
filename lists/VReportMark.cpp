// Report marks: base-36 time and the first 6 bytes of HMAC-SHA-1 over it, in lower case so
// that mail systems that fold the local part keep it readable.

// system
#include <strings.h>

#include <cstdint>
#include <cstring>

// foundation
#include "foundation/ZTStringConv.h"

// crypto
#include "crypto/CRYHMAC.h"
#include "crypto/CRYRandom.h"

// this folder
#include "lists/VReportMark.h"

namespace {

// Makes and checks marks of the form report-TIME-MAC. The key travels as hexadecimal text and
// becomes 16 bytes only while a MAC is computed. The MAC covers the base-36 text of the time
// rather than the number, so the reader rebuilds the same lower-case text before it compares.
// Nothing is kept between calls: a mark can be read only with the key it was made under.
constexpr char markPrefix[] = "report-";
constexpr std::size_t macBytes = 6;
// A day of clock difference between the sender and the reader is tolerated.
constexpr unsigned int futureSlack = 86400;

std::string hex(const unsigned char* bytes, std::size_t n)
{
    std::string out(2 * n, '\0');
    ZTPutHexBytesIntoBuffer(bytes, n, out.data());
    return out;
}

std::string base36(unsigned int value)
{
    // Digits come out lowest first, so each goes in at the front: 71 gives "z" (35), then "1",
    // hence "1z". Testing after the first digit makes 0 come out as "0", not as an empty text.
    std::string out;
    do {
        unsigned int digit = value % 36;
        out.insert(out.begin(), char(digit < 10 ? '0' + digit : 'a' + digit - 10));
        value /= 36;
    } while (value != 0);
    return out;
}

// The key has to be 32 hexadecimal digits, since positions 0 to 31 are read without a test.
// ReadReportMark checks this first; ReportMark relies on its caller for it.
std::string macOf(const std::string& key, const std::string& timeText)
{
    unsigned char binary[16];
    for (std::size_t i = 0; i < sizeof binary; i++)
        binary[i] = (unsigned char)(ZTHexDigit(key[2 * i]) * 16 + ZTHexDigit(key[2 * i + 1]));
    unsigned char digest[CRYHMACSHA1Length];
    CRYHMACSHA1(binary, sizeof binary, timeText.data(), unsigned(timeText.size()), digest);
    return hex(digest, macBytes);
}

}  // namespace

std::string NewReportKey()
{
    unsigned char bytes[16];
    CRYRandom::fillWithRandomData(bytes, sizeof bytes);
    return hex(bytes, sizeof bytes);
}

bool IsReportKey(const char* text)
{
    if (text == nullptr || std::strlen(text) != 32) return false;
    for (const char* p = text; *p != 0; p++)
        if (ZTHexDigit(*p) < 0) return false;
    return true;
}

std::string ReportMark(const std::string& key, unsigned int sentTime)
{
    std::string timeText = base36(sentTime);
    return markPrefix + timeText + "-" + macOf(key, timeText);
}

bool ReadReportMark(const std::string& key, const char* part, unsigned int now, unsigned int* sentTime)
{
    if (part == nullptr || !IsReportKey(key.c_str())) return false;
    std::size_t prefix = sizeof markPrefix - 1;
    if (strncasecmp(part, markPrefix, prefix) != 0) return false;
    const char* timeText = part + prefix;
    const char* dash = std::strchr(timeText, '-');
    // Seven digits are enough for the largest 32-bit time, and they cannot overflow the 64-bit
    // value summed below.
    if (dash == nullptr || dash == timeText || dash - timeText > 7) return false;
    uint64_t value = 0;
    std::string lowered;
    for (const char* p = timeText; p < dash; p++) {
        char c = char(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'z' ? c - 'a' + 10 : -1;
        if (digit < 0) return false;
        value = value * 36 + unsigned(digit);
        lowered += c;
    }
    // Encoding the value again leaves one spelling for each time: "01z" also reads as 71, but 71
    // encodes to "1z", so it is refused.
    if (value > 0xFFFFFFFFu || base36(unsigned(value)) != lowered) return false;
    std::string mac(dash + 1);
    // The comparison below reads this many bytes from both texts, so the lengths have to agree
    // first.
    if (mac.size() != 2 * macBytes) return false;
    for (char& c : mac) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string expected = macOf(key, lowered);
    if (!CRYConstantTimeEqual(mac.data(), expected.data(), unsigned(mac.size()))) return false;
    unsigned int sent = unsigned(value);
    // Both sums are made in 64 bits, as a 32-bit sum could wrap for times near the top of the
    // range.
    if (uint64_t(sent) > uint64_t(now) + futureSlack || uint64_t(now) > uint64_t(sent) + ReportMarkLifetime) return false;
    *sentTime = sent;
    return true;
}
