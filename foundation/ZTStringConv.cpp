// Character, number, line-end, bounded-writer, address and caseless-comparison functions.

// system
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// foundation
#include "foundation/ZTStringConv.h"

// Converts between text and numbers, sizes, time spans and IPv4 addresses, finds line ends, fills
// caller-supplied buffers and compares text without regard to case. The number, size and time
// converters share one 64-bit reader that moves a cursor past what it consumed, and they clamp
// instead of wrapping. They also return a value for malformed text, so the separate ZTIs... checks
// tell whether the text was well formed. The bounded writers take and return a position, which
// lets calls be chained, and they add no NUL.
const char ZTSystemEOLString[] = "\n";
const char ZTHexDigitsUpperCase[] = "0123456789ABCDEF";
const char ZTHexDigitsLowerCase[] = "0123456789abcdef";

int ZTHexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char* ZTNumToString(int value, char* buffer)
{
    char digits[12];
    int n = 0;
    // Work on the magnitude as unsigned so INT_MIN needs no special case.
    uint32_t magnitude = value < 0 ? 0u - uint32_t(value) : uint32_t(value);
    // Runs at least once so that 0 yields a digit. Digits come out lowest first, 305 as 5, 0, 3,
    // and are then copied backwards.
    do {
        digits[n++] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    char* p = buffer;
    if (value < 0) *p++ = '-';
    while (n > 0) *p++ = digits[--n];
    *p = '\0';
    return buffer;
}

char* ZTNumToHexString(unsigned value, char* buffer)
{
    return ZTNumToHexString64(value, buffer);
}

char* ZTNumToHexString64(uint64_t value, char* buffer)
{
    // Four bits per digit, so 64 bits need at most 16; the caller's buffer needs one more for the
    // NUL.
    char digits[16];
    int n = 0;
    do {
        digits[n++] = ZTHexDigitsUpperCase[value & 0xF];
        value >>= 4;
    } while (value != 0);
    char* p = buffer;
    while (n > 0) *p++ = digits[--n];
    *p = '\0';
    return buffer;
}

char* ZTLargeSizeToString(int64_t size, char* buffer)
{
    if (size < 0) {
        std::strcpy(buffer, "unlimited");
        return buffer;
    }
    const char* suffix = "";
    // A suffix is used only when the division is exact, so the text reads back as the same size:
    // 2048 gives "2K", 1536 stays "1536". Zero is kept out because it divides evenly and would
    // print as "0M".
    if (size != 0 && size % 1024 == 0) {
        size /= 1024;
        suffix = "K";
        if (size % 1024 == 0) {
            size /= 1024;
            suffix = "M";
        }
    }
    std::snprintf(buffer, ZTLargeSizeTextBytes, "%lld%s", static_cast<long long>(size), suffix);
    return buffer;
}

char* ZTSizeToString(int size, char* buffer)
{
    // An int's text fits the 12 bytes this one promises.
    char text[ZTLargeSizeTextBytes];
    return std::strcpy(buffer, ZTLargeSizeToString(size, text));
}

namespace {

int saturatedInt(int64_t value)
{
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : int(value);
}

int saturatedProduct(int value, int64_t factor)
{
    return saturatedInt(int64_t(value) * factor);
}

}  // namespace

// Skips spaces but not tabs. Without digits the result is 0, yet the cursor has still moved past
// the spaces and sign.
int64_t ZTReadLargeNumberFromString(const char** cursor)
{
    const char* p = *cursor;
    while (*p == ' ') p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Digits past the 64-bit range stop the value growing rather than wrap it.
    constexpr int64_t most = (INT64_MAX - 9) / 10;
    int64_t value = 0;
    while (ZTIsDigit(*p)) {
        // Up to most, value * 10 + 9 still fits. Beyond it the value sticks at INT64_MAX while the
        // remaining digits are consumed, so the cursor ends after the whole number.
        if (value <= most) value = value * 10 + (*p - '0');
        else value = INT64_MAX;
        p++;
    }
    *cursor = p;
    // value is at most INT64_MAX, so negating it cannot overflow.
    return negative ? -value : value;
}

int ZTReadNumberFromString(const char** cursor)
{
    // A value too large for the settings' 32-bit fields saturates rather than wrapping into
    // something unrelated.
    return saturatedInt(ZTReadLargeNumberFromString(cursor));
}

int ZTStringToNum(const char* text)
{
    return ZTReadNumberFromString(&text);
}

int64_t ZTStringToLargeSize(const char* text)
{
    // Reads back the "unlimited" of ZTLargeSizeToString; the first letter alone decides.
    if (*text == 'u' || *text == 'U') return -1;
    int64_t value = ZTReadLargeNumberFromString(&text);
    int64_t factor = *text == 'K' || *text == 'k' ? 1024 : *text == 'M' || *text == 'm' ? 1048576 : 1;
    // Compared by division, because the product itself could overflow: with K the limit is
    // 9007199254740991, and one more gives INT64_MAX.
    if (value > INT64_MAX / factor) return INT64_MAX;
    if (value < INT64_MIN / factor) return INT64_MIN;
    return value * factor;
}

int ZTStringToSize(const char* text)
{
    return saturatedInt(ZTStringToLargeSize(text));
}

namespace {

// The text after a number and its unit: only spaces may follow.
bool onlySpaces(const char* p)
{
    while (*p == ' ') p++;
    return *p == '\0';
}

// The position after the sign and digits, or null without digits.
const char* afterDigits(const char* p)
{
    while (*p == ' ') p++;
    if (*p == '+' || *p == '-') p++;
    if (!ZTIsDigit(*p)) return nullptr;
    while (ZTIsDigit(*p)) p++;
    return p;
}

}  // namespace

bool ZTIsNumberText(const char* text, const char* units)
{
    const char* p = afterDigits(text);
    if (p == nullptr) return false;
    // strchr also finds the terminating NUL, so without the first test p would step past the end
    // of the text. One unit may follow, directly after the digits: "30s " passes, "30 s" does not.
    if (*p != '\0' && units != nullptr && std::strchr(units, *p) != nullptr) p++;
    return onlySpaces(p);
}

bool ZTIsSizeText(const char* text)
{
    // The converter takes "unlimited" only at the first byte.
    const char* p = text;
    constexpr char unlimited[] = "unlimited";
    std::size_t n = sizeof unlimited - 1;
    bool same = true;
    // Stops at the first difference, which a NUL also is, so a short text is not read past its
    // end.
    for (std::size_t i = 0; i < n && same; i++) same = ZTToLower(p[i]) == unlimited[i];
    if (same) return onlySpaces(p + n);
    p = afterDigits(text);
    if (p == nullptr) return false;
    if (*p == 'K' || *p == 'k' || *p == 'M' || *p == 'm') {
        p++;
        if (*p == 'B' || *p == 'b') p++;
    }
    return onlySpaces(p);
}

// The byte after the number picks the unit and what follows a letter is ignored: "5min" gives 300.
// An unknown unit gives 0, and "30000d" exceeds an int and gives INT_MAX.
int ZTStringToTimeDelta(const char* text)
{
    int value = ZTReadNumberFromString(&text);
    switch (*text) {
    case ' ': return onlySpaces(text) ? value : 0;  // blanks after the number, as typed values allow
    case '\0':
    case 'S':
    case 's': return value;
    case 'M':
    case 'm': return saturatedProduct(value, 60);
    case 'H':
    case 'h': return saturatedProduct(value, 3600);
    case 'D':
    case 'd': return saturatedProduct(value, 86400);
    default: return 0;
    }
}

const char* ZTFindEOL(const char* from, const char* end, const char* eol)
{
    std::size_t eolLength = eol[1] == '\0' ? 1 : 2;
    // Checked before last is formed, which would otherwise lie before from. It also keeps p[1]
    // below end for a two-byte line end.
    if (end - from < std::ptrdiff_t(eolLength)) return nullptr;
    const char* last = end - eolLength;
    for (const char* p = from; p <= last; p++) {
        if (*p != eol[0]) continue;
        if (eolLength == 1 || p[1] == eol[1]) return p;
    }
    return nullptr;
}

// Takes "\r\n", "\r" or "\n", whichever comes first. Without one it returns end with eolLength 0;
// a '\r' as the last byte counts as a line end of length 1.
const char* ZTFindEOLSoft(const char* from, const char* end, unsigned& eolLength)
{
    for (const char* p = from; p < end; p++) {
        if (*p == '\r') {
            eolLength = (p + 1 < end && p[1] == '\n') ? 2 : 1;
            return p;
        }
        if (*p == '\n') {
            eolLength = 1;
            return p;
        }
    }
    eolLength = 0;
    return end;
}

char ZTScanWhiteSpaces(const char** cursor)
{
    const char* p = *cursor;
    while (*p == ' ' || *p == '\t') p++;
    *cursor = p;
    return *p;
}

// Every writer puts its text in whole or not at all: a piece that does not fit gives null,
// and a null position stays null, so a chain of writes fails as one and no cut or partial
// text is ever taken for the real one.
char* ZTPutBytesIntoBuffer(const char* bytes, std::size_t length, char* p, char* end)
{
    // end < p is tested before the subtraction, since a negative difference would convert to a
    // huge size. Text that exactly fills the room is accepted.
    if (p == nullptr || end < p || std::size_t(end - p) < length) return nullptr;
    if (length != 0) std::memcpy(p, bytes, length);
    return p + length;
}

char* ZTPutStringIntoBuffer(const char* text, char* p, char* end)
{
    return ZTPutBytesIntoBuffer(text, text != nullptr ? std::strlen(text) : 0, p, end);
}

char* ZTPutSymbolIntoBuffer(char c, char* p, char* end)
{
    return ZTPutBytesIntoBuffer(&c, 1, p, end);
}

char* ZTPutNumberIntoBuffer(unsigned n, char* p, char* end)
{
    char digits[12];
    int count = 0;
    do {
        // Filled from the right, so no reversal is needed: 42 puts '2' at index 11 and '4' at 10,
        // and the text starts at 12 - 2 = 10.
        digits[sizeof digits - 1 - count++] = char('0' + n % 10);
        n /= 10;
    } while (n != 0);
    return ZTPutBytesIntoBuffer(digits + sizeof digits - count, std::size_t(count), p, end);
}

// Pads with zeros and drops higher digits: width 2 turns 7 into "07" and 123 into "23". There is
// no end to check against, so the caller guarantees width bytes.
char* ZTPutFixedNumberIntoBuffer(unsigned n, char* p, unsigned width)
{
    if (p == nullptr) return nullptr;
    for (unsigned i = width; i > 0; i--) {
        p[i - 1] = char('0' + n % 10);
        n /= 10;
    }
    return p + width;
}

// Writes exactly 2 * n bytes without a bound; the caller provides the room.
char* ZTPutHexBytesIntoBuffer(const unsigned char* bytes, std::size_t n, char* p)
{
    for (std::size_t i = 0; i < n; i++) {
        *p++ = ZTHexDigitsLowerCase[bytes[i] >> 4];
        *p++ = ZTHexDigitsLowerCase[bytes[i] & 15];
    }
    return p;
}

char* ZTPutQuotedStringIntoBuffer(const char* text, char* p, char* end)
{
    if (text == nullptr) text = "";
    // Measured first so that nothing is written unless all fits: two quotes, plus two bytes for
    // each escaped character.
    std::size_t length = 2;
    for (const char* t = text; *t != '\0'; t++) length += (*t == '"' || *t == '\\') ? 2 : 1;
    if (p == nullptr || end < p || std::size_t(end - p) < length) return nullptr;
    *p++ = '"';
    for (; *text != '\0'; text++) {
        if (*text == '"' || *text == '\\') *p++ = '\\';
        *p++ = *text;
    }
    *p++ = '"';
    return p;
}

namespace {

void skipBlanks(const char*& p)
{
    while (*p == ' ' || *p == '\t') p++;
}

// Reads the four dotted parts at p; 0 (and p unspecified) on a syntax error.
bool readDottedParts(const char*& p, unsigned& address)
{
    address = 0;
    for (int part = 0; part < 4; part++) {
        skipBlanks(p);
        if (!ZTIsDigit(*p)) return false;
        unsigned value = 0;
        while (ZTIsDigit(*p)) {
            value = value * 10 + unsigned(*p++ - '0');
            // Testing after each digit keeps value small, so a long run of digits cannot overflow
            // it. Leading zeros are decimal: "010" is 10.
            if (value > 255) return false;
        }
        address = (address << 8) | value;
        skipBlanks(p);
        if (part < 3) {
            if (*p != '.') return false;
            p++;
        }
    }
    return true;
}

}  // namespace

unsigned ZTTextToInetAddress(const char** cursor)
{
    const char* p = *cursor;
    skipBlanks(p);
    bool bracket = *p == '[';
    if (bracket) p++;
    unsigned address;
    if (!readDottedParts(p, address)) return 0;
    if (bracket) {
        if (*p != ']') return 0;
        p++;
        skipBlanks(p);
    }
    *cursor = p;
    return address;
}

unsigned ZTStringToInetAddress(const char* text)
{
    const char* p = text;
    unsigned address = ZTTextToInetAddress(&p);
    return *p == '\0' ? address : 0;
}

unsigned ZTStringToInetAddressAndPort(const char* text, unsigned* port)
{
    const char* p = text;
    skipBlanks(p);
    bool bracket = *p == '[';
    if (bracket) p++;
    unsigned address;
    if (!readDottedParts(p, address)) return 0;
    if (address != 0 && *p == ':') {
        p++;
        if (!ZTIsDigit(*p)) return 0;
        int value = ZTReadNumberFromString(&p);
        // Stored before the closing bracket and the end are checked, so *port means something only
        // when the result is not 0.
        if (port != nullptr) *port = unsigned(value);
    }
    if (bracket) {
        if (*p != ']') return 0;
        p++;
    }
    return *p == '\0' ? address : 0;
}

bool ZTIsPortText(const char* text)
{
    size_t n = std::strspn(text, "0123456789");
    return n > 0 && n <= 5 && text[n] == 0 && !ZTPortTextOutOfRange(text);
}

// Text without leading digits is not a port at all and gives false; what follows the digits is not
// examined.
bool ZTPortTextOutOfRange(const char* text)
{
    size_t n = std::strspn(text, "0123456789");
    if (n == 0) return false;
    size_t first = std::strspn(text, "0");
    // Leading zeros do not count, and at most five digits reach strtol, so its result cannot
    // overflow.
    if (n - first > 5) return true;
    const long port = std::strtol(text + first, nullptr, 10);
    return port < 1 || port > 65535;
}

void ZTInetAddressToString(unsigned address, char* buffer, unsigned size)
{
    if (size < 3) {
        if (size >= 1) buffer[0] = '\0';
        return;
    }
    char* p = buffer;
    char* end = buffer + size;
    *p++ = '[';
    for (int part = 0; part < 4; part++) {
        if (end - p < 6) break;
        unsigned value = (address >> (24 - 8 * part)) & 0xFF;
        if (part != 0) *p++ = '.';
        p = ZTPutNumberIntoBuffer(value, p, end);
    }
    *p++ = ']';
    if (p < end) *p = '\0';
}

bool ZTEqualStringsNoCase(const char* a, const char* b)
{
    for (;; a++, b++) {
        if (*a != *b && ZTToUpper(*a) != ZTToUpper(*b)) return false;
        // Both bytes matched, so a NUL in a is one in b too; unequal lengths already differed
        // above.
        if (*a == '\0') return true;
    }
}

int ZTCompareStringsNoCase(const char* a, const char* b)
{
    for (;; a++, b++) {
        if (*a == '\0') return *b == '\0' ? 0 : -1;
        // Unsigned, so bytes from 0x80 up sort after ASCII. If b ends first, fb is 0 and the
        // result is positive.
        int fa = static_cast<unsigned char>(ZTToUpper(*a));
        int fb = static_cast<unsigned char>(ZTToUpper(*b));
        if (fa != fb) return fa - fb;
    }
}
