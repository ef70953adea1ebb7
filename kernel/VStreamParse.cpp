// Keyword parsing on the current line. Blanks are spaces only; letters compare without case.

// system
#include <climits>
#include <cstring>

// foundation
#include "foundation/ZTStringConv.h"

// this folder
#include "kernel/VStream.h"

namespace {

// Only ASCII a to z change, so the comparison does not depend on the locale.
char foldCase(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

bool sameNoCase(const char* a, const char* b, unsigned int n)
{
    for (unsigned int i = 0; i < n; i++) {
        if (foldCase(a[i]) != foldCase(b[i])) return false;
    }
    return true;
}

} // namespace

// Returns the byte at the new position without moving past it. At the end of the line that is the
// byte at lineLength, so the buffer must be readable there and callers must test the position
// themselves.
char VStream::scanSpaces()
{
    while (parsePosition < lineLength && lineBuffer[parsePosition] == ' ') parsePosition++;
    return lineBuffer[parsePosition];
}

bool VStream::checkSymbol(char c)
{
    if (scanSpaces() != c || parsePosition >= lineLength) return false;
    parsePosition++;
    return true;
}

// A match also consumes the spaces after the key. A mismatch leaves only the leading spaces
// skipped, so another key can be tried at once.
bool VStream::checkKey(const char* key)
{
    scanSpaces();
    unsigned int n = unsigned(std::strlen(key));
    if (n == 0 || lineLength - parsePosition < n) return false;
    const char* p = lineBuffer + parsePosition;
    // A key ending in a letter or digit must end a word: "DATA" does not match "DATAX", while
    // "FROM:" may be followed directly by a letter.
    if (ZTIsAlphaDigit(key[n - 1]) && ZTIsAlphaDigit(p[n])) return false;
    if (!sameNoCase(p, key, n)) return false;
    parsePosition += n;
    scanSpaces();
    return true;
}

// Matches a bare prefix: what follows is neither checked nor skipped, and an empty key matches.
bool VStream::checkKeyNoSpace(const char* key)
{
    scanSpaces();
    unsigned int n = unsigned(std::strlen(key));
    if (lineLength - parsePosition < n || !sameNoCase(lineBuffer + parsePosition, key, n))
        return false;
    parsePosition += n;
    return true;
}

bool VStream::checkKeyWithColon(const char* key)
{
    scanSpaces();
    unsigned int n = unsigned(std::strlen(key));
    if (lineLength - parsePosition < n) return false;
    const char* p = lineBuffer + parsePosition;
    // Spaces may stand between key and colon, so "Subject  : x" matches "subject" and parsing goes
    // on at "x".
    if ((p[n] != ' ' && p[n] != ':') || !sameNoCase(p, key, n)) return false;
    unsigned int at = parsePosition + n;
    while (at < lineLength && lineBuffer[at] == ' ') at++;
    if (at >= lineLength || lineBuffer[at] != ':') return false;
    parsePosition = at + 1;
    scanSpaces();
    return true;
}

void VStream::readStringFromResponse(char* buffer, unsigned int size)
{
    scanSpaces();
    unsigned int copied = 0;
    while (parsePosition < lineLength) {
        char c = lineBuffer[parsePosition];
        if (c == ' ' || c == '\t') break;
        // One byte stays free for the NUL. A longer word is cut but still consumed whole, so the
        // next parse starts behind it.
        if (copied + 1 < size) buffer[copied++] = c;
        parsePosition++;
    }
    if (size > 0) buffer[copied] = '\0';
}

unsigned int VStream::readNumberFromResponse()
{
    scanSpaces();
    // Numbers past the largest unsigned value read as that value, never as a wrapped one.
    unsigned long long value = 0;
    while (parsePosition < lineLength && ZTIsDigit(lineBuffer[parsePosition])) {
        // Digits stop counting once the value exceeds UINT_MAX, which keeps the 64-bit value from
        // overflowing; the rest are only skipped. Without a digit the result is 0.
        if (value <= UINT_MAX) value = value * 10u + unsigned(lineBuffer[parsePosition] - '0');
        parsePosition++;
    }
    return value > UINT_MAX ? UINT_MAX : unsigned(value);
}
