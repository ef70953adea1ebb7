// The input line: its buffer and keyword parsing on it. Blanks are spaces only; letters compare
// without case.

// system
#include <climits>
#include <cstring>

// foundation
#include "foundation/ZTAlloc.h"
#include "foundation/ZTStringConv.h"

// this folder
#include "kernel/VStreamLine.h"

namespace {

// Only a to z change; bytes outside ASCII letters compare as they are, whatever the locale.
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

void VStreamLine::allocate()
{
    capacity = initialSize;
    used = cursor = 0;
    overflow = false;
    buffer = static_cast<char*>(ZTAlloc(capacity));
    buffer[0] = '\0';
}

// The capacity keeps its old value, so allocate must run again before the line is filled or
// parsed.
void VStreamLine::discard()
{
    ZTFreeMem(&buffer);
    used = cursor = 0;
}

// Grows to exactly the bytes asked for and never shrinks. The buffer may move, so pointers taken
// from text() or rest() before the call must be fetched again.
bool VStreamLine::grow(unsigned int bytes)
{
    if (capacity >= bytes) return true;
    if (bytes > maximum) return false;
    ZTRealloc(&buffer, bytes);
    capacity = bytes;
    return true;
}

void VStreamLine::setLength(unsigned int count)
{
    // One byte stays reserved for the NUL: with a capacity of 1024, a count of 1024 gives a length
    // of 1023.
    used = count < capacity ? count : capacity - 1;
    buffer[used] = '\0';
    if (cursor > used) cursor = used;
}

void VStreamLine::assign(const char* text, unsigned int count)
{
    if (count >= capacity) count = capacity - 1;
    std::memcpy(buffer, text, count);
    buffer[count] = '\0';
    used = count;
    cursor = 0;
}

char VStreamLine::scanSpaces()
{
    while (cursor < used && buffer[cursor] == ' ') cursor++;
    return buffer[cursor];
}

bool VStreamLine::checkSymbol(char c)
{
    // At the line's end scanSpaces returns the NUL, so the cursor test keeps a c of '\0' from
    // matching there.
    if (scanSpaces() != c || cursor >= used) return false;
    cursor++;
    return true;
}

// On a mismatch the cursor has still moved past the leading blanks, so another key can be tried at
// the same word.
bool VStreamLine::checkKey(const char* key)
{
    scanSpaces();
    unsigned int n = unsigned(std::strlen(key));
    // The cursor is at most used, so the subtraction cannot wrap; passing this also makes p[n]
    // readable, at worst the closing NUL.
    if (n == 0 || used - cursor < n) return false;
    const char* p = buffer + cursor;
    // Key "TO" refuses "TOP", while "TO:" accepts "TO:x" because it ends in neither a letter nor a
    // digit.
    if (ZTIsAlphaDigit(key[n - 1]) && ZTIsAlphaDigit(p[n])) return false;
    if (!sameNoCase(p, key, n)) return false;
    cursor += n;
    scanSpaces();
    return true;
}

bool VStreamLine::checkCommand(const char* key)
{
    scanSpaces();
    unsigned int n = unsigned(std::strlen(key));
    if (n == 0 || used - cursor < n) return false;
    // NOOP-x is a word of its own, not NOOP with a tail: only a blank or the end may follow.
    if (cursor + n < used && buffer[cursor + n] != ' ') return false;
    return checkKey(key);
}

// A plain prefix match: "AB" matches "ABC" and leaves the cursor on "C".
bool VStreamLine::checkKeyNoSpace(const char* key)
{
    scanSpaces();
    unsigned int n = unsigned(std::strlen(key));
    if (used - cursor < n || !sameNoCase(buffer + cursor, key, n)) return false;
    cursor += n;
    return true;
}

bool VStreamLine::checkKeyWithColon(const char* key)
{
    scanSpaces();
    unsigned int n = unsigned(std::strlen(key));
    if (used - cursor < n) return false;
    const char* p = buffer + cursor;
    if ((p[n] != ' ' && p[n] != ':') || !sameNoCase(p, key, n)) return false;
    // A separate offset, so a missing colon leaves the cursor at the key.
    unsigned int at = cursor + n;
    while (at < used && buffer[at] == ' ') at++;
    if (at >= used || buffer[at] != ':') return false;
    cursor = at + 1;
    scanSpaces();
    return true;
}

void VStreamLine::readString(char* out, unsigned int size)
{
    scanSpaces();
    unsigned int copied = 0;
    while (cursor < used) {
        char c = buffer[cursor];
        if (c == ' ' || c == '\t') break;
        // The whole word is consumed even when cut: size 4 on "HELLO" stores "HEL" and the cursor
        // ends after the "O".
        if (copied + 1 < size) out[copied++] = c;
        cursor++;
    }
    if (size > 0) out[copied] = '\0';
}

// Without digits the result is 0, as for a written "0"; only the cursor tells them apart.
unsigned int VStreamLine::readNumber()
{
    scanSpaces();
    // Numbers past the largest unsigned value read as that value, never as a wrapped one.
    unsigned long long value = 0;
    while (cursor < used && ZTIsDigit(buffer[cursor])) {
        // Once past UINT_MAX the value stops growing, so it cannot overflow 64 bits, while the
        // remaining digits are still consumed.
        if (value <= UINT_MAX) value = value * 10u + unsigned(buffer[cursor] - '0');
        cursor++;
    }
    return value > UINT_MAX ? UINT_MAX : unsigned(value);
}
