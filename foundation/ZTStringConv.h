// Small reentrant text functions: character classes, minimum and maximum, numbers, sizes and
// time spans to and from text, line ends, bounded writers into fixed buffers, IPv4 addresses
// to and from text and ASCII-only caseless comparison. No state, no lock.
// Number readers saturate at the int range instead of wrapping.
#pragma once

// system
#include <cstddef>
#include <cstdint>
#include <string_view>

extern const char ZTSystemEOLString[];
extern const char ZTHexDigitsUpperCase[];
extern const char ZTHexDigitsLowerCase[];

// Character classes (ASCII letters and digits only).
inline bool ZTIsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool ZTIsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool ZTIsAlphaDigit(char c) { return ZTIsAlpha(c) || ZTIsDigit(c); }
inline bool ZTIs8bitAlphaDigit(char c)
{
    return ZTIsAlphaDigit(c) || static_cast<unsigned char>(c) >= 0x80;
}
// The atom bytes of the property list.
inline bool ZTIsGoodStringSymbol(char c)
{
    return ZTIs8bitAlphaDigit(c) || c == '.' || c == '-' || c == '@' || c == '_';
}
// 0-15 for a hexadecimal digit, else -1.
int ZTHexDigit(char c);
inline char ZTToUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 0x20) : c; }
inline char ZTToLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 0x20) : c; }

inline unsigned maxs(unsigned a, unsigned b) { return a > b ? a : b; }
inline unsigned mins(unsigned a, unsigned b) { return a < b ? a : b; }
inline unsigned umax(unsigned a, unsigned b) { return a > b ? a : b; }
inline unsigned umin(unsigned a, unsigned b) { return a < b ? a : b; }
inline int imax(int a, int b) { return a > b ? a : b; }
inline int imin(int a, int b) { return a < b ? a : b; }
// The absolute value; the most negative int gives the largest int.
inline int iabs(int a) { return a >= 0 ? a : (a == INT32_MIN ? INT32_MAX : -a); }

// Signed decimal into a buffer of at least 12 bytes (NUL-terminated); returns the buffer.
char* ZTNumToString(int value, char* buffer);
// Upper-case hexadecimal without leading zeros, NUL-terminated (9 bytes of buffer).
char* ZTNumToHexString(unsigned value, char* buffer);
// The same for 64-bit values such as addresses (17 bytes of buffer).
char* ZTNumToHexString64(uint64_t value, char* buffer);
// "unlimited" for a negative size, "nK"/"nM" for multiples of 1024, else decimal (12 bytes).
char* ZTSizeToString(int size, char* buffer);
// The same in 64 bits, into ZTLargeSizeTextBytes bytes.
inline constexpr unsigned ZTLargeSizeTextBytes = 24;
char* ZTLargeSizeToString(int64_t size, char* buffer);
// Skips spaces, takes an optional sign and the digits; 0 without digits. Values outside the
// int range give INT_MAX or INT_MIN.
int ZTReadNumberFromString(const char** cursor);
// The same in 64 bits (values outside them give INT64_MAX or its negative).
int64_t ZTReadLargeNumberFromString(const char** cursor);
int ZTStringToNum(const char* text);
// -1 for a text starting with u/U, else a number with an optional K or M factor.
int ZTStringToSize(const char* text);
// The same in 64 bits, for sizes past 2 GB (a mailbox's, an account's).
int64_t ZTStringToLargeSize(const char* text);
// Seconds from a number with an optional s, m, h or d unit; 0 for another unit byte.
int ZTStringToTimeDelta(const char* text);
// True when the whole text is one number as a person types it: spaces, an optional sign, the
// digits, at most one byte of units (none when units is null or empty), spaces. A typed value
// is checked with it before a converter reads it, since they stop at the first odd byte.
bool ZTIsNumberText(const char* text, const char* units);
// True for a size typed whole: "unlimited" in any case, or a number with an optional K or M
// factor (a B after the factor allowed); spaces may follow, and precede a number.
bool ZTIsSizeText(const char* text);

// First position from which the whole one- or two-byte eol lies inside [from, end), or null.
const char* ZTFindEOL(const char* from, const char* end, const char* eol);
// First CR or LF in the range (end when none); eolLength 2 for CR LF, 1 for others, 0 none.
const char* ZTFindEOLSoft(const char* from, const char* end, unsigned& eolLength);
// Calls line(text of the line, its CR LF, CR or LF) for each line of text; the end is empty
// for a last line without one, and an empty rest after a final line end is no line.
template <typename Line>
void ZTForEachLine(std::string_view text, Line line)
{
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        unsigned eolLength = 0;
        const char* eol = ZTFindEOLSoft(p, end, eolLength);
        line(std::string_view(p, std::size_t(eol - p)), std::string_view(eol, eolLength));
        p = eol + eolLength;
    }
}
char ZTScanWhiteSpaces(const char** cursor);

// Bounded writers, the one family for fixed buffers: each writes its whole text from p, never
// at or beyond end, writes no NUL and returns the new position. A text that does not fit
// whole is not written at all and gives null; a null p gives null. So a chain of writes
// either holds every piece or ends in null, never a cut or partial text.
char* ZTPutBytesIntoBuffer(const char* bytes, std::size_t length, char* p, char* end);
char* ZTPutStringIntoBuffer(const char* text, char* p, char* end); // a null text is empty
char* ZTPutSymbolIntoBuffer(char c, char* p, char* end);
// Decimal, without leading zeros.
char* ZTPutNumberIntoBuffer(unsigned n, char* p, char* end);
// Exactly width digits with leading zeros (n modulo 10^width); the caller guarantees the room.
char* ZTPutFixedNumberIntoBuffer(unsigned n, char* p, unsigned width);
// Two lower-case hexadecimal digits for each of the n bytes; the caller guarantees the room
// (2 * n).
char* ZTPutHexBytesIntoBuffer(const unsigned char* bytes, std::size_t n, char* p);
// A double quote, the text with "\" before every double quote and backslash, a double quote.
char* ZTPutQuotedStringIntoBuffer(const char* text, char* p, char* end);

// IPv4 addresses in host order; 0 on any syntax error.
unsigned ZTTextToInetAddress(const char** cursor);
unsigned ZTStringToInetAddress(const char* text);
unsigned ZTStringToInetAddressAndPort(const char* text, unsigned* port);
// A port as written after a host name's colon: 1 to 5 digits naming 1 to 65535, nothing after.
bool ZTIsPortText(const char* text);
// Whether text after a host name's colon leads with digits naming no port (0, or past 65535:
// cut to 16 bits it would name another). Other text is left to the look-up or the connection.
bool ZTPortTextOutOfRange(const char* text);
// "[a.b.c.d]" and a NUL when room remains; 19 bytes always hold the whole form.
void ZTInetAddressToString(unsigned address, char* buffer, unsigned size);

bool ZTEqualStringsNoCase(const char* a, const char* b);
int ZTCompareStringsNoCase(const char* a, const char* b);
